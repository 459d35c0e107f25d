#pragma once

// Pictures from the file server for widgets that show them (avatars). Each address is
// fetched once at a time, following no redirect; the picture is decoded off the UI
// thread at the size it is shown and kept in a small cache, so a page that shows the
// same avatar again gets it at once.

#include <QImage>
#include <QObject>
#include <QSize>
#include <QUrl>
#include <functional>
#include <optional>

namespace NetworkImage {

// The cached picture of `url` at `size`, when there is one.
std::optional<QImage> cached(const QUrl& url, QSize size);

// Loads `url` scaled to cover `size` (device pixels) and calls `done` on the UI thread
// with the picture, or a null image when it could not be fetched or decoded. Nothing is
// called once `context` is gone.
void load(const QUrl& url, QSize size, QObject* context, std::function<void(QImage)> done);

} // namespace NetworkImage
