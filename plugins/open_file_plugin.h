#pragma once

#include <QString>

// Opens a file with the system's default application.
class OpenFilePlugin {
public:
    virtual ~OpenFilePlugin() = default;
    virtual bool openFile(const QString& path) = 0;
};
