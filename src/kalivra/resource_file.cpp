/*
 * Parses a JSON file on the first successful get and serves that object afterwards, with one mutex
 * guarding path and contents.
 */
#include "kalivra/resource_file.h"

#include "kalivra/platform/files_io.h"

namespace kalivra {

JsonResource::JsonResource(QString path) : path_(std::move(path)) {}

const json::Json& JsonResource::get() {
    std::lock_guard lock(mu_);
    if (!value_) {
        // Parse first, keep after: a failure leaves the store empty.
        auto parsed = std::make_shared<const json::Json>(json::parse(platform::read_file(path_)));
        value_ = std::move(parsed);
    }
    return *value_;
}

QString JsonResource::path() const {
    std::lock_guard lock(mu_);
    return path_;
}

void JsonResource::reset(QString path) {
    std::lock_guard lock(mu_);
    // get returns plain references, so the old object is parked here instead of freed and lives as
    // long as the JsonResource.
    if (value_) retired_.push_back(std::move(value_));
    value_.reset();
    path_ = std::move(path);
}

QString json_text(const json::Json& value) {
    // Must come before dumps, which would add quotes and escapes.
    if (value.is_string()) return json::str(value);
    if (value.is_number_integer()) return QString::fromStdString(value.dump());
    return json::dumps(value, {.ensure_ascii = false});
}

}  // namespace kalivra
