// The call page in a client started with --gui (offscreen under the tests and the
// benchmark), shown for this client's call engine the way the root shows it:
//   call-page {show}      shows the page in a 1280x800 window, or closes it
//   call-page-stats       {"shown", "face", "painted", "rendered"}: frames painted by
//                         the remote view and frames the remote renderer took

#include "client_host.h"
#include "rtc/rtc_video_renderer.h"
#include "rtc/rtc_video_view.h"
#include "screens/call/call_screen.h"
#include "services/webrtc_service.h"
#include "widgets/appearance.h"

#include <QApplication>
#include <QPointer>

namespace {

QPointer<CallScreen> g_page;

WebRTCService& engine(ClientHost& host)
{
    auto* service = host.findChild<WebRTCService*>();
    if (!service)
        throw CommandError("call-init first");
    return *service;
}

static CommandRegistration
    callPage("call-page", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
            throw CommandError("start the client with --gui");
        const bool show = args.value("show", true);
        if (show && !g_page) {
            Appearance::installFonts();
            g_page = new CallScreen(&engine(host));
            g_page->setAttribute(Qt::WA_DeleteOnClose);
            g_page->resize(1280, 800);
            g_page->show();
        } else if (!show && g_page) {
            g_page->close();
        }
        co_return Json(bool(g_page));
    });

static CommandRegistration
    callPageStats("call-page-stats", [](ClientHost& host, Json) -> QCoro::Task<Json> {
        const auto* remote =
            g_page ? g_page->findChild<RTCVideoView*>(QStringLiteral("remoteVideo")) : nullptr;
        const char* face = !g_page                                        ? "none"
                           : g_page->face() == CallScreen::Face::incoming ? "incoming"
                           : g_page->face() == CallScreen::Face::call     ? "call"
                                                                          : "ended";
        co_return Json{{"shown", bool(g_page)},
                       {"face", face},
                       {"painted", remote ? remote->framesPainted() : 0},
                       {"rendered", engine(host).remoteRenderer()->framesRendered()}};
    });

} // namespace
