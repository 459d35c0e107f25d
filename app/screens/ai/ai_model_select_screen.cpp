/*
 * Lists the AI services from the aiModels table as painted cards, each with a badge for its number
 * of stored conversations, and opens the chosen service's conversation list. AIServiceListModel
 * reads names straight from aiModels and holds only the counts. _load fills the counts by reading
 * every service's conversations in turn and handing the totals to setCounts. AIServiceDelegate
 * paints each card from the same table plus the model's counts. Clicking or activating a row
 * pushes an AIConversationListScreen, and popping that page triggers a new count so changes made
 * there show up.
 */
#include "ai_model_select_screen.h"

#include "screens/ai/ai_conversation_list_screen.h"
#include "screens/ai/ai_widgets.h"
#include "screens/navigation/navigator.h"
#include "services/ai/ai_model.h"
#include "widgets/appearance.h"
#include "widgets/icon_button.h"
#include "widgets/icons.h"
#include "widgets/row_list_view.h"

#include <QAbstractListModel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace {

constexpr char32_t kChevronIcon = 0xE15F;

// Geometry of one row: a 72 px card with 12 px below it, inside the list's 16 px
// padding (above the first card and below the last one's gap).
constexpr int kPadding = 16;
constexpr int kCardHeight = 72;
constexpr int kCardGap = 12;

} // namespace

// The eight services and their conversation counts.
class AIServiceListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // A flat list: child indexes have no rows.
        return parent.isValid() ? 0 : int(aiModels.size());
    }

    // QHash::value returns 0 for services not yet counted, so no badge is drawn until _load has
    // finished.
    int count(int row) const { return m_counts.value(aiModels.at(row).id); }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= aiModels.size())
            return {};
        const AIModel& model = aiModels.at(index.row());
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return model.name;
        case Qt::AccessibleDescriptionRole: {
            const int n = count(index.row());
            // The conversation count is appended to the description only when it is above zero.
            return n > 0 ? model.defaultModel + QStringLiteral("，%1 个对话").arg(n)
                         : model.defaultModel;
        }
        default:
            return {};
        }
    }

    // Only rows whose number changed are repainted.
    void setCounts(const QHash<QString, int>& counts)
    {
        // std::exchange installs the new counts in one step and keeps the old ones to compare
        // against.
        const QHash<QString, int> old = std::exchange(m_counts, counts);
        for (int row = 0; row < aiModels.size(); ++row) {
            const QString& id = aiModels.at(row).id;
            // Missing ids read as 0 in both maps, so a service going from not yet counted to zero
            // conversations emits nothing.
            if (old.value(id) != counts.value(id))
                emit dataChanged(index(row), index(row));
        }
    }

private:
    QHash<QString, int> m_counts;
};

// Paints a row: a card holding the service's emoji, name, model and the count badge
// with a chevron, like a Material list tile.
class AIServiceDelegate : public QStyledItemDelegate {
public:
    AIServiceDelegate(RowListView* view, AIServiceListModel* model)
        : QStyledItemDelegate(view), m_view(view), m_model(model)
    {
    }

    static QRect cardRect(const QRect& item, int row)
    {
        // Only the first card is pushed down by the top padding; sizeHint adds the matching
        // height.
        const int top = item.top() + (row == 0 ? kPadding : 0);
        return QRect(item.left() + kPadding, top, item.width() - 2 * kPadding, kCardHeight);
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        const int last = int(aiModels.size()) - 1;
        // Example: a middle row is 72 + 12 = 84 px, and the first and last rows are 100 px. With a
        // single service the row is 116 px; the last row's extra 16 px sits below its gap.
        int h = kCardHeight + kCardGap;
        if (index.row() == 0)
            h += kPadding;
        if (index.row() == last)
            h += kPadding;
        return QSize(m_view->viewport()->width(), h);
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        const ThemeData theme = currentTheme();
        const ColorScheme& scheme = theme.colorScheme;
        const AIModel& model = aiModels.at(index.row());
        const QRect card = cardRect(option.rect, index.row());

        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        p->setRenderHint(QPainter::TextAntialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(card), theme.cardTheme.cornerRadius,
                             theme.cardTheme.cornerRadius);
        // The fill colour and corner radius come from the theme's card theme.
        p->fillPath(shape, theme.cardTheme.color);

        // Hover, press and keyboard focus overlays of the tile.
        double overlay = 0;
        // Overlay priority: pressed, then keyboard-current while focused, then hover. The tint
        // fills the card's rounded shape, not the whole row.
        if (m_view->pressedIndex() == index)
            overlay = 0.1;
        else if (m_view->hasFocus() && m_view->currentIndex() == index)
            overlay = 0.1;
        else if (m_view->hoveredIndex() == index)
            overlay = 0.08;
        if (overlay > 0) {
            QColor c = scheme.onSurface;
            c.setAlphaF(overlay);
            p->fillPath(shape, c);
        }

        // Leading: the emoji at 28 px; the title 16 px after it.
        const QFont emoji = AIPages::emojiFont(28);
        const QFontMetrics emojiMetrics(emoji);
        // The leading area is at least 24 px wide even for a narrow emoji.
        const int leadingWidth = qMax(24, emojiMetrics.horizontalAdvance(model.icon));
        const QRect leading(card.left() + 16, card.top(), leadingWidth, card.height());
        p->setFont(emoji);
        p->setPen(scheme.onSurface);
        p->drawText(leading, Qt::AlignVCenter | Qt::AlignLeft, model.icon);

        // Trailing: badge (when there are conversations) and chevron, 24 px from the edge.
        const int centerY = card.center().y();
        // right()+1-24-24 puts the chevron's right edge 24 px inside the card, vertically centred
        // on it.
        const QRect chevron(card.right() - 24 - 24 + 1, centerY - 12, 24, 24);
        Icons::paint(*p, chevron, kChevronIcon, scheme.onSurfaceVariant(), 24);
        int trailingLeft = chevron.left();
        const int n = m_model->count(index.row());
        if (n > 0) {
            // A 20 px circle in the service's own colour, placed directly against the chevron's
            // left side.
            const QRectF badge(chevron.left() - 20, centerY - 10, 20, 20);
            p->setPen(Qt::NoPen);
            p->setBrush(QColor::fromRgba(model.color));
            p->drawEllipse(badge);
            p->setPen(Qt::white);
            p->setFont(AIPages::textFont(10));
            p->drawText(badge, Qt::AlignCenter, QString::number(n));
            // With a badge present, the text column stops 16 px before the badge instead of before
            // the chevron.
            trailingLeft = int(badge.left());
        }

        // Title (bold body-large) over subtitle (body-medium), centred as a block.
        const int textLeft = leading.right() + 1 + 16;
        // qMax keeps the text width from going negative on narrow cards.
        const int textWidth = qMax(0, trailingLeft - 16 - textLeft);
        const QFont titleFont = AIPages::textFont(16, 700, 0.5);
        const QFont subtitleFont = AIPages::textFont(14, 400, 0.25);
        const int titleHeight = 24;
        const int subtitleHeight = 20;
        // Centres the 44 px title-and-subtitle block. For the first card, with its top at 16,
        // centre y is 51, so top is 29.
        const int top = centerY - (titleHeight + subtitleHeight) / 2;
        p->setFont(titleFont);
        p->setPen(scheme.onSurface);
        p->drawText(QRect(textLeft, top, textWidth, titleHeight), Qt::AlignVCenter | Qt::AlignLeft,
                    QFontMetrics(titleFont).elidedText(model.name, Qt::ElideRight, textWidth));
        p->setFont(subtitleFont);
        p->setPen(scheme.onSurfaceVariant());
        p->drawText(
            QRect(textLeft, top + titleHeight, textWidth, subtitleHeight),
            Qt::AlignVCenter | Qt::AlignLeft,
            QFontMetrics(subtitleFont).elidedText(model.defaultModel, Qt::ElideRight, textWidth));
        p->restore();
    }

private:
    RowListView* m_view;
    AIServiceListModel* m_model;
};

// ---------------------------------------------------------------------------------

AIModelSelectScreen::AIModelSelectScreen(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("aiModelSelectScreen"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_appBar = new AIAppBar(this, /*centerTitle=*/true, this);
    m_appBar->setTitle({QStringLiteral("AI 助手")});
    column->addWidget(m_appBar);

    m_list = AIPages::listView(this);
    m_list->setObjectName(QStringLiteral("serviceList"));
    m_list->setAccessibleName(QStringLiteral("AI 服务"));
    m_model = new AIServiceListModel(this);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new AIServiceDelegate(m_list, m_model));
    column->addWidget(m_list, 1);
    // The click position is ignored: the whole card opens the service.
    connect(m_list, &RowListView::rowClicked, this,
            [this](const QModelIndex& index, const QPoint&) { _open(index.row()); });
    connect(m_list, &RowListView::rowActivated, this,
            [this](const QModelIndex& index) { _open(index.row()); });

    setTabOrder(m_appBar->backButton(), m_list);
    connect(Appearance::instance(), &Appearance::changed, this, &AIModelSelectScreen::applyTheme);
    applyTheme();

    // The task is not awaited; the badges appear once every read has finished.
    _load();
}

AIModelSelectScreen::~AIModelSelectScreen() = default;

void AIModelSelectScreen::applyTheme()
{
    AIPages::paintPageBackground(this);
    m_appBar->applyTheme();
    m_list->viewport()->update();
}

QCoro::Task<void> AIModelSelectScreen::_load()
{
    QPointer<AIModelSelectScreen> self(this);
    QHash<QString, int> counts;
    // One service after the other, in table order.
    for (const AIModel& model : aiModels) {
        QList<AIConversation> conversations;
        // A failed read for any service ends the whole pass, and none of the counts gathered so
        // far are applied.
        try {
            conversations = co_await _db.loadConversations(model.id);
        } catch (const std::exception&) {
            co_return; // a failed read leaves the page as it was
        }
        // The pass stops if the screen is destroyed or hidden between reads.
        if (!Navigator::isShown(self))
            co_return;
        counts.insert(model.id, int(conversations.size()));
    }
    // Counts are applied only after every service has been read, so all badges change together.
    _counts = counts;
    m_model->setCounts(_counts);
}

void AIModelSelectScreen::_open(int row)
{
    Navigator* nav = Navigator::of(this);
    // Rows outside the table are ignored.
    if (!nav || row < 0 || row >= aiModels.size())
        return;
    Route* route = nav->push(new AIConversationListScreen(aiModels.at(row)));
    // Back from the list: the counts may have changed.
    connect(route, &Route::popped, this, [this] {
        // The reload runs only while this screen is shown, and the connection is dropped if the
        // screen is destroyed first.
        if (Navigator::isShown(this))
            _load();
    });
}
