#pragma once

// Uploaded files live in one folder under names the server makes up: 32 random
// hex digits, plus ".enc" when the uploaded name had it (the client recognises
// sealed files by that ending). Client-given names never reach the file system.

#include <QByteArrayView>
#include <QString>
#include <optional>

class FileStore {
public:
    explicit FileStore(const QString& dir);

    struct Stored {
        QString name;
        qint64 size = 0;
        QString mediaType;
    };
    // Writes the data; nothing on a write failure.
    std::optional<Stored> save(QByteArrayView data, const QString& uploadedName);
    // The path of a stored file, or an empty string for a name the server never made.
    QString pathFor(const QString& name) const;

    // The media type by the name's ending; application/octet-stream for a name that
    // is not acceptable.
    static QString mediaTypeFor(const QString& uploadedName);
    // False for a name with control characters. Qt 6.4's MIME lookup reads past the
    // end of its cache on a NUL, so no outside name reaches it unchecked.
    static bool isAcceptableName(const QString& uploadedName);

private:
    QString m_dir;
};
