/*
 * Builds the pieces behind the home screen's dialogs and long-press sheet. A handful of helpers
 * give each AlertDialog the same look, hold its action buttons while an operation runs, and remove
 * its route. MemberPickModel copies ids and names out of a ChatListModel and rereads them on every
 * change of it, while its list of ticked ids survives each reread. MemberPickList shows that model
 * through a private delegate that paints the check boxes, and it turns clicks and Space into
 * toggle calls. ContextSheet assembles a badge, an elided title, a divider and SheetAction
 * buttons, and re-emits their clicks as its own signals.
 */
#include "home_dialogs.h"

#include "core/screen_palette.h"
#include "models/chat_user.h"
#include "screens/call_common/call_controls.h"
#include "screens/home/home_list_model.h"
#include "screens/navigation/navigator.h"
#include "services/chat/chat_list_model.h"
#include "services/chat_service.h"
#include "widgets/alert_dialog.h"
#include "widgets/appearance.h"
#include "widgets/icons.h"

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <functional>

using namespace ScreenPalette;

namespace {

constexpr char32_t kGroupIcon = 0xF7C6;
constexpr char32_t kContactIcon = 0xF0071;
constexpr char32_t kDeleteIcon = 0xF695;
constexpr QRgb kContactTint = 0xFF0F3460;

// Only the size and weight are overridden on top of the application font; the style's colour stays
// empty because only its font is taken.
QFont textFont(double size, int weight)
{
    return TextStyle{.color = std::nullopt, .fontSize = size, .fontWeight = weight}.font(
        QApplication::font());
}

} // namespace

namespace HomeDialogs {

AlertDialog* newDialog(const QString& title)
{
    auto* dialog = new AlertDialog();
    dialog->setCornerRadius(20);
    dialog->setTitleText(title);
    return dialog;
}

QLineEdit* newField(const QString& hint, const QString& objectName)
{
    auto* field = new QLineEdit();
    field->setObjectName(objectName);
    field->setPlaceholderText(hint);
    // The hint is also the accessible name, so assistive technology can still name the field once
    // typed text hides the placeholder.
    field->setAccessibleName(hint);
    return field;
}

void setContentText(AlertDialog* dialog, const QString& text)
{
    // Wrapping is turned on only when the text's width plus 2 px exceeds 512 (560 minus 48). A 300
    // px text stays on one line, and a 600 px text wraps. The cast reaches the QLabel that
    // AlertDialog uses for its content; any other content widget is left untouched.
    dialog->setContentText(text);
    // A text that fits on one line of the widest dialog stays on one line.
    if (auto* label = qobject_cast<QLabel*>(dialog->content()))
        label->setWordWrap(label->fontMetrics().horizontalAdvance(text) + 2 > 560 - 48);
}

QPointer<QPushButton> holdAction(AlertDialog* dialog, const QString& name)
{
    // A QPointer lets the caller check, after an awaited operation, that the button still exists
    // before enabling it again. A null dialog, or no child with that object name, gives a null
    // pointer and disables nothing.
    QPointer<QPushButton> button(dialog ? dialog->findChild<QPushButton*>(name) : nullptr);
    if (button)
        button->setEnabled(false);
    return button;
}

void makeRed(QPushButton* button, bool bold)
{
    // The selector matches only flat buttons, so a raised button keeps its colour. The red is
    // written as #AARRGGBB, and the bold part is empty when bold is false.
    button->setStyleSheet(QStringLiteral("QPushButton[flat=\"true\"] { color: %1; %2 }")
                              .arg(color(red).name(QColor::HexArgb),
                                   bold ? QStringLiteral("font-weight: 700;") : QString()));
}

QString onSurfaceLabelCss()
{
    // The theme is read when this is called, so a label styled with it keeps that colour until its
    // style is set again.
    return QStringLiteral("color: %1; background: transparent;")
        .arg(currentTheme().colorScheme.onSurface.name(QColor::HexArgb));
}

void close(AlertDialog* dialog)
{
    // Nothing happens for a null dialog, or when Navigator finds no route holding it.
    if (!dialog)
        return;
    if (Route* route = Navigator::routeOf(dialog))
        Navigator::of(dialog)->removeRoute(route);
}

} // namespace HomeDialogs

namespace {

// A member row: the name (plain text) and a Material check box at the end.
class MemberDelegate : public QStyledItemDelegate {
public:
    // The view is the delegate's parent, so the delegate is deleted with it. The view is kept to
    // read its width, focus and current row while painting.
    explicit MemberDelegate(QListView* view) : QStyledItemDelegate(view), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // Every row spans the viewport's width and is MemberPickList::rowHeight tall, which suits
        // the uniform item sizes the list turns on.
        return {m_view->viewport()->width(), MemberPickList::rowHeight};
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        const ThemeData theme = currentTheme();
        const QColor primary = theme.colorScheme.primary;
        const QRect r = option.rect;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        // Keyboard focus on the current row outweighs hover. The focused row gets a 10 % onSurface
        // wash, a merely hovered row 5 %, and any other row none.
        if (m_view->hasFocus() && m_view->currentIndex() == index) {
            QColor c = theme.colorScheme.onSurface;
            c.setAlphaF(0.10);
            p->fillRect(r, c);
        } else if (option.state & QStyle::State_MouseOver) {
            QColor c = theme.colorScheme.onSurface;
            c.setAlphaF(0.05);
            p->fillRect(r, c);
        }
        // Check box, 18 px, 24 from the end.
        const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        // The 18 px box ends 24 px plus 3 px before the row's end and is centred with a 1 px
        // downward nudge. For a 280 px row at x 0, its left is 279 + 1 - 24 - 18 - 3 = 235.
        const QRectF box(r.right() + 1 - 24 - 18 - 3, r.center().y() - 9 + 1, 18, 18);
        QPainterPath shape;
        shape.addRoundedRect(box, 2, 2);
        if (checked) {
            p->fillPath(shape, primary);
            QPen tick(theme.colorScheme.onPrimary, 2);
            p->setPen(tick);
            // The tick's three points are offsets inside the 18 px box, stroked 2 px wide in
            // onPrimary over the filled box.
            p->drawPolyline(QPolygonF{box.topLeft() + QPointF(4, 9),
                                      box.topLeft() + QPointF(7.5, 12.5),
                                      box.topLeft() + QPointF(14, 5.5)});
        } else {
            // An unticked box is only outlined, 2 px wide, in the text colour.
            p->setPen(QPen(theme.colorScheme.onSurface, 2));
            p->drawPath(shape);
        }
        const QFont f = textFont(16, 400);
        p->setFont(f);
        p->setPen(theme.colorScheme.onSurface);
        // The name runs from 16 px after the row's start to 16 px before the box, and qMax keeps
        // the width from going negative. With the box at 235 and the row at 0, the name gets 235 -
        // 16 - 16 = 203 px before it is elided.
        const QRect text(r.left() + 16, r.top(), qMax(0, int(box.left()) - 16 - r.left() - 16),
                         r.height());
        p->drawText(
            text, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetrics(f).elidedText(index.data().toString(), Qt::ElideRight, text.width()));
        p->restore();
    }

private:
    QListView* m_view;
};

// The sheet's one action row: the delete icon and the action's text in red.
class SheetAction : public QAbstractButton {
public:
    // The destructive action by default: the delete icon, all in alert red.
    SheetAction(
        const QString& text, QWidget* parent, char32_t icon = kDeleteIcon,
        std::function<QColor()> tint = [] { return color(alertRed); })
        : QAbstractButton(parent), m_icon(icon), m_tint(std::move(tint))
    {
        setText(text);
        // The button paints its label itself, so its text is also set as its accessible name.
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
        // 8 px above and below a 40 px line make 56 px, the height ContextSheet::sizeHint counts
        // for each action.
        setMinimumHeight(8 + 40 + 8);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The tint is fetched on every paint, so a tint function that reads the appearance follows
        // a switch between light and dark.
        const QColor tint = m_tint();
        if (isDown() || hasFocus() || underMouse()) {
            QColor c = tint;
            // Pressed or focused gets a 10 % wash of the tint; hover alone gets 6 %.
            c.setAlphaF(isDown() || hasFocus() ? 0.10 : 0.06);
            p.fillRect(rect(), c);
        }
        // The 28 px icon sits 24 px from the left and is centred vertically. The text starts 16 px
        // after it, so on a 640 px sheet the text box starts at 68 and is 640 - 51 - 16 - 24 = 549
        // px wide.
        const QRect icon(24, (height() - 28) / 2, 28, 28);
        Icons::paint(p, icon, m_icon, tint, 28);
        p.setFont(textFont(16, 700));
        p.setPen(tint);
        p.drawText(QRect(icon.right() + 1 + 16, 0, width() - icon.right() - 16 - 24, height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    char32_t m_icon;
    std::function<QColor()> m_tint;
};

// The 60 x 60 box with the row's icon.
class SheetBadge : public QWidget {
public:
    SheetBadge(bool isGroup, QWidget* parent) : QWidget(parent), m_group(isGroup)
    {
        setFixedSize(60, 60);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 18, 18);
        // The tile is 10 % of ink for a group and 10 % of the contact tint for a contact, with 18
        // px corners.
        p.fillPath(shape, withOpacity(m_group ? ink : kContactTint, 0.10));
        // The icon keeps ink in both appearances; on the dark card it is lifted a
        // little so that it stays visible.
        const bool dark = Appearance::instance()->isDark();
        Icons::paint(p, rect(), m_group ? kGroupIcon : kContactIcon,
                     dark ? color(indigo) : color(ink), 30);
    }

private:
    bool m_group;
};

// One line of plain text, elided at the end when it does not fit.
class ElidedText : public QWidget {
public:
    ElidedText(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
        : QWidget(parent), m_text(text), m_color(color)
    {
        setFont(font);
        setAccessibleName(text);
        // An ignored horizontal policy lets the layout shrink the title below its text width, so a
        // long name is elided instead of widening the sheet. The height is fixed to one line of
        // the font.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(QFontMetrics(font).height());
    }
    // This returns the full text, not the elided form that is painted.
    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(m_color);
        // Elision is worked out at paint time against the current width, so a resize moves the
        // cut.
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(m_text, Qt::ElideRight, width()));
    }

private:
    QString m_text;
    QColor m_color;
};

} // namespace

// ---------------------------------------------------------------------------------

MemberPickModel::MemberPickModel(ChatListModel* contacts, QObject* parent)
    : QAbstractListModel(parent), m_contacts(contacts)
{
    // The model is read once even with a null source, so it starts empty and valid. With a null
    // source no connections are made and the list stays empty.
    reload();
    if (!contacts)
        return;
    // Any insert, removal, move, data change or reset of the contacts triggers a full reread. The
    // ticked ids are kept, because reload never touches them.
    const auto again = [this] { reload(); };
    connect(contacts, &QAbstractItemModel::rowsInserted, this, again);
    connect(contacts, &QAbstractItemModel::rowsRemoved, this, again);
    connect(contacts, &QAbstractItemModel::rowsMoved, this, again);
    connect(contacts, &QAbstractItemModel::dataChanged, this, again);
    connect(contacts, &QAbstractItemModel::modelReset, this, again);
}

void MemberPickModel::reload()
{
    // This is a full reset. Ids and names are rebuilt as two parallel lists in the contacts' row
    // order.
    beginResetModel();
    m_ids.clear();
    m_names.clear();
    for (int row = 0; m_contacts && row < m_contacts->rowCount(); ++row) {
        const ChatUser* user = m_contacts->contactAt(row);
        m_ids << user->id;
        m_names << user->username;
    }
    endResetModel();
}

int MemberPickModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent has no children.
    return parent.isValid() ? 0 : int(m_ids.size());
}

QVariant MemberPickModel::data(const QModelIndex& index, int role) const
{
    // Rows past the end give an empty variant.
    if (!index.isValid() || index.row() >= m_ids.size())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return m_names.at(index.row());
    case Qt::CheckStateRole:
        // The check state comes from whether the row's id is in the ticked list, so it stays right
        // after a reload moves the contact to another row.
        return m_ticked.contains(m_ids.at(index.row())) ? Qt::Checked : Qt::Unchecked;
    default:
        return {};
    }
}

bool MemberPickModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Only check-state edits are accepted.
    if (role != Qt::CheckStateRole || !index.isValid())
        return false;
    const QString& id = m_ids.at(index.row());
    const bool tick = value.toInt() == Qt::Checked;
    // Ticking an id that is already ticked adds nothing, and unticking removes it wherever it is.
    // Ticking b, a, then b again leaves [b, a]; unticking b and ticking it again gives [a, b].
    if (tick && !m_ticked.contains(id))
        m_ticked.append(id);
    else if (!tick)
        m_ticked.removeAll(id);
    // dataChanged is emitted even when the tick was already in that state, so the row repaints
    // either way.
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

Qt::ItemFlags MemberPickModel::flags(const QModelIndex& index) const
{
    // The user-checkable flag is added to the base flags, so every row reports a check box.
    return QAbstractListModel::flags(index) | Qt::ItemIsUserCheckable;
}

void MemberPickModel::toggle(int row)
{
    const QModelIndex i = index(row);
    // The new state is the opposite of what the ticked list holds for the row's id.
    setData(i, m_ticked.contains(m_ids.at(row)) ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

// ---------------------------------------------------------------------------------

MemberPickList::MemberPickList(MemberPickModel* model, QWidget* parent)
    : QListView(parent), m_model(model)
{
    setFrameShape(QFrame::NoFrame);
    // There is no selection highlight: the delegate paints focus and hover itself, and the check
    // box carries the state.
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUniformItemSizes(true);
    // Mouse tracking gives the delegate hover state without a pressed button.
    setMouseTracking(true);
    // No editors open, so only the overrides below react to clicks and keys.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    viewport()->setAutoFillBackground(false);
    setAccessibleName(QStringLiteral("选择成员"));
    setModel(model);
    setItemDelegate(new MemberDelegate(this));
    // A reset can change the row count, so the layout is asked to query sizeHint again.
    connect(model, &QAbstractItemModel::modelReset, this, [this] { updateGeometry(); });
}

QSize MemberPickList::sizeHint() const
{
    const int rows = m_model->rowCount();
    // The height grows 56 px per contact up to 200 px, and the list scrolls beyond that. Three
    // contacts give 168 px, four are capped at 200, and no contacts give 0.
    return {280, qMin(maxHeight, rows * rowHeight)};
}

void MemberPickList::mousePressEvent(QMouseEvent* event)
{
    // A press only moves the current row. The toggle waits for the release, so a press that ends
    // on another row toggles nothing.
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid())
        setCurrentIndex(index);
    // The event is accepted without calling QListView, so its own press handling does not run.
    event->accept();
}

void MemberPickList::mouseReleaseEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // A toggle needs a left-button release on the same row the press made current.
    if (event->button() == Qt::LeftButton && index.isValid() && index == currentIndex())
        m_model->toggle(index.row());
    event->accept();
}

void MemberPickList::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The double click is swallowed, so QListView's double-click handling does not run.
    event->accept();
}

void MemberPickList::keyPressEvent(QKeyEvent* event)
{
    // Space and Select toggle the current row. Other keys, such as the arrows, go to QListView to
    // move the current row.
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) &&
        currentIndex().isValid()) {
        m_model->toggle(currentIndex().row());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void MemberPickList::focusInEvent(QFocusEvent* event)
{
    // When focus arrives with no current row, the first row is made current so the focus wash and
    // Space have a target. An empty list gets none.
    if (!currentIndex().isValid() && m_model->rowCount() > 0)
        setCurrentIndex(m_model->index(0));
    QListView::focusInEvent(event);
}

// ---------------------------------------------------------------------------------

ContextSheet::ContextSheet(const QString& name, bool isGroup, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("contextSheet"));
    setAccessibleName(name);
    // A translucent background lets whatever is beneath show outside the rounded top corners that
    // paintEvent draws.
    setAttribute(Qt::WA_TranslucentBackground);
    const ThemeData theme = currentTheme();

    auto* column = new QVBoxLayout(this);
    // The top margin of 12 + 4 + 20 leaves room for the drag handle's offset, its height and the
    // gap below it. The same numbers start sizeHint.
    column->setContentsMargins(0, 12 + 4 + 20, 0, 12);
    column->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(24, 0, 24, 0);
    header->setSpacing(16);
    header->addWidget(new SheetBadge(isGroup, this));
    auto* title = new ElidedText(name, textFont(20, 700), theme.colorScheme.onSurface, this);
    title->setObjectName(QStringLiteral("sheetTitle"));
    // Stretch 1 gives the title all the width the badge leaves, and the title elides within it.
    header->addWidget(title, 1);
    column->addLayout(header);
    column->addSpacing(24);

    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette pal = divider->palette();
    QColor line = theme.colorScheme.onSurface;
    // The divider is a 1 px line of onSurface at 12 % opacity.
    line.setAlphaF(0.12);
    pal.setColor(QPalette::Window, line);
    divider->setPalette(pal);
    column->addWidget(divider);

    if (isGroup) {
        // The group row's two conference buttons take the mouse only; here they are
        // reached from the keyboard (the row's Menu key) and by assistive technology.
        m_voice = new SheetAction(QStringLiteral("语音会议"), this, CallIcons::mic,
                                  [] { return voiceAccent(Appearance::instance()->isDark()); });
        m_voice->setObjectName(QStringLiteral("sheetVoiceConference"));
        column->addWidget(m_voice);
        // Each button's click is only re-emitted as the sheet's signal; the sheet does not act on
        // it.
        connect(m_voice, &QAbstractButton::clicked, this, &ContextSheet::voiceConferenceTriggered);
        m_video = new SheetAction(QStringLiteral("视频会议"), this, CallIcons::videocam,
                                  [] { return accent(Appearance::instance()->isDark()); });
        m_video->setObjectName(QStringLiteral("sheetVideoConference"));
        column->addWidget(m_video);
        connect(m_video, &QAbstractButton::clicked, this, &ContextSheet::videoConferenceTriggered);
    }
    // With no icon or tint given, the action takes the default delete icon and alert red.
    m_action = new SheetAction(
        isGroup ? QStringLiteral("退出并删除群聊") : QStringLiteral("删除联系人及记录"), this);
    m_action->setObjectName(QStringLiteral("sheetAction"));
    column->addWidget(m_action);
    connect(m_action, &QAbstractButton::clicked, this, &ContextSheet::actionTriggered);
}

QSize ContextSheet::sizeHint() const
{
    // The height sums the layout: 36 px above the header, the 60 px badge, a 24 px gap, the 1 px
    // divider, 56 px per action and 12 px at the bottom. A contact's sheet is 189 px tall, and a
    // group's, with three actions, is 301 px.
    return {640, 12 + 4 + 20 + 60 + 24 + 1 + 56 * (m_voice ? 3 : 1) + 12};
}

void ContextSheet::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Card colour, 24 px corners at the top only.
    QPainterPath shape;
    const QRectF r(rect());
    // The path starts at the bottom-left and rises to 24 px below the top. It turns through a
    // quarter arc of a 48 px circle, crosses the top, arcs down at the other corner, and closes
    // along the bottom, so only the top corners are round.
    shape.moveTo(r.left(), r.bottom() + 1);
    shape.lineTo(r.left(), r.top() + 24);
    shape.arcTo(QRectF(r.left(), r.top(), 48, 48), 180, -90);
    shape.lineTo(r.right() + 1 - 24, r.top());
    shape.arcTo(QRectF(r.right() + 1 - 48, r.top(), 48, 48), 90, -90);
    shape.lineTo(r.right() + 1, r.bottom() + 1);
    shape.closeSubpath();
    p.fillPath(shape, currentTheme().cardTheme.color);
    // Drag handle.
    QPainterPath handle;
    // A 40 × 4 px pill is centred horizontally, 12 px from the top, in grey at 30 % opacity.
    handle.addRoundedRect(QRectF((width() - 40) / 2.0, 12, 40, 4), 2, 2);
    p.fillPath(handle, withOpacity(grey, 0.3));
}
