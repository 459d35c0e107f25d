#pragma once

// The named colours the screens use beside the theme, and the dark/light pairs that
// the login, home and chat screens pick from by the current appearance.

#include <QColor>
#include <QRgb>

namespace ScreenPalette {

inline constexpr QRgb ink = 0xFF1A1A2E;
inline constexpr QRgb indigo = 0xFF818CF8;
inline constexpr QRgb plum = 0xFF533483;
inline constexpr QRgb slate = 0xFF6B7280;
inline constexpr QRgb mist = 0xFFF8F9FE;
inline constexpr QRgb night = 0xFF0D0D1A;
inline constexpr QRgb duskCard = 0xFF1E1E35;
inline constexpr QRgb duskRaised = 0xFF2A2A45;
inline constexpr QRgb duskSurface = 0xFF141425;
inline constexpr QRgb alertRed = 0xFFEF4444;
inline constexpr QRgb onlineGreen = 0xFF10B981;
inline constexpr QRgb sky = 0xFF7DD3FC;
inline constexpr QRgb bubbleGreen = 0xFF95EC69;
inline constexpr QRgb bubbleGrey = 0xFFF0F1F6;

// Standard Material colours some screens use directly.
inline constexpr QRgb white = 0xFFFFFFFF;
inline constexpr QRgb black = 0xFF000000;
inline constexpr QRgb transparent = 0x00000000;
inline constexpr QRgb grey = 0xFF9E9E9E;
inline constexpr QRgb green = 0xFF4CAF50;
inline constexpr QRgb red = 0xFFF44336;
inline constexpr QRgb redAccent = 0xFFFF5252;

// The colour with its alpha replaced by `opacity` (0..1), as Flutter's withOpacity.
inline QColor withOpacity(QRgb rgb, double opacity)
{
    QColor c = QColor::fromRgba(rgb);
    c.setAlpha(qBound(0, int(opacity * 255.0 + 0.5), 255)); // Flutter rounds the same way
    return c;
}

inline QColor color(QRgb rgb)
{
    return QColor::fromRgba(rgb);
}

// Appearance pairs (dark value / light value).
inline QColor accent(bool isDark)
{
    return color(isDark ? indigo : ink);
}
inline QColor pageBackground(bool isDark)
{
    return color(isDark ? night : mist);
}
inline QColor cardSurface(bool isDark)
{
    return color(isDark ? duskCard : white);
}
inline QColor letterAvatarBackground(bool isDark)
{
    return isDark ? color(duskRaised) : withOpacity(ink, 0.08);
}

} // namespace ScreenPalette
