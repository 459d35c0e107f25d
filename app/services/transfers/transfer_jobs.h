#pragma once

// The worker side of file transfers. Everything here lives on the transfer thread: its
// own QNetworkAccessManager, the file being read and sealed for an upload, and the file
// being opened and written for a download. The application's thread only starts,
// cancels and hears about them (TransferWorker's signals, delivered queued).

#include "services/e2e_encryption.h"

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class FileSealer;
class QNetworkAccessManager;
class QNetworkReply;

// How a transfer ended.
struct TransferOutcome {
    enum class End { done, failed, cancelled };
    End end = End::failed;
    int status = 0;           // the HTTP status; 0 when no HTTP reply arrived
    QString error;            // what went wrong below HTTP, on disk or in the seal; may be empty
    bool sealBroken = false;  // a sealed file that did not open (short, or its tag failed)
    bool diskFailure = false; // `error` is the file system's
    QByteArray body;          // an upload's reply, or a download kept in memory
    QString path;             // where a download was kept
};
Q_DECLARE_METATYPE(TransferOutcome)

// Where a download goes.
struct DownloadSink {
    enum class Mode { memory, newFile, replaceFile };
    Mode mode = Mode::memory;
    QString folder; // newFile and replaceFile: the folder of the file
    QString name;   // newFile: the display name (made unique); replaceFile: the file name
};

struct UploadSpec {
    QUrl url;
    QString token;
    QString path;
    QString sentName;
    std::shared_ptr<FileSealer> sealer;          // set: the body is sealed
    std::optional<E2EEncryption::SecretKey> key; // the sealer's key, to start over
};

struct DownloadSpec {
    QUrl url;
    std::optional<QString> token;
    std::optional<E2EEncryption::SecretKey> key; // set: the body is sealed
    qint64 limit = 0;                            // bytes of body at most
    DownloadSink sink;
};

class TransferJob;

class TransferWorker : public QObject {
    Q_OBJECT
public:
    explicit TransferWorker(QObject* parent = nullptr);
    ~TransferWorker() override; // ends every job: nothing half received is kept

    // On the transfer thread.
    void startUpload(quint64 id, UploadSpec spec);
    void startDownload(quint64 id, DownloadSpec spec);
    void cancel(quint64 id);

    QNetworkAccessManager* manager();
    void report(quint64 id, qint64 done, qint64 total);
    void end(quint64 id, TransferOutcome outcome);

signals:
    void progressed(quint64 id, qint64 done, qint64 total);
    void ended(quint64 id, TransferOutcome outcome);

private:
    QNetworkAccessManager* m_manager = nullptr;
    QHash<quint64, TransferJob*> m_jobs;
};

class TransferJob : public QObject {
    Q_OBJECT
public:
    TransferJob(TransferWorker* worker, quint64 id);
    void cancel();

protected:
    // Reports progress, at most every few hundred KiB or percent.
    void progress(qint64 done, qint64 total);
    void end(TransferOutcome outcome);
    void watch(QNetworkReply* reply);

    TransferWorker* m_worker;
    const quint64 m_id;
    QPointer<QNetworkReply> m_reply;
    bool m_cancelled = false;
    bool m_ended = false;

private:
    qint64 m_reported = -1;
};
