/*
 * Shared helpers and widgets for both conference pages, all drawing their text through textFont or
 * monospaceFont. AvatarPicture loads a member's picture lazily through a NetworkImageLoader,
 * keeping one picture per requested size and repainting its owner when the load ends.
 * ConferenceTopBar paints into a cached pixmap that its setters and resizes throw away.
 * ConferenceControlBar centres its buttons between two stretches and paints their glows beneath
 * them. LostConnectionOverlay computes one centred column that both its paint and its button
 * layout use, and ConferenceEndedView paints itself opaquely over the page.
 */
#include "screens/conference/conference_parts.h"

#include "core/bounds.h"
#include "core/screen_palette.h"
#include "services/api_client.h"
#include "widgets/box_shadow.h"
#include "widgets/call_control_button.h"
#include "widgets/icons.h"
#include "widgets/network_image.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>

using namespace ScreenPalette;

namespace ConferenceParts {

QString avatarLetter(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("?");
    // A whole character, so a name that starts outside the basic plane keeps its glyph.
    const qsizetype length = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    // Upper-cases the one or two UTF-16 units taken, so "alice" gives "A".
    return name.left(length).toUpper();
}

QFont textFont(double pixelSize, int weight)
{
    QFont f = QApplication::font();
    // The size is rounded and kept at least 1, since a pixel size must be positive; for example,
    // 13.4 gives 13 and 0.3 gives 1.
    f.setPixelSize(qMax(1, int(std::lround(pixelSize))));
    // The weight is cast straight to QFont::Weight, whose values follow the CSS scale, so 400 is
    // normal and 700 is bold.
    f.setWeight(QFont::Weight(weight));
    return f;
}

QFont monospaceFont(double pixelSize)
{
    QFont f(QStringLiteral("monospace"));
    // The style hint lets font matching fall back to a fixed-pitch font when no family is named
    // "monospace".
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(qMax(1, int(std::lround(pixelSize))));
    return f;
}

} // namespace ConferenceParts

using ConferenceParts::textFont;

namespace {

// A keyboard-focus ring around `shape`.
void paintFocusRing(QPainter& p, const QRectF& shape, double radius)
{
    // Saving and restoring keep the ring's pen, brush and antialiasing from leaking into the
    // caller's painting.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(withOpacity(white, 0.8), 2));
    // The ring lies 3 px outside `shape`, and its radius grows by 3 so the corners stay concentric
    // with the shape's.
    p.drawRoundedRect(shape.adjusted(-3, -3, 3, 3), radius + 3, radius + 3);
    p.restore();
}

// The buttons of the lost-connection overlay: filled with an icon, or outlined.
class OverlayButton : public QAbstractButton {
public:
    OverlayButton(const QString& label, std::optional<char32_t> icon, QColor background,
                  QColor foreground, QWidget* parent)
        : QAbstractButton(parent), m_icon(icon), m_background(background), m_foreground(foreground)
    {
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        // Tab focus only, so clicking with the mouse does not bring up the focus ring.
        setFocusPolicy(Qt::TabFocus);
        // Hover events make the button repaint on enter and leave, which keeps the underMouse()
        // veil in paintEvent current.
        setAttribute(Qt::WA_Hover);
    }

    QSize sizeHint() const override
    {
        const QFontMetricsF fm(textFont(14, 500));
        // Uses 24 px of padding on each side of the text, plus 18 for the icon and an 8 px gap;
        // for example, a text 56 px wide with an icon gives 24+56+24+26 = 130.
        double w = 24 + fm.horizontalAdvance(text()) + 24;
        if (m_icon)
            w += 18 + 8;
        // Sets the height to 12 px above and below the taller of the text line and the 18 px icon.
        const double h = 12 + std::max(fm.height(), 18.0) + 12;
        return QSize(int(std::ceil(w)), int(std::ceil(h)));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // A fully transparent background, as the leave button has, is drawn as a 1 px outline
        // instead, on a rect inset by half a pixel so the line falls on pixel centres.
        if (m_background.alpha() > 0) {
            p.setPen(Qt::NoPen);
            p.setBrush(m_background);
            p.drawRoundedRect(QRectF(rect()), 16, 16);
        } else {
            p.setPen(QPen(withOpacity(white, 0.3), 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box, 16, 16);
        }
        // The foreground colour is laid over the button at 8 % while hovered and at 12 % while
        // pressed.
        if (underMouse() || isDown()) {
            QColor veil = m_foreground;
            veil.setAlphaF(isDown() ? 0.12 : 0.08);
            p.setPen(Qt::NoPen);
            p.setBrush(veil);
            p.drawRoundedRect(QRectF(rect()), 16, 16);
        }
        const QFont font = textFont(14, 500);
        const QFontMetricsF fm(font);
        // Matches sizeHint: the text starts at 24, or at 50 after the icon and its gap, and stops
        // 24 px short of the right edge.
        double x = 24;
        if (m_icon) {
            Icons::paint(p, QRectF(x, (height() - 18) / 2.0, 18, 18), *m_icon, m_foreground, 18);
            x += 18 + 8;
        }
        p.setFont(font);
        p.setPen(m_foreground);
        p.drawText(QRectF(x, 0, width() - x - 24, height()), Qt::AlignVCenter | Qt::AlignLeft,
                   text());
        // The rect is inset by 3 and the radius is 13, which paintFocusRing grows back out by 3 to
        // the button's own edge and its 16 px corners.
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()).adjusted(3, 3, -3, -3), 13);
    }

private:
    std::optional<char32_t> m_icon;
    QColor m_background;
    QColor m_foreground;
};

} // namespace

// --- AvatarPicture ---

AvatarPicture::~AvatarPicture()
{
    // The QPointer is null once the owner has deleted the loader, and deleting null does nothing.
    delete m_loader;
}

void AvatarPicture::reset()
{
    // The pending load is cancelled and m_loading is cleared, so the next image() call starts a
    // fresh load.
    if (m_loader)
        m_loader->cancel();
    m_image = QImage();
    m_loading = false;
}

void AvatarPicture::setAddress(const std::optional<QString>& avatarUrl)
{
    // An absent URL is treated as an empty one; when the resolved address is unchanged, the
    // picture, the load in flight and the failure flag are all kept.
    const QString address = ApiClient::serverFileAddress(avatarUrl.value_or(QString()));
    if (address == m_address)
        return;
    m_address = address;
    // A new address gets a new chance, so the old failure is forgotten and the old picture
    // dropped.
    m_failed = false;
    reset();
}

QImage AvatarPicture::image(QSize size)
{
    // With no address, or after a failure, this returns a null image and never starts a load.
    if (m_address.isEmpty() || m_failed)
        return {};
    // A picture loaded for another size is dropped and its load cancelled.
    if (size != m_size) {
        m_size = size;
        reset();
    }
    // Returns the cached picture, or null while a load is running or while the owner is hidden; a
    // hidden owner starts nothing, and the load begins the next time the owner is shown and asks
    // again.
    if (!m_image.isNull() || m_loading || !m_owner->isVisible())
        return m_image;
    if (!m_loader) {
        // The loader is made once and parented to the owner; the owner is also the connection's
        // context, so the callback stops with the owner.
        m_loader = new NetworkImageLoader(m_owner);
        m_loader->setMaxBytes(Bounds::maxAvatarBytes);
        QObject::connect(m_loader, &NetworkImageLoader::finished, m_owner,
                         [this](const QImage& image) {
                             m_loading = false;
                             // A null result marks the address as failed, and image() stops
                             // retrying until setAddress() is given a different address.
                             if (image.isNull())
                                 m_failed = true;
                             else
                                 m_image = image;
                             // The repaint makes the owner call image() again, and this time it
                             // gets the stored picture.
                             m_owner->update();
                         });
    }
    m_loading = true;
    // The load is for the logical size at the owner's device pixel ratio.
    m_loader->load(QUrl(m_address), size,
                   m_owner->devicePixelRatioF());
    return m_image;
}

// --- controls ---

CallControlStyle conferenceControlStyle(int boxSize, double radius, double iconSize,
                                        double labelSize, QColor activeFill, QColor activeIconColor,
                                        int fillAnimationMs)
{
    // Sets white 10 % for the idle fill, white for the icon and white 60 % for the caption, 6 px
    // under the box.
    CallControlStyle s;
    s.boxSize = boxSize;
    s.cornerRadius = radius;
    s.fill = withOpacity(white, 0.1);
    s.activeFill = activeFill;
    s.iconSize = iconSize;
    s.iconColor = color(white);
    s.activeIconColor = activeIconColor;
    s.labelGap = 6;
    s.labelSize = labelSize;
    s.labelColor = withOpacity(white, 0.6);
    s.fillAnimationMs = fillAnimationMs;
    return s;
}

// --- ConferenceTopBar ---

ConferenceTopBar::ConferenceTopBar(const Style& style, QWidget* parent)
    : QWidget(parent), m_style(style)
{
    setObjectName(QStringLiteral("topBar"));
    setAttribute(Qt::WA_TranslucentBackground);
}

void ConferenceTopBar::setTitle(const QString& title)
{
    // Each setter invalidates only on a real change, so setting the same value again does not
    // re-render the cached picture.
    if (title != m_title) {
        m_title = title;
        invalidate();
    }
}

void ConferenceTopBar::setDuration(const QString& text)
{
    if (text != m_duration) {
        m_duration = text;
        invalidate();
    }
}

void ConferenceTopBar::setCount(int count)
{
    if (count != m_count) {
        m_count = count;
        invalidate();
    }
}

void ConferenceTopBar::invalidate()
{
    // Without a cache, the next paintEvent renders the bar again.
    m_cache = QPixmap();
    update();
}

QSize ConferenceTopBar::sizeHint() const
{
    // The row is the taller of the title line (at least 16 for its icon) and the info line, plus
    // chip padding; padV is added above and below. For example, lines of 20 and 17 with the
    // default style give 20+8+24 = 52. The width of 400 is only a hint.
    const double titleLine = std::max(16.0, QFontMetricsF(textFont(14, 600)).height());
    const double infoLine =
        std::max({6.0, QFontMetricsF(ConferenceParts::monospaceFont(13)).height(),
                  QFontMetricsF(textFont(13)).height()});
    const double row = std::max(titleLine, infoLine) + 2 * m_style.chipPadV;
    return QSize(400, int(std::ceil(row)) + 2 * m_style.padV);
}

void ConferenceTopBar::resizeEvent(QResizeEvent*)
{
    m_cache = QPixmap();
}

void ConferenceTopBar::paintEvent(QPaintEvent*)
{
    // It also re-renders when the cached picture's logical size no longer matches the widget.
    if (m_cache.isNull() || m_cache.deviceIndependentSize() != QSizeF(size()))
        m_cache = render();
    QPainter p(this);
    p.drawPixmap(0, 0, m_cache);
}

QPixmap ConferenceTopBar::render() const
{
    const qreal dpr = devicePixelRatioF();
    // Sized in device pixels and tagged with the ratio, the picture stays sharp on high-DPI
    // screens and is still drawn at logical 0,0.
    QPixmap pm(size() * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    QLinearGradient fade(0, 0, 0, height());
    fade.setColorAt(0, withOpacity(black, m_style.gradientOpacity));
    fade.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(rect(), fade);

    const QFont titleFont = textFont(14, 600);
    const QFont durationFont = ConferenceParts::monospaceFont(13);
    const QFont countFont = textFont(13);
    const QFontMetricsF titleFm(titleFont), durationFm(durationFont), countFm(countFont);
    const double rowTop = m_style.padV;
    const double rowHeight = height() - 2 * m_style.padV;
    const double midY = rowTop + rowHeight / 2;

    const double titleChipH = std::max(16.0, titleFm.height()) + 2 * m_style.chipPadV;
    const double infoChipH =
        std::max({6.0, durationFm.height(), countFm.height()}) + 2 * m_style.chipPadV;

    // Right side first: the member count, then the duration left of it.
    const QString count = QString::number(m_count);
    // Uses 8 px of padding, a 14 px icon, a 4 px gap, the text and 8 px of padding; for example, a
    // count 14 px wide gives a chip 48 wide.
    const double countW = 8 + 14 + 4 + countFm.horizontalAdvance(count) + 8;
    // Uses 10 px of padding, a 6 px dot, a 6 px gap, the text and 10 px of padding.
    const double durationW = 10 + 6 + 6 + durationFm.horizontalAdvance(m_duration) + 10;
    const double right = width() - m_style.padH;
    // Both info chips are centred on midY, with the duration chip 8 px to the left of the count
    // chip.
    const QRectF countChip(right - countW, midY - infoChipH / 2, countW, infoChipH);
    const QRectF durationChip(countChip.left() - 8 - durationW, countChip.top(), durationW,
                              infoChipH);

    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(white, m_style.infoFill));
    p.drawRoundedRect(countChip, m_style.infoRadius, m_style.infoRadius);
    p.drawRoundedRect(durationChip, m_style.infoRadius, m_style.infoRadius);

    double x = durationChip.left() + 10;
    p.setBrush(color(0xFF69F0AE));
    p.drawEllipse(QRectF(x, midY - 3, 6, 6));
    x += 12;
    p.setFont(durationFont);
    p.setPen(color(0xB3FFFFFF));
    p.drawText(QRectF(x, durationChip.top(), durationChip.right() - x, infoChipH),
               Qt::AlignLeft | Qt::AlignVCenter, m_duration);

    x = countChip.left() + 8;
    Icons::paint(p, QRectF(x, midY - 7, 14, 14), 0xF005E, m_style.countColor, 14);
    x += 18;
    p.setFont(countFont);
    p.setPen(m_style.countColor);
    p.drawText(QRectF(x, countChip.top(), countChip.right() - x, infoChipH),
               Qt::AlignLeft | Qt::AlignVCenter, count);

    // The title chip takes what is left; a long group name is cut short.
    const double titleRoom = durationChip.left() - 8 - m_style.padH - 2 * m_style.titlePadH - 22;
    const QString title = titleFm.elidedText(m_title, Qt::ElideRight, std::max(0.0, titleRoom));
    // The chip hugs the elided title rather than filling the room it was given.
    const double titleW = 2 * m_style.titlePadH + 16 + 6 + titleFm.horizontalAdvance(title);
    const QRectF titleChip(m_style.padH, midY - titleChipH / 2, titleW, titleChipH);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(white, m_style.titleFill));
    p.drawRoundedRect(titleChip, m_style.titleRadius, m_style.titleRadius);
    x = titleChip.left() + m_style.titlePadH;
    Icons::paint(p, QRectF(x, midY - 8, 16, 16), m_style.titleIcon, m_style.titleIconColor, 16);
    x += 22;
    p.setFont(titleFont);
    p.setPen(color(white));
    p.drawText(QRectF(x, titleChip.top(), titleChip.right() - x, titleChipH),
               Qt::AlignLeft | Qt::AlignVCenter, title);
    return pm;
}

// --- ConferenceControlBar ---

ConferenceControlBar::ConferenceControlBar(QMargins padding, int spacing, double gradientOpacity,
                                           QWidget* parent)
    : QWidget(parent), m_gradientOpacity(gradientOpacity)
{
    setObjectName(QStringLiteral("controlBar"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(padding);
    row->setSpacing(spacing);
    // Two stretches: addButton inserts before the last one, so the buttons stay centred in the
    // order they were added.
    row->addStretch(1);
    row->addStretch(1);
}

void ConferenceControlBar::addButton(QAbstractButton* button, double glowRadius)
{
    auto* row = static_cast<QHBoxLayout*>(layout());
    row->insertWidget(row->count() - 1, button, 0, Qt::AlignVCenter);
    // Glows are kept through QPointer, so a deleted button is skipped rather than painted.
    if (glowRadius > 0)
        m_glows.append({button, glowRadius});
}

void ConferenceControlBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The gradient runs from the style's black at the bottom edge to clear at the top.
    QLinearGradient fade(0, height(), 0, 0);
    fade.setColorAt(0, withOpacity(black, m_gradientOpacity));
    fade.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(rect(), fade);
    for (const auto& [button, radius] : std::as_const(m_glows)) {
        if (!button || !button->isVisible())
            continue;
        const QRectF box = QRectF(button->geometry());
        // Each glow is painted in the bar's coordinates from the button's geometry; the bar paints
        // before its children, so the glow sits under the button.
        paintBoxShadow(p, box, radius, BoxShadow{withOpacity(alertRed, 0.4), 16, 0, QPointF(0, 4)});
    }
}

// --- LostConnectionOverlay ---

LostConnectionOverlay::LostConnectionOverlay(QColor rejoinBackground, QColor rejoinForeground,
                                             QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("lostConnectionOverlay"));
    setAttribute(Qt::WA_TranslucentBackground);
    // Rejoin uses the page's colours and an icon; leave has a transparent background, so
    // OverlayButton draws it outlined, with 70 % white text.
    m_rejoin = new OverlayButton(QStringLiteral("重新加入"), char32_t(0xF00E9), rejoinBackground,
                                 rejoinForeground, this);
    m_rejoin->setObjectName(QStringLiteral("rejoinButton"));
    m_leave = new OverlayButton(QStringLiteral("离开会议"), std::nullopt, QColor(0, 0, 0, 0),
                                withOpacity(white, 0.7), this);
    m_leave->setObjectName(QStringLiteral("leaveButton"));
    connect(m_rejoin, &QAbstractButton::clicked, this, &LostConnectionOverlay::rejoinRequested);
    connect(m_leave, &QAbstractButton::clicked, this, &LostConnectionOverlay::leaveRequested);
}

QRectF LostConnectionOverlay::columnRect() const
{
    const double titleH = QFontMetricsF(textFont(18, 700)).height();
    const double textH = QFontMetricsF(textFont(13)).height();
    const double buttonsH = std::max(m_rejoin->sizeHint().height(), m_leave->sizeHint().height());
    // The column is a 48 px icon, a 16 px gap, the title, an 8 px gap, the body text, a 24 px gap
    // and the buttons, centred vertically; for example, 25, 18 and 42 for those heights give 181.
    const double h = 48 + 16 + titleH + 8 + textH + 24 + buttonsH;
    return QRectF(0, (height() - h) / 2, width(), h);
}

void LostConnectionOverlay::resizeEvent(QResizeEvent*)
{
    const QRectF column = columnRect();
    const QSize a = m_rejoin->sizeHint();
    const QSize b = m_leave->sizeHint();
    const int h = std::max(a.height(), b.height());
    const int rowW = a.width() + 16 + b.width();
    // The two buttons are centred as one row with 16 px between them, both given the taller height
    // and aligned to the column's bottom.
    const int x = (width() - rowW) / 2;
    const int y = int(std::lround(column.bottom())) - h;
    m_rejoin->setGeometry(x, y, a.width(), h);
    m_leave->setGeometry(x + a.width() + 16, y, b.width(), h);
}

void LostConnectionOverlay::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Darkens everything beneath to 75 % black before drawing the column over it.
    p.fillRect(rect(), withOpacity(black, 0.75));
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF column = columnRect();
    double y = column.top();
    Icons::paint(p, QRectF((width() - 48) / 2.0, y, 48, 48), 0xF02BD, color(0x8AFFFFFF), 48);
    // These steps repeat columnRect's sum, so the text lines up with the buttons placed in
    // resizeEvent.
    y += 48 + 16;
    const QFont title = textFont(18, 700);
    const double titleH = QFontMetricsF(title).height();
    p.setFont(title);
    p.setPen(color(white));
    p.drawText(QRectF(0, y, width(), titleH), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("连接已断开"));
    y += titleH + 8;
    const QFont body = textFont(13);
    p.setFont(body);
    p.setPen(withOpacity(white, 0.5));
    p.drawText(QRectF(0, y, width(), QFontMetricsF(body).height()), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("与会议中其他成员的连接已中断"));
}

// --- ConferenceEndedView ---

ConferenceEndedView::ConferenceEndedView(const Style& style, QWidget* parent)
    : QWidget(parent), m_style(style)
{
    setObjectName(QStringLiteral("endedView"));
    // Opaque painting is right here because paintEvent fills every pixel with the night colour.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ConferenceEndedView::setDuration(const QString& text)
{
    if (text != m_duration) {
        m_duration = text;
        update();
    }
}

void ConferenceEndedView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), color(night));
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont title = textFont(20, 700);
    const QFont body = textFont(14);
    const double titleH = QFontMetricsF(title).height();
    const double bodyH = QFontMetricsF(body).height();
    // The icon's box is square, its side the larger of the circle and the icon. The whole block is
    // centred vertically; for example, no circle, a 48 px icon, a gap of 16 and lines of 27 and 19
    // give 48+16+27+8+19 = 118.
    const double top = std::max(m_style.circle, m_style.iconSize);
    const double h = top + m_style.gap + titleH + 8 + bodyH;
    double y = (height() - h) / 2;
    const QRectF iconBox((width() - top) / 2, y, top, top);
    // The circle fills the whole icon box, so it is drawn at least as wide as the icon.
    if (m_style.circle > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(white, 0.06));
        p.drawEllipse(iconBox);
    }
    Icons::paint(p, iconBox, m_style.icon, color(0x62FFFFFF), m_style.iconSize);
    y += top + m_style.gap;
    p.setFont(title);
    p.setPen(color(white));
    p.drawText(QRectF(0, y, width(), titleH), Qt::AlignHCenter | Qt::AlignTop, m_style.title);
    y += titleH + 8;
    p.setFont(body);
    p.setPen(m_style.durationColor);
    p.drawText(QRectF(0, y, width(), bodyH), Qt::AlignHCenter | Qt::AlignTop, m_duration);
}
