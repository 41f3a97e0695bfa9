#pragma once
// What the sources of the files page share: its topic and table names and a
// few small helpers over document records.

#include "kalivra/errors.h"
#include "kalivra/repo.h"
#include "kalivra/text.h"
#include "kalivra/ui/pages/files_page.h"

#include <QString>
#include <QVariant>

#include <exception>

namespace kalivra::ui::files_detail {

inline const QString FILES = QStringLiteral("files");
inline const QString FILE_TABLE = QStringLiteral("file");

inline bool blank(const QVariant& v) { return text::strip(v.toString()).isEmpty(); }

inline QString kind_or_other(const repo::Record& r) {
    const QString k = r.value("kind").toString();
    return k.isEmpty() ? QStringLiteral("other") : k;
}

inline int ocr_count(const QList<OcrItem>& items) {
    int n = 0;
    for (const OcrItem& it : items) n += int(it.ex.ocr_pages().size());
    return n;
}

}  // namespace kalivra::ui::files_detail
