/*
 * Keeps one process-wide Appearance that picks the light or dark theme and applies it again to
 * each registered root widget whenever that choice flips. The choice comes from the
 * QUORRA_APPEARANCE override when set, otherwise from the platform palette; an application-wide
 * event filter re-runs it on palette and theme changes, and setForced re-runs it at once. applyTo
 * both registers a root and styles it, so later flips restyle it.
 */
#include "appearance.h"

#include "widgets/icons.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QPalette>
#include <QWidget>

Appearance* Appearance::instance()
{
    // QPointer turns null if the application object deletes the instance, so a later call builds a
    // new one.
    static QPointer<Appearance> one;
    if (!one)
        one = new Appearance(qApp);
    return one;
}

Appearance::Appearance(QObject* parent) : QObject(parent)
{
    // Trimmed and lowercased, so " Dark " forces dark too; any other value leaves m_forced empty
    // and the system decides.
    const QByteArray forced = qgetenv("QUORRA_APPEARANCE").trimmed().toLower();
    if (forced == "dark")
        m_forced = Brightness::dark;
    else if (forced == "light")
        m_forced = Brightness::light;
    m_dark = m_forced ? *m_forced == Brightness::dark : platformIsDark();
    if (qApp)
        qApp->installEventFilter(this);
}

bool Appearance::platformIsDark()
{
    // The application palette is the platform's: the theme is applied to the root
    // widgets only, never to the application, so this keeps telling the system setting.
    const QColor window = QGuiApplication::palette().color(QPalette::Active, QPalette::Window);
    // Lightness below one half counts as dark: a window colour of #303030 has a lightness of about
    // 0.19.
    return window.lightnessF() < 0.5;
}

ThemeData Appearance::theme() const
{
    return m_dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
}

void Appearance::setForced(std::optional<Brightness> brightness)
{
    m_forced = brightness;
    reevaluate();
}

void Appearance::reevaluate()
{
    const bool dark = m_forced ? *m_forced == Brightness::dark : platformIsDark();
    // No restyle and no signal when the outcome is unchanged, so repeated palette events only cost
    // the check.
    if (dark == m_dark)
        return;
    m_dark = dark;
    applyToRoots();
    emit changed();
}

bool Appearance::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == qApp && (event->type() == QEvent::ApplicationPaletteChange ||
                            event->type() == QEvent::ThemeChange)) {
        reevaluate();
    }
    return QObject::eventFilter(watched, event);
}

void Appearance::applyTo(QWidget* root)
{
    if (!root)
        return;
    // Registering the same root twice adds it once; entries turn null when their widget is
    // destroyed.
    if (!m_roots.contains(root))
        m_roots.append(root);
    const ThemeData t = theme();
    // Style sheet first: re-polishing puts back the palette the widget had before.
    root->setStyleSheet(t.styleSheet());
    root->setPalette(t.palette());
    root->setAutoFillBackground(true);
}

void Appearance::applyToRoots()
{
    // Destroyed roots are dropped first, then a copy is iterated so applyTo's bookkeeping cannot
    // disturb the loop.
    m_roots.removeAll(nullptr);
    const auto roots = m_roots;
    for (const auto& root : roots)
        applyTo(root);
}

void Appearance::installFonts()
{
    Icons::ensureFontLoaded();
    QFont f = QApplication::font();
    // Families are tried in order, so the emoji font supplies glyphs the CJK face lacks.
    f.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Color Emoji")});
    f.setPixelSize(14);
    QApplication::setFont(f);
}

ThemeData currentTheme()
{
    return Appearance::instance()->theme();
}
