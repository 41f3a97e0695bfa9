#pragma once
// The look of every window: a light scheme, the Fusion style, the application
// font and palette, and the one application style sheet. Widgets carry object
// names and dynamic properties; the style sheet matches them.

#include <QString>

class QApplication;

namespace kalivra::ui {

inline constexpr const char* SIDEBAR_BG = "#1a1f3d";
inline constexpr const char* SIDEBAR_HOVER = "#262c52";
inline constexpr const char* SIDEBAR_TEXT = "#c9cfe6";
inline constexpr const char* ACCENT = "#0e9f8e";
inline constexpr const char* ACCENT_DARK = "#0b7f72";
inline constexpr const char* ACCENT_SOFT = "#e3f5f2";
inline constexpr const char* WORK_BG = "#f4f6fa";
inline constexpr const char* CARD_BG = "#ffffff";
inline constexpr const char* BORDER = "#dfe3ec";
inline constexpr const char* TEXT = "#1c2236";
inline constexpr const char* MUTED = "#6b7389";
inline constexpr const char* DANGER = "#c62f3a";
inline constexpr const char* WARN_BG = "#fff4d6";
// Request preview: keys that replace personal data, and detected leaks.
inline constexpr const char* HL_PLACEHOLDER = "#d9f0ec";
inline constexpr const char* HL_LEAK = "#ffb3b8";

// The application style sheet, built from the colours above once.
extern const QString QSS;

// Style, font, palette and style sheet for the whole application; call once
// after the application object exists and before any window is made.
void apply_theme(QApplication& app);

}  // namespace kalivra::ui
