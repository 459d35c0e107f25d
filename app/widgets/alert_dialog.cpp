#include "alert_dialog.h"

#include "widgets/appearance.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

QPushButton* makeTextButton(const QString& label, QWidget* parent)
{
    auto* b = new QPushButton(label, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

AlertDialog::AlertDialog(QWidget* parent) : QFrame(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setMaximumWidth(560);
    setMinimumWidth(280);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(24, 24, 24, 24);
    m_layout->setSpacing(16);
    m_actionRow = new QHBoxLayout();
    m_actionRow->setSpacing(8);
    m_actionRow->addStretch(1);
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
    delete m_title;
    m_title = title;
    m_layout->insertWidget(0, title);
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
}

void AlertDialog::setContent(QWidget* content)
{
    const int index = m_title ? 1 : 0;
    delete m_content;
    m_content = content;
    m_layout->insertWidget(index, content);
}

void AlertDialog::setContentText(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText); // e.g. a server's error text: never markup
    QFont f = label->font();
    f.setPixelSize(14);
    label->setFont(f);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;")
            .arg(currentTheme().colorScheme.onSurfaceVariant().name(QColor::HexArgb)));
    setContent(label);
}

QPushButton* AlertDialog::addAction(const QString& label)
{
    auto* b = makeTextButton(label, this);
    m_actionRow->addWidget(b);
    m_actions.append(b);
    return b;
}

void AlertDialog::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    p.fillPath(path, currentTheme().dialogBackground());
}
