// A large file through the chat page, offscreen, to a peer in another process
// (quorra-test-client): the time from choosing the file in the attachment menu until
// the peer holds it (the message received and the file downloaded and opened), beside
// the same upload and download done straight through the services; then saving the
// file to a folder and opening it with another application from its file sheet. All
// the while a 1 ms timer watches the event loop: its longest gap is the longest stall
// of the UI thread, and the list is asked to repaint every 16 ms, counting the paints
// that follow. Waiting for the peer keeps the event loop running (a blocking wait would
// starve the page, and anything it does on its thread, which is the point measured).
// Build in Release for meaningful figures.
//
//   bench_chat_page_files [--size-mib N]   (default 50)
//
// BENCH_GAPS=1 in the environment lists every gap over 14 ms with the thread's CPU time
// and context switches in it: a gap of little CPU and a voluntary switch is the thread
// woken late (a busy machine), not work on it.

#include "chat_page_fixture.h"
#include "screens/chat/action_sheet.h"
#include "screens/navigation/snack_bar.h"
#if __has_include("services/transfers/transfers.h")
#define HAVE_TRANSFERS 1 // the peer downloads into a file; before them, into memory
#endif

#include "bench_memory.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>

namespace {

qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The event loop's longest gap (and the longest stretch of work between two of its
// turns, which a busy machine's preemption does not lengthen), and the list's paints.
class LoopWatch : public QObject {
public:
    explicit LoopWatch(QWidget* viewport) : m_viewport(viewport)
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(1);
        connect(&m_tick, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const qint64 cpu = threadCpuNs();
            if (now - m_last > 14000000 && qEnvironmentVariableIsSet("BENCH_GAPS")) {
                rusage usage{};
                getrusage(RUSAGE_THREAD, &usage);
                std::fprintf(stderr,
                             "gap %.1f ms (cpu %.1f ms, switches: %ld waiting, %ld preempted) "
                             "ending at %.1f ms\n",
                             (now - m_last) / 1e6, (cpu - m_lastCpu) / 1e6,
                             usage.ru_nvcsw - m_voluntary, usage.ru_nivcsw - m_involuntary,
                             now / 1e6);
            }
            if (qEnvironmentVariableIsSet("BENCH_GAPS")) {
                rusage usage{};
                getrusage(RUSAGE_THREAD, &usage);
                m_voluntary = usage.ru_nvcsw;
                m_involuntary = usage.ru_nivcsw;
            }
            m_longest = std::max(m_longest, now - m_last);
            m_longestBusy = std::max(m_longestBusy, cpu - m_lastCpu);
            m_last = now;
            m_lastCpu = cpu;
        });
        m_repaint.setInterval(16);
        connect(&m_repaint, &QTimer::timeout, m_viewport, qOverload<>(&QWidget::update));
        viewport->installEventFilter(this);
    }

    void start()
    {
        m_longest = 0;
        m_longestBusy = 0;
        m_paints = 0;
        m_clock.start();
        m_last = 0;
        m_lastCpu = threadCpuNs();
        m_tick.start();
        m_repaint.start();
    }
    struct Figures {
        double stallMs; // the longest gap between two ticks, less the 1 ms interval
        double busyMs;  // the most CPU time the thread spent between two ticks
        double paintsPerSecond;
    };
    Figures stop()
    {
        const double seconds = double(m_clock.nsecsElapsed()) / 1e9;
        m_tick.stop();
        m_repaint.stop();
        return {double(m_longest) / 1e6 - 1.0, double(m_longestBusy) / 1e6, m_paints / seconds};
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_viewport && event->type() == QEvent::Paint)
            ++m_paints;
        return false;
    }

private:
    QWidget* m_viewport;
    QTimer m_tick;
    QTimer m_repaint;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    qint64 m_lastCpu = 0;
    qint64 m_longestBusy = 0;
    long m_voluntary = 0;
    long m_involuntary = 0;
    int m_paints = 0;
};

SheetRow* rowTitled(ActionSheet* sheet, const QString& title)
{
    for (SheetRow* row : sheet ? sheet->rows() : QList<SheetRow*>()) {
        if (row->text() == title)
            return row;
    }
    return nullptr;
}

void tapFileRow(ChatScreen* page, int row)
{
    MessageListView* list = page->messageList();
    list->scrollTo(page->messageModel()->index(row, 0));
    settle(100);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, contentCentre(page, row));
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int sizeMiB = 50;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "--size-mib")
            sizeMiB = args[i + 1].toInt();
    const QString build = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../../..");
    if (qEnvironmentVariableIsEmpty("QUORRA_SERVER_BIN"))
        qputenv("QUORRA_SERVER_BIN", (build + "/server/quorra-server").toUtf8());
    if (qEnvironmentVariableIsEmpty("QUORRA_TEST_CLIENT_BIN"))
        qputenv("QUORRA_TEST_CLIENT_BIN", (build + "/tests/client/quorra-test-client").toUtf8());
    QTemporaryDir cacheHome;
    qputenv("XDG_CACHE_HOME", cacheHome.path().toUtf8());
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    TestServer server;
    std::unique_ptr<FakePickers> pickers;
    if (!startChatPages(server, pickers)) {
        std::fprintf(stderr, "cannot start quorra-server\n");
        return 1;
    }
    ChatWithBob c;
    if (!c.start()) {
        std::fprintf(stderr, "cannot set up the conversation\n");
        return 1;
    }
    ChatScreen* page = c.page;
    // Waiting for bob must not hold up the page's event loop: that is what is measured.
    c.bob.client.waitInEventLoop = true;
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("video.mp4"));
    {
        QByteArray bytes(qsizetype(sizeMiB) * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                              bytes.size() / 4);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    const qint64 fileBytes = QFileInfo(path).size();
    QDir(files.path()).mkpath(QStringLiteral("bob"));
    const std::string bobFolder = files.filePath(QStringLiteral("bob")).toStdString();
    const auto bobFetches = [&](const std::string& url, const char* name) {
#ifndef HAVE_TRANSFERS
        const Json old = c.bob.client.value(
            "download", {{"url", url}, {"peer", c.alice.id.toStdString()}}, 120000);
        return old.is_object() &&
               QByteArray::fromBase64(QByteArray::fromStdString(old.value("base64", ""))).size() ==
                   fileBytes;
#endif
        const Json got = c.bob.client.value("fetch-file",
                                            {{"url", url},
                                             {"peer", c.alice.id.toStdString()},
                                             {"folder", bobFolder},
                                             {"name", name}},
                                            120000);
        return got.is_object() &&
               QFileInfo(QString::fromStdString(got.value("path", ""))).size() == fileBytes;
    };

    // The services alone: alice's upload, bob's download.
    QElapsedTimer clock;
    clock.start();
    const auto reply =
        QCoro::waitFor(c.alice.chat->uploadFile(path, QStringLiteral("direct.mp4"), c.bob.qid()));
    const double serviceUp = double(clock.nsecsElapsed()) / 1e9;
    if (!reply || !bobFetches((*reply)["url"].get<std::string>(), "direct.mp4")) {
        std::fprintf(stderr, "service transfer failed\n");
        return 1;
    }
    const double serviceTotal = double(clock.nsecsElapsed()) / 1e9;

    LoopWatch watch(page->messageList()->viewport());
    const double rssBefore = statusMiB("VmRSS:");
    resetPeakRss();

    // Through the page: attachment menu, "文件".
    pickers->files->path = path;
    const int rowsBefore = page->messageModel()->messageCount();
    QTest::mouseClick(part<QWidget>(page, "attachButton"), Qt::LeftButton);
    auto* menu = attachMenu(page);
    settle(100);
    watch.start();
    clock.restart();
    QTest::mouseClick(menu->findChild<QWidget*>("menu_file"), Qt::LeftButton);
    std::string url;
    const bool arrived = peerHas(
        c.bob, c.alice.id,
        [&](const Json& m) {
            if (m.value("file_name", "") != "video.mp4")
                return false;
            url = m.value("file_url", "");
            return true;
        },
        120000);
    const double messageSeconds = double(clock.nsecsElapsed()) / 1e9;
    if (!arrived || !bobFetches(url, "video.mp4")) {
        std::fprintf(stderr, "the page's file did not arrive\n");
        return 1;
    }
    const double pageTotal = double(clock.nsecsElapsed()) / 1e9;
    const LoopWatch::Figures send = watch.stop();
    const double sendPeak = statusMiB("VmHWM:");

    // Saving it from its file sheet into a folder.
    (void)QTest::qWaitFor([&] { return page->messageModel()->messageCount() > rowsBefore; }, 10000);
    const int row = page->messageModel()->messageCount() - 1;
    QTemporaryDir saveFolder;
    pickers->files->directory = saveFolder.path();
    QSignalSpy snacks(ScaffoldMessenger::of(page), &ScaffoldMessenger::snackBarShown);
    resetPeakRss();
    tapFileRow(page, row);
    settle(100);
    watch.start();
    clock.restart();
    QTest::mouseClick(rowTitled(top<ActionSheet>(page), QStringLiteral("保存到文件夹")),
                      Qt::LeftButton);
    const bool saved = QTest::qWaitFor(
        [&] {
            return !snacks.isEmpty() &&
                   snacks.last().at(0).toString().startsWith(QStringLiteral("已保存到: "));
        },
        120000);
    const double saveSeconds = double(clock.nsecsElapsed()) / 1e9;
    const LoopWatch::Figures save = watch.stop();
    const double savePeak = statusMiB("VmHWM:");

    // Opening it with another application.
    const int openedBefore = int(pickers->opener->opened.size());
    resetPeakRss();
    tapFileRow(page, row);
    settle(100);
    watch.start();
    clock.restart();
    QTest::mouseClick(rowTitled(top<ActionSheet>(page), QStringLiteral("用其他应用打开")),
                      Qt::LeftButton);
    const bool opened =
        QTest::qWaitFor([&] { return pickers->opener->opened.size() > openedBefore; }, 120000);
    const double openSeconds = double(clock.nsecsElapsed()) / 1e9;
    const LoopWatch::Figures open = watch.stop();
    const double openPeak = statusMiB("VmHWM:");
    if (!saved || !opened) {
        std::fprintf(stderr, "saving or opening failed\n");
        return 1;
    }

    std::printf("file: %d MiB, sealed for the peer\n", sizeMiB);
    std::printf("services: upload %.3f s, upload + peer download %.3f s\n", serviceUp,
                serviceTotal);
    std::printf("page: message at the peer %.3f s, peer holds the file %.3f s (%.2fx services)\n",
                messageSeconds, pageTotal, pageTotal / serviceTotal);
    std::printf("%-8s %10s %16s %16s %12s %14s\n", "phase", "seconds", "longest stall",
                "longest work", "paints/s", "peak RSS rise");
    const auto line = [&](const char* name, double seconds, const LoopWatch::Figures& f,
                          double peak) {
        std::printf("%-8s %10.3f %13.1f ms %13.1f ms %12.1f %11.1f M\n", name, seconds, f.stallMs,
                    f.busyMs, f.paintsPerSecond, peak - rssBefore);
    };
    line("send", pageTotal, send, sendPeak);
    line("save", saveSeconds, save, savePeak);
    line("open", openSeconds, open, openPeak);
    return 0;
}
