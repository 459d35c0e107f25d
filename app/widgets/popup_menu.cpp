#include "widgets/popup_menu.h"

#include "widgets/appearance.h"
#include "widgets/icons.h"
#include "widgets/painted_controls.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

using namespace PaintedControls;

namespace {

class Entry : public QAbstractButton {
public:
    Entry(const PopupMenu::Item& item, QWidget* parent) : QAbstractButton(parent), m_item(item)
    {
        setObjectName(QStringLiteral("menu_") + item.value);
        setText(item.label);
        setAccessibleName(item.label);
        setFixedHeight(48);
        makeClickable(this);
    }

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintOverlay(p, this, rounded(rect(), 0), currentTheme().colorScheme.onSurface);
        const QRect icon(16, (height() - 20) / 2, 20, 20);
        Icons::paint(p, icon, m_item.icon, m_item.color, 20);
        p.setFont(textFont(14, 400));
        p.setPen(m_item.color);
        p.drawText(QRect(icon.right() + 1 + 10, 0, width() - icon.right() - 10 - 16, height()),
                   Qt::AlignLeft | Qt::AlignVCenter, m_item.label);
    }

private:
    PopupMenu::Item m_item;
};

} // namespace

PopupMenu::PopupMenu(const QList<Item>& items, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(0);
    for (const Item& item : items) {
        auto* entry = new Entry(item, this);
        column->addWidget(entry);
        m_entries << entry;
        connect(entry, &QAbstractButton::clicked, this, [this, value = item.value] {
            const auto chosen = onChosen;
            close();
            if (chosen)
                chosen(value);
        });
    }
    setFixedWidth(180);
}

void PopupMenu::popUp(const QPoint& topRight)
{
    adjustSize();
    move(topRight.x() - width(), topRight.y());
    show();
}

void PopupMenu::showEvent(QShowEvent*)
{
    if (!m_entries.isEmpty())
        m_entries.first()->setFocus(Qt::PopupFocusReason);
}

void PopupMenu::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Down || e->key() == Qt::Key_Up) {
        const int at = int(m_entries.indexOf(focusWidget()));
        const int n = int(m_entries.size());
        const int next = at < 0 ? 0 : (at + (e->key() == Qt::Key_Down ? 1 : n - 1)) % n;
        m_entries[next]->setFocus(Qt::TabFocusReason);
        return;
    }
    if (e->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(e);
}

void PopupMenu::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.fillPath(rounded(r, 16), currentTheme().colorScheme.surfaceAt(3));
    QColor edge = currentTheme().colorScheme.onSurface;
    edge.setAlphaF(0.08);
    p.setPen(edge);
    p.drawPath(rounded(r, 16));
}
