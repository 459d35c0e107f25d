#pragma once

// The picture of one image bubble of the chat page. The list paints its rows, so a
// bubble has no widget of its own: its load state lives here, and the row repaints
// when `changed` says so.
//
// EncryptedImage opens a sealed ".enc" picture with the peer's session key through
// ChatService; NetworkBubbleImage fetches a plain one from the file server. Both decode
// on a worker thread straight at the size the bubble shows (covering it, cropped), so
// neither a large picture nor a slow download ever holds up the list. An animated
// picture (GIF, WebP) keeps its frames and moves on while the bubble is drawn: a tick
// that finds the bubble not drawn since the last one pauses it until it is drawn again.

#include "core/pictures.h"
#include "models/chat_message.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QTimer>

class ChatService;
class NetworkImageLoader;
class Transfer;

class BubbleImage : public QObject {
    Q_OBJECT
public:
    // `shown`: the box the picture covers, in logical pixels, at `devicePixelRatio`.
    BubbleImage(ChatMessage message, QSize shown, qreal devicePixelRatio, QObject* parent);

    const ChatMessage& message() const { return m_message; }
    // Loading has not finished (the picture is not decoded yet).
    bool loading() const { return m_loading; }
    // Loading ended without a picture.
    bool failed() const { return m_failed; }
    // Share of the load done, 0..1; 0 while it is not known (the circle spins).
    double progress() const { return m_progress; }
    // The picture as drawn now (of an animation, its current frame).
    const QImage& picture() const;
    qreal devicePixelRatio() const { return m_dpr; }
    // Bytes the decoded frames take.
    qint64 bytes() const { return m_frames.bytes(); }

    int frameCount() const { return int(m_frames.images.size()); }
    int frameIndex() const { return m_frame; }
    // The next frame is due (the animation runs, and is not paused).
    bool isAnimating() const { return m_ticker.isActive(); }
    // Called as the bubble is drawn: keeps an animation going, or resumes it.
    void markShown();

    // Starts loading; once per instance.
    void start();

signals:
    void changed();
    // An animation moved to its next frame.
    void frameChanged();

protected:
    virtual void load() = 0;
    void setProgress(double progress);
    // Decodes `bytes` off the UI thread; the picture, or failure, follows.
    void decode(QByteArray bytes);
    void finish(QImage picture);
    void finish(Pictures::Frames frames);

    const ChatMessage m_message;
    const QSize m_shown;
    const QSize m_pixels; // m_shown in device pixels

private:
    qreal m_dpr;
    bool m_started = false;
    bool m_loading = true;
    bool m_failed = false;
    double m_progress = 0.0;
    Pictures::Frames m_frames;
    int m_frame = 0;
    bool m_drawn = false; // drawn since the last frame moved
    QTimer m_ticker;
};

// A sealed picture ("…enc"), opened with the key of the peer of the message.
class EncryptedImage : public BubbleImage {
    Q_OBJECT
public:
    EncryptedImage(ChatMessage message, ChatService* chat, QSize shown, qreal devicePixelRatio,
                   QObject* parent);
    ~EncryptedImage() override;

    // The other party of a message: its `to` when the user sent it, else its `from`.
    static QString peerOf(const ChatMessage& message);

protected:
    void load() override;

private:
    QCoro::Task<void> _loadImage();
    QPointer<ChatService> m_chat;
    QPointer<Transfer> m_transfer;
};

// A plain picture at the file server's address followed by the message's file path.
class NetworkBubbleImage : public BubbleImage {
    Q_OBJECT
public:
    NetworkBubbleImage(ChatMessage message, QSize shown, qreal devicePixelRatio, QObject* parent);

protected:
    void load() override;

private:
    NetworkImageLoader* m_loader = nullptr;
};
