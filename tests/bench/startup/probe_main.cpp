// The desktop program as host/main.cpp starts it, with a probe that reports, on its
// standard output, the milliseconds from the exec that its parent timed
// (QUORRA_BENCH_T0, steady clock in nanoseconds) to the first paint of the window
// (window_ms), to the first paint that counts (first_paint_ms), and its resident
// memory 5 s after that; then it quits.
//
//   quorra-startup-probe [--until <objectName>]
//
// With --until the first paint that counts is that of the widget with this object
// name, however late it appears; for a list (an item view) the first paint of its
// viewport while it shows rows (e.g. "contactList": the home list after a saved login).

#include "app_delegate.h"
#include "main_window.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>

namespace {

qint64 steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

class FirstPaint : public QObject {
public:
    FirstPaint(qint64 t0, QString until) : m_t0(t0), m_until(std::move(until)) {}
    QWidget* window = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (m_seen || event->type() != QEvent::Paint || !window)
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->window() != window)
            return false;
        if (!m_windowSeen) {
            m_windowSeen = true;
            // Once this paint, and the flush of the window that follows it, is done.
            QTimer::singleShot(0, [this] { m_windowMs = double(steadyNowNs() - m_t0) / 1e6; });
        }
        if (!m_until.isEmpty() && !counts(widget))
            return false;
        m_seen = true;
        // Runs once this paint, and the flush of the window that follows it, is done.
        QTimer::singleShot(0, [this] {
            std::printf("window_ms=%.1f\n", m_windowMs);
            std::printf("first_paint_ms=%.1f\n", double(steadyNowNs() - m_t0) / 1e6);
            std::fflush(stdout);
            QTimer::singleShot(5000, [] {
                std::printf("rss_kib=%lld\n", residentKiB());
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        });
        return false;
    }

private:
    bool counts(QWidget* widget) const
    {
        if (widget->objectName() == m_until)
            return !qobject_cast<QAbstractItemView*>(widget);
        // A list paints in its viewport; it counts once it has rows to show.
        auto* view = qobject_cast<QAbstractItemView*>(widget->parentWidget());
        return view && view->objectName() == m_until && view->viewport() == widget &&
               view->model() && view->model()->rowCount() > 0;
    }

    qint64 m_t0;
    QString m_until;
    double m_windowMs = -1;
    bool m_windowSeen = false;
    bool m_seen = false;
};

} // namespace

int main(int argc, char** argv)
{
    const qint64 t0 = qEnvironmentVariable("QUORRA_BENCH_T0").toLongLong();
    QApplication app(argc, argv);
    const int until = QCoreApplication::arguments().indexOf(QStringLiteral("--until"));
    FirstPaint probe(t0, until > 0 ? QCoreApplication::arguments().value(until + 1) : QString());
    app.installEventFilter(&probe);

    AppDelegate delegate(app);
    MainWindow window;
    probe.window = &window;
    window.show();
    return QApplication::exec();
}
