#pragma once

// Paints the rows of the chat page's message list: the bubble of each message (text,
// image, file, voice) with its sender label and its footer of time and delivery mark,
// and the typing indicator. Text is laid out as plain text, never interpreted.
//
// Text layouts are kept for the rows drawn recently, so scrolling back over them and
// repainting cost no new layout; the view keeps the row heights.

#include <QAbstractItemDelegate>
#include <QCache>
#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class MessageListModel;
class MessageImages;
class QTextLayout;
struct ChatMessage;

class MessageDelegate : public QAbstractItemDelegate {
    Q_OBJECT
public:
    // What a point of a row lies on, for taps and long presses.
    enum class Part { none, row, voice, image, file };
    enum class Kind { text, voice, image, file, typing };

    // Geometry of one row, in the row's own coordinates (0,0 at its top left; the
    // row is as wide as the view).
    struct Layout {
        Kind kind = Kind::text;
        bool mine = false;
        int height = 0;
        QString label; // sender label, empty when none is drawn
        QRect labelRect;
        QRect bubble;  // the rounded box
        QRect content; // inside the bubble's padding
        QRect footer;
        QString timeText;
        char32_t statusIcon = 0; // 0: no mark (others' messages)
        QColor statusColor;
    };

    explicit MessageDelegate(QObject* parent = nullptr);
    ~MessageDelegate() override;

    Layout layout(const MessageListModel& model, int row, int width, const QFont& base) const;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // `pos` in the row's coordinates.
    Part hitTest(const QStyleOptionViewItem& option, const QModelIndex& index,
                 const QPoint& pos) const;

    // The typing dots' animation value, 0..1.
    void setTypingPhase(double phase) { m_typingPhase = phase; }
    // The voice message being played, drawn with its playing icon and bars.
    void setPlayingMessageId(std::optional<QString> id) { m_playingId = std::move(id); }
    // Where image bubbles get their pictures; without it they show their empty box.
    void setImages(MessageImages* images) { m_images = images; }
    // How far the file of a message has come (0..1, -1 when the size is not known), or
    // nothing when none is on its way; the bubble then shows a bar along its foot.
    void setTransferProgress(std::function<std::optional<double>(const QString&)> progressOf)
    {
        m_progressOf = std::move(progressOf);
    }
    std::optional<double> transferProgress(const QString& messageId) const
    {
        return m_progressOf ? m_progressOf(messageId) : std::nullopt;
    }
    // Forgets cached layouts (fonts changed).
    void clearCaches();

    // List padding around the rows.
    static constexpr int sidePadding = 16;

private:
    struct TextBlock;
    struct Fonts {
        QFont body;  // 15
        QFont small; // 11
        QFont label; // 11, weight 600
        QFont voice; // 14
        QFont name;  // 14, weight 500
    };
    const Fonts& fonts(const QFont& base) const;
    // The text laid out for `maxWidth`, from the cache when it is there.
    TextBlock& textBlock(const ChatMessage& message, int maxWidth, const QFont& font) const;
    QSize contentSize(const ChatMessage& message, Kind kind, int maxWidth, const Fonts& f) const;
    static Kind kindOf(const ChatMessage& message);

    void paintMessage(QPainter* p, const QRect& rect, const MessageListModel& model, int row,
                      const QFont& base) const;
    void paintTyping(QPainter* p, const QRect& rect) const;
    void paintImage(QPainter* p, const QRect& box, const ChatMessage& message) const;

    mutable QCache<QString, TextBlock> m_text;
    mutable std::optional<Fonts> m_fonts;
    mutable QString m_fontKey;
    double m_typingPhase = 0;
    std::optional<QString> m_playingId;
    MessageImages* m_images = nullptr;
    std::function<std::optional<double>(const QString&)> m_progressOf;
};
