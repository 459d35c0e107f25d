#pragma once

// Serves the image picker: a file dialog limited to image files.

#include <QString>

#include <optional>

class FileSelectorPlugin {
public:
    virtual ~FileSelectorPlugin() = default;
    virtual std::optional<QString> pickImage(const QString& title = {}) = 0;
};
