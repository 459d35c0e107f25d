#pragma once

// What the call and conference engines bring to the home page from outside, and the
// pages they open. Once the page is first shown it brings both engines up for the
// logged-in session; from then on a call that rings (the user being called) opens the
// call page, and a conference invitation opens the invitation dialog while no
// conference page of this router is open. One invitation dialog at a time: its buttons
// act on the invitation it shows. Starting a conference from a group opens its page.

#include "services/conference_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <optional>

class AlertDialog;
class ChatService;
class Route;
class WebRTCService;
class QWidget;

class CallRouter : public QObject {
    Q_OBJECT
public:
    // `page` is where the pages and dialogs are opened from (the home page).
    explicit CallRouter(QWidget* page);

    // Initialises both engines with the session, then watches them. When either
    // initialisation fails, nothing is watched.
    QCoro::Task<void> setUp(ChatService* chat, WebRTCService* webrtc,
                            ConferenceService* conference);
    bool isSetUp() const { return m_setUp; }

    // A call page opened by this router is open.
    bool isCallScreenOpen() const { return m_callScreenOpen; }
    // A conference page (video or voice) opened by this router is open.
    bool isInConference() const { return m_inConference; }

    // Starts a conference of `mode` in the group (not awaited) and opens its page.
    void startConference(const QString& groupId, const QString& groupName, ConferenceMode mode);
    // Opens the page of a conference of `mode`.
    void openConference(ConferenceMode mode);

private:
    void checkCall();
    void checkConference();
    void showInvitation();
    // Pushes a page with `push` and keeps `flag` set until it is popped (clears it at
    // once when nothing could be pushed).
    void pushHolding(Route* (*push)(QWidget*), bool CallRouter::*flag);
    void closeDialog();

    QWidget* m_page;
    QPointer<WebRTCService> m_webrtc;
    QPointer<ConferenceService> m_conference;
    bool m_setUp = false;
    bool m_callScreenOpen = false;
    bool m_inConference = false;
    QPointer<AlertDialog> m_inviteDialog;
};
