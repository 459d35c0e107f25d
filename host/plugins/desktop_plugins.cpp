/*
 * Each desktop plugin maps one call onto Qt: file dialogs parented to the active window, the
 * desktop URL opener, the primary screen, the tray and the active window. Dialog results pass
 * through nonEmpty, so a cancelled dialog yields nullopt. Screen and window calls fall back or do
 * nothing when Qt reports no screen or no active window.
 */
#include "desktop_plugins.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWidget>

namespace {

// Qt's file dialogs return an empty string on cancel, which callers then see as no choice.
std::optional<QString> nonEmpty(const QString& path)
{
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

} // namespace

std::optional<QString> QtFilePickerPlugin::pickFile(const QString& title, const QStringList& nameFilters)
{
    // Filters are joined with ";;", the separator Qt's dialog expects between entries, so {"Text
    // (*.txt)", "All (*)"} becomes "Text (*.txt);;All (*)".
    return nonEmpty(QFileDialog::getOpenFileName(QApplication::activeWindow(), title, QString(),
                                                 nameFilters.join(QStringLiteral(";;"))));
}

std::optional<QString> QtFilePickerPlugin::pickDirectory(const QString& title)
{
    return nonEmpty(QFileDialog::getExistingDirectory(QApplication::activeWindow(), title));
}

std::optional<QString> QtFilePickerPlugin::saveFile(const QString& title, const QString& suggestedName)
{
    // The suggested name is preset inside the user's download folder, so the dialog starts there.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return nonEmpty(QFileDialog::getSaveFileName(QApplication::activeWindow(), title,
                                                 downloads + QLatin1Char('/') + suggestedName));
}

std::optional<QString> QtFileSelectorPlugin::pickImage(const QString& title)
{
    return nonEmpty(QFileDialog::getOpenFileName(
        QApplication::activeWindow(), title,
        QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
        QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.heic)")));
}

bool QtOpenFilePlugin::openFile(const QString& path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QRect QtScreenInfoPlugin::primaryScreenGeometry() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no primary screen the geometry is an empty QRect, and devicePixelRatio below answers
    // 1.0.
    return screen ? screen->geometry() : QRect();
}

double QtScreenInfoPlugin::devicePixelRatio() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

QtTrayIconPlugin::QtTrayIconPlugin() = default;
QtTrayIconPlugin::~QtTrayIconPlugin() = default;

bool QtTrayIconPlugin::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTrayIconPlugin::setToolTip(const QString& text)
{
    if (!isAvailable())
        return;
    // The icon is created on the first tooltip and only where a tray exists; nothing here shows
    // it.
    if (!m_icon)
        m_icon = std::make_unique<QSystemTrayIcon>();
    m_icon->setToolTip(text);
}

void QtWindowManagerPlugin::setTitle(const QString& title)
{
    // Both window calls act on whichever window is active at call time and do nothing when none
    // is.
    if (QWidget* window = QApplication::activeWindow())
        window->setWindowTitle(title);
}

void QtWindowManagerPlugin::setMinimumSize(const QSize& size)
{
    if (QWidget* window = QApplication::activeWindow())
        window->setMinimumSize(size);
}
