#pragma once

// The application's two themes. A ThemeData is a plain value: the colour scheme,
// radii, paddings and text styles that plain widgets are drawn with. It turns itself
// into a QPalette and a style sheet; screens read it for the rest.

#include <QColor>
#include <QFont>
#include <QMargins>
#include <QPalette>
#include <QString>
#include <optional>

enum class Brightness { light, dark };

struct TextStyle {
    std::optional<QColor> color;
    double fontSize = 14;
    int fontWeight = 400;     // CSS-like weight, 100..900
    double letterSpacing = 0; // logical pixels

    // `base` with this style's size, weight and letter spacing.
    QFont font(const QFont& base = QFont()) const;
};

struct ColorScheme {
    Brightness brightness = Brightness::light;
    QColor primary;
    QColor onPrimary;
    QColor secondary;
    QColor onSecondary;
    QColor surface;
    QColor onSurface;
    QColor error;
    QColor onError;
    QColor background;
    QColor onBackground;

    // Roles the themes leave unset take the scheme's defaults: variants fall back to
    // the main colour, inverse colours swap surface and on-surface.
    QColor onSurfaceVariant() const { return onSurface; }
    QColor inverseSurface() const { return onSurface; }
    QColor onInverseSurface() const { return surface; }
    QColor outline() const;
    QColor surfaceTint() const { return primary; }
    // Surface raised to `elevation` (tinted with the primary colour).
    QColor surfaceAt(double elevation) const;
};

struct SystemBarStyle {
    QColor statusBarColor;
    Brightness statusBarBrightness = Brightness::light;
    Brightness statusBarIconBrightness = Brightness::dark;
};

struct AppBarThemeData {
    QColor backgroundColor;
    QColor foregroundColor;
    double elevation = 0;
    bool centerTitle = false;
    std::optional<TextStyle> titleTextStyle;
    SystemBarStyle systemOverlayStyle;
};

struct CardThemeData {
    QColor color;
    double elevation = 0;
    double cornerRadius = 16;
    bool borderLine = false;
};

struct InputBorderData {
    double cornerRadius = 14;
    double gapPadding = 4;
    bool visibleLine = false; // border style none
    double width = 0;
};

struct InputDecorationThemeData {
    bool filled = true;
    QColor fillColor;
    InputBorderData border;
    QMargins contentPadding; // left, top, right, bottom
    std::optional<TextStyle> hintStyle;
};

struct ElevatedButtonThemeData {
    QColor backgroundColor;
    QColor foregroundColor;
    double elevation = 0;
    QMargins padding;
    double cornerRadius = 14;
    bool borderLine = false;
    std::optional<TextStyle> textStyle;
};

struct ThemeData {
    bool useMaterial3 = true;
    Brightness brightness = Brightness::light;
    ColorScheme colorScheme;
    QColor scaffoldBackgroundColor;
    AppBarThemeData appBarTheme;
    CardThemeData cardTheme;
    InputDecorationThemeData inputDecorationTheme;
    ElevatedButtonThemeData elevatedButtonTheme;

    bool isDark() const { return colorScheme.brightness == Brightness::dark; }

    // What the theme resolves to where it sets nothing of its own.
    TextStyle hintStyle() const;
    TextStyle elevatedButtonTextStyle() const;
    TextStyle bodyStyle() const; // default text: 14, on-surface
    QColor dialogBackground() const { return colorScheme.surfaceAt(6); }
    QColor barrierColor() const { return QColor(0, 0, 0, 138); } // black 54 %

    QPalette palette() const;
    QString styleSheet() const;
};

class AppTheme {
public:
    AppTheme() = delete;

    // Each call builds a new theme value.
    static ThemeData lightTheme();
    static ThemeData darkTheme();
};
