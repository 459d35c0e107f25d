#pragma once

// A small pop-up menu of painted entries, each 48 high: an icon, a gap and a label, in
// the entry's colour. It lies inside the opener's window, over the page, rather than in
// a pop-up window of its own: assistive technology finds a window's contents, so a
// screen reader can browse the menu and its entries like the page. Arrow keys (and Tab)
// move between the entries, Return or Space chooses, Escape or a click beside it closes
// it; the keyboard goes back to the control that opened it. It deletes itself once
// closed.

#include <QColor>
#include <QList>
#include <QPointer>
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

    // Where things sit in an entry, and the menu's width.
    struct Metrics {
        int leading = 16; // before the icon
        int gap = 10; // between the icon and the label
        int trailing = 16; // after the label
        int width = 180; // 0: as wide as the widest entry, at least 112
    };

    // `opener` is the control that opens the menu; the menu lies in its window.
    PopupMenu(const QList<Item>& items, QWidget* opener, const Metrics& metrics);
    PopupMenu(const QList<Item>& items, QWidget* opener);
    ~PopupMenu() override;

    // Called with the chosen entry's value, after the menu has closed.
    std::function<void(const QString&)> onChosen;

    // Shows the menu with its `corner` at `at` (global coordinates), moved where needed
    // to lie 8 inside the window.
    void popUp(const QPoint& at, Qt::Corner corner = Qt::TopRightCorner);

    const QList<QAbstractButton*>& entries() const { return m_entries; }

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void moveFocus(int step);
    void stopWatching();

    QList<QAbstractButton*> m_entries;
    QPointer<QWidget> m_opener;
    QMetaObject::Connection m_focusWatch;
    bool m_watching = false;
};
