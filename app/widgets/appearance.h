#pragma once

// Follows the system's light or dark appearance and keeps the current theme applied.
// Qt 6.4 has no colour-scheme query, so the platform palette's window colour tells:
// a dark window colour means a dark appearance. QUORRA_APPEARANCE=dark|light forces it.

#include "core/app_theme.h"

#include <QObject>
#include <QPointer>
#include <optional>

class QWidget;

class Appearance : public QObject {
    Q_OBJECT
public:
    // The process's one instance, owned by the application object.
    static Appearance* instance();

    bool isDark() const { return m_dark; }
    // AppTheme::darkTheme() or lightTheme(), built afresh.
    ThemeData theme() const;

    // Draws `root` and everything below it with the current theme from now on.
    void applyTo(QWidget* root);

    // Forces an appearance (nullopt: follow the system again).
    void setForced(std::optional<Brightness> brightness);

    // Text fonts: Noto Sans CJK with colour emoji; also loads the icon font.
    static void installFonts();

    static bool platformIsDark();

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit Appearance(QObject* parent);
    void reevaluate();
    void applyToRoots();

    bool m_dark = false;
    std::optional<Brightness> m_forced;
    QList<QPointer<QWidget>> m_roots;
};

// The current theme; shorthand for Appearance::instance()->theme().
ThemeData currentTheme();
