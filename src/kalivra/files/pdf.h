#pragma once
// PDF pages through MuPDF: the text layer where it holds real text, else a
// 150-dpi rendering as a PNG page image; cut at MAX_PAGES with a note page.

#include "kalivra/errors.h"
#include "kalivra/files/intake.h"

#include <QByteArray>
#include <QList>

namespace kalivra::files {

// Any failure of MuPDF: the document cannot be opened, has no page, or a page
// cannot be read.
KALIVRA_DECLARE_ERROR(PdfError, RuntimeError);

// Renders larger than this are made at the largest resolution that fits.
inline constexpr qint64 MAX_RENDER_PIXELS = 40000000;

QList<Page> _pdf_pages(const QByteArray& data);

}  // namespace kalivra::files
