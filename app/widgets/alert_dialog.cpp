/*
 * Builds the rounded alert surface: a vertical layout holding a title, then content, then a
 * spacing and a row of buttons pushed to the end, painted by hand on a translucent frame. The
 * title and content setters replace the earlier widget in place and keep the accessible name and
 * description in step with its label text. Showing the dialog raises an alert event. Tab handling
 * is handed to moveFocusWithin so that focus cycles among the dialog's own controls. Action
 * buttons start as flat text buttons; addFilledButton restyles one with a sheet built from the
 * current theme's colours.
 */
#include "alert_dialog.h"

#include "widgets/accessibility.h"
#include "widgets/appearance.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

// A flat push button with a pointing-hand cursor; the caller places it in a layout.
QPushButton* makeTextButton(const QString& label, QWidget* parent)
{
    auto* b = new QPushButton(label, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

namespace {

// What a title or content widget says: its text, or that of its first label.
QString labelText(QWidget* widget)
{
    // A QLabel speaks for itself; otherwise the first QLabel among its descendants is used, and a
    // widget with none gives an empty text.
    auto* label = qobject_cast<QLabel*>(widget);
    if (!label)
        label = widget->findChild<QLabel*>();
    return label ? label->text() : QString();
}

} // namespace

AlertDialog::AlertDialog(QWidget* parent) : QFrame(parent)
{
    // Set in the constructor, before the dialog can be shown, so it is never exposed as a plain
    // frame.
    setAccessibleRole(this, QAccessible::Dialog);
    // Translucent so that the corners outside the rounded path filled in paintEvent stay
    // see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setMaximumWidth(560);
    setMinimumWidth(280);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(24, 24, 24, 24);
    m_layout->setSpacing(16);
    m_actionRow = new QHBoxLayout();
    m_actionRow->setSpacing(8);
    // The leading stretch pushes every button added later to the end of the row.
    m_actionRow->addStretch(1);
    // Adds 8 pixels to the layout's 16-pixel spacing above the action row.
    m_layout->addSpacing(8);
    m_layout->addLayout(m_actionRow);
}

void AlertDialog::setCornerRadius(double radius)
{
    m_radius = radius;
    update();
}

void AlertDialog::setTitle(QWidget* title)
{
    // Deleting the previous title also takes it out of the layout, so repeated calls leave a
    // single title at the top.
    delete m_title;
    m_title = title;
    m_layout->insertWidget(0, title);
    // The accessible name follows the title's label text; it is empty when the title holds no
    // label.
    setAccessibleName(labelText(title));
}

void AlertDialog::setTitleText(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText); // texts may come from outside: never markup
    QFont f = label->font();
    f.setPixelSize(24);
    label->setFont(f);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                             .arg(currentTheme().colorScheme.onSurface.name(QColor::HexArgb)));
    setTitle(label);
    if (accessibleName().isEmpty())
        setAccessibleName(text);
}

void AlertDialog::setContent(QWidget* content)
{
    // Content sits directly below the title when there is one, otherwise at the top, always ahead
    // of the spacing and the action row.
    const int index = m_title ? 1 : 0;
    delete m_content;
    m_content = content;
    m_layout->insertWidget(index, content);
    setAccessibleDescription(labelText(content));
}

void AlertDialog::setContentText(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText); // e.g. a server's error text: never markup
    QFont f = label->font();
    f.setPixelSize(14);
    label->setFont(f);
    label->setWordWrap(true);
    // Selectable so that a message such as an error text can be copied.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;")
            .arg(currentTheme().colorScheme.onSurfaceVariant().name(QColor::HexArgb)));
    setContent(label);
}

QPushButton* AlertDialog::addAction(const QString& label)
{
    // Parented to the dialog so it lives as long as the dialog; m_actions keeps the order of
    // addition for actions().
    auto* b = makeTextButton(label, this);
    m_actionRow->addWidget(b);
    m_actions.append(b);
    return b;
}

void AlertDialog::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    // Embedded in the window rather than a window of its own: announced as a new
    // window would be.
    announce(this);
}

QPushButton* AlertDialog::addFilledButton(const QString& label)
{
    QPushButton* button = addAction(label);
    // No longer flat, so the style sheet's background fills the button.
    button->setFlat(false);
    const ColorScheme scheme = currentTheme().colorScheme;
    const auto css = [](const QColor& c) { return c.name(QColor::HexArgb); };
    // Hover and press or focus use primary lightened by 8% and 15%; disabled uses onSurface at 12%
    // alpha for the background and 38% for the text.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; "
                       "border-radius: 20px; padding: 0 24px; min-height: 40px; "
                       "font-size: 14px; font-weight: 500; }\n"
                       "QPushButton:hover { background-color: %3; }\n"
                       "QPushButton:pressed, QPushButton:focus { background-color: %4; }\n"
                       "QPushButton:disabled { background-color: %5; color: %6; }\n")
            .arg(css(scheme.primary), css(scheme.onPrimary), css(scheme.primary.lighter(108)),
                 css(scheme.primary.lighter(115)))
            .arg(css(QColor::fromRgbF(scheme.onSurface.redF(), scheme.onSurface.greenF(),
                                      scheme.onSurface.blueF(), 0.12)),
                 css(QColor::fromRgbF(scheme.onSurface.redF(), scheme.onSurface.greenF(),
                                      scheme.onSurface.blueF(), 0.38))));
    return button;
}

bool AlertDialog::focusNextPrevChild(bool next)
{
    // Tab and Shift+Tab cycle through the dialog's own controls only: the page
    // beneath the barrier is out of reach while the dialog is up.
    return moveFocusWithin(this, next);
}

void AlertDialog::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The path follows the whole widget rect with m_radius corners (28 by default), so
    // setCornerRadius only needs a repaint.
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    p.fillPath(path, currentTheme().dialogBackground());
}
