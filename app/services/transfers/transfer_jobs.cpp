/*
 * Runs uploads and downloads for a TransferWorker that owns one QNetworkAccessManager and a map of
 * jobs keyed by id. An UploadJob posts a multipart request whose file part is a FileBodyDevice,
 * which seals the file while the network reads it. A DownloadJob streams the reply into a
 * ReceivedFile or into memory, opening the seal as bytes arrive and checking the tag only once the
 * body is complete. Each job reports throttled progress and then a single outcome through the
 * worker, which drops the job and emits ended.
 */
#include "services/transfers/transfer_jobs.h"

#include "core/bounds.h"
#include "services/api_client.h"
#include "services/transfers/file_seal.h"
#include "services/transfers/received_file.h"

#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <openssl/crypto.h>
#include <stdexcept>

namespace {

// Bytes read from the network before they are written out.
constexpr qint64 readBufferBytes = 256 * 1024;

// The body of an upload's file part: the file's bytes as they are read, sealed on the
// way when a sealer is given (nonce, ciphertext, tag). Its size is known up front, so
// the request states its length; a file that comes out shorter or longer than it was,
// or a seal that fails, ends the read with an error and the request is abandoned: the
// server never gets a body that is not the whole file.
class FileBodyDevice : public QIODevice {
public:
    // The key is kept next to the sealer so that seek() can build a new sealer with a fresh nonce
    // when the body is sent again.
    FileBodyDevice(const QString& path, std::shared_ptr<FileSealer> sealer,
                   std::optional<E2EEncryption::SecretKey> key, QObject* parent)
        : QIODevice(parent), m_file(path), m_sealer(std::move(sealer)), m_key(std::move(key))
    {
    }

    bool openFile()
    {
        if (!m_file.open(QIODevice::ReadOnly)) {
            m_error = m_file.errorString();
            return false;
        }
        // The size is measured once; readData checks the file against it rather than trusting it
        // to stay the same.
        m_plainSize = m_file.size();
        return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    QString failure() const { return m_error; }
    bool isSequential() const override { return false; }
    qint64 size() const override
    {
        // Example: a sealed 1000-byte file gives 1028, that is 12 bytes of nonce, 1000 of
        // ciphertext and 16 of tag.
        return m_plainSize + (m_sealer ? E2EEncryption::sealOverhead : 0);
    }
    bool seek(qint64 pos) override
    {
        // Only from the start again (a request sent anew), and a sealed body then
        // under a fresh nonce: one nonce never seals two streams.
        if (pos == QIODevice::pos())
            return QIODevice::seek(pos);
        if (pos != 0 || !m_file.seek(0))
            return false;
        if (m_sealer) {
            try {
                m_sealer = std::make_shared<FileSealer>(*m_key);
            } catch (const std::exception& error) {
                m_error = QString::fromUtf8(error.what());
                return false;
            }
            // The old tag belongs to the old nonce; emptying it makes readData finish the new
            // sealer when the end is reached.
            m_tag.clear();
        }
        m_read = 0;
        return QIODevice::seek(0);
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        try {
            qint64 given = 0;
            // The body's offset. When sealed, bytes [0,12) are the nonce, the next m_plainSize
            // bytes are the ciphertext and the 16 tag bytes follow.
            const qint64 pos = QIODevice::pos();
            // The nonce in front.
            const qint64 front = m_sealer ? E2EEncryption::nonceLength : 0;
            if (pos < front) {
                const qint64 n = std::min(maxSize, front - pos);
                std::memcpy(data, m_sealer->nonce().constData() + pos, size_t(n));
                given += n;
            }
            // The file's bytes.
            if (given < maxSize && m_read < m_plainSize) {
                const qint64 want = std::min(maxSize - given, m_plainSize - m_read);
                // GCM output is as long as its input, so the file's bytes are sealed in place in
                // the caller's buffer.
                const qint64 got = m_file.read(data + given, want);
                if (got <= 0)
                    throw std::runtime_error(got < 0 ? m_file.errorString().toStdString()
                                                     : "the file became shorter while it was sent");
                if (m_sealer)
                    m_sealer->update(data + given, got, data + given);
                m_read += got;
                given += got;
            }
            // The tag behind.
            if (given < maxSize && m_read == m_plainSize && m_sealer) {
                if (m_tag.isEmpty()) {
                    char extra;
                    // One more read must hit the end of the file; an extra byte means the file
                    // grew after openFile measured it.
                    if (m_file.read(&extra, 1) != 0)
                        throw std::runtime_error("the file became longer while it was sent");
                    m_tag = m_sealer->finish();
                }
                // Example: sealed 1000-byte file, a read at pos 1020 with maxSize 20 and given 0
                // gives tagPos 1020-12-1000 = 8, so n = min(20, 16-8) = 8 and the last 8 tag bytes
                // are copied.
                const qint64 tagPos = pos + given - front - m_plainSize;
                const qint64 n = std::min(maxSize - given, qint64(m_tag.size()) - tagPos);
                if (n > 0) {
                    std::memcpy(data + given, m_tag.constData() + tagPos, size_t(n));
                    given += n;
                }
            }
            return given;
        } catch (const std::exception& error) {
            m_error = QString::fromUtf8(error.what());
            // A -1 from readData fails the read, so the request is abandoned; m_error keeps the
            // reason, which the upload's finished() reports.
            return -1;
        }
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QFile m_file;
    std::shared_ptr<FileSealer> m_sealer;
    std::optional<E2EEncryption::SecretKey> m_key;
    qint64 m_plainSize = 0;
    qint64 m_read = 0;
    QByteArray m_tag;
    QString m_error;
};

TransferOutcome failure(QString error, bool onDisk)
{
    TransferOutcome outcome;
    outcome.error = std::move(error);
    outcome.diskFailure = onDisk;
    return outcome;
}

// Qt numbers its connection and proxy errors below ContentAccessDenied and its HTTP-level ones
// from there on, so a reply with an HTTP error status is still read for its status.
bool isTransportError(QNetworkReply::NetworkError error)
{
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

class UploadJob : public TransferJob {
public:
    UploadJob(TransferWorker* worker, quint64 id, UploadSpec spec)
        : TransferJob(worker, id), m_spec(std::move(spec))
    {
    }

    void start()
    {
        // The job owns the device, so finished() can still ask it for its failure text.
        auto* body = new FileBodyDevice(m_spec.path, m_spec.sealer, m_spec.key, this);
        m_body = body;
        if (!body->openFile()) {
            end(failure(body->failure(), false));
            return;
        }
        QNetworkRequest request(m_spec.url);
        request.setRawHeader("Authorization", "Bearer " + m_spec.token.toUtf8());
        auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType, this);
        QHttpPart part;
        part.setRawHeader("Content-Type", "application/octet-stream");
        part.setRawHeader("Content-Disposition", ApiClient::fileDisposition(m_spec.sentName));
        part.setBodyDevice(body);
        multiPart->append(part);
        QNetworkReply* reply = m_worker->manager()->post(request, multiPart);
        Bounds::limitReplySize(reply, Bounds::maxReplyBytes);
        watch(reply);
        connect(reply, &QNetworkReply::uploadProgress, this,
                [this](qint64 sent, qint64 total) { progress(sent, total); });
        connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
    }

private:
    void finished(QNetworkReply* reply)
    {
        reply->deleteLater();
        TransferOutcome outcome;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (m_cancelled) {
            outcome.end = TransferOutcome::End::cancelled;
        } else if (!m_body->failure().isEmpty()) {
            outcome.error = m_body->failure();
        } else if (!status.isValid() || isTransportError(reply->error())) {
            outcome.error = reply->errorString();
        } else {
            outcome.status = status.toInt();
            // Only 200 counts as done; any other status ends with that status and no error text,
            // for the receiver of ended to judge.
            if (outcome.status == 200) {
                outcome.end = TransferOutcome::End::done;
                outcome.body = reply->readAll();
            }
        }
        end(std::move(outcome));
    }

    UploadSpec m_spec;
    FileBodyDevice* m_body = nullptr;
};

class DownloadJob : public TransferJob {
public:
    DownloadJob(TransferWorker* worker, quint64 id, DownloadSpec spec)
        : TransferJob(worker, id), m_spec(std::move(spec))
    {
    }

    ~DownloadJob() override { wipe(); }

    void start()
    {
        try {
            // Memory mode keeps the bytes in m_memory and needs no file.
            if (m_spec.sink.mode != DownloadSink::Mode::memory)
                m_file = std::make_unique<ReceivedFile>(m_spec.sink.folder);
        } catch (const std::exception& error) {
            end(failure(QString::fromUtf8(error.what()), true));
            return;
        }
        QNetworkRequest request(m_spec.url);
        if (m_spec.token)
            request.setRawHeader("Authorization", "Bearer " + m_spec.token->toUtf8());
        QNetworkReply* reply = m_worker->manager()->get(request);
        reply->setReadBufferSize(readBufferBytes);
        watch(reply);
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
            bool known = false;
            const qint64 announced =
                reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
            // A Content-Length over the limit aborts before any byte is taken; a length within it
            // becomes the progress total and the exact length the body must reach.
            if (known && announced > m_spec.limit)
                tooLarge();
            else if (known)
                m_total = announced;
        });
        connect(reply, &QNetworkReply::readyRead, this, [this, reply] { take(reply); });
        connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
    }

private:
    bool isOk(QNetworkReply* reply) const
    {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    }

    void tooLarge()
    {
        if (m_error.isEmpty())
            m_error = QStringLiteral("the file is larger than %1 bytes").arg(m_spec.limit);
        if (m_reply)
            m_reply->abort();
    }

    void take(QNetworkReply* reply)
    {
        if (!m_error.isEmpty())
            return;
        if (!isOk(reply)) {
            // The body of a non-200 reply is drained, so it never reaches the file or the memory
            // buffer.
            reply->skip(reply->bytesAvailable()); // an error page: not the file
            return;
        }
        QByteArray chunk = reply->read(reply->bytesAvailable());
        m_received += chunk.size();
        // The limit counts raw received bytes, nonce and tag included, and is checked before
        // anything is stored.
        if (m_received > m_spec.limit) {
            tooLarge();
            return;
        }
        try {
            if (m_spec.key) {
                // The nonce, then everything but the last 16 bytes, which may be the tag.
                if (!m_opener) {
                    // The nonce may be split across chunks, so it is gathered until all 12 bytes
                    // are in, and only then is the opener built.
                    const qsizetype n = std::min<qsizetype>(
                        E2EEncryption::nonceLength - m_nonce.size(), chunk.size());
                    m_nonce.append(chunk.constData(), n);
                    chunk.remove(0, n);
                    if (m_nonce.size() < E2EEncryption::nonceLength)
                        return;
                    m_opener = std::make_unique<FileOpener>(*m_spec.key, m_nonce);
                }
                m_pending.append(chunk);
                // The last 16 bytes are held back because they may be the tag. Example: 40 pending
                // bytes give ready = 24 to decrypt and write, leaving 16.
                const qsizetype ready = m_pending.size() - E2EEncryption::tagLength;
                if (ready > 0) {
                    // Decrypted in place, then written out before those bytes leave m_pending.
                    m_opener->update(m_pending.constData(), ready, m_pending.data());
                    keep(m_pending.constData(), ready);
                    m_pending.remove(0, ready);
                }
            } else {
                keep(chunk.constData(), chunk.size());
            }
        } catch (const std::exception& error) {
            m_error = QString::fromUtf8(error.what());
            reply->abort();
            return;
        }
        progress(m_received, m_total);
    }

    void keep(const char* data, qsizetype n)
    {
        if (m_file) {
            try {
                m_file->write(data, n);
            } catch (...) {
                // Flags the failure as a disk problem for the outcome, then rethrows so that
                // take() records it and aborts the reply.
                m_diskFailure = true;
                throw;
            }
            return;
        }
        if (m_memory.isEmpty() && m_total > 0)
            m_memory.reserve(m_total); // within the limit, checked on arrival
        m_memory.append(data, n);
    }

    // Unauthenticated plaintext is not left behind in freed memory.
    void wipe()
    {
        if (!m_memory.isEmpty())
            OPENSSL_cleanse(m_memory.data(), size_t(m_memory.size()));
        m_memory.clear();
    }

    void finished(QNetworkReply* reply)
    {
        reply->deleteLater();
        // Bytes may still be buffered when finished arrives; taking them now lets the length check
        // and the tag check see them.
        if (reply->bytesAvailable() > 0)
            take(reply);
        TransferOutcome outcome;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (m_cancelled) {
            outcome.end = TransferOutcome::End::cancelled;
        } else if (!m_error.isEmpty()) {
            outcome.error = m_error;
            outcome.diskFailure = m_diskFailure;
        } else if (!status.isValid() || isTransportError(reply->error())) {
            outcome.error = reply->errorString();
        } else if ((outcome.status = status.toInt()) == 200) {
            // A connection closed early can pass for the end of the body.
            if (m_total >= 0 && m_received != m_total)
                outcome.error = QStringLiteral("the download broke off after %1 of %2 bytes")
                                    .arg(m_received)
                                    .arg(m_total);
            else
                settle(outcome);
        }
        // Any end other than done cleanses the in-memory bytes, which may never have been
        // authenticated; on done they were already moved into the outcome.
        if (outcome.end != TransferOutcome::End::done)
            wipe();
        m_file.reset(); // a file not kept is gone with it
        end(std::move(outcome));
    }

    // The whole body is in: checks the seal and puts the file in place.
    void settle(TransferOutcome& outcome)
    {
        if (m_spec.key) {
            // Fewer than 28 bytes cannot hold both nonce and tag, and under 12 the opener was
            // never built, so it is not consulted.
            if (m_received < E2EEncryption::sealOverhead) {
                outcome.sealBroken = true;
                return;
            }
            // With at least 28 bytes received, m_pending holds exactly the last 16 bytes, which
            // are the tag.
            if (!m_opener->finish(m_pending)) {
                outcome.sealBroken = true;
                outcome.error = QStringLiteral("authentication failed: wrong key or altered data");
                return;
            }
        }
        try {
            switch (m_spec.sink.mode) {
            case DownloadSink::Mode::memory:
                outcome.body = std::exchange(m_memory, {});
                break;
            case DownloadSink::Mode::newFile:
                outcome.path = m_file->keepAsNew(m_spec.sink.name);
                break;
            case DownloadSink::Mode::replaceFile:
                outcome.path = m_spec.sink.folder + QLatin1Char('/') + m_spec.sink.name;
                m_file->keepReplacing(outcome.path);
                break;
            }
            outcome.end = TransferOutcome::End::done;
        } catch (const std::exception& error) {
            outcome.error = QString::fromUtf8(error.what());
            outcome.diskFailure = true;
            // A keep that failed leaves no path in the outcome.
            outcome.path.clear();
        }
    }

    DownloadSpec m_spec;
    std::unique_ptr<ReceivedFile> m_file;
    std::unique_ptr<FileOpener> m_opener;
    QByteArray m_nonce;
    QByteArray m_pending; // opened, or the last bytes that may be the tag
    QByteArray m_memory;
    qint64 m_received = 0;
    // -1 until a Content-Length arrives; from then on, both the progress total and the length that
    // finished() requires.
    qint64 m_total = -1;
    QString m_error;
    bool m_diskFailure = false;
};

} // namespace

// ---------------------------------------------------------------------------------

TransferWorker::TransferWorker(QObject* parent) : QObject(parent)
{
    // Registered so that TransferOutcome can travel through queued signal connections.
    qRegisterMetaType<TransferOutcome>();
}

TransferWorker::~TransferWorker()
{
    // Each job first, while the manager its reply belongs to is still there.
    const auto jobs = m_jobs;
    // The loop walks a copy, and the emptied map means no lookup by id reaches a job that has
    // already been deleted.
    m_jobs.clear();
    for (TransferJob* job : jobs)
        delete job;
    delete m_manager;
}

QNetworkAccessManager* TransferWorker::manager()
{
    if (!m_manager) {
        m_manager = new QNetworkAccessManager;
        // No redirect: the token would follow it, and a file must come from its server.
        m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return m_manager;
}

void TransferWorker::startUpload(quint64 id, UploadSpec spec)
{
    auto* job = new UploadJob(this, id, std::move(spec));
    // The job is put in the map before start(), because start() can end at once, and end() removes
    // the job by id.
    m_jobs.insert(id, job);
    job->start();
}

void TransferWorker::startDownload(quint64 id, DownloadSpec spec)
{
    auto* job = new DownloadJob(this, id, std::move(spec));
    m_jobs.insert(id, job);
    job->start();
}

void TransferWorker::cancel(quint64 id)
{
    if (TransferJob* job = m_jobs.value(id))
        job->cancel();
}

void TransferWorker::report(quint64 id, qint64 done, qint64 total)
{
    emit progressed(id, done, total);
}

void TransferWorker::end(quint64 id, TransferOutcome outcome)
{
    // deleteLater rather than delete, because this runs from inside the job's own handlers.
    if (TransferJob* job = m_jobs.take(id))
        job->deleteLater();
    emit ended(id, std::move(outcome));
}

TransferJob::TransferJob(TransferWorker* worker, quint64 id)
    : QObject(nullptr), m_worker(worker), m_id(id)
{
}

void TransferJob::cancel()
{
    // The flag is set before abort(), so a finished handler that abort() may trigger reports a
    // cancellation.
    m_cancelled = true;
    if (m_reply)
        m_reply->abort();
}

void TransferJob::watch(QNetworkReply* reply)
{
    m_reply = reply;
    // Parenting the reply to the job deletes the reply along with the job.
    reply->setParent(this);
}

void TransferJob::progress(qint64 done, qint64 total)
{
    // Example: a 100,000,000-byte total gives a step of 500,000 (total/200), while a
    // 10,000,000-byte total falls back to the 262,144 floor; a report with done equal to total
    // always goes out.
    const qint64 step = std::max<qint64>(256 * 1024, total / 200);
    if (m_reported >= 0 && done - m_reported < step && done != total)
        return;
    m_reported = done;
    m_worker->report(m_id, done, total);
}

void TransferJob::end(TransferOutcome outcome)
{
    // An outcome is delivered only once; any later call is ignored.
    if (m_ended)
        return;
    m_ended = true;
    m_worker->end(m_id, std::move(outcome));
}
