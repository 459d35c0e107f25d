/*
 * Runs attachment uploads and downloads as Transfer objects owned by Transfers, while the byte
 * work happens in a parentless TransferWorker moved onto m_thread, which starts with the first
 * job. startJob gives each job an id, records it in m_running and queues the start onto the
 * worker; the worker's progressed and ended signals come back queued to onProgress and onEnded,
 * which look the id up and route the end to uploadEnded or downloadEnded. A Transfer ends once,
 * through finish(), which emits finished, resumes coroutines awaiting finishedTask, and through
 * create's connection leaves m_byMessage and is deleted later. sendFile and download tie a
 * transfer to a message id so find() and transferChanged can report on it.
 */
#include "services/transfers/transfers.h"

#include "core/bounds.h"
#include "core/logging.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/e2e_encryption.h"
#include "services/run_detached.h"
#include "services/transfers/file_seal.h"
#include "services/transfers/upload_reply.h"

#include <QFileInfo>
#include <QUuid>

namespace {

// A server file path ending in this suffix is treated as sealed by download and startFetch, and
// upload appends it to the sent name of a sealed file.
const QString sealedSuffix = QStringLiteral(".enc");

// Empty when there is no chat service, no auth service or no token; the spec then carries the
// empty text.
QString tokenOf(const ChatService* chat)
{
    const AuthService* auth = chat ? chat->auth() : nullptr;
    return auth && auth->token ? *auth->token : QString();
}

// The content shown for an attachment of each kind.
QString contentFor(MessageType kind, const QString& name)
{
    // Images and voice messages get a fixed label; any other kind shows a paperclip mark followed
    // by the file name.
    switch (kind) {
    case MessageType::image:
        return QStringLiteral("📷 图片");
    case MessageType::voice:
        return QStringLiteral("🎤 语音消息");
    default:
        return QStringLiteral("📎 ") + name;
    }
}

} // namespace

// ---------------------------------------------------------------------------------

Transfer::Transfer(Kind kind, QObject* parent) : QObject(parent), m_kind(kind) {}

// With a known total the ratio is clamped to 0..1, e.g. 300 of 1200 bytes gives 0.25; with no
// known total a done transfer reads 1 and a running, failed or cancelled one -1.
double Transfer::progress() const
{
    if (m_total <= 0)
        return m_state == State::done ? 1.0 : -1.0;
    return std::clamp(double(m_done) / double(m_total), 0.0, 1.0);
}

// Only the first request on a running transfer acts. With a job id and a running thread the cancel
// is queued to the worker, and the transfer ends only when the worker's end report reaches
// onEnded.
void Transfer::cancel()
{
    if (m_state != State::running || m_cancelRequested)
        return;
    m_cancelRequested = true;
    auto* owner = qobject_cast<Transfers*>(parent());
    if (m_id != 0 && owner && owner->m_thread.isRunning()) {
        TransferWorker* worker = owner->m_worker;
        const quint64 id = m_id;
        QMetaObject::invokeMethod(
            worker, [worker, id] { worker->cancel(id); }, Qt::QueuedConnection);
        return;
    }
    // Not handed to the worker yet: nothing runs that would have to stop.
    finish(State::cancelled);
}

namespace {

// Resumed straight from finish(), while the transfer is still there to be read (a
// queued resumption could come after its deletion and never happen).
struct EndOf {
    Transfer* transfer;
    std::vector<std::coroutine_handle<>>* waiters;
    // Ready when the transfer has already ended, so finishedTask completes without suspending.
    bool await_ready() const noexcept { return !transfer->isRunning(); }
    // The handle is kept in m_waiters until finish() resumes it directly.
    void await_suspend(std::coroutine_handle<> waiting) { waiters->push_back(waiting); }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<void> Transfer::finishedTask()
{
    co_await EndOf{this, &m_waiters};
}

void Transfer::finish(State state)
{
    // Every call after the first is ignored, so finished is emitted and waiters are resumed
    // exactly once.
    if (m_state != State::running)
        return;
    m_state = state;
    emit finished();
    // The list is swapped out before resuming, so a resumed coroutine cannot disturb the vector
    // being iterated.
    for (std::coroutine_handle<> waiting : std::exchange(m_waiters, {}))
        waiting.resume();
}

// ---------------------------------------------------------------------------------

Transfers::Transfers(ChatService* chat) : QObject(chat), m_chat(chat), m_worker(new TransferWorker)
{
    m_thread.setObjectName(QStringLiteral("transfers"));
    // From here the worker's code and every lambda invoked on it run on m_thread.
    m_worker->moveToThread(&m_thread);
    // Queued so the worker's reports are handled on this object's thread, where m_running and the
    // Transfers live.
    connect(m_worker, &TransferWorker::progressed, this, &Transfers::onProgress,
            Qt::QueuedConnection);
    connect(m_worker, &TransferWorker::ended, this, &Transfers::onEnded, Qt::QueuedConnection);
}

Transfers::~Transfers()
{
    // Set first so finished handlers stop emitting transferChanged and sendWhenUploaded returns
    // without sending during teardown.
    m_closing = true;
    if (m_thread.isRunning()) {
        // The worker ends its jobs on its own thread: replies aborted, nameless files
        // closed (and so gone).
        QMetaObject::invokeMethod(
            m_worker, [worker = m_worker] { delete worker; }, Qt::BlockingQueuedConnection);
        // The blocking call returns only after the worker has been deleted on its own thread, so
        // quitting and waiting afterwards cannot leave a job running.
        m_thread.quit();
        m_thread.wait();
    } else {
        // The thread never started: the worker still lives on this thread and is deleted directly.
        delete m_worker;
    }
    // Whoever waits for one of them hears that it ended.
    m_running.clear();
    // Each direct child Transfer still running is finished as cancelled, which resumes any
    // coroutine awaiting it.
    for (Transfer* transfer : findChildren<Transfer*>(Qt::FindDirectChildrenOnly))
        transfer->finish(Transfer::State::cancelled);
}

bool Transfers::isTooLarge(qint64 bytes)
{
    // Strictly greater, so a file of exactly Bounds::maxFileBytes is accepted.
    return bytes > Bounds::maxFileBytes;
}

Transfer* Transfers::create(Transfer::Kind kind, const QString& messageId)
{
    // Parented to this object; an empty message id keeps it out of m_byMessage.
    auto* transfer = new Transfer(kind, this);
    transfer->m_messageId = messageId;
    if (!messageId.isEmpty())
        m_byMessage.insert(messageId, transfer);
    connect(transfer, &Transfer::finished, this, [this, transfer] {
        // Removed only while the entry still points at this transfer, so a newer transfer of the
        // same message keeps its entry.
        if (m_byMessage.value(transfer->m_messageId) == transfer)
            m_byMessage.remove(transfer->m_messageId);
        if (!transfer->m_messageId.isEmpty() && !m_closing)
            emit transferChanged(transfer->m_messageId);
        // Deleted later rather than now: finish() still resumes the waiters after emitting
        // finished, and they read the transfer.
        transfer->deleteLater();
    });
    return transfer;
}

Transfer* Transfers::find(const QString& messageId) const
{
    // Null for an unknown id, and also once the transfer is destroyed, as the map holds QPointers.
    return m_byMessage.value(messageId);
}

void Transfers::startJob(Transfer* transfer, std::function<void(TransferWorker*, quint64)> start)
{
    if (!m_thread.isRunning())
        m_thread.start();
    // Ids start at 1 and only grow, so 0 stays free to mean no job yet in Transfer::m_id.
    const quint64 id = m_nextId++;
    transfer->m_id = id;
    m_running.insert(id, transfer);
    // The id is in m_running before the queued start runs, so no report of it can arrive unknown.
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, id, start = std::move(start)] { start(worker, id); },
        Qt::QueuedConnection);
}

void Transfers::onProgress(quint64 id, qint64 done, qint64 total)
{
    Transfer* transfer = m_running.value(id);
    // Ids no longer in m_running (already ended) are ignored.
    if (!transfer)
        return;
    transfer->m_done = done;
    transfer->m_total = total;
    emit transfer->progressed();
    if (!transfer->m_messageId.isEmpty())
        emit transferChanged(transfer->m_messageId);
}

void Transfers::onEnded(quint64 id, TransferOutcome outcome)
{
    // take removes the id, so a second end report for it is ignored.
    Transfer* transfer = m_running.take(id);
    if (!transfer)
        return;
    // A cancelled job ends the same way for both kinds; other ends go to the per-kind handler.
    if (outcome.end == TransferOutcome::End::cancelled) {
        transfer->finish(Transfer::State::cancelled);
        return;
    }
    if (transfer->m_kind == Transfer::Kind::upload)
        uploadEnded(transfer, outcome);
    else
        downloadEnded(transfer, outcome);
}

// ---------------------------------------------------------------------------------
// Uploads.

Transfer* Transfers::upload(const QString& path, const QString& fileName, const QString& sealFor)
{
    // Created without a message id; sendFile attaches one afterwards.
    Transfer* transfer = create(Transfer::Kind::upload, QString());
    transfer->m_fileName = fileName;

    UploadSpec spec{.url = ApiClient::endpoint(QStringLiteral("/upload")),
                    .token = tokenOf(m_chat),
                    .path = path,
                    .sentName = fileName,
                    .sealer = nullptr,
                    .key = std::nullopt};
    const std::shared_ptr<E2EEncryption> e2e = m_chat ? m_chat->_e2e() : nullptr;
    const QFileInfo file(path);
    // Sealed only when a peer is named, a session key for it is held and the file exists;
    // otherwise the spec stays plain.
    if (!sealFor.isEmpty() && e2e && e2e->hasSessionKey(sealFor) && file.exists()) {
        try {
            spec.key = e2e->sessionKeys.value(sealFor);
            spec.sealer = std::make_shared<FileSealer>(*spec.key);
            // Set only after the sealer is built, e.g. "a.pdf" goes out as "a.pdf.enc".
            spec.sentName = fileName + sealedSuffix;
            qCDebug(lcE2e).noquote() << QStringLiteral("[E2E] File encrypted for %1 (%2 bytes)")
                                            .arg(sealFor)
                                            .arg(file.size() + E2EEncryption::sealOverhead);
        } catch (const std::exception& error) {
            // Sent plain instead, read from the file afresh: never an empty or partial body.
            qCDebug(lcE2e).noquote()
                << QStringLiteral("[E2E] File encrypt error: ") + QString::fromUtf8(error.what());
            // Key and sealer are both cleared, so the worker gets a plain spec under the unchanged
            // name.
            spec.key.reset();
            spec.sealer.reset();
        }
    }
    // Kept for uploadEnded, which writes it into the reply as "encrypted".
    transfer->m_encrypted = spec.sealer != nullptr;
    startJob(transfer, [spec = std::move(spec)](TransferWorker* worker, quint64 id) {
        worker->startUpload(id, spec);
    });
    return transfer;
}

void Transfers::uploadEnded(Transfer* transfer, const TransferOutcome& outcome)
{
    const auto fail = [transfer](const QString& error) {
        if (!error.isEmpty())
            qCDebug(lcWs).noquote() << QStringLiteral("[Upload] Error: ") + error;
        transfer->finish(Transfer::State::failed);
    };
    // A failure; cancellation never reaches here, as onEnded handles it.
    if (outcome.end != TransferOutcome::End::done) {
        fail(outcome.error);
        return;
    }
    // Any exception from parsing the body or editing the reply fails the transfer instead.
    try {
        nlohmann::ordered_json reply = ApiClient::parseObject(outcome.body);
        // The local flag and name overwrite any "encrypted" or "original_name" the server sent.
        reply["encrypted"] = transfer->m_encrypted;
        reply["original_name"] = transfer->m_fileName.toStdString();
        transfer->m_reply = std::move(reply);
        transfer->finish(Transfer::State::done);
    } catch (const std::exception& error) {
        fail(QString::fromUtf8(error.what()));
    }
}

Transfer* Transfers::sendFile(const QString& chatId, const QString& path, MessageType kind,
                              OutgoingFile options)
{
    const QFileInfo file(path);
    // Too large, or no chat service: null, and no message is shown.
    if (isTooLarge(file.size()) || !m_chat)
        return nullptr;
    const QString name = options.name.isEmpty() ? file.fileName() : options.name;
    // The content label uses the file's own name while fileName uses the chosen name; only a voice
    // message gets a MIME type up front.
    ChatMessage message{.id = QUuid::createUuid().toString(QUuid::WithoutBraces),
                        .from = m_chat->currentUserId().value_or(QString()),
                        .to = chatId,
                        .groupId = options.groupId,
                        .content = contentFor(kind, file.fileName()),
                        .type = kind,
                        .status = MessageStatus::sending,
                        .fileName = name,
                        .fileSize = file.size(),
                        .fileUrl = std::nullopt,
                        .mimeType = kind == MessageType::voice
                                        ? std::optional<QString>(QStringLiteral("audio/mp4"))
                                        : std::nullopt,
                        .audioDuration = options.audioDuration};
    // The message appears as sending before the upload starts.
    m_chat->showOutgoing(message);

    // Sealed for chatId when a session key for it is held.
    Transfer* transfer = upload(path, name, chatId);
    transfer->m_messageId = message.id;
    // Set after upload(), so create's finished handler reads this id when the transfer ends.
    m_byMessage.insert(message.id, transfer);
    runDetached(sendWhenUploaded(transfer, std::move(message)), lcWs(),
                QStringLiteral("[Upload] Send"));
    return transfer;
}

QCoro::Task<void> Transfers::sendWhenUploaded(QPointer<Transfer> transfer, ChatMessage message)
{
    // The coroutine may outlive this object; self, m_closing and m_chat are checked after each
    // wait.
    QPointer<Transfers> self(this);
    co_await transfer->finishedTask();
    if (!self || m_closing || !m_chat)
        co_return;
    const QString name = *message.fileName;
    std::optional<UploadReply> fields;
    // The QPointer still holds the transfer here, since finish() resumes waiters before the
    // deferred deletion.
    if (transfer && transfer->state() == Transfer::State::done && transfer->reply())
        fields = readUploadReply(*transfer->reply());
    if (!fields) {
        // Failed, cancelled or answered with a malformed reply: the message stays, failed.
        m_chat->failOutgoing(message);
        co_return;
    }
    const bool voice = message.type == MessageType::voice;
    // A voice message takes original_name or keeps its shown name; other files fall back from
    // original_name to filename to the shown name, e.g. a reply with only "filename":"x1.pdf"
    // gives "x1.pdf".
    message.fileName = voice ? fields->originalName.value_or(name)
                             : fields->originalName.value_or(fields->filename.value_or(name));
    // Size, URL and type are taken as the reply gives them; an absent one leaves the field empty.
    message.fileSize = fields->size;
    message.fileUrl = fields->url;
    if (!voice)
        message.mimeType = fields->type;
    co_await m_chat->sendShown(std::move(message));
}

// ---------------------------------------------------------------------------------
// Downloads.

Transfer* Transfers::download(const ChatMessage& message, DownloadTarget target)
{
    // The peer is the other party: the recipient of an own message, the sender otherwise.
    const QString peer = message.isMine() ? message.to : message.from;
    const QString fileUrl = message.fileUrl.value_or(QString());
    const bool sealed = fileUrl.endsWith(sealedSuffix);
    // Created under the message's id so find() and transferChanged follow it.
    Transfer* transfer = create(Transfer::Kind::download, message.id);
    transfer->m_peerId = peer;
    // A sealed file comes with the token, as the service fetches it; a plain one is
    // fetched as any picture is, without it.
    runDetached(startFetch(transfer, fileUrl, peer, std::move(target), sealed), lcWs(),
                QStringLiteral("[Download] Start"));
    return transfer;
}

Transfer* Transfers::fetch(const QString& fileUrl, const QString& peerId, DownloadTarget target,
                           bool withToken)
{
    Transfer* transfer = create(Transfer::Kind::download, QString());
    transfer->m_peerId = peerId;
    runDetached(startFetch(transfer, fileUrl, peerId, std::move(target), withToken), lcWs(),
                QStringLiteral("[Download] Start"));
    return transfer;
}

QCoro::Task<void> Transfers::startFetch(QPointer<Transfer> transfer, QString fileUrl,
                                        QString peerId, DownloadTarget target, bool withToken)
{
    QPointer<Transfers> self(this);
    // Ended asynchronously, as a running one would: the caller connects first.
    const auto fail = [transfer](const QString& error) {
        if (!transfer)
            return;
        QMetaObject::invokeMethod(
            transfer,
            [transfer, error] {
                if (!error.isEmpty())
                    qCDebug(lcWs).noquote() << QStringLiteral("[Download] Error: ") + error;
                transfer->finish(Transfer::State::failed);
            },
            Qt::QueuedConnection);
    };
    // A message with no file URL fails without a job.
    if (fileUrl.isEmpty()) {
        fail(QString());
        co_return;
    }
    // The path comes from a message: it must not move the download (and the token) to
    // another host.
    if (!ApiClient::isServerFilePath(fileUrl)) {
        fail(QStringLiteral("file path is not on the messaging server: ") + fileUrl);
        co_return;
    }
    // The body is capped at Bounds::maxFileDownloadBytes, and the sink is moved out of the target.
    DownloadSpec spec{.url = ApiClient::fileUrl(fileUrl),
                      .token = withToken ? std::optional<QString>(tokenOf(m_chat)) : std::nullopt,
                      .key = std::nullopt,
                      .limit = Bounds::maxFileDownloadBytes,
                      .sink = std::move(target.sink)};
    if (fileUrl.endsWith(sealedSuffix)) {
        // A key exchange is awaited only when no key is held; afterwards the service or the
        // transfer may be gone.
        if (m_chat && !m_chat->_e2e()->hasSessionKey(peerId)) {
            co_await m_chat->initiateKeyExchange(peerId);
            if (!self || m_closing || !transfer)
                co_return;
        }
        const std::shared_ptr<E2EEncryption> e2e = m_chat ? m_chat->_e2e() : nullptr;
        // Still no key after the exchange: the transfer fails without starting a job.
        if (!e2e || !e2e->hasSessionKey(peerId)) {
            qCDebug(lcE2e).noquote()
                << QStringLiteral("[E2E] Cannot decrypt file - no key for ") + peerId;
            fail(QString());
            co_return;
        }
        spec.key = e2e->sessionKeys.value(peerId);
    }
    // A cancel() before startJob finds m_id 0 and finishes at once, so no job is started for it.
    if (!transfer || !transfer->isRunning())
        co_return; // cancelled meanwhile
    startJob(transfer, [spec = std::move(spec)](TransferWorker* worker, quint64 id) {
        worker->startDownload(id, spec);
    });
}

void Transfers::downloadEnded(Transfer* transfer, const TransferOutcome& outcome)
{
    // The path is set for file sinks and the bytes for a memory sink, as the worker reported them.
    if (outcome.end == TransferOutcome::End::done) {
        transfer->m_path = outcome.path;
        transfer->m_bytes = outcome.body;
        transfer->finish(Transfer::State::done);
        return;
    }
    // Only file system failures are kept for diskError(); seal failures and other errors are only
    // logged.
    if (outcome.diskFailure) {
        transfer->m_diskError = outcome.error;
    } else if (outcome.sealBroken) {
        if (!outcome.error.isEmpty())
            qCDebug(lcE2e).noquote()
                << QStringLiteral("[E2E] File decrypt error: ") + outcome.error;
        qCDebug(lcE2e).noquote() << QStringLiteral("[E2E] Cannot decrypt file - no key for ") +
                                        transfer->m_peerId;
    } else if (!outcome.error.isEmpty()) {
        qCDebug(lcWs).noquote() << QStringLiteral("[Download] Error: ") + outcome.error;
    }
    transfer->finish(Transfer::State::failed);
}
