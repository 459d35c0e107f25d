/*
 * Shows one AI service's stored conversations as a list of painted two-line tiles with a bin
 * button, and swaps in a centred label when there are none. The screen keeps the loaded rows in
 * _conversations and pushes them into the row model through refresh. _load fills them
 * asynchronously from the database after construction, after a delete, and after a chat page
 * pushed from here is popped. A click is split by position: inside the bin rectangle it deletes,
 * elsewhere it opens the conversation. deleteRectIn is the one geometry shared by painting, click
 * hit testing and deleteButtonRect.
 */
#include "ai_conversation_list_screen.h"

#include "core/screen_palette.h"
#include "screens/ai/ai_chat_detail_screen.h"
#include "screens/ai/ai_widgets.h"
#include "screens/navigation/navigator.h"
#include "widgets/appearance.h"
#include "widgets/icon_button.h"
#include "widgets/icons.h"
#include "widgets/row_list_view.h"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

using namespace ScreenPalette;

namespace {

constexpr char32_t kDeleteIcon = 0xE1BB;
constexpr char32_t kAddIcon = 0xE047;
// Fixed tile height; the delegate centres its 24 px title over a 20 px date inside it.
constexpr int kRowHeight = 72;

// year/month/day in local time, without zero padding (2026/3/7).
QString dateText(const QDateTime& at)
{
    // Converts to local time first, so the date shown is the user's calendar day rather than the
    // day in the stored time zone.
    const QDate d = at.toLocalTime().date();
    return QStringLiteral("%1/%2/%3").arg(d.year()).arg(d.month()).arg(d.day());
}

// The bin button of a row: 48 px, its right edge 24 px inside the row.
QRect deleteRectIn(const QRect& row)
{
    // right()+1 is the exclusive right edge. For a row at (0,0) sized 360x72, right() is 359, so x
    // = 360-24-48 = 288; center().y() is 35, so y = 12. The button then spans x 288..335 and y
    // 12..59, leaving 24 px to the row's edge.
    return QRect(row.right() + 1 - 24 - 48, row.center().y() - 24 + 1, 48, 48);
}

} // namespace

class AIConversationListModel : public AIRowsModel<AIConversation> {
public:
    using AIRowsModel::AIRowsModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        // Indexes past the current rows get an empty variant instead of reaching at().
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const AIConversation& c = at(index.row());
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return c.title;
        case Qt::AccessibleDescriptionRole:
            // Screen readers get the title as the text and the creation date as the description,
            // matching the two painted lines.
            return dateText(c.createdAt);
        default:
            return {};
        }
    }

protected:
    bool sameContent(const AIConversation& a, const AIConversation& b) const override
    {
        // The conversation id is not compared; two rows count as the same content only when title,
        // creation time and model id all match.
        return a.title == b.title && a.createdAt == b.createdAt && a.modelId == b.modelId;
    }
};

// Paints a conversation as a two-line list tile with a bin button at the end.
class AIConversationDelegate : public QStyledItemDelegate {
public:
    AIConversationDelegate(RowListView* view, AIConversationListModel* model)
        : QStyledItemDelegate(view), m_view(view), m_model(model)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // The width follows the viewport, so the bin button stays at the right edge as the list
        // resizes.
        return QSize(m_view->viewport()->width(), kRowHeight);
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        const ColorScheme scheme = currentTheme().colorScheme;
        const AIConversation& c = m_model->at(index.row());
        const QRect row = option.rect;
        const QRect bin = deleteRectIn(row);
        // The bin counts as hovered only when this row is the hovered one and the hover point
        // falls inside the bin rectangle computed from option.rect.
        const bool overBin = m_view->hoveredIndex() == index && bin.contains(m_view->hoverPos());

        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        double overlay = 0;
        // Row overlays in priority order: pressed, then keyboard-current while focused, then
        // hover. Pressing or hovering over the bin suppresses the row overlay, so only the bin's
        // halo reacts.
        if (m_view->pressedIndex() == index && !overBin)
            overlay = 0.1;
        else if (m_view->hasFocus() && m_view->currentIndex() == index)
            overlay = 0.1;
        else if (m_view->hoveredIndex() == index && !overBin)
            overlay = 0.08;
        if (overlay > 0) {
            QColor c = scheme.onSurface;
            c.setAlphaF(overlay);
            p->fillRect(row, c);
        }

        // A 20 px radius circle behind the 24 px icon, stronger while the row is pressed.
        if (overBin) {
            QColor halo = scheme.onSurfaceVariant();
            halo.setAlphaF(m_view->pressedIndex() == index ? 0.1 : 0.08);
            p->setPen(Qt::NoPen);
            p->setBrush(halo);
            p->drawEllipse(QRectF(bin).center(), 20, 20);
        }
        Icons::paint(*p, bin, kDeleteIcon, scheme.onSurfaceVariant(), 24);

        const int left = row.left() + 16;
        // The text column runs from 16 px inside the row to 16 px before the bin; qMax keeps the
        // width from going negative on very narrow rows.
        const int width = qMax(0, bin.left() - 16 - left);
        const QFont titleFont = AIPages::textFont(16, 400, 0.5);
        const QFont subtitleFont = AIPages::textFont(14, 400, 0.25);
        // Centres the 44 px block of title and date. For a 72 px row at y 0, center().y() is 35,
        // so top is 14; the title fills 14..37 and the date 38..57.
        const int top = row.center().y() + 1 - 22;
        p->setFont(titleFont);
        p->setPen(scheme.onSurface);
        p->drawText(QRect(left, top, width, 24), Qt::AlignVCenter | Qt::AlignLeft,
                    QFontMetrics(titleFont).elidedText(c.title, Qt::ElideRight, width));
        p->setFont(subtitleFont);
        p->setPen(scheme.onSurfaceVariant());
        p->drawText(QRect(left, top + 24, width, 20), Qt::AlignVCenter | Qt::AlignLeft,
                    dateText(c.createdAt));
        p->restore();
    }

private:
    RowListView* m_view;
    AIConversationListModel* m_model;
};

// ---------------------------------------------------------------------------------

AIConversationListScreen::AIConversationListScreen(AIModel model, QWidget* parent)
    : QWidget(parent), model(std::move(model))
{
    setObjectName(QStringLiteral("aiConversationListScreen"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_appBar = new AIAppBar(this, /*centerTitle=*/false, this);
    m_appBar->setTitle({this->model.name + QStringLiteral(" 对话")});
    column->addWidget(m_appBar);

    auto* body = new QWidget(this);
    // The body stacks the empty-state label and the list; refresh picks which one is visible.
    m_body = new QStackedLayout(body);
    m_body->setContentsMargins(0, 0, 0, 0);
    column->addWidget(body, 1);

    m_empty = new QLabel(QStringLiteral("没有历史对话"), body);
    m_empty->setObjectName(QStringLiteral("emptyText"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_body->addWidget(m_empty);

    m_list = AIPages::listView(body);
    m_list->setObjectName(QStringLiteral("conversationList"));
    m_list->setAccessibleName(QStringLiteral("历史对话"));
    m_list->setDeleteRequestsEnabled(true);
    m_model = new AIConversationListModel(this);
    m_list->setModel(m_model);
    // The delegate reads rows straight from m_model by row number, so it must be given the same
    // model the list shows.
    m_list->setItemDelegate(new AIConversationDelegate(m_list, m_model));
    m_body->addWidget(m_list);
    connect(m_list, &RowListView::rowClicked, this,
            [this](const QModelIndex& index, const QPoint& pos) {
                // The click position is tested against the same rectangle the delegate paints. A
                // click on the drawn bin deletes at once; anywhere else opens the conversation.
                if (deleteRectIn(m_list->visualRect(index)).contains(pos))
                    _delete(m_model->at(index.row()).id);
                else
                    _open(m_model->at(index.row()));
            });
    // Keyboard activation carries no position, so it always opens; keyboard deletion arrives
    // through rowDeleteRequested, which was enabled above.
    connect(m_list, &RowListView::rowActivated, this,
            [this](const QModelIndex& index) { _open(m_model->at(index.row())); });
    connect(m_list, &RowListView::rowDeleteRequested, this,
            [this](const QModelIndex& index) { _delete(m_model->at(index.row()).id); });

    // The button is a child of the screen but is not added to the column layout; refresh raises it
    // so the body does not cover it.
    m_fab = new AIFloatingActionButton(kAddIcon, QColor::fromRgba(this->model.color), color(white),
                                       this);
    m_fab->setObjectName(QStringLiteral("newConversationButton"));
    m_fab->setAccessibleName(QStringLiteral("新建对话"));
    // nullopt asks the chat page to start a new conversation.
    connect(m_fab, &QAbstractButton::clicked, this, [this] { _open(std::nullopt); });

    setTabOrder(m_appBar->backButton(), m_list);
    setTabOrder(m_list, m_fab);
    connect(Appearance::instance(), &Appearance::changed, this,
            &AIConversationListScreen::applyTheme);
    applyTheme();
    // _conversations is still empty here, so this first shows the empty label.
    refresh();

    // The task is not awaited: the constructor returns, and the list fills in when the read
    // completes.
    _load();
}

AIConversationListScreen::~AIConversationListScreen() = default;

QRect AIConversationListScreen::deleteButtonRect(int row) const
{
    // Uses the same deleteRectIn as paint and the click handler, so a click at this rectangle hits
    // exactly the drawn button.
    return deleteRectIn(m_list->visualRect(m_model->index(row)));
}

void AIConversationListScreen::applyTheme()
{
    AIPages::paintPageBackground(this);
    m_appBar->applyTheme();
    m_empty->setFont(AIPages::textFont(14, 400, 0.25));
    m_empty->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                               .arg(withOpacity(grey, 0.5).name(QColor::HexArgb)));
    m_list->viewport()->update();
}

void AIConversationListScreen::refresh()
{
    m_model->setRows(_conversations);
    // The static_cast gives both branches of the conditional one pointer type.
    m_body->setCurrentWidget(_conversations.isEmpty() ? static_cast<QWidget*>(m_empty) : m_list);
    // Keeps the floating button above the body after the stacked layout changes its current
    // widget.
    m_fab->raise();
}

QCoro::Task<void> AIConversationListScreen::_load()
{
    // The QPointer turns null if the screen is destroyed while the coroutine is suspended; isShown
    // checks it after each await.
    QPointer<AIConversationListScreen> self(this);
    QList<AIConversation> loaded;
    try {
        loaded = co_await _db.loadConversations(model.id);
    } catch (const std::exception&) {
        co_return; // a failed read leaves the page as it was
    }
    // Results that arrive for a screen that is gone or no longer shown are dropped.
    if (!Navigator::isShown(self))
        co_return;
    _conversations = loaded;
    refresh();
}

QCoro::Task<void> AIConversationListScreen::_delete(QString conversationId)
{
    QPointer<AIConversationListScreen> self(this);
    try {
        AIDatabase db;
        co_await db.deleteConversation(conversationId);
    } catch (const std::exception&) {
        // Reload all the same: the list then shows what is really stored.
    }
    if (!Navigator::isShown(self))
        co_return;
    // Reloads whether or not the delete succeeded.
    _load();
}

void AIConversationListScreen::_open(std::optional<AIConversation> conversation)
{
    Navigator* nav = Navigator::of(this);
    if (!nav)
        return;
    Route* route = nav->push(new AIChatDetailScreen(model, std::move(conversation)));
    // The connection's context object is this screen, so Qt drops it if the screen is destroyed
    // first; isShown also skips the reload while another page covers this one.
    connect(route, &Route::popped, this, [this] {
        if (Navigator::isShown(this))
            _load();
    });
}
