#pragma once
// Data protection bound to the current user: what protect() seals only
// unprotect() for the same user, with the same entropy, can open.

#include <QByteArray>

namespace kalivra::platform {

// Seals `data`; `entropy` is bound in and must be given again to unprotect.
QByteArray protect(const QByteArray& data, const QByteArray& entropy = {});
// Opens a blob made by protect(); RuntimeError when it was made for another
// user key or entropy, or is damaged.
QByteArray unprotect(const QByteArray& blob, const QByteArray& entropy = {});

}  // namespace kalivra::platform
