#include "kalivra/product.h"

#include "kalivra/errors.h"
#include "kalivra/install.h"
#include "kalivra/resource_file.h"

namespace kalivra::product {
namespace {

JsonResource& store() {
    static JsonResource resource(RESOURCE());
    return resource;
}

[[noreturn]] void missing(const QString& key) {
    throw KeyError(QStringLiteral("В описании продукта нет ключа «%1».").arg(key));
}

QString entry(const char* section, const QString& name) {
    const json::Json& root = product();
    const QString section_name = QString::fromLatin1(section);
    if (!root.is_object()) missing(section_name);
    const auto sec = root.find(section);
    if (sec == root.end() || !sec->is_object()) missing(section_name);
    const auto it = sec->find(name.toStdString());
    if (it == sec->end()) missing(name);
    return json_text(*it);
}

}  // namespace

QString RESOURCE() { return package_dir() + QStringLiteral("/resources/product.json"); }

const json::Json& product() { return store().get(); }

QString url(const QString& name) { return entry("urls", name); }

QString company(const QString& name) { return entry("company", name); }

namespace detail {
void use_file(const QString& path) { store().reset(path); }
}  // namespace detail

}  // namespace kalivra::product
