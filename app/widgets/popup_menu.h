#pragma once

// A small popup menu of painted entries, each 48 high: an icon, a 10 px gap and a
// label, in the entry's colour. Arrow keys move between the entries, Return chooses,
// Escape or a click outside closes it. It deletes itself once closed.

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

class QAbstractButton;

class PopupMenu : public QWidget {
    Q_OBJECT
public:
    struct Item {
        QString value; // told to onChosen; also names the entry "menu_<value>"
        QString label;
        char32_t icon;
        QColor color;
    };

    PopupMenu(const QList<Item>& items, QWidget* parent);

    // Called with the chosen entry's value, after the menu has closed.
    std::function<void(const QString&)> onChosen;

    // Shows the menu with its top-right corner at `topRight` (global coordinates).
    void popUp(const QPoint& topRight);

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QAbstractButton*> m_entries;
};
