/*
 * Measures and paints chat message rows for a list view, with no widget per row. layout() derives
 * every rectangle of a row (sender label, bubble, content box and footer) from the model row, the
 * width and the base font. sizeHint(), hitTest() and paint() all call it, so their geometry
 * agrees. Content size depends on the kind. A voice row sums fixed parts and the seconds text, an
 * image has a fixed box that is lower after a failure, and a file takes a name column. Text is
 * laid out with QTextLayout and cached by message id. Fonts are cached per base font key, and a
 * new key also drops the cached text layouts.
 */
#include "screens/chat/message_delegate.h"

#include "core/app_theme.h"
#include "core/screen_palette.h"
#include "screens/chat/encrypted_image.h"
#include "screens/chat/message_images.h"
#include "screens/chat/message_text.h"
#include "services/chat/message_list_model.h"
#include "widgets/appearance.h"
#include "widgets/icons.h"
#include "widgets/progress_indicator.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <cmath>

using namespace ScreenPalette;

namespace {

// 15 px text at a line height of 1.4 gives 21.
constexpr int lineHeight = 21; // 15 px text at 1.4
constexpr int bubbleHPad = 16;
constexpr int bubbleVPad = 11;
constexpr int bubbleRadius = 20;
constexpr int sideInset = 60; // the side of the row away from the bubble
constexpr int footerGap = 4;

constexpr int voiceIconSize = 22;
// Twelve bars, each 2 wide with 1 spare on each side, so 4 apiece.
constexpr int voiceBarsWidth = 12 * 4; // 2 wide + 1 on each side
constexpr int imageWidth = 200;
constexpr int imageHeight = 150;
constexpr int brokenImageHeight = 80;
constexpr int imageRadius = 12;
constexpr int fileIconSize = 20;
constexpr int fileMarkSize = 18;

constexpr char32_t voiceIdleIcon = 0xF00A0;
constexpr char32_t voicePlayingIcon = 0xF01DC;
constexpr char32_t imageIcon = 0xF80D;
constexpr char32_t brokenImageIcon = 0xF5EC;
constexpr char32_t fileIcon = 0xF81B;
constexpr char32_t downloadIcon = 0xF6DF;
constexpr char32_t readIcon = 0xF6D2;
constexpr char32_t sentIcon = 0xF6D4;

QColor peerBubble(bool dark)
{
    return color(dark ? duskCard : bubbleGrey);
}

// Fills without stroking, so no pen set on the painter shows.
void fillRounded(QPainter* p, const QRectF& rect, double radius, const QColor& fill)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    p->fillPath(path, fill);
}

} // namespace

// Remembers the text and width it was last laid out for, so layout is redone only when either
// changes.
struct MessageDelegate::TextBlock {
    QString text;
    int maxWidth = -1;
    QTextLayout layout;
    QSize size;
};

MessageDelegate::MessageDelegate(QObject* parent) : QAbstractItemDelegate(parent)
{
    // Several screens of rows around the one shown (a laid-out text costs a few KiB).
    m_text.setMaxCost(120);
}

MessageDelegate::~MessageDelegate() = default;

void MessageDelegate::clearCaches()
{
    // Both caches are rebuilt lazily on the next fonts() or textBlock() call.
    m_text.clear();
    m_fonts.reset();
}

const MessageDelegate::Fonts& MessageDelegate::fonts(const QFont& base) const
{
    const QString key = base.key();
    // QFont::key identifies the base font. A change drops the text layouts because they hold the
    // old body font.
    if (!m_fonts || key != m_fontKey) {
        m_fontKey = key;
        m_text.clear();
        auto styled = [&](double size, int weight) {
            return TextStyle{.color = std::nullopt, .fontSize = size, .fontWeight = weight}.font(
                base);
        };
        m_fonts = Fonts{.body = styled(15, 400),
                        .small = styled(11, 400),
                        .label = styled(11, 600),
                        .voice = styled(14, 400),
                        .name = styled(14, 500)};
    }
    return *m_fonts;
}

MessageDelegate::Kind MessageDelegate::kindOf(const ChatMessage& message)
{
    // A voice message counts as voice whatever its file. Images and files without a fileUrl fall
    // back to text.
    if (message.type == MessageType::voice)
        return Kind::voice;
    if (message.isImage() && message.fileUrl)
        return Kind::image;
    if (message.type == MessageType::file && message.fileUrl)
        return Kind::file;
    return Kind::text; // text, video, and attachments without a file
}

MessageDelegate::TextBlock& MessageDelegate::textBlock(const ChatMessage& message, int maxWidth,
                                                       const QFont& font) const
{
    // Keyed by message id. The cache owns the block and may evict it on a later insert.
    TextBlock* block = m_text.object(message.id);
    // Edited content replaces the stale block.
    if (!block || block->text != message.content) {
        block = new TextBlock;
        block->text = message.content;
        QString shown = message.content;
        // QTextLayout breaks lines only at the Unicode line separator.
        shown.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
        shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
        shown.replace(QLatin1Char('\r'), QChar::LineSeparator);
        block->layout.setText(shown);
        block->layout.setFont(font);
        block->layout.setCacheEnabled(true);
        QTextOption option;
        // A word longer than the line is broken mid-word instead of overflowing.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        block->layout.setTextOption(option);
        // Inserted at the default cost of 1, so the limit of 120 means 120 blocks.
        m_text.insert(message.id, block);
    }
    if (block->maxWidth != maxWidth) {
        block->maxWidth = maxWidth;
        QTextLayout& layout = block->layout;
        layout.beginLayout();
        double widest = 0;
        int lines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(maxWidth);
            // Each line sits in the middle of its 1.4 line box.
            line.setPosition(QPointF(0, lines * lineHeight + (lineHeight - line.height()) / 2));
            widest = std::max(widest, line.naturalTextWidth());
            ++lines;
        }
        layout.endLayout();
        // Width is at most maxWidth. Empty text still reserves one line of 21.
        block->size =
            QSize(std::min(maxWidth, int(std::ceil(widest))), std::max(1, lines) * lineHeight);
    }
    return *block;
}

QSize MessageDelegate::contentSize(const ChatMessage& message, Kind kind, int maxWidth,
                                   const Fonts& f) const
{
    switch (kind) {
    case Kind::voice: {
        // Five seconds show as 5".
        const QString seconds = QStringLiteral("%1\"").arg(message.audioDuration.value_or(0));
        const int text = QFontMetrics(f.voice).horizontalAdvance(seconds);
        // Icon, gap 8, seconds, gap 8, then the 48 px of bars.
        return {voiceIconSize + 8 + text + 8 + voiceBarsWidth, voiceIconSize};
    }
    case Kind::image: {
        // A picture that could not be loaded leaves a lower box.
        const BubbleImage* image = m_images ? m_images->find(message.id) : nullptr;
        if (image && image->failed())
            return {imageWidth, brokenImageHeight};
        return {imageWidth, imageHeight};
    }
    case Kind::file: {
        const QFontMetrics nameMetrics(f.name);
        const QFontMetrics sizeMetrics(f.small);
        // + 2: the advance is rounded, and a name that fits must not come out cut.
        int column = nameMetrics.horizontalAdvance(messageText::shownName(message)) + 2;
        int height = nameMetrics.height();
        if (message.fileSize) {
            column = std::max(column, sizeMetrics.horizontalAdvance(
                                          messageText::formatFileSize(*message.fileSize)));
            height += sizeMetrics.height();
        }
        // 20 + 8 + 8 + 18 = 54 px that the name column never takes.
        const int fixed = fileIconSize + 8 + 8 + fileMarkSize;
        // A name wider than what is left gets only the rest, and paint elides it.
        column = std::clamp(column, 0, std::max(0, maxWidth - fixed));
        return {fixed + column, std::max(height, fileIconSize)};
    }
    case Kind::text:
    case Kind::typing:
        break;
    }
    return textBlock(message, maxWidth, f.body).size;
}

MessageDelegate::Layout MessageDelegate::layout(const MessageListModel& model, int row, int width,
                                                const QFont& base) const
{
    Layout l;
    const ChatMessage* message = model.messageAt(row);
    if (!message) {
        // The typing indicator: 8 above a box of three dots.
        l.kind = Kind::typing;
        // 16 + 3×9 + 16 = 59 wide and 12 + 5 + 12 = 29 high, the box paintTyping draws.
        l.bubble = QRect(sidePadding, 8, 16 + 3 * 9 + 16, 12 + 5 + 12);
        l.content = l.bubble.adjusted(16, 12, -16, -12);
        // 8 + 29 = 37 rows high.
        l.height = l.bubble.bottom() + 1;
        return l;
    }
    const Fonts& f = fonts(base);
    l.kind = kindOf(*message);
    l.mine = message->isMine();
    // A new sender gets 12 px above instead of 3.
    const bool changed = model.senderChanged(row);

    // The column's side of the row: the bubble keeps 60 free on the other side.
    const int left = sidePadding + (l.mine ? sideInset : 0);
    // At width 400 an own bubble may span sidePadding + 60 to 400 − sidePadding.
    const int right = width - sidePadding - (l.mine ? 0 : sideInset);
    const int available = std::max(0, right - left);
    int y = changed ? 12 : 3;

    l.label = model.senderLabel(row);
    if (!l.label.isEmpty()) {
        const QFontMetrics lm(f.label);
        // Two pixels to spare: the advance is rounded, and a name must not be cut short.
        l.labelRect = QRect(left + 4, y, std::min(lm.horizontalAdvance(l.label) + 2, available - 4),
                            lm.height());
        y += lm.height() + 4;
    }

    // The content may use the column less both horizontal paddings.
    const QSize content = contentSize(*message, l.kind, std::max(0, available - 2 * bubbleHPad), f);
    // The bubble shrinks to its content: text 100 wide gives a bubble 132 wide.
    const int bubbleWidth = std::min(available, content.width() + 2 * bubbleHPad);
    // Own bubbles hug the right edge of the column.
    const int bubbleX = l.mine ? right - bubbleWidth : left;
    l.bubble = QRect(bubbleX, y, bubbleWidth, content.height() + 2 * bubbleVPad);
    l.content =
        QRect(bubbleX + bubbleHPad, y + bubbleVPad, bubbleWidth - 2 * bubbleHPad, content.height());
    y += l.bubble.height() + footerGap;

    const QFontMetrics sm(f.small);
    l.timeText = messageText::timeText(*message);
    // 4 px of margin on each side of the time, matched by the 4-px insets in paintMessage.
    int footerWidth = sm.horizontalAdvance(l.timeText) + 8;
    int footerHeight = sm.height();
    if (l.mine) {
        // 4 px gap and the 14 px delivery mark.
        footerWidth += 4 + 14;
        footerHeight = std::max(footerHeight, 14);
        if (message->status == MessageStatus::read) {
            l.statusIcon = readIcon;
            l.statusColor = color(onlineGreen);
        } else {
            l.statusIcon = sentIcon;
            l.statusColor = withOpacity(slate, 0.3);
        }
    }
    // The footer sits under the bubble on the same side.
    l.footer = QRect(l.mine ? right - footerWidth : left, y, footerWidth, footerHeight);
    l.height = y + footerHeight;
    return l;
}

QSize MessageDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Rows of any other model get an empty size.
    const auto* model = qobject_cast<const MessageListModel*>(index.model());
    if (!model)
        return {};
    const int width = option.rect.width();
    return {width, layout(*model, index.row(), width, option.font).height};
}

MessageDelegate::Part MessageDelegate::hitTest(const QStyleOptionViewItem& option,
                                               const QModelIndex& index, const QPoint& pos) const
{
    const auto* model = qobject_cast<const MessageListModel*>(index.model());
    // The typing row has nothing to hit.
    if (!model || model->isTypingRow(index.row()))
        return Part::none;
    const Layout l = layout(*model, index.row(), option.rect.width(), option.font);
    switch (l.kind) {
    case Kind::voice:
        if (l.bubble.contains(pos))
            return Part::voice;
        break;
    case Kind::image:
        // An image reacts only inside the picture box, while voice and file react on the whole
        // bubble.
        if (l.content.contains(pos))
            return Part::image;
        break;
    case Kind::file:
        if (l.bubble.contains(pos))
            return Part::file;
        break;
    default:
        break;
    }
    // Any other point in a message row counts as the row.
    return Part::row;
}

void MessageDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const
{
    const auto* model = qobject_cast<const MessageListModel*>(index.model());
    if (!model)
        return;
    // Saved and restored because painting changes pens, fonts, clips and the translation.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (model->isTypingRow(index.row()))
        paintTyping(painter, option.rect);
    else
        paintMessage(painter, option.rect, *model, index.row(), option.font);
    painter->restore();
}

void MessageDelegate::paintTyping(QPainter* p, const QRect& rect) const
{
    const bool dark = Appearance::instance()->isDark();
    // The same box layout() gives the typing row, here in view coordinates.
    const QRect box =
        QRect(sidePadding, 8, 16 + 3 * 9 + 16, 12 + 5 + 12).translated(rect.topLeft());
    fillRounded(p, box, 16, peerBubble(dark));
    QColor dot = withOpacity(slate, 0.4);
    // Alpha scales from 0.3 to 1.0 of the base: at phase 0.5 it is 0.65 of it.
    dot.setAlphaF(dot.alphaF() * (0.3 + 0.7 * m_typingPhase));
    p->setPen(Qt::NoPen);
    p->setBrush(dot);
    for (int i = 0; i < 3; ++i)
        p->drawEllipse(QRectF(box.left() + 16 + i * 9 + 2, box.top() + 12, 5, 5));
}

void MessageDelegate::paintMessage(QPainter* p, const QRect& rect, const MessageListModel& model,
                                   int row, const QFont& base) const
{
    const ChatMessage& message = *model.messageAt(row);
    const Layout l = layout(model, row, rect.width(), base);
    const Fonts& f = fonts(base);
    const bool dark = Appearance::instance()->isDark();
    // From here on, layout coordinates are relative to the row's top left.
    p->translate(rect.topLeft());

    if (!l.label.isEmpty()) {
        p->setFont(f.label);
        p->setPen(withOpacity(slate, 0.5));
        const QFontMetrics lm(f.label);
        // A label wider than its rectangle is cut with an ellipsis.
        p->drawText(l.labelRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    lm.elidedText(l.label, Qt::ElideRight, l.labelRect.width()));
    }

    fillRounded(p, l.bubble, bubbleRadius, l.mine ? color(bubbleGreen) : peerBubble(dark));

    // Foregrounds on the bubble: dark on the light green of own messages and on the
    // light grey of others'; light on the dark card of others' in the dark theme.
    const bool lightOnDark = !l.mine && dark;
    const QRect c = l.content;
    switch (l.kind) {
    case Kind::voice: {
        const bool playing = m_playingId && *m_playingId == message.id;
        const QColor strong =
            l.mine ? withOpacity(black, 0.87) : (lightOnDark ? color(white) : color(ink));
        Icons::paint(*p, QRectF(c.left(), c.center().y() - 11, 22, 22),
                     playing ? voicePlayingIcon : voiceIdleIcon, strong, voiceIconSize);
        const QString seconds = QStringLiteral("%1\"").arg(message.audioDuration.value_or(0));
        p->setFont(f.voice);
        p->setPen(l.mine ? withOpacity(black, 0.54)
                         : (lightOnDark ? withOpacity(white, 0.7) : color(slate)));
        const int textWidth = QFontMetrics(f.voice).horizontalAdvance(seconds);
        const QRect textRect(c.left() + voiceIconSize + 8, c.top(), textWidth, c.height());
        p->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, seconds);
        QColor bar = l.mine ? color(black) : (lightOnDark ? color(white) : color(ink));
        bar.setAlphaF(playing ? 0.8 : 0.3);
        p->setPen(Qt::NoPen);
        // The bars start 8 px after the seconds text.
        int x = textRect.right() + 1 + 8;
        for (int i = 0; i < 12; ++i) {
            // Heights cycle 4, 8, 12, 16.
            const int h = 4 + 4 * (i % 4);
            fillRounded(p, QRectF(x + 1, c.center().y() + 0.5 - h / 2.0, 2, h), 1, bar);
            x += 4;
        }
        break;
    }
    case Kind::image:
        paintImage(p, c, message);
        break;
    case Kind::file: {
        const QColor iconColor = l.mine ? withOpacity(black, 0.54)
                                        : (lightOnDark ? withOpacity(white, 0.7) : color(slate));
        Icons::paint(*p, QRectF(c.left(), c.center().y() - 10, 20, 20), fileIcon, iconColor,
                     fileIconSize);
        const int columnLeft = c.left() + fileIconSize + 8;
        // The same 54 px that contentSize() holds back.
        const int columnWidth = c.width() - fileIconSize - 8 - 8 - fileMarkSize;
        const QFontMetrics nm(f.name);
        const QFontMetrics sm(f.small);
        const int columnHeight = nm.height() + (message.fileSize ? sm.height() : 0);
        // The name, with its size line below it if any, is centred vertically.
        int y = c.center().y() - columnHeight / 2;
        p->setFont(f.name);
        p->setPen(l.mine ? withOpacity(black, 0.87) : (lightOnDark ? color(white) : color(ink)));
        p->drawText(QRect(columnLeft, y, columnWidth, nm.height()),
                    Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    nm.elidedText(messageText::shownName(message), Qt::ElideRight, columnWidth));
        y += nm.height();
        if (message.fileSize) {
            p->setFont(f.small);
            p->setPen(l.mine ? withOpacity(black, 0.45)
                             : (lightOnDark ? withOpacity(white, 0.6) : color(slate)));
            p->drawText(QRect(columnLeft, y, columnWidth, sm.height()),
                        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                        messageText::formatFileSize(*message.fileSize));
        }
        QColor mark = l.mine ? color(black) : (lightOnDark ? color(white) : color(ink));
        mark.setAlphaF(0.5);
        Icons::paint(*p, QRectF(c.right() + 1 - fileMarkSize, c.center().y() - 9, 18, 18),
                     downloadIcon, mark, fileMarkSize);
        break;
    }
    case Kind::text:
    case Kind::typing: {
        // Laid out at the content box's width. The cached block is reused while that width stays
        // the same.
        TextBlock& block = textBlock(message, std::max(0, c.width()), f.body);
        p->setPen(l.mine || !dark ? withOpacity(black, 0.87) : color(white));
        block.layout.draw(p, c.topLeft());
        break;
    }
    }

    // A file on its way: a bar along the foot of the bubble, filled as far as it has
    // come (just the track while the size is not known).
    {
        // Drawn only while a transfer progress exists for the message.
        if (const std::optional<double> progress = transferProgress(message.id)) {
            const QColor strong = l.mine ? color(black) : (lightOnDark ? color(white) : color(ink));
            QColor track = strong;
            track.setAlphaF(0.12);
            QColor fill = strong;
            fill.setAlphaF(0.45);
            // A 3 px bar 6 px above the bubble's bottom, inset like the content.
            const QRectF bar(l.bubble.left() + bubbleHPad, l.bubble.bottom() - 6,
                             l.bubble.width() - 2 * bubbleHPad, 3);
            fillRounded(p, bar, 1.5, track);
            // At 0 only the track shows.
            if (*progress > 0)
                fillRounded(p, QRectF(bar.left(), bar.top(), bar.width() * *progress, 3), 1.5,
                            fill);
        }
    }

    // Footer: time, and for own messages the delivery mark.
    p->setFont(f.small);
    p->setPen(withOpacity(slate, 0.35));
    // Own messages keep room on the right for the 14 px mark.
    const QRect time = l.footer.adjusted(4, 0, l.mine ? -(4 + 4 + 14) : -4, 0);
    p->drawText(time, Qt::AlignLeft | Qt::AlignVCenter, l.timeText);
    // Rows of other senders have no status icon.
    if (l.statusIcon)
        Icons::paint(*p, QRectF(l.footer.right() + 1 - 4 - 14, l.footer.center().y() - 6.5, 14, 14),
                     l.statusIcon, l.statusColor, 14);
}

void MessageDelegate::paintImage(QPainter* p, const QRect& box, const ChatMessage& message) const
{
    QPainterPath clip;
    clip.addRoundedRect(QRectF(box), imageRadius, imageRadius);
    p->save();
    p->setClipPath(clip, Qt::IntersectClip);
    // Without an image store there is only a placeholder.
    if (!m_images) {
        p->fillRect(box, withOpacity(grey, 0.1));
        Icons::paint(*p, box, imageIcon, withOpacity(grey, 0.5), 32);
        p->restore();
        return;
    }
    // The ratio of the device painted on, or 1 without one.
    const qreal ratio = p->device() ? p->device()->devicePixelRatioF() : 1.0;
    const BubbleImage* image = m_images->picture(message, ratio);
    if (image->loading()) {
        p->fillRect(box, withOpacity(grey, 0.1));
        const QRectF circle(box.center().x() + 0.5 - 16, box.center().y() + 0.5 - 16, 32, 32);
        // A progress of 0 passes no value, so the circle spins instead.
        const std::optional<double> value =
            image->progress() > 0 ? std::optional<double>(image->progress()) : std::nullopt;
        CircularProgressIndicator::paint(*p, circle, withOpacity(ink, 0.5), 2.5, value,
                                         m_images->spinPhase());
    } else if (image->failed() || image->picture().isNull()) {
        p->fillRect(box, withOpacity(grey, 0.2));
        Icons::paint(*p, box, brokenImageIcon, currentTheme().colorScheme.onSurface, 24);
    } else {
        p->setRenderHint(QPainter::SmoothPixmapTransform);
        // The picture was decoded to cover this box at the device ratio, so it fills the rounded
        // clip.
        p->drawImage(QRectF(box), image->picture());
    }
    p->restore();
}
