#pragma once
// JSON: parsing keeps member order; dumps() writes exactly what Python's
// json.dumps writes, so stored texts and request bodies match byte for byte.

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace kalivra::json {

using Json = nlohmann::ordered_json;

// Parses UTF-8 text; invalid JSON is a ValueError.
Json parse(const QByteArray& utf8);
Json parse(const QString& text);
// No value when the text is not valid JSON.
std::optional<Json> try_parse(const QByteArray& utf8);
std::optional<Json> try_parse(const QString& text);

struct DumpOptions {
    bool ensure_ascii = true;
    int indent = -1;  // < 0: one line with ", " and ": "
};
QString dumps(const Json& value, const DumpOptions& options = {});
QByteArray dumps_utf8(const Json& value, const DumpOptions& options = {});

// Python repr() of a float: 1.0, 1e-05, 1e+16, inf, nan.
QString float_repr(double v);

// Conversions for records. Objects become QVariantMap (member order lost);
// null becomes an invalid QVariant.
QVariant to_variant(const Json& value);
// Invalid QVariant becomes null; unsupported types are a ValueError.
Json from_variant(const QVariant& value);

inline QString str(const Json& value) { return QString::fromStdString(value.get<std::string>()); }
inline Json from(const QString& s) { return Json(s.toStdString()); }

}  // namespace kalivra::json
