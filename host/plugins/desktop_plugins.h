/*
 * Each class implements one platform plugin interface with Qt; only the tray plugin keeps state,
 * an icon it creates lazily.
 */
#pragma once

// Small Qt-backed plugins: dialogs, opening files, screen, tray and window.

#include <plugins/file_picker_plugin.h>
#include <plugins/file_selector_plugin.h>
#include <plugins/open_file_plugin.h>
#include <plugins/screen_info_plugin.h>
#include <plugins/tray_icon_plugin.h>
#include <plugins/window_manager_plugin.h>

#include <memory>

// Forward-declared so this header needs no QSystemTrayIcon include; the out-of-line constructor
// and destructor let the unique_ptr delete it where the type is complete.
class QSystemTrayIcon;

class QtFilePickerPlugin : public FilePickerPlugin {
public:
    std::optional<QString> pickFile(const QString& title, const QStringList& nameFilters) override;
    std::optional<QString> pickDirectory(const QString& title) override;
    std::optional<QString> saveFile(const QString& title, const QString& suggestedName) override;
};

class QtFileSelectorPlugin : public FileSelectorPlugin {
public:
    std::optional<QString> pickImage(const QString& title) override;
};

class QtOpenFilePlugin : public OpenFilePlugin {
public:
    bool openFile(const QString& path) override;
};

class QtScreenInfoPlugin : public ScreenInfoPlugin {
public:
    QRect primaryScreenGeometry() const override;
    double devicePixelRatio() const override;
};

class QtTrayIconPlugin : public TrayIconPlugin {
public:
    QtTrayIconPlugin();
    ~QtTrayIconPlugin() override;
    bool isAvailable() const override;
    void setToolTip(const QString& text) override;

private:
    // Null until setToolTip first runs on a system with a tray.
    std::unique_ptr<QSystemTrayIcon> m_icon;
};

class QtWindowManagerPlugin : public WindowManagerPlugin {
public:
    void setTitle(const QString& title) override;
    void setMinimumSize(const QSize& size) override;
};
