#pragma once

// Picks a file or a folder (modal dialog on the desktop). Absent when cancelled.

#include <QString>
#include <QStringList>

#include <optional>

class FilePickerPlugin {
public:
    virtual ~FilePickerPlugin() = default;
    virtual std::optional<QString> pickFile(const QString& title = {},
                                            const QStringList& nameFilters = {}) = 0;
    virtual std::optional<QString> pickDirectory(const QString& title = {}) = 0;
    virtual std::optional<QString> saveFile(const QString& title, const QString& suggestedName) = 0;
};
