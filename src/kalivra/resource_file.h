#pragma once
// Read-only JSON files of the installation (product description, catalog of
// document kinds): read on first use and kept for the run. A read that fails
// keeps nothing, so the next call reads the file again.

#include "kalivra/json.h"

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace kalivra {

class JsonResource {
public:
    explicit JsonResource(QString path);
    JsonResource(const JsonResource&) = delete;
    JsonResource& operator=(const JsonResource&) = delete;

    // The parsed file; the same object on every call once a read succeeded.
    // OSError when the file cannot be read, ValueError when it is not JSON.
    const json::Json& get();
    QString path() const;
    // Points at another file and forgets the kept contents (for tests). Objects
    // handed out before stay alive, so earlier references never dangle.
    void reset(QString path);

private:
    mutable std::mutex mu_;
    QString path_;
    std::shared_ptr<const json::Json> value_;
    std::vector<std::shared_ptr<const json::Json>> retired_;
};

// A JSON value as text: a string unchanged, an integer as its decimal digits,
// anything else in its JSON form.
QString json_text(const json::Json& value);

}  // namespace kalivra
