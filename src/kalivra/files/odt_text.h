#pragma once
// Plain text of an OpenDocument text file: every paragraph of the content and
// then of the styles (page headers and footers), one line each.

#include <QByteArray>
#include <QString>

namespace kalivra::files {

QString _odt_text(const QByteArray& data);

}  // namespace kalivra::files
