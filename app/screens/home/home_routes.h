#pragma once

// The pages the home screen opens, one function each, with the route names the root's
// observer and the pages themselves rely on.

#include <QString>

class QWidget;
class Route;
struct ChatGroup;
struct ChatUser;

namespace HomeRoutes {

// A plain page without a name.
Route* pushChatScreen(QWidget* context, const ChatUser& contact);
Route* pushChatScreen(QWidget* context, const ChatGroup& group);
// "/call"
Route* pushCallScreen(QWidget* context);
// "/conference"
Route* pushConferenceScreen(QWidget* context);
// "/voice-conference"
Route* pushVoiceConferenceScreen(QWidget* context);
// A plain page without a name.
Route* pushAIAssistant(QWidget* context);

} // namespace HomeRoutes
