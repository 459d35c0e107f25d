/*
 * Keeps the load state and decoded frames of one chat image bubble, and advances an animated
 * picture only while its row keeps being drawn. A subclass's load() ends in decode() or finish().
 * These store the frames at the bubble's device pixel ratio, reset to the first frame and emit
 * changed(). start() runs load() at most once. markShown() marks the bubble as drawn and arms a
 * single-shot ticker, and a tick that finds no draw since the previous one stops the animation.
 * EncryptedImage fetches the bytes through the chat service's transfers into memory, while
 * NetworkBubbleImage hands the address to a NetworkImageLoader and follows its signals.
 */
#include "screens/chat/encrypted_image.h"

#include "core/app_constants.h"
#include "core/logging.h"
#include "core/off_thread.h"
#include "core/session.h"
#include "services/api_client.h"
#include "services/chat_service.h"
#include "services/transfers/transfers.h"
#include "widgets/network_image.h"

#include <QUrl>
#include <exception>
#include <stdexcept>

// m_pixels is the decode target: a 200×150 box at ratio 2 gives 400×300.
BubbleImage::BubbleImage(ChatMessage message, QSize shown, qreal devicePixelRatio, QObject* parent)
    : QObject(parent), m_message(std::move(message)), m_shown(shown),
      m_pixels((QSizeF(shown) * devicePixelRatio).toSize()), m_dpr(devicePixelRatio)
{
    // Single-shot, so each tick re-arms itself with the delay of the frame it moves to.
    m_ticker.setSingleShot(true);
    connect(&m_ticker, &QTimer::timeout, this, [this] {
        // Not drawn since the last frame: off screen, or the page is covered. Pause.
        if (!std::exchange(m_drawn, false))
            return;
        // Wraps past the last frame: with 3 frames, index 2 goes back to 0.
        m_frame = (m_frame + 1) % frameCount();
        // A frame without a delay entry falls back to the default delay.
        m_ticker.start(m_frames.delaysMs.value(m_frame, Pictures::defaultFrameDelayMs));
        emit frameChanged();
    });
}

const QImage& BubbleImage::picture() const
{
    static const QImage none;
    // Before any frames, or after a failure, callers get a static empty image whose reference
    // stays valid.
    return m_frames.images.isEmpty() ? none : m_frames.images[m_frame];
}

void BubbleImage::markShown()
{
    m_drawn = true;
    // A timer that is already pending is left alone, so repeated draws within one frame's delay do
    // not push the next frame back.
    if (m_frames.animated() && !m_ticker.isActive())
        m_ticker.start(m_frames.delaysMs.value(m_frame, Pictures::defaultFrameDelayMs));
}

void BubbleImage::start()
{
    // A second start() would otherwise begin a second download.
    if (m_started)
        return;
    m_started = true;
    load();
}

void BubbleImage::setProgress(double progress)
{
    // An unchanged value emits nothing, which spares the row a repaint.
    if (progress == m_progress)
        return;
    m_progress = progress;
    emit changed();
}

void BubbleImage::decode(QByteArray bytes)
{
    // Copied so the worker lambda reads no member of this object.
    const QSize pixels = m_pixels;
    // The result comes back through the callback with this object as context.
    runOffThread(
        this,
        [bytes = std::move(bytes), pixels] {
            // Cover fit: the picture fills the whole box and the overflow is cropped.
            return Pictures::decodeFrames(bytes, pixels, Pictures::Fit::cover);
        },
        [](BubbleImage* image, const Pictures::Frames& frames) { image->finish(frames); });
}

void BubbleImage::finish(QImage picture)
{
    Pictures::Frames frames;
    // A null picture leaves the list empty, which the overload below records as failure.
    if (!picture.isNull())
        frames.images.append(std::move(picture));
    finish(std::move(frames));
}

void BubbleImage::finish(Pictures::Frames frames)
{
    m_loading = false;
    // Failure means exactly that no frame was decoded.
    m_failed = frames.images.isEmpty();
    for (QImage& image : frames.images)
        image.setDevicePixelRatio(m_dpr);
    m_frames = std::move(frames);
    m_frame = 0;
    // The frame index was reset, so any pending tick is dropped. The next markShown() restarts an
    // animated result.
    m_ticker.stop();
    emit changed();
}

// ---------------------------------------------------------------------------------

EncryptedImage::EncryptedImage(ChatMessage message, ChatService* chat, QSize shown,
                               qreal devicePixelRatio, QObject* parent)
    : BubbleImage(std::move(message), shown, devicePixelRatio, parent), m_chat(chat)
{
}

QString EncryptedImage::peerOf(const ChatMessage& message)
{
    // Without a session user id, the sender is taken as the peer.
    return sessionUserId && message.from == *sessionUserId ? message.to : message.from;
}

void EncryptedImage::load()
{
    _loadImage();
}

// Cancels a download still in flight. The QPointer is null if the transfer is already gone.
EncryptedImage::~EncryptedImage()
{
    // The bubble has gone (its page closed, or it scrolled out of the cache).
    if (m_transfer)
        m_transfer->cancel();
}

QCoro::Task<void> EncryptedImage::_loadImage()
{
    // Lets the code after co_await tell whether this object was deleted meanwhile.
    QPointer<EncryptedImage> self(this);
    try {
        setProgress(0.3);
        setProgress(0.6);
        if (!m_chat)
            throw std::runtime_error("no chat service");
        // Opened on the transfer thread as it arrives; the bubble follows the bytes.
        QPointer<Transfer> transfer =
            m_chat->transfers()->download(m_message, DownloadTarget::memory());
        // Kept so the destructor can cancel it.
        m_transfer = transfer;
        // Capped at 0.99, so the bar reads full only once the transfer has ended. A zero progress
        // keeps the spinner going.
        connect(transfer, &Transfer::progressed, this, [this, transfer] {
            if (transfer && transfer->progress() > 0)
                setProgress(std::min(0.99, transfer->progress()));
        });
        co_await transfer->finishedTask();
        // The bubble was destroyed while waiting: no member may be touched.
        if (!self)
            co_return;
        setProgress(1.0);
        // Any end other than done turns into a failure through a null picture.
        if (transfer && transfer->state() == Transfer::State::done)
            decode(transfer->takeBytes());
        else
            finish(QImage());
    } catch (const std::exception& error) {
        // The error is only logged. The bubble is marked failed only if it still exists.
        qCDebug(lcWs).noquote() << QStringLiteral("[EncImg] Error: ") +
                                       QString::fromUtf8(error.what());
        if (self)
            finish(QImage());
    }
}

// ---------------------------------------------------------------------------------

NetworkBubbleImage::NetworkBubbleImage(ChatMessage message, QSize shown, qreal devicePixelRatio,
                                       QObject* parent)
    : BubbleImage(std::move(message), shown, devicePixelRatio, parent),
      m_loader(new NetworkImageLoader(this))
{
    // An unknown total (0 or less) leaves the progress where it was.
    connect(m_loader, &NetworkImageLoader::progress, this, [this](qint64 received, qint64 total) {
        if (total > 0)
            setProgress(std::min(1.0, double(received) / double(total)));
    });
    m_loader->setAnimated(true);
    // The decoded frames of a successful load, animated or still.
    connect(m_loader, &NetworkImageLoader::framesFinished, this,
            [this](const Pictures::Frames& frames) { finish(frames); });
    // A load that fails before decoding ends with finished() alone.
    connect(m_loader, &NetworkImageLoader::finished, this, [this](const QImage& picture) {
        // If framesFinished has already settled the bubble, a late finished() would overwrite its
        // frames.
        if (loading())
            finish(picture);
    });
}

void NetworkBubbleImage::load()
{
    // A path from the sender that would lead off the messaging server loads nothing.
    const QString path = m_message.fileUrl.value_or(QString());
    // A path that fails the server check gives an empty QUrl.
    const QUrl url =
        ApiClient::isServerFilePath(path) ? QUrl(AppConstants::fileBaseUrl() + path) : QUrl();
    m_loader->load(url, m_shown, devicePixelRatio());
}
