/*
 * Routes events from the call and conference engines to pages and dialogs opened from the home
 * page. setUp initialises the call engine and then the conference engine, and connects their
 * changed signals to checkCall and checkConference only after both succeed. Those push the call
 * page or raise the invitation dialog. The m_callScreenOpen and m_inConference flags, which
 * pushHolding keeps set while a pushed page stays open, stop a second page from being pushed. The
 * dialog's buttons compare the group id it was shown with against the one still pending, so an
 * answer never reaches a newer invitation.
 */
#include "screens/home/call_router.h"

#include "core/logging.h"
#include "core/screen_palette.h"
#include "screens/call_common/call_controls.h"
#include "screens/home/home_dialogs.h"
#include "screens/home/home_list_model.h"
#include "screens/home/home_routes.h"
#include "screens/navigation/navigator.h"
#include "services/chat_service.h"
#include "services/run_detached.h"
#include "services/webrtc_service.h"
#include "widgets/alert_dialog.h"
#include "widgets/appearance.h"
#include "widgets/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

using namespace ScreenPalette;

CallRouter::CallRouter(QWidget* page) : QObject(page), m_page(page) {}

QCoro::Task<void> CallRouter::setUp(ChatService* chat, WebRTCService* webrtc,
                                    ConferenceService* conference)
{
    if (!chat || !webrtc || !conference)
        co_return;
    // The awaits below can outlive the page and the router, its child. The guard is checked again
    // after each await before any member is used.
    QPointer<QWidget> page(m_page); // the router goes with it
    m_webrtc = webrtc;
    m_conference = conference;
    try {
        co_await webrtc->initialize(chat);
        // If the page closes while the call engine initialises, set-up ends before the conference
        // engine is started.
        if (!Navigator::isShown(page))
            co_return;
        co_await conference->initialize(chat);
    } catch (const std::exception& e) {
        // Nothing is watched; the page keeps working.
        qCWarning(lcCall).noquote() << "[WebRTC] Initialize error:" << e.what();
        co_return;
    }
    if (!Navigator::isShown(page) || !m_webrtc || !m_conference)
        co_return;
    connect(m_webrtc, &WebRTCService::changed, this, &CallRouter::checkCall);
    connect(m_conference, &ConferenceService::changed, this, &CallRouter::checkConference);
    // Only this path sets the flag, so isSetUp stays false after a failure or an early return.
    m_setUp = true;
}

void CallRouter::checkCall()
{
    // Only a ringing call on which this side is not the caller opens the page. Repeated changed
    // signals while it rings push nothing more once the page is open.
    if (m_webrtc && m_webrtc->callState() == CallState::ringing && !m_webrtc->isCaller() &&
        !m_callScreenOpen)
        pushHolding(&HomeRoutes::pushCallScreen, &CallRouter::m_callScreenOpen);
}

void CallRouter::checkConference()
{
    if (m_conference && m_conference->pendingInviteGroupId() && !m_inConference)
        showInvitation();
}

void CallRouter::startConference(const QString& groupId, const QString& groupName,
                                 ConferenceMode mode)
{
    if (!m_conference)
        return;
    // The start is not awaited, so the page opens at once whatever the outcome. Failures are only
    // logged, under the given prefix.
    runDetached(m_conference->startConference(groupId, groupName, mode), lcConference(),
                QStringLiteral("[Conference] Start"));
    openConference(mode);
}

void CallRouter::openConference(ConferenceMode mode)
{
    pushHolding(mode == ConferenceMode::audio ? &HomeRoutes::pushVoiceConferenceScreen
                                              : &HomeRoutes::pushConferenceScreen,
                &CallRouter::m_inConference);
}

void CallRouter::pushHolding(Route* (*push)(QWidget*), bool CallRouter::*flag)
{
    // The flag is set before the push, so it already reads as open while the page is being pushed.
    // A null route means nothing was pushed, and the flag drops back.
    this->*flag = true;
    Route* route = push(m_page);
    if (!route) {
        this->*flag = false;
        return;
    }
    // The handler clears whichever member `flag` points at. With `this` as context, it is
    // disconnected once the router is gone.
    connect(route, &Route::popped, this, [this, flag] { this->*flag = false; });
}

void CallRouter::closeDialog()
{
    // Resetting the pointer here lets checkConference open the next invitation's dialog as soon as
    // a button closes this one.
    HomeDialogs::close(m_inviteDialog);
    m_inviteDialog = nullptr;
}

void CallRouter::showInvitation()
{
    // One dialog at a time; a later notification while it is up opens none.
    if (m_inviteDialog || !m_conference)
        return;
    Navigator* nav = Navigator::of(m_page);
    if (!nav)
        return;
    // The invitation as it is shown: the buttons act on this one.
    const QString groupId = *m_conference->pendingInviteGroupId();
    const ConferenceMode mode = m_conference->pendingInviteMode();
    const bool isVoice = mode == ConferenceMode::audio;
    const QString groupName = m_conference->pendingInviteGroupName().value_or(
        isVoice ? QStringLiteral("语音会议") : QStringLiteral("视频会议"));

    auto* dialog = new AlertDialog();
    dialog->setObjectName(QStringLiteral("inviteDialog"));
    dialog->setCornerRadius(20);
    const QString titleText =
        isVoice ? QStringLiteral("语音会议邀请") : QStringLiteral("视频会议邀请");
    auto* title = new QWidget();
    auto* row = new QHBoxLayout(title);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new IconWidget(
        isVoice ? CallIcons::mic : CallIcons::videocam, 24,
        isVoice ? voiceAccent(Appearance::instance()->isDark()) : color(indigo), title));
    auto* label = new QLabel(titleText, title);
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPixelSize(24);
    label->setFont(f);
    label->setStyleSheet(HomeDialogs::onSurfaceLabelCss());
    row->addWidget(label, 1);
    dialog->setTitle(title);
    dialog->setAccessibleName(titleText);
    // Names from peers: plain text.
    HomeDialogs::setContentText(
        dialog,
        m_conference->pendingInviteFromName().value_or(QString()) +
            QStringLiteral(" 邀请你加入 \"") +
            m_conference->pendingInviteGroupName().value_or(QString()) + QStringLiteral("\" 的") +
            (isVoice ? QStringLiteral("语音") : QStringLiteral("视频")) + QStringLiteral("会议"));
    QPushButton* decline = dialog->addAction(QStringLiteral("拒绝"));
    decline->setObjectName(QStringLiteral("declineAction"));
    HomeDialogs::makeRed(decline, false);
    QPushButton* join = dialog->addFilledButton(QStringLiteral("加入"));
    join->setObjectName(QStringLiteral("joinAction"));
    // The barrier can't dismiss the dialog, so it closes only through its buttons or closeDialog.
    nav->showDialog(dialog, {}, /*barrierDismissible=*/false);
    join->setFocus();
    m_inviteDialog = dialog;

    // Whether the invitation shown is still the one waiting for an answer.
    auto stillPending = [this, groupId] {
        // False when no invitation is pending or when another group's invitation has replaced the
        // shown one.
        return m_conference && m_conference->pendingInviteGroupId() == groupId;
    };
    // A newer invitation that replaced the shown one waits: its own dialog follows.
    connect(decline, &QPushButton::clicked, this, [this, stillPending] {
        // Closing first clears m_inviteDialog, so the checkConference call below can show a newer
        // invitation's dialog.
        closeDialog();
        if (stillPending())
            m_conference->declineInvite();
        else
            checkConference();
    });
    connect(join, &QPushButton::clicked, this, [this, stillPending, groupId, groupName, mode] {
        closeDialog();
        if (!stillPending()) {
            checkConference(); // answered or replaced meanwhile: nothing is joined
            return;
        }
        // Joins with the values captured when the dialog was shown. openConference then sets
        // m_inConference, which stops further invitations from raising a dialog while the page is
        // open.
        runDetached(m_conference->joinConference(groupId, groupName, mode), lcConference(),
                    QStringLiteral("[Conference] Join"));
        openConference(mode);
    });
}
