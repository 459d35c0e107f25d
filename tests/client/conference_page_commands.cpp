// Commands that show this member's conference page in an offscreen window, as the home
// screen pushes it (needs --gui), and report what it shows.
//   conf-page {kind: "video"|"voice"}  pushes the page over a blank home page
//   conf-page-state                    the page's tiles or cards and its duration
//   conf-page-close                    closes the window

#include "client_host.h"
#include "screens/conference/conference_screen.h"
#include "screens/conference/conference_tile.h"
#include "screens/conference/voice_conference_screen.h"
#include "screens/conference/voice_member_card.h"
#include "screens/navigation/navigator.h"
#include "screens/service_scope.h"
#include "services/conference_service.h"
#include "widgets/appearance.h"

#include <QApplication>
#include <QPointer>
#include <QVBoxLayout>
#include <memory>

namespace {

struct PageWindow {
    // Owns the window; the navigator is its child, so the QPointer turns null when the window is
    // deleted.
    std::unique_ptr<QWidget> window;
    QPointer<Navigator> navigator;
};

PageWindow& pageWindow()
{
    // One window per process, built lazily by conf-page.
    static PageWindow one;
    return one;
}

template <class Page> Page* shownPage()
{
    PageWindow& w = pageWindow();
    if (!w.navigator)
        return nullptr;
    // Searches the whole route stack from the bottom and returns the first page of that type,
    // which need not be the page on top.
    for (Route* route : w.navigator->routes()) {
        if (auto* page = qobject_cast<Page*>(route->widget()))
            return page;
    }
    return nullptr;
}

#define COMMAND(name) static CommandRegistration reg_##name

COMMAND(conf_page)
("conf-page", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        throw CommandError("start the client with --gui");
    auto* service = host.findChild<ConferenceService*>();
    if (!service)
        throw CommandError("conf-init first");
    const QString kind = argString(args, "kind");
    PageWindow& w = pageWindow();
    // Built only once; later conf-page calls push onto the same navigator.
    if (!w.window) {
        Appearance::installFonts();
        Navigator::setTransitionDuration(0);
        w.window = std::make_unique<QWidget>();
        auto* scope = new ServiceScope(w.window.get());
        QPointer<ConferenceService> shared(service);
        // The provider goes through a QPointer, so it hands out null once the service has been
        // deleted.
        scope->provide<ConferenceService>([shared](QObject*) { return shared.data(); });
        auto* layout = new QVBoxLayout(w.window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        w.navigator = new Navigator(w.window.get());
        layout->addWidget(w.navigator);
        Appearance::instance()->applyTo(w.window.get());
        // A blank home route lies under the conference page, so the page has a route to pop back
        // to.
        w.navigator->push(new QWidget);
        w.window->resize(1280, 800);
        w.window->show();
    }
    // An unknown kind throws only after the window has been built.
    if (kind == QLatin1String("video"))
        w.navigator->push(new ConferenceScreen, RouteSettings{QStringLiteral("/conference")});
    else if (kind == QLatin1String("voice"))
        w.navigator->push(new VoiceConferenceScreen,
                          RouteSettings{QStringLiteral("/voice-conference")});
    else
        throw CommandError("kind must be \"video\" or \"voice\"");
    // The depth counts the blank home route too.
    co_return Json{{"depth", w.navigator->depth()}};
});

COMMAND(conf_page_state)
("conf-page-state", [](ClientHost&, Json) -> QCoro::Task<Json> {
    // With neither page shown, "page" stays null and no tiles or cards are added.
    Json out{{"page", nullptr}, {"depth", 0}};
    if (pageWindow().navigator)
        out["depth"] = pageWindow().navigator->depth();
    // The video page is looked for first, so when both kinds are stacked only the video page is
    // reported.
    if (auto* page = shownPage<ConferenceScreen>()) {
        Json tiles = Json::array();
        for (ConferenceTile* tile : page->tiles())
            tiles.push_back(
                Json{{"caption", toS(tile->caption())},
                     {"shows_video", tile->showsVideo()},
                     {"visible", tile->isVisible()},
                     {"frames_painted", tile->framesPainted()},
                     {"frames_rendered", tile->source() ? tile->source()->framesRendered() : 0}});
        out["page"] = "video";
        out["tiles"] = tiles;
        out["seconds"] = page->seconds();
        out["ended"] = page->showsEndedView();
    } else if (auto* voice = shownPage<VoiceConferenceScreen>()) {
        Json cards = Json::array();
        for (VoiceMemberCard* card : voice->cards())
            cards.push_back(
                Json{{"name", toS(card->content().name)}, {"muted", card->content().muted}});
        out["page"] = "voice";
        out["cards"] = cards;
        out["seconds"] = voice->seconds();
        out["ended"] = voice->showsEndedView();
    }
    co_return out;
});

COMMAND(conf_page_close)
("conf-page-close", [](ClientHost&, Json) -> QCoro::Task<Json> {
    // Deleting the window takes the navigator with it, so conf-page-state then answers depth 0 and
    // the next conf-page builds a new window.
    pageWindow().window.reset();
    co_return Json();
});

} // namespace
