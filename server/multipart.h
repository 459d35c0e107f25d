#pragma once

// Just enough of multipart/form-data to find one file field in a buffered body.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

struct FormFile {
    QString fileName;    // as the client sent it; used only for its ending and media type
    QByteArrayView data; // a view into the request body
};

std::optional<FormFile> findFormFile(const QByteArray& body, const QByteArray& contentType,
                                     QByteArrayView fieldName);
