/*
 * Turns the chat service's contact and group rows into what the home list shows, and paints them.
 * HomeRow flattens a contact or a group into one value. HomeListModel passes the ChatListModel
 * through unchanged but adds typed row access, lookup by id, a subtitle and a spoken summary per
 * row. HomeRowDelegate lays each row out as a rounded tile with an avatar, an online mark, an
 * unread badge and, for a group, two conference buttons. hitTest answers from the same rectangles
 * the painter uses, so clicks land where things are drawn, and the delegate reads hover, press and
 * focus state from its RowListView.
 */
#include "home_list_model.h"

#include "core/preview_text.h"
#include "core/screen_palette.h"
#include "screens/call_common/call_controls.h"
#include "services/api_client.h"
#include "services/chat/chat_list_model.h"
#include "widgets/appearance.h"
#include "widgets/avatar_cache.h"
#include "widgets/icons.h"
#include "widgets/row_list_view.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

using namespace ScreenPalette;

namespace {

constexpr char32_t kGroupIcon = 0xF7C6;

constexpr int kListPadding = 16; // left and right of the list
constexpr int kTilePadding = 12;
// A tile is 12 + 50 + 12 = 74 px tall, and each conference button is a 34 px square.
constexpr int kAvatar = 50;
constexpr int kButton = 34;

QFont textFont(double size, int weight)
{
    return TextStyle{.color = std::nullopt, .fontSize = size, .fontWeight = weight}.font(
        QApplication::font());
}

// The first character of `name` in upper case, "?" for an empty name.
QString initialOf(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("?");
    // A character outside the Basic Multilingual Plane takes two UTF-16 units, so both are kept
    // rather than half of it. A lone high surrogate is taken alone.
    const int length = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    return name.left(length).toUpper();
}

} // namespace

QColor voiceAccent(bool isDark)
{
    // The row's voice button and the sheet's voice action both take their tint from here: sky on
    // dark, a fixed colour otherwise.
    return color(isDark ? sky : 0xFF0284C7);
}

// ---------------------------------------------------------------------------------

HomeRow HomeRow::fromContact(const ChatUser& user)
{
    // The last message becomes the preview through previewText::cut. A contact has no member
    // count.
    return HomeRow{.id = user.id,
                   .name = user.username,
                   .avatarUrl = user.avatarUrl,
                   .isOnline = user.isOnline,
                   .preview = previewText::cut(user.lastMessage),
                   .unreadCount = user.unreadCount,
                   .isGroup = false,
                   .memberCount = 0};
}

HomeRow HomeRow::fromGroup(const ChatGroup& group)
{
    // A group is always marked online. Its member count is the size of its members list.
    return HomeRow{.id = group.id,
                   .name = group.name,
                   .avatarUrl = group.avatarUrl,
                   .isOnline = true,
                   .preview = previewText::cut(group.lastMessage),
                   .unreadCount = group.unreadCount,
                   .isGroup = true,
                   .memberCount = int(group.members.size())};
}

HomeListModel::HomeListModel(ChatListModel* rows, QObject* parent)
    : QIdentityProxyModel(parent), m_rows(rows)
{
    // With a null source, no source model is set and row() returns default rows.
    if (rows)
        setSourceModel(rows);
}

HomeRow HomeListModel::row(int i) const
{
    // A missing source or an out-of-range index gives a default HomeRow.
    if (!m_rows || i < 0 || i >= m_rows->rowCount())
        return {};
    // contactAt is asked first, so a row that is a contact never reaches groupAt.
    if (const ChatUser* contact = m_rows->contactAt(i))
        return HomeRow::fromContact(*contact);
    if (const ChatGroup* group = m_rows->groupAt(i))
        return HomeRow::fromGroup(*group);
    return {};
}

int HomeListModel::indexOf(const QString& id) const
{
    // Without a source, every id gives -1.
    return m_rows ? m_rows->indexOf(id) : -1;
}

QString HomeListModel::subtitle(const HomeRow& row)
{
    // Any present preview is returned, even an empty one. Otherwise a group with 5 members gives
    // "5位成员", and a contact gives its online state.
    if (row.preview)
        return *row.preview;
    if (row.isGroup)
        return QString::number(row.memberCount) + QStringLiteral("位成员");
    return row.isOnline ? QStringLiteral("在线") : QStringLiteral("离线");
}

QVariant HomeListModel::data(const QModelIndex& index, int role) const
{
    // Only the accessible text is built here; every other role comes straight from the source.
    if (role != Qt::AccessibleTextRole || !index.isValid())
        return QIdentityProxyModel::data(index, role);
    const HomeRow row = this->row(index.row());
    // The spoken summary joins its parts with full-width commas, for example "Team，5位成员，hi，2 条未读".
    // An empty preview and a zero unread count are left out, and a nameless row is spoken as "?".
    QStringList parts{row.name.isEmpty() ? QStringLiteral("?") : row.name};
    if (row.isGroup)
        parts << QString::number(row.memberCount) + QStringLiteral("位成员");
    else
        parts << (row.isOnline ? QStringLiteral("在线") : QStringLiteral("离线"));
    if (row.preview && !row.preview->isEmpty())
        parts << *row.preview;
    if (row.unreadCount > 0)
        parts << QStringLiteral("%1 条未读").arg(row.unreadCount);
    return parts.join(QStringLiteral("，"));
}

// ---------------------------------------------------------------------------------

HomeRowDelegate::HomeRowDelegate(RowListView* view) : QStyledItemDelegate(view), m_view(view) {}

QRect HomeRowDelegate::tileRect(const QRect& rowRect)
{
    // The tile is inset 16 px on each side and 2 px from the row's top, and is 74 px tall.
    return QRect(rowRect.left() + kListPadding, rowRect.top() + 2,
                 rowRect.width() - 2 * kListPadding, kTilePadding * 2 + kAvatar);
}

QRect HomeRowDelegate::videoButtonRect(const QRect& rowRect)
{
    const QRect tile = tileRect(rowRect);
    // The video button's right edge sits 12 px inside the tile's, centred vertically with a 1 px
    // nudge. The voice button is the same square 34 + 6 = 40 px further left.
    return QRect(tile.right() + 1 - 12 - kButton, tile.center().y() - kButton / 2 + 1, kButton,
                 kButton);
}

QRect HomeRowDelegate::voiceButtonRect(const QRect& rowRect)
{
    return videoButtonRect(rowRect).translated(-(kButton + 6), 0);
}

HomeRowDelegate::Part HomeRowDelegate::hitTest(const QRect& rowRect, const QPoint& pos,
                                               bool isGroup)
{
    // Only groups have buttons. Anywhere else, including a contact row's right end, counts as the
    // row.
    if (isGroup) {
        if (voiceButtonRect(rowRect).contains(pos))
            return Part::voiceButton;
        if (videoButtonRect(rowRect).contains(pos))
            return Part::videoButton;
    }
    return Part::row;
}

QSize HomeRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    return QSize(m_view->viewport()->width(), rowHeight);
}

void HomeRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const
{
    // Only rows of a HomeListModel are painted; any other model draws nothing.
    const auto* model = qobject_cast<const HomeListModel*>(index.model());
    if (!model)
        return;
    // row() returns by value; the reference keeps that temporary alive until the function ends.
    const HomeRow& row = model->row(index.row());
    const bool dark = Appearance::instance()->isDark();
    const ThemeData theme = currentTheme();
    const QColor accentColor = accent(dark);
    const QRect rowRect = option.rect;
    const QRect tile = tileRect(rowRect);

    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::TextAntialiasing);
    p->setRenderHint(QPainter::SmoothPixmapTransform);

    // Ripple area: hover, press and keyboard focus overlays.
    QPainterPath tileShape;
    tileShape.addRoundedRect(QRectF(tile), 16, 16);
    // While the pointer is over one of a group's buttons, the tile gets no hover wash, so only the
    // button highlights.
    const bool onButton = row.isGroup && m_view->hoveredIndex() == index &&
                          hitTest(rowRect, m_view->hoverPos(), true) != Part::row;
    double overlay = 0;
    // The wash follows this order: a press that began on the tile rather than on a button (10 %),
    // then the focused current row (10 %), then hover (5 %).
    if (m_view->pressedIndex() == index &&
        hitTest(rowRect, m_view->pressPos(), row.isGroup) == Part::row)
        overlay = 0.10;
    else if (m_view->hasFocus() && m_view->currentIndex() == index)
        overlay = 0.10;
    else if (m_view->hoveredIndex() == index && !onButton)
        overlay = 0.05;
    if (overlay > 0) {
        QColor c = theme.colorScheme.onSurface;
        c.setAlphaF(overlay);
        p->fillPath(tileShape, c);
    }

    // Avatar: the picture, or the placeholder while there is none.
    const QRect avatar(tile.left() + kTilePadding, tile.top() + kTilePadding, kAvatar, kAvatar);
    QPainterPath avatarShape;
    avatarShape.addRoundedRect(QRectF(avatar), 16, 16);
    QImage picture;
    // The avatar path becomes a server address; an empty address skips the cache. The image is
    // requested at physical pixel size, so at device ratio 2 the 50 px avatar asks for 100 px.
    if (const QString address = ApiClient::serverFileAddress(row.avatarUrl.value_or(QString()));
        !address.isEmpty()) {
        const qreal dpr = m_view->devicePixelRatioF();
        picture = AvatarCache::instance()->picture(address, int(kAvatar * dpr + 0.5));
    }
    // A null image from the cache, for whatever reason, falls back to the placeholder: a group
    // icon, or the name's initial, in the accent colour.
    if (!picture.isNull()) {
        p->save();
        p->setClipPath(avatarShape);
        p->drawImage(QRectF(avatar), picture);
        p->restore();
    } else {
        p->fillPath(avatarShape, letterAvatarBackground(dark));
        if (row.isGroup) {
            Icons::paint(*p, avatar, kGroupIcon, accentColor, 22);
        } else {
            p->setFont(textFont(20, 600));
            p->setPen(accentColor);
            p->drawText(avatar, Qt::AlignCenter, initialOf(row.name));
        }
    }

    // Online mark over the avatar's bottom-right corner, ringed with the page colour.
    if (row.isOnline && !row.isGroup) {
        // The 14 px dot sits flush in the avatar's corner. A disc in the page colour forms a 2.5
        // px ring around a 9 px green disc.
        const QRectF dot(avatar.right() + 1 - 14, avatar.bottom() + 1 - 14, 14, 14);
        p->setPen(Qt::NoPen);
        p->setBrush(pageBackground(dark));
        p->drawEllipse(dot);
        p->setBrush(color(onlineGreen));
        p->drawEllipse(dot.adjusted(2.5, 2.5, -2.5, -2.5));
    }

    // Trailing: the conference buttons of a group, then the unread badge before them.
    int trailingLeft = tile.right() + 1 - kTilePadding;
    if (row.isGroup) {
        const QRect voice = voiceButtonRect(rowRect);
        const QRect video = videoButtonRect(rowRect);
        // Each button's box is its colour at 12 % opacity, or 22 % while the pointer is over that
        // button.
        const auto button = [&](const QRect& r, QRgb box, const QColor& tint, char32_t icon,
                                Part part) {
            const bool hovered = m_view->hoveredIndex() == index &&
                                 hitTest(rowRect, m_view->hoverPos(), true) == part;
            QPainterPath shape;
            shape.addRoundedRect(QRectF(r), 10, 10);
            p->fillPath(shape, withOpacity(box, hovered ? 0.22 : 0.12));
            Icons::paint(*p, r, icon, tint, 17);
        };
        button(voice, sky, voiceAccent(dark), CallIcons::mic, Part::voiceButton);
        button(video, accentColor.rgba(), accentColor, CallIcons::videocam, Part::videoButton);
        // After the buttons, the badge and the text end 10 px left of the voice button.
        trailingLeft = voice.left() - 10;
    }
    if (row.unreadCount > 0) {
        const QFont badgeFont = textFont(12, 600);
        const QFontMetrics fm(badgeFont);
        const QString count = QString::number(row.unreadCount);
        // The badge is the count's text width plus 20 wide and the font height plus 8 tall,
        // right-aligned at trailingLeft. Digits measuring 14 px give a 34 px badge.
        const int w = fm.horizontalAdvance(count) + 20;
        const int h = fm.height() + 8;
        const QRect badge(trailingLeft - w, tile.center().y() - h / 2 + 1, w, h);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(badge), 12, 12);
        p->fillPath(shape, accentColor);
        p->setFont(badgeFont);
        p->setPen(Qt::white);
        p->drawText(badge, Qt::AlignCenter, count);
        trailingLeft = badge.left();
    }

    // Name over subtitle, centred as a block beside the avatar. Both are plain text.
    const int textLeft = avatar.right() + 1 + 14;
    // The text runs from 14 px after the avatar to 8 px before the trailing items, and its width
    // never drops below zero.
    const int textWidth = qMax(0, trailingLeft - 8 - textLeft);
    // Rows with unread messages set the name in weight 700 instead of 500.
    const QFont titleFont = textFont(16, row.unreadCount > 0 ? 700 : 500);
    const QFont subtitleFont = textFont(13, 400);
    const QFontMetrics titleMetrics(titleFont);
    const QFontMetrics subtitleMetrics(subtitleFont);
    const int blockHeight = titleMetrics.height() + 3 + subtitleMetrics.height();
    // Title, a 3 px gap and subtitle are centred as one block on the tile, with a 1 px downward
    // nudge.
    const int top = tile.center().y() + 1 - blockHeight / 2;
    p->setFont(titleFont);
    p->setPen(theme.colorScheme.onSurface);
    p->drawText(QRect(textLeft, top, textWidth, titleMetrics.height()),
                Qt::AlignLeft | Qt::AlignVCenter,
                titleMetrics.elidedText(row.name, Qt::ElideRight, textWidth));
    QString sub = HomeListModel::subtitle(row);
    sub.replace(QLatin1Char('\n'), QLatin1Char(' ')); // one line
    p->setFont(subtitleFont);
    p->setPen(withOpacity(slate, 0.5));
    p->drawText(
        QRect(textLeft, top + titleMetrics.height() + 3, textWidth, subtitleMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        subtitleMetrics.elidedText(sub, Qt::ElideRight, textWidth));

    // Divider below every row but the last.
    if (index.row() < model->rowCount() - 1) {
        const QColor line = dark ? QColor::fromRgba(0x1AFFFFFF) : withOpacity(black, 0.05);
        // The divider starts 76 px into the tile (12 padding + 50 avatar + 14 gap), level with the
        // text. It stops 12 px short of the tile's right edge and is drawn on the row's last pixel
        // line.
        p->fillRect(QRect(rowRect.left() + kListPadding + 76, rowRect.bottom(),
                          rowRect.width() - 2 * kListPadding - 76 - 12, 1),
                    line);
    }
    p->restore();
}
