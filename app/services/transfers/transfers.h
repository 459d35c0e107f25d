#pragma once

// Attachments as transfers. Transfers sends a file as a message (reads it, seals it
// for the peer, uploads it, reads the upload reply and sends the message that refers to
// it) and fetches a message's file (downloads it, opens its seal and puts it where it
// is wanted), each as a Transfer the pages start and watch. The bytes never pass
// through the application's thread: they are read, sealed, opened and written on the
// transfer thread, piece by piece, so no file is ever held whole in memory unless the
// caller asks for it in memory (a picture to show).
//
// An outgoing attachment is in its conversation at once as an own message in
// `sending`, becomes `sent` once its message has gone out, or `failed` when the upload
// or the send fails or is cancelled. A download is written to a private nameless file
// and given its name only when it is whole and its seal verified; cancelling it, or
// ending the program, leaves nothing at the target.

#include "models/chat_message.h"
#include "services/transfers/transfer_jobs.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <coroutine>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

class ChatService;

class Transfer : public QObject {
    Q_OBJECT
public:
    enum class Kind { upload, download };
    enum class State { running, done, failed, cancelled };

    Kind kind() const { return m_kind; }
    State state() const { return m_state; }
    bool isRunning() const { return m_state == State::running; }
    // The message whose file this is; empty for a transfer of no message.
    const QString& messageId() const { return m_messageId; }
    qint64 bytesDone() const { return m_done; }
    // -1 while the size is not known.
    qint64 bytesTotal() const { return m_total; }
    // 0..1; -1 while the size is not known.
    double progress() const;

    // An upload's reply, "encrypted" and "original_name" added; set when done.
    const std::optional<nlohmann::ordered_json>& reply() const { return m_reply; }
    // A download's file: its path, or its bytes when it was asked for in memory.
    const QString& path() const { return m_path; }
    const QByteArray& bytes() const { return m_bytes; }
    QByteArray takeBytes() { return std::exchange(m_bytes, {}); }
    // Why a download failed when the file system failed it (writing, naming); empty
    // otherwise.
    const QString& diskError() const { return m_diskError; }

    // Stops it; it ends as cancelled unless it has ended already.
    void cancel();
    // Completes when the transfer has ended (at once when it has).
    QCoro::Task<void> finishedTask();

signals:
    void progressed();
    // Once, when it ends (done, failed or cancelled).
    void finished();

private:
    friend class Transfers;
    Transfer(Kind kind, QObject* parent);
    void finish(State state);

    Kind m_kind;
    State m_state = State::running;
    quint64 m_id = 0; // the worker's job, 0 until it runs
    QString m_messageId;
    qint64 m_done = 0;
    qint64 m_total = -1;
    bool m_cancelRequested = false;
    std::optional<nlohmann::ordered_json> m_reply;
    QString m_path;
    QByteArray m_bytes;
    QString m_diskError;
    // Diagnostics of the outcome.
    bool m_encrypted = false;
    QString m_fileName;
    QString m_peerId;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// What sendFile sends besides the file.
struct OutgoingFile {
    // The name the file is sent under; empty: the file's own name.
    QString name;
    // In a group conversation, the group's id (the message goes to the group).
    std::optional<QString> groupId;
    // A voice message's length in whole seconds.
    std::optional<qint64> audioDuration;
};

// Where download() puts a message's file.
struct DownloadTarget {
    // In memory (Transfer::bytes), for a picture to show.
    static DownloadTarget memory() { return {}; }
    // A new file in `folder` named `displayName`, or its first free variant "name(1).ext"…
    static DownloadTarget newFileIn(QString folder, QString displayName)
    {
        return {
            DownloadSink{DownloadSink::Mode::newFile, std::move(folder), std::move(displayName)}};
    }
    // The file `fileName` in `folder`, replacing what is there.
    static DownloadTarget replacing(QString folder, QString fileName)
    {
        return {
            DownloadSink{DownloadSink::Mode::replaceFile, std::move(folder), std::move(fileName)}};
    }
    DownloadSink sink;
};

class Transfers : public QObject {
    Q_OBJECT
public:
    explicit Transfers(ChatService* chat);
    ~Transfers() override; // cancels what runs; nothing half received is kept

    // The largest file sent, in bytes (exactly this size is accepted).
    static bool isTooLarge(qint64 bytes);

    // Sends the file at `path` as a message of `kind` (image, file or voice) to
    // `chatId`: the own message shows at once, in `sending`. Null, and nothing sent,
    // when the file is larger than the limit.
    Transfer* sendFile(const QString& chatId, const QString& path, MessageType kind,
                       OutgoingFile options = {});
    // Fetches the file of `message` to `target`: a sealed ".enc" file is opened with the
    // key of the message's peer (a key exchange is started when there is none).
    Transfer* download(const ChatMessage& message, DownloadTarget target);

    // The steps under those two, for ChatService's uploadFile and
    // downloadDecryptedFile: an upload sealed for `sealFor` when a session key is held
    // for it, and a download of a server path (sealed when it ends with ".enc", then
    // opened for `peerId`); `withToken` sends the bearer token with a download.
    Transfer* upload(const QString& path, const QString& fileName, const QString& sealFor);
    Transfer* fetch(const QString& fileUrl, const QString& peerId, DownloadTarget target,
                    bool withToken);

    // The running transfer of a message's file, or null.
    Transfer* find(const QString& messageId) const;

signals:
    // A message's transfer moved on or ended.
    void transferChanged(const QString& messageId);

private:
    Transfer* create(Transfer::Kind kind, const QString& messageId);
    void onProgress(quint64 id, qint64 done, qint64 total);
    void onEnded(quint64 id, TransferOutcome outcome);
    void uploadEnded(Transfer* transfer, const TransferOutcome& outcome);
    void downloadEnded(Transfer* transfer, const TransferOutcome& outcome);
    QCoro::Task<void> startFetch(QPointer<Transfer> transfer, QString fileUrl, QString peerId,
                                 DownloadTarget target, bool withToken);
    QCoro::Task<void> sendWhenUploaded(QPointer<Transfer> transfer, ChatMessage message);
    void startJob(Transfer* transfer, std::function<void(TransferWorker*, quint64)> start);

    friend class Transfer;
    QPointer<ChatService> m_chat;
    bool m_closing = false;
    QThread m_thread;
    TransferWorker* m_worker;
    quint64 m_nextId = 1;
    QHash<quint64, QPointer<Transfer>> m_running;
    QHash<QString, QPointer<Transfer>> m_byMessage;
};
