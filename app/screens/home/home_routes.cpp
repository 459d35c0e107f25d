/*
 * Builds each page the home screen opens and pushes it on the navigator found from the calling
 * widget, passing the page the service it takes from the widget's service scope. All but the call
 * screen go through pushPage, which gives the chat and AI pages no route name and the two
 * conference pages the names their header declares. The call screen is opened by CallScreen::open
 * instead, so its naming and its handling of a missing navigator are that function's.
 */
#include "home_routes.h"

#include "models/chat_group.h"
#include "models/chat_user.h"
#include "screens/ai/ai_model_select_screen.h"
#include "screens/call/call_screen.h"
#include "screens/chat/chat_screen.h"
#include "screens/conference/conference_screen.h"
#include "screens/conference/voice_conference_screen.h"
#include "screens/navigation/navigator.h"
#include "screens/service_scope.h"
#include "services/chat_service.h"
#include "services/conference_service.h"
#include "services/webrtc_service.h"

namespace {

// Takes ownership of page: with no navigator above context it deletes the page and returns null,
// so the caller never keeps a dangling page; otherwise the navigator receives it under name, which
// is empty by default.
Route* pushPage(QWidget* context, QWidget* page, const QString& name = {})
{
    Navigator* nav = Navigator::of(context);
    if (!nav) {
        delete page;
        return nullptr;
    }
    return nav->push(page, RouteSettings{.name = name});
}

} // namespace

namespace HomeRoutes {

Route* pushChatScreen(QWidget* context, const ChatUser& contact)
{
    return pushPage(context, new ChatScreen(serviceOf<ChatService>(context), contact));
}

Route* pushChatScreen(QWidget* context, const ChatGroup& group)
{
    return pushPage(context, new ChatScreen(serviceOf<ChatService>(context), group));
}

Route* pushCallScreen(QWidget* context)
{
    return CallScreen::open(context, serviceOf<WebRTCService>(context));
}

Route* pushConferenceScreen(QWidget* context)
{
    return pushPage(context, new ConferenceScreen(serviceOf<ConferenceService>(context)),
                    QStringLiteral("/conference"));
}

Route* pushVoiceConferenceScreen(QWidget* context)
{
    return pushPage(context, new VoiceConferenceScreen(serviceOf<ConferenceService>(context)),
                    QStringLiteral("/voice-conference"));
}

Route* pushAIAssistant(QWidget* context)
{
    return pushPage(context, new AIModelSelectScreen());
}

} // namespace HomeRoutes
