#pragma once

// What the file tests share: waiting for a coroutine, random bytes, a file written
// into a scratch folder and the server port pointed elsewhere for one scope.

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>
#include <QCoro/QCoroTask>

template <class T> T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

inline QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

inline QString writeFile(const QTemporaryDir& folder, const QString& name,
                         const QByteArray& bytes)
{
    const QString path = folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Points the client at another port for one scope.
class PortOverride {
public:
    explicit PortOverride(quint16 port) : m_saved(qgetenv("QUORRA_SERVER_PORT"))
    {
        qputenv("QUORRA_SERVER_PORT", QByteArray::number(port));
    }
    ~PortOverride() { qputenv("QUORRA_SERVER_PORT", m_saved); }

private:
    QByteArray m_saved;
};
