#include "snack_bar.h"

#include "widgets/accessibility.h"
#include "widgets/appearance.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int kHorizontalPadding = 16;
constexpr int kVerticalPadding = 14;
constexpr int kFloatingMargin = 15;

QFont snackFont(const QWidget* w)
{
    QFont f = w->font();
    f.setPixelSize(14);
    return f;
}
} // namespace

SnackBar::SnackBar(SnackBarData data, QWidget* parent) : QWidget(parent), m_data(std::move(data))
{
    setAttribute(Qt::WA_TranslucentBackground);
    // The text is painted: screen readers get it as the bar's name.
    setAccessibleRole(this, QAccessible::AlertMessage);
    setAccessibleName(m_data.text);
}

QRect SnackBar::textRect(int width) const
{
    const int inset = m_data.floating ? kFloatingMargin : 0;
    return QRect(inset + kHorizontalPadding, kVerticalPadding,
                 qMax(1, width - 2 * inset - 2 * kHorizontalPadding), 10000);
}

int SnackBar::heightForWidth(int width) const
{
    const QFontMetrics fm(snackFont(this));
    const QRect r = fm.boundingRect(textRect(width), Qt::TextWordWrap, m_data.text);
    const int bar = qMax(48, r.height() + 2 * kVerticalPadding);
    return bar + (m_data.floating ? kFloatingMargin : 0);
}

QSize SnackBar::sizeHint() const
{
    const int w = parentWidget() ? parentWidget()->width() : 400;
    return QSize(w, heightForWidth(w));
}

void SnackBar::paintEvent(QPaintEvent*)
{
    const ThemeData theme = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF bar = rect();
    if (m_data.floating)
        bar.adjust(kFloatingMargin, 0, -kFloatingMargin, -kFloatingMargin);
    QPainterPath path;
    path.addRoundedRect(bar, m_data.floating ? 4 : 0, m_data.floating ? 4 : 0);
    const bool ownColor = m_data.backgroundColor.isValid();
    p.fillPath(path, ownColor ? m_data.backgroundColor : theme.colorScheme.inverseSurface());
    p.setPen(ownColor ? QColor(Qt::white) : theme.colorScheme.onInverseSurface());
    p.setFont(snackFont(this));
    const QRect text(int(bar.left()) + kHorizontalPadding, int(bar.top()),
                     int(bar.width()) - 2 * kHorizontalPadding, int(bar.height()));
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, m_data.text);
}

ScaffoldMessenger::ScaffoldMessenger(QWidget* host) : QObject(host), m_host(host)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ScaffoldMessenger::hideCurrentSnackBar);
    host->installEventFilter(this);
}

ScaffoldMessenger* ScaffoldMessenger::of(QWidget* context)
{
    // The nearest host up the parent chain: a navigator owns one, so its pages find
    // it without this file knowing the navigator.
    for (QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* m = w->findChild<ScaffoldMessenger*>(QString(), Qt::FindDirectChildrenOnly))
            return m;
    }
    return new ScaffoldMessenger(context->window());
}

void ScaffoldMessenger::showSnackBar(SnackBarData data)
{
    m_queue.append(std::move(data));
    if (!m_current)
        showNext();
}

void ScaffoldMessenger::showNext()
{
    if (m_queue.isEmpty())
        return;
    m_current = new SnackBar(m_queue.takeFirst(), m_host);
    relayout();
    m_current->show();
    announce(m_current);
    raise();
    m_timer.start(m_current->data().durationMs);
    emit snackBarShown(m_current->text());
}

void ScaffoldMessenger::hideCurrentSnackBar()
{
    m_timer.stop();
    if (m_current) {
        m_current->hide();
        m_current->deleteLater();
        m_current = nullptr;
    }
    showNext();
}

void ScaffoldMessenger::clearSnackBars()
{
    m_queue.clear();
    hideCurrentSnackBar();
}

void ScaffoldMessenger::relayout()
{
    if (!m_current)
        return;
    const int w = m_host->width();
    const int h = m_current->heightForWidth(w);
    m_current->setGeometry(0, m_host->height() - h, w, h);
}

void ScaffoldMessenger::raise()
{
    if (m_current)
        m_current->raise();
}

bool ScaffoldMessenger::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_host && event->type() == QEvent::Resize)
        relayout();
    return QObject::eventFilter(watched, event);
}

void showSnackBar(QWidget* context, const QString& text, int durationMs, bool floating,
                  const QColor& backgroundColor)
{
    if (!context)
        return;
    ScaffoldMessenger::of(context)->showSnackBar(SnackBarData{.text = text,
                                                              .durationMs = durationMs,
                                                              .floating = floating,
                                                              .backgroundColor = backgroundColor});
}
