/*
 * Works out the data folder and the locations that depend on it, decides which server addresses
 * are accepted, and converts the settings record to and from JSON. Stored text is read tolerantly:
 * special numbers become marker strings, the text is parsed, the markers become doubles again, and
 * the known keys are then converted one by one. A number or list that cannot be used falls back to
 * its default. Address, mode and language are checked last, once all keys have been read, so text
 * that does not parse leads to default settings and not to a parse error.
 */
#include "kalivra/config.h"

#include "kalivra/errors.h"
#include "kalivra/json.h"
#include "kalivra/platform/private_files.h"
#include "kalivra/platform/user_dirs.h"
#include "kalivra/product.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"
#include "kalivra/url.h"
#include "kalivra/version.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kalivra::config {
namespace {

using json::Json;

const QString& BAD_ADDRESS() {
    static const QString s = QStringLiteral("Некорректный адрес сервера.");
    return s;
}
const QString& NEED_HTTPS() {
    static const QString s = QStringLiteral("Адрес сервера должен начинаться с https://.");
    return s;
}

const QStringList& LOCAL_HOSTS() {
    static const QStringList hosts{QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
    return hosts;
}

// ---------------------------------------------------------------- settings JSON

// Python's json module reads NaN, Infinity, -Infinity and numbers too large
// for a double (as infinity); nlohmann refuses all of them. Outside strings
// they are swapped for marker strings before parsing and turned back into
// doubles afterwards, so such a text is read the way it was always read.
const std::string NAN_MARK = "\x01kalivra:NaN";
const std::string INF_MARK = "\x01kalivra:Infinity";
const std::string NEG_INF_MARK = "\x01kalivra:-Infinity";

// JSON forbids a raw control character inside a string, so the leading byte 1 is written as an
// escape. The parser decodes it, and the value then equals the plain mark that
// restore_non_finite() compares with.
std::string quoted_mark(const std::string& mark) { return "\"\\u0001" + mark.substr(1) + "\""; }

// Copies the text in one pass, tracking whether it is inside a string: in {"a": NaN, "b": "NaN"}
// only the first NaN is swapped. Anything unrecognised is copied unchanged, which leaves bad
// syntax for the parser to refuse.
std::string swap_non_finite(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    bool in_string = false;
    for (size_t i = 0; i < in.size();) {
        const char c = in[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < in.size()) {
                out += in[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
            continue;
        }
        auto starts = [&](const char* word) { return in.compare(i, std::strlen(word), word) == 0; };
        if (starts("NaN")) { out += quoted_mark(NAN_MARK); i += 3; continue; }
        if (starts("Infinity")) { out += quoted_mark(INF_MARK); i += 8; continue; }
        // This test has to come before the number branch, which would take the minus sign alone
        // and leave Infinity to be swapped next, giving a minus before a string, which is not
        // JSON.
        if (starts("-Infinity")) { out += quoted_mark(NEG_INF_MARK); i += 9; continue; }
        if (c == '-' || (c >= '0' && c <= '9')) {
            // The run is only measured here, not checked: 1-2 is copied as it stands for the
            // parser to refuse. 1e999 overflows to infinity and becomes a marker, while 1e5 keeps
            // its own spelling. strchr also matches the terminating zero, hence the separate test
            // for '\0'.
            size_t j = i;
            while (j < in.size() && std::strchr("0123456789+-.eE", in[j]) && in[j] != '\0') ++j;
            const std::string lexeme = in.substr(i, j - i);
            const double v = std::strtod(lexeme.c_str(), nullptr);
            if (std::isinf(v)) out += quoted_mark(v > 0 ? INF_MARK : NEG_INF_MARK);
            else out += lexeme;
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// Turns the markers back into doubles; false when one stands where Python
// would not have read it (an object key).
bool restore_non_finite(Json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // s refers to the string inside v, so it must not be read again once v has been assigned;
        // the else chain ensures that.
        if (s == NAN_MARK) v = std::numeric_limits<double>::quiet_NaN();
        else if (s == INF_MARK) v = std::numeric_limits<double>::infinity();
        else if (s == NEG_INF_MARK) v = -std::numeric_limits<double>::infinity();
        return true;
    }
    if (v.is_array()) {
        for (auto& item : v)
            if (!restore_non_finite(item)) return false;
        return true;
    }
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            // A bare NaN used as a key has become a valid string key by now, so it is caught here
            // and the whole text is refused.
            if (it.key() == NAN_MARK || it.key() == INF_MARK || it.key() == NEG_INF_MARK) return false;
            if (!restore_non_finite(it.value())) return false;
        }
    }
    return true;
}

std::optional<Json> parse_settings_text(const QString& raw) {
    auto parsed = json::try_parse(QByteArray::fromStdString(swap_non_finite(raw.toStdString())));
    if (!parsed || !restore_non_finite(*parsed)) return std::nullopt;
    return parsed;
}

// Strings and numbers follow different rules: " Yes " and "1" are true, the string "2" is false,
// yet the number 2 is true. Strings outside the four listed words count as false, the empty one
// included.
bool to_flag(const Json& v) {
    if (v.is_string()) {
        const QString t = text::strip(json::str(v)).toLower();
        return t == u"1" || t == u"true" || t == u"yes" || t == u"on";
    }
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_null()) return false;
    if (v.is_number_float()) return v.get<double>() != 0.0;  // NaN counts as true, as in Python
    if (v.is_number()) return v.get<std::int64_t>() != 0;
    return !v.empty();  // arrays and objects by their size
}

std::optional<int> int_in_range(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    // The fraction is dropped towards zero before the range test, so 2147483647.9 gives 2147483647
    // and -0.5 gives 0. The test must precede the cast, which is undefined for a value outside
    // int.
    const double t = std::trunc(d);
    if (t < std::numeric_limits<int>::min() || t > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(t);
}

std::optional<int> to_int(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Unsigned values also answer true to is_number_integer(), so they are handled first. Read as
    // signed, 18446744073709551615 would wrap to -1 and pass the range test below.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(i);
    }
    if (v.is_number_float()) return int_in_range(v.get<double>());
    if (v.is_string()) {
        const QString t = text::strip(json::str(v));
        // Only whole numbers are taken from strings: "+7" gives 7 and "5.0" gives nothing,
        // although the JSON number 5.0 gives 5. "3000000000" matches the pattern but overflows
        // int, which toInt reports through ok.
        static const auto whole = rx::make(QStringLiteral("[+-]?[0-9]+"));
        if (!rx::fullmatch(whole, t)) return std::nullopt;
        bool ok = false;
        const int n = t.toInt(&ok);
        if (!ok) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

std::optional<double> to_real(const Json& v) {
    std::optional<double> out;
    if (v.is_boolean()) out = v.get<bool>() ? 1.0 : 0.0;
    else if (v.is_number()) out = v.get<double>();
    else if (v.is_string()) {
        const QString t = text::strip(json::str(v));
        // The pattern admits "1.", ".5" and "2e3" but not "nan" or "inf". "1e999" does match and
        // becomes infinity, which the finite test below rejects. A match is pure ASCII, so
        // toLatin1 loses nothing.
        static const auto number = rx::make(QStringLiteral("[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?"));
        if (rx::fullmatch(number, t)) out = std::strtod(t.toLatin1().constData(), nullptr);
    }
    // A stored NaN or infinity would turn every wait into nonsense: the default instead.
    if (out && !std::isfinite(*out)) return std::nullopt;
    return out;
}

// Nothing is returned only when the value is not an array; an empty array is a valid empty list.
// Elements that are not strings are kept as text, so 5 becomes "5".
std::optional<QStringList> to_list(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    QStringList out;
    for (const auto& item : v) {
        if (item.is_string()) out << json::str(item);
        else if (item.is_number_integer()) out << QString::fromStdString(item.dump());
        else out << json::dumps(item, {.ensure_ascii = false});  // 2.5, true, null, [..] as JSON
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- public

const QString& DEFAULT_API_URL() {
    // Taken once; a failed read of the description is retried on the next call.
    static const QString url = product::url(QStringLiteral("api_base"));
    return url;
}

AppPaths AppPaths::default_() { return AppPaths{default_data_dir()}; }

QString AppPaths::db_file() const { return root + QStringLiteral("/data.db"); }
QString AppPaths::keys_dir() const { return root + QStringLiteral("/keys"); }
QString AppPaths::logs_dir() const { return root + QStringLiteral("/logs"); }
QString AppPaths::files_dir() const { return root + QStringLiteral("/files"); }
QString AppPaths::tmp_dir() const { return root + QStringLiteral("/tmp"); }
QString AppPaths::updates_dir() const { return root + QStringLiteral("/updates"); }
QString AppPaths::auth_file() const { return root + QStringLiteral("/auth.bin"); }
QString AppPaths::lock_file() const { return root + QStringLiteral("/kalivra.lock"); }
QString AppPaths::recovery_lock_file() const { return root + QStringLiteral("/kalivra-recovery.lock"); }

// Unlike the other locations this one lies outside root, in the user's documents, and ensure()
// does not create it. A USERPROFILE that is set but empty counts as unset.
QString AppPaths::exports_dir() const {
    QString base = qEnvironmentVariable("USERPROFILE");
    if (base.isEmpty()) base = platform::home_dir();
    return base + QStringLiteral("/Documents/") + APP_NAME;
}

// Root is made first, then the folders in it. The result refers to this object, so copy it if
// ensure() was called on a temporary.
const AppPaths& AppPaths::ensure() const {
    for (const QString& dir : {root, keys_dir(), logs_dir(), files_dir(), tmp_dir(), updates_dir()})
        platform::make_private_dirs(dir);
    return *this;
}

// KALIVRA_DATA_DIR is taken as the complete folder, with nothing appended; APP_DIR_NAME is added
// only to the platform's base folder.
QString default_data_dir() {
    const QString custom = qEnvironmentVariable("KALIVRA_DATA_DIR");
    if (!custom.isEmpty()) return custom;
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.isEmpty()) base = platform::home_dir() + QStringLiteral("/AppData/Local");
    return base + u'/' + APP_DIR_NAME;
}

// Outer whitespace goes before the trailing slashes, since a space at the end would otherwise
// shield them. No value is treated as an empty address and refused for having no host. What is
// returned is the trimmed text itself, so a path in it survives.
QString validate_api_url(const std::optional<QString>& url) {
    const QString value = text::rstrip_chars(text::strip(url.value_or(QString())), u"/");
    const auto parts = kalivra::url::split(value);
    if (!parts || parts->host.isEmpty() || !parts->user.isEmpty() || !parts->password.isEmpty())
        throw ValueError(BAD_ADDRESS());
    if (parts->scheme == u"https") return value;
    // Plain http is accepted only for the exact names in LOCAL_HOSTS(); other addresses must use
    // https.
    if (parts->scheme == u"http" && LOCAL_HOSTS().contains(parts->host)) return value;
    throw ValueError(NEED_HTTPS());
}

QString _safe_api_url(const std::optional<QString>& url) {
    if (!url) return DEFAULT_API_URL();
    try {
        return validate_api_url(url);
    } catch (const ValueError&) {
        return DEFAULT_API_URL();
    }
}

// A variable that is set but empty still counts as set; its value is refused and the default
// address takes its place. Without the variable, the default goes through the same check and loses
// any trailing slash.
Settings::Settings() {
    api_base_url = qEnvironmentVariableIsSet("KALIVRA_API_URL")
                       ? _safe_api_url(qEnvironmentVariable("KALIVRA_API_URL"))
                       : _safe_api_url(DEFAULT_API_URL());
}

QString Settings::to_json() const {
    auto list = [](const QStringList& items) {
        // Starting from an explicit array makes an empty list come out as []. A default Json would
        // stay null, which to_list() does not accept as a list.
        Json out = Json::array();
        for (const QString& s : items) out.push_back(json::from(s));
        return out;
    };
    // The key names here and in from_json() must stay in step, because a key that the reader does
    // not know is ignored.
    Json o = Json::object();
    o["api_base_url"] = json::from(api_base_url);
    o["mode"] = json::from(mode);
    o["lang"] = json::from(lang);
    o["stoplist"] = list(stoplist);
    o["allowlist"] = list(allowlist);
    o["max_retries"] = max_retries;
    o["retry_base_delay"] = retry_base_delay;  // a double, so 1.0 and never 1
    o["backup_remind_days"] = backup_remind_days;
    o["minimize_to_tray"] = minimize_to_tray;
    o["autostart"] = autostart;
    return json::dumps(o, {.ensure_ascii = false});
}

// Starts from a fully defaulted record and overwrites just the keys that are present, so older or
// partial text is fine. A stored address replaces the one taken from KALIVRA_API_URL; without that
// key the environment's address stays.
Settings Settings::from_json(const std::optional<QString>& raw) {
    Settings s;
    if (!raw || raw->isEmpty()) return s;
    const auto parsed = parse_settings_text(*raw);
    if (!parsed || !parsed->is_object()) return s;

    const Settings defaults = s;
    auto text_or_empty = [](const Json& v) { return v.is_string() ? json::str(v) : QString(); };
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        if (key == "api_base_url") {
            // Anything but a string can never be a valid address.
            s.api_base_url = v.is_string() ? json::str(v) : QString();
        } else if (key == "mode") {
            s.mode = text_or_empty(v);
        } else if (key == "lang") {
            s.lang = text_or_empty(v);
        } else if (key == "stoplist") {
            s.stoplist = to_list(v).value_or(defaults.stoplist);
        } else if (key == "allowlist") {
            s.allowlist = to_list(v).value_or(defaults.allowlist);
        } else if (key == "max_retries") {
            s.max_retries = to_int(v).value_or(defaults.max_retries);
        } else if (key == "retry_base_delay") {
            s.retry_base_delay = to_real(v).value_or(defaults.retry_base_delay);
        } else if (key == "backup_remind_days") {
            s.backup_remind_days = to_int(v).value_or(defaults.backup_remind_days);
        } else if (key == "minimize_to_tray") {
            s.minimize_to_tray = to_flag(v);
        } else if (key == "autostart") {
            s.autostart = to_flag(v);
        }
    }
    // An unusable stored address falls back to DEFAULT_API_URL(), not to the environment's
    // address.
    s.api_base_url = _safe_api_url(s.api_base_url);
    // Mode and language are matched exactly, so "Deep" becomes "standard". Values that were not
    // strings arrive here empty and are replaced too.
    if (s.mode != u"standard" && s.mode != u"deep") s.mode = QStringLiteral("standard");
    if (s.lang != u"ru" && s.lang != u"en") s.lang = QStringLiteral("ru");
    return s;
}

}  // namespace kalivra::config
