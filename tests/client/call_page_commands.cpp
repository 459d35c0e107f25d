// The call page in a client started with --gui (offscreen under the tests and the
// benchmark): a 1280x800 window with a navigator whose home page is blank, on which
// the call page is pushed under "/call" for this client's engine, as the chat page
// and the home page push it.
//   call-page {show}      pushes the call page, or pops it; answers whether it is up
//   call-page-stats       {"shown", "face", "painted", "rendered"}: the face of the page
//                         on top, frames painted by its remote view, and frames the
//                         remote renderer took
//   ui-cpu                CPU time of the UI thread (where pages paint), in ms
//   thread-cpu            {thread name: CPU ms} over this process's threads (Linux); the
//                         UI thread is "main"

#include "client_host.h"
#include "rtc/rtc_video_renderer.h"
#include "rtc/rtc_video_view.h"
#include "screens/call/call_screen.h"
#include "screens/navigation/navigator.h"
#include "services/webrtc_service.h"
#include "widgets/appearance.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <sys/resource.h>
#include <unistd.h>

namespace {

QPointer<Navigator> g_window;

WebRTCService& engine(ClientHost& host)
{
    auto* service = host.findChild<WebRTCService*>();
    if (!service)
        throw CommandError("call-init first");
    return *service;
}

Navigator& window()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        throw CommandError("start the client with --gui");
    if (!g_window) {
        Appearance::installFonts();
        Navigator::setTransitionDuration(0);
        g_window = new Navigator;
        g_window->resize(1280, 800);
        g_window->push(new QWidget);
        g_window->show();
    }
    return *g_window;
}

CallScreen* page()
{
    Route* top = g_window ? g_window->topRoute() : nullptr;
    return top ? qobject_cast<CallScreen*>(top->widget()) : nullptr;
}

static CommandRegistration callPage("call-page",
                                    [](ClientHost& host, Json args) -> QCoro::Task<Json> {
                                        Navigator& nav = window();
                                        const bool show = args.value("show", true);
                                        if (show && !page())
                                            CallScreen::open(&nav, &engine(host));
                                        else if (!show && page())
                                            nav.pop();
                                        co_return Json(page() != nullptr);
                                    });

static CommandRegistration
    callPageStats("call-page-stats", [](ClientHost& host, Json) -> QCoro::Task<Json> {
        CallScreen* p = page();
        const auto* remote =
            p ? p->findChild<RTCVideoView*>(QStringLiteral("remoteVideo")) : nullptr;
        const char* face = !p                                        ? "none"
                           : p->face() == CallScreen::Face::incoming ? "incoming"
                           : p->face() == CallScreen::Face::call     ? "call"
                                                                     : "ended";
        co_return Json{{"shown", p != nullptr},
                       {"face", face},
                       {"painted", remote ? remote->framesPainted() : 0},
                       {"rendered", engine(host).remoteRenderer()->framesRendered()}};
    });

// Commands run on the UI thread, so this thread's usage is the UI thread's.
static CommandRegistration uiCpu("ui-cpu", [](ClientHost&, Json) -> QCoro::Task<Json> {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
    co_return Json(ms(usage.ru_utime) + ms(usage.ru_stime));
});

// Qt's raster engine spreads large fills over its own thread pool, so a page's cost is
// the UI thread's and the pool's; the media run on GStreamer's named threads.
static CommandRegistration threadCpu("thread-cpu", [](ClientHost&, Json) -> QCoro::Task<Json> {
    Json byName = Json::object();
    const double tick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ... ; comm may hold spaces, so split after the last ')'.
        const int open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const std::string name = tid.toLongLong() == getpid()
                                     ? std::string("main")
                                     : line.mid(open + 1, close - open - 1).toStdString();
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 13)
            continue;
        const double ms = (fields[11].toDouble() + fields[12].toDouble()) * tick;
        byName[name] = byName.value(name, 0.0) + ms;
    }
    co_return byName;
});

} // namespace
