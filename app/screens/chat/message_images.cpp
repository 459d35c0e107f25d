/*
 * Keeps one BubbleImage per message id in a cache counted in KiB. The first ask for a message
 * builds an encrypted or a network picture, and a finished load charges the picture again at its
 * decoded size. Each picture's signals mark its id as touched. Touched ids gather in a set and go
 * out in a single changed signal on the next event-loop turn, after the spinner has been started
 * or stopped to match the loads whose progress is still unknown.
 */
#include "screens/chat/message_images.h"

#include "models/chat_message.h"
#include "screens/chat/encrypted_image.h"
#include "services/chat_service.h"

namespace {

// What the decoded pictures may take, in KiB: a few hundred bubbles at any ratio.
constexpr int pictureBudgetKiB = 48 * 1024;

// Cost in KiB and at least 1, so even a tiny picture counts against the budget; for example,
// 480,000 bytes cost 468 and 500 bytes cost 1.
int costOf(const BubbleImage& image)
{
    return int(std::max<qint64>(1, image.bytes() / 1024));
}

} // namespace

MessageImages::MessageImages(ChatService* chat, QObject* parent)
    : QObject(parent), m_chat(chat), m_pictures(pictureBudgetKiB)
{
    m_spin.setStartValue(0.0);
    m_spin.setEndValue(1.0);
    // One loop lasts 3999 ms and repeats until followSpinning stops it.
    m_spin.setDuration(1333 * 3);
    m_spin.setLoopCount(-1);
    connect(&m_spin, &QVariantAnimation::valueChanged, this, &MessageImages::spun);
}

MessageImages::~MessageImages()
{
    // While every member is still there for the pictures' last signals.
    m_pictures.clear();
}

BubbleImage* MessageImages::picture(const ChatMessage& message, qreal devicePixelRatio)
{
    if (BubbleImage* known = m_pictures.object(message.id)) {
        // Same message, same drawing: a ratio change (another screen) loads afresh.
        if (known->devicePixelRatio() == devicePixelRatio &&
            known->message().fileUrl == message.fileUrl) {
            known->markShown();
            return known;
        }
        // Removing it from the cache deletes the old picture, and its destroyed handler then drops
        // it from the spinner set.
        m_pictures.remove(message.id);
    }
    const QSize shown(shownWidth, shownHeight);
    const QString url = message.fileUrl.value_or(QString());
    BubbleImage* image = url.endsWith(QStringLiteral(".enc"))
                             ? static_cast<BubbleImage*>(new EncryptedImage(
                                   message, m_chat, shown, devicePixelRatio, nullptr))
                             : new NetworkBubbleImage(message, shown, devicePixelRatio, nullptr);
    const QString id = message.id;
    // Progress at or below 0 while loading keeps the id among the indeterminate loads, so the
    // shared spinner keeps turning for it.
    connect(image, &BubbleImage::changed, this, [this, id, image] {
        if (image->loading() && image->progress() <= 0.0)
            m_indeterminate.insert(id);
        else
            m_indeterminate.remove(id);
        // A decoded picture is charged at its size.
        if (!image->loading() && m_pictures.object(id) == image) {
            // Taken out without being deleted and put back at its real cost, so the cache may now
            // let older pictures go to stay within the budget.
            m_pictures.take(id);
            m_pictures.insert(id, image, costOf(*image));
        }
        touch(id);
    });
    connect(image, &BubbleImage::frameChanged, this, &MessageImages::animated);
    connect(image, &QObject::destroyed, this, [this, id] {
        if (m_indeterminate.remove(id))
            touch(id);
    });
    // Charged 1 KiB while loading; it counts as indeterminate until a changed signal reports
    // progress.
    m_pictures.insert(id, image, 1);
    m_indeterminate.insert(id);
    touch(id);
    image->start();
    return image;
}

BubbleImage* MessageImages::find(const QString& messageId) const
{
    return m_pictures.object(messageId);
}

double MessageImages::spinPhase() const
{
    return m_spin.currentValue().toDouble();
}

bool MessageImages::isSpinning() const
{
    return m_spin.state() == QAbstractAnimation::Running;
}

void MessageImages::touch(const QString& id)
{
    m_touched.insert(id);
    if (m_flushPending)
        return;
    m_flushPending = true;
    // Never from inside a paint: the load starts while a row is drawn.
    QMetaObject::invokeMethod(this, &MessageImages::flush, Qt::QueuedConnection);
}

void MessageImages::flush()
{
    m_flushPending = false;
    const QSet<QString> ids = std::exchange(m_touched, {});
    followSpinning();
    emit changed(ids);
}

void MessageImages::followSpinning()
{
    const bool spinning = !m_indeterminate.isEmpty();
    if (spinning && m_spin.state() != QAbstractAnimation::Running)
        m_spin.start();
    else if (!spinning)
        m_spin.stop();
}
