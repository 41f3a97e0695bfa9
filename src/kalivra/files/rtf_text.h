#pragma once
// RTF to plain text: control words, \'hh through the declared code pages
// (\ansicpg, font charsets, Windows-1252 by default), \uN with \ucN, and the
// destinations that hold no body text skipped.

#include <QString>

namespace kalivra::files {

QString rtf_to_text(const QString& rtf);

}  // namespace kalivra::files
