// Taps and long presses on the message rows. The sheets, downloads, the image preview
// and voice playback they lead to arrive with the attachment actions; until then the
// gestures are recognised and lead nowhere.

#include "screens/chat/chat_screen.h"

void ChatScreen::_showMessageActions(const ChatMessage& message)
{
    Q_UNUSED(message);
}

void ChatScreen::_showFileActions(const ChatMessage& message)
{
    Q_UNUSED(message);
}

void ChatScreen::_showImageActions(const ChatMessage& message)
{
    Q_UNUSED(message);
}
