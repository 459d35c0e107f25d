#pragma once

// The pictures of the chat page's image bubbles, by message id, for as long as the page
// lives. The delegate asks for a message's picture while it paints the row; the first
// ask starts the load. Changes are announced once per event-loop turn with the ids
// concerned, so the page can have exactly those rows measured and repainted again.
//
// Decoded pictures are kept up to a memory budget; the least recently drawn beyond it
// are let go and load again when their rows come back into view.

#include <QCache>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantAnimation>

class BubbleImage;
class ChatService;
struct ChatMessage;

class MessageImages : public QObject {
    Q_OBJECT
public:
    explicit MessageImages(ChatService* chat, QObject* parent = nullptr);
    ~MessageImages() override;

    // The box a picture covers.
    static constexpr int shownWidth = 200;
    static constexpr int shownHeight = 150;

    // The picture of `message` (an image with a file path), starting its load on the
    // first ask; drawn at `devicePixelRatio`. Asked for while the row is drawn, so an
    // animation knows it is seen.
    BubbleImage* picture(const ChatMessage& message, qreal devicePixelRatio);
    // The picture when one was asked for already, without starting anything.
    BubbleImage* find(const QString& messageId) const;

    // The phase (0..1) of the spinning circles of loads whose size is not known.
    double spinPhase() const;
    bool isSpinning() const;

signals:
    // Pictures of these messages changed (progress, picture, failure).
    void changed(const QSet<QString>& messageIds);
    // The spinning circles moved.
    void spun();
    // An animated picture moved to its next frame.
    void animated();

private:
    void touch(const QString& id);
    void flush();
    void followSpinning();

    QPointer<ChatService> m_chat;
    QSet<QString> m_indeterminate; // loading, size not known yet
    mutable QCache<QString, BubbleImage> m_pictures;
    QSet<QString> m_touched;
    bool m_flushPending = false;
    QVariantAnimation m_spin;
};
