/*
 * Turns theme values into what Qt widgets use, and builds the two application themes from the
 * shared screen palette. Small helpers format colours for style sheets, mix two colours and scale
 * opacity. ThemeData's resolvers fill in the hint and button text styles a theme leaves unset, and
 * palette() and styleSheet() both read through them, so a style left null in a theme falls back
 * the same way in both. lightTheme() and darkTheme() build a new value on each call.
 */
#include "app_theme.h"

#include "screen_palette.h"

using namespace ScreenPalette;

namespace {

// Formats a colour as a style-sheet rgba() term with all four channels as 0..255 integers, e.g.
// opaque white gives rgba(255, 255, 255, 255).
QString css(const QColor& c)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

QColor blend(const QColor& base, const QColor& over, double amount)
{
    // Moves each channel the fraction amount from base toward over and rounds to nearest: red 200
    // toward 0 at 0.5 gives 200 - 100 + 0.5 = 100.5, truncated to 100. Amount 0 returns base's
    // channels, 1 gives over's; the result always keeps base's alpha.
    auto mix = [amount](int a, int b) { return int(a + (b - a) * amount + 0.5); };
    return QColor(mix(base.red(), over.red()), mix(base.green(), over.green()),
                  mix(base.blue(), over.blue()), base.alpha());
}

QColor alpha(QColor c, double opacity)
{
    // Scales the existing alpha rather than replacing it, so a colour already at 0.5 opacity taken
    // to 0.38 ends at 0.19.
    c.setAlphaF(c.alphaF() * opacity);
    return c;
}

InputBorderData inputBorder()
{
    // Outline with rounded corners and no visible line in every state.
    return InputBorderData{.cornerRadius = 14, .gapPadding = 4, .visibleLine = false, .width = 0};
}

} // namespace

QFont TextStyle::font(const QFont& base) const
{
    QFont f = base;
    // The pixel size is rounded to nearest and kept at least 1: 15.5 gives 16, 0.3 gives 1; the
    // weight number is passed through unchanged.
    f.setPixelSize(qMax(1, int(fontSize + 0.5)));
    f.setWeight(QFont::Weight(fontWeight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

QColor ColorScheme::outline() const
{
    return alpha(onSurface, 0.38);
}

QColor ColorScheme::surfaceAt(double elevation) const
{
    // Material 3 tints raised surfaces with the primary colour rather than shading them.
    double amount = 0;
    // Thresholds are checked from the highest down, so the first one reached wins: elevation 7
    // gives 0.11, 3 gives 0.08 (menus), 6 gives 0.11 (dialogs), and anything below 1, negatives
    // included, leaves the surface untinted.
    if (elevation >= 12)
        amount = 0.14;
    else if (elevation >= 8)
        amount = 0.12;
    else if (elevation >= 6)
        amount = 0.11;
    else if (elevation >= 3)
        amount = 0.08;
    else if (elevation >= 1)
        amount = 0.05;
    return blend(surface, surfaceTint(), amount);
}

TextStyle ThemeData::hintStyle() const
{
    // A hint style set by the theme is returned whole; otherwise the on-surface variant at 16 px,
    // which is what the dark theme gets.
    if (inputDecorationTheme.hintStyle)
        return *inputDecorationTheme.hintStyle;
    return TextStyle{.color = colorScheme.onSurfaceVariant(), .fontSize = 16};
}

TextStyle ThemeData::elevatedButtonTextStyle() const
{
    // Without a theme style the button text is 14 px at weight 500; a style without a colour takes
    // the button's foreground colour, so the result always carries a colour. The light theme thus
    // gets white 16 px at 600, the dark one white 14 px at 500.
    TextStyle style = elevatedButtonTheme.textStyle.value_or(
        TextStyle{.color = std::nullopt, .fontSize = 14, .fontWeight = 500});
    if (!style.color)
        style.color = elevatedButtonTheme.foregroundColor;
    return style;
}

TextStyle ThemeData::bodyStyle() const
{
    return TextStyle{.color = colorScheme.onSurface, .fontSize = 14};
}

QPalette ThemeData::palette() const
{
    const ColorScheme& s = colorScheme;
    QPalette p;
    p.setColor(QPalette::Window, scaffoldBackgroundColor);
    p.setColor(QPalette::WindowText, s.onSurface);
    p.setColor(QPalette::Base, inputDecorationTheme.fillColor);
    p.setColor(QPalette::AlternateBase, cardTheme.color);
    p.setColor(QPalette::Text, s.onSurface);
    p.setColor(QPalette::PlaceholderText, *hintStyle().color);
    p.setColor(QPalette::Button, elevatedButtonTheme.backgroundColor);
    p.setColor(QPalette::ButtonText, elevatedButtonTheme.foregroundColor);
    p.setColor(QPalette::BrightText, s.onError);
    p.setColor(QPalette::Highlight, s.primary);
    p.setColor(QPalette::HighlightedText, s.onPrimary);
    p.setColor(QPalette::Link, s.primary);
    p.setColor(QPalette::LinkVisited, s.secondary);
    p.setColor(QPalette::ToolTipBase, s.inverseSurface());
    p.setColor(QPalette::ToolTipText, s.onInverseSurface());
    // The four shading roles run from the surface toward white (Light) and toward on-surface by
    // 10, 30 and 50 % (Midlight, Mid, Dark), so they follow the scheme in both brightnesses.
    p.setColor(QPalette::Light, blend(s.surface, QColor(Qt::white), 0.5));
    p.setColor(QPalette::Midlight, blend(s.surface, s.onSurface, 0.1));
    p.setColor(QPalette::Mid, blend(s.surface, s.onSurface, 0.3));
    p.setColor(QPalette::Dark, blend(s.surface, s.onSurface, 0.5));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, 90));
    // Disabled text in the three text roles and the disabled button fill use the on-surface colour
    // at 38 % and 12 % opacity, the same tints as the :disabled button rule in styleSheet().
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, alpha(s.onSurface, 0.38));
    }
    p.setColor(QPalette::Disabled, QPalette::Button, alpha(s.onSurface, 0.12));
    return p;
}

QString ThemeData::styleSheet() const
{
    const ColorScheme& s = colorScheme;
    const InputDecorationThemeData& in = inputDecorationTheme;
    const ElevatedButtonThemeData& btn = elevatedButtonTheme;
    // Resolved once so the raised-button rule's colour, size and weight fall back as they do
    // elsewhere; its colour is always set, which the dereference in the first rule relies on.
    const TextStyle btnText = elevatedButtonTextStyle();

    // QMargins store left, top, right, bottom, while style-sheet padding runs top, right, bottom,
    // left, so each side is passed by name in that order.
    QString qss;
    // Raised buttons: every plain push button that is not flat.
    qss += QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; "
                          "border-radius: %3px; padding: %4px %5px %6px %7px; "
                          "font-size: %8px; font-weight: %9; }\n")
               .arg(css(btn.backgroundColor), css(*btnText.color))
               .arg(btn.cornerRadius)
               .arg(btn.padding.top())
               .arg(btn.padding.right())
               .arg(btn.padding.bottom())
               .arg(btn.padding.left())
               .arg(btnText.fontSize)
               .arg(btnText.fontWeight);
    qss += QStringLiteral("QPushButton:disabled { background-color: %1; color: %2; }\n")
               .arg(css(alpha(s.onSurface, 0.12)), css(alpha(s.onSurface, 0.38)));
    // Text buttons (dialog actions and the like).
    qss += QStringLiteral("QPushButton[flat=\"true\"] { background-color: transparent; color: %1; "
                          "border-radius: 20px; padding: 10px 12px; font-size: 14px; "
                          "font-weight: 500; }\n"
                          "QPushButton[flat=\"true\"]:hover { background-color: %2; }\n"
                          "QPushButton[flat=\"true\"]:pressed { background-color: %3; }\n")
               .arg(css(s.primary), css(alpha(s.primary, 0.08)), css(alpha(s.primary, 0.12)));
    // Filled text fields without an outline.
    qss += QStringLiteral("QLineEdit, QTextEdit, QPlainTextEdit { background-color: %1; color: %2; "
                          "border: none; border-radius: %3px; "
                          "padding: %4px %5px %6px %7px; font-size: 16px; "
                          "selection-background-color: %8; selection-color: %9; }\n")
               .arg(css(in.fillColor), css(s.onSurface))
               .arg(in.border.cornerRadius)
               .arg(in.contentPadding.top())
               .arg(in.contentPadding.right())
               .arg(in.contentPadding.bottom())
               .arg(in.contentPadding.left())
               .arg(css(alpha(s.primary, 0.4)), css(s.onSurface));
    // Cards and dialogs are frames marked with a dynamic property.
    qss += QStringLiteral("QFrame[card=\"true\"] { background-color: %1; border: none; "
                          "border-radius: %2px; }\n")
               .arg(css(cardTheme.color))
               .arg(cardTheme.cornerRadius);
    // Dialogs use the surface raised to elevation 6, blended 11 % toward the primary colour,
    // rather than the card colour.
    qss += QStringLiteral("QFrame[dialog=\"true\"] { background-color: %1; border: none; "
                          "border-radius: 28px; }\n")
               .arg(css(dialogBackground()));
    // Menus sit at elevation 3, so their background is the surface blended 8 % toward the primary
    // colour.
    qss +=
        QStringLiteral("QMenu { background-color: %1; color: %2; border: none; padding: 8px 0; }\n"
                       "QMenu::item { padding: 12px 16px; }\n"
                       "QMenu::item:selected { background-color: %3; }\n")
            .arg(css(s.surfaceAt(3)), css(s.onSurface), css(alpha(s.onSurface, 0.08)));
    // Tooltips swap the scheme's surface and on-surface, matching the palette's tooltip roles.
    qss += QStringLiteral("QToolTip { background-color: %1; color: %2; border: none; "
                          "border-radius: 4px; padding: 4px 8px; }\n")
               .arg(css(s.inverseSurface()), css(s.onInverseSurface()));
    // The scroll area, its viewport and the viewport's content widget are made transparent so the
    // colour behind shows through; vertical scroll bars keep only an 8 px handle, with the step
    // arrows sized to zero.
    qss +=
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; "
                       "border: none; }\n"
                       "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }\n"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 4px; "
                       "min-height: 24px; }\n"
                       "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }\n"
                       "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
            .arg(css(alpha(s.onSurface, 0.25)));
    return qss;
}

ThemeData AppTheme::lightTheme()
{
    ThemeData t;
    t.useMaterial3 = true;
    t.brightness = Brightness::light;
    // Light scheme: ink on mist, with white cards, field fills and button text, each colour taken
    // from the screen palette through color().
    t.colorScheme = ColorScheme{.brightness = Brightness::light,
                                .primary = color(ink),
                                .onPrimary = color(white),
                                .secondary = color(plum),
                                .onSecondary = color(black),
                                .surface = color(mist),
                                .onSurface = color(ink),
                                .error = color(alertRed),
                                .onError = color(white),
                                .background = color(white),
                                .onBackground = color(black)};
    t.scaffoldBackgroundColor = color(mist);
    // A transparent bar over a light page asks for dark status-bar icons.
    t.appBarTheme = AppBarThemeData{
        .backgroundColor = color(transparent),
        .foregroundColor = color(ink),
        .elevation = 0,
        .centerTitle = false,
        .titleTextStyle =
            TextStyle{
                .color = color(ink), .fontSize = 20, .fontWeight = 700, .letterSpacing = -0.5},
        .systemOverlayStyle = SystemBarStyle{.statusBarColor = color(transparent),
                                             .statusBarBrightness = Brightness::light,
                                             .statusBarIconBrightness = Brightness::dark}};
    t.cardTheme = CardThemeData{.color = color(white), .elevation = 0, .cornerRadius = 16};
    // The light theme sets its own hint, slate at half opacity and 15 px, in place of
    // hintStyle()'s 16 px fallback.
    t.inputDecorationTheme = InputDecorationThemeData{
        .filled = true,
        .fillColor = color(white),
        .border = inputBorder(),
        .contentPadding = QMargins(20, 16, 20, 16),
        .hintStyle = TextStyle{.color = withOpacity(slate, 0.5), .fontSize = 15}};
    t.elevatedButtonTheme = ElevatedButtonThemeData{
        .backgroundColor = color(ink),
        .foregroundColor = color(white),
        .elevation = 0,
        .padding = QMargins(32, 16, 32, 16),
        .cornerRadius = 14,
        .textStyle = TextStyle{.color = std::nullopt, .fontSize = 16, .fontWeight = 600}};
    return t;
}

ThemeData AppTheme::darkTheme()
{
    // The dark theme leaves the title, hint and button text styles unset, so hintStyle() and
    // elevatedButtonTextStyle() supply them from the scheme and the button colours.
    ThemeData t;
    t.useMaterial3 = true;
    t.brightness = Brightness::dark;
    t.colorScheme = ColorScheme{.brightness = Brightness::dark,
                                .primary = color(indigo),
                                .onPrimary = color(white),
                                .secondary = color(plum),
                                .onSecondary = color(black),
                                .surface = color(duskSurface),
                                .onSurface = color(white),
                                .error = color(alertRed),
                                .onError = color(black),
                                .background = color(0xFF121212),
                                .onBackground = color(white)};
    t.scaffoldBackgroundColor = color(night);
    // Light status-bar icons over the dark page.
    t.appBarTheme = AppBarThemeData{
        .backgroundColor = color(transparent),
        .foregroundColor = color(white),
        .elevation = 0,
        .centerTitle = false,
        .titleTextStyle = std::nullopt,
        .systemOverlayStyle = SystemBarStyle{.statusBarColor = color(transparent),
                                             .statusBarBrightness = Brightness::dark,
                                             .statusBarIconBrightness = Brightness::light}};
    // Cards and text-field fills share one colour here, as both are white in the light theme.
    t.cardTheme = CardThemeData{.color = color(duskCard), .elevation = 0, .cornerRadius = 16};
    t.inputDecorationTheme = InputDecorationThemeData{.filled = true,
                                                      .fillColor = color(duskCard),
                                                      .border = inputBorder(),
                                                      .contentPadding = QMargins(20, 16, 20, 16),
                                                      .hintStyle = std::nullopt};
    t.elevatedButtonTheme = ElevatedButtonThemeData{.backgroundColor = color(indigo),
                                                    .foregroundColor = color(white),
                                                    .elevation = 0,
                                                    .padding = QMargins(32, 16, 32, 16),
                                                    .cornerRadius = 14,
                                                    .textStyle = std::nullopt};
    return t;
}
