#pragma once

// The full-window page of a one-to-one call, pushed on the root navigator under the
// name "/call". It keeps no call state besides its duration counter: every change
// notification of WebRTCService picks one of its faces (incoming, call, ended), and it
// closes itself 800 ms after a notification that finds the call ended or idle.

#include <QPointer>
#include <QWidget>

class CallAvatar;
class CallPageClock;
class CallControlButton;
class Navigator;
class QLabel;
class Route;
class RTCVideoView;
class WebRTCService;

class CallScreen : public QWidget {
    Q_OBJECT
public:
    explicit CallScreen(WebRTCService* engine, QWidget* parent = nullptr);
    ~CallScreen() override;

    // The route name the root's observer recognises the call page by.
    static const QString routeName;
    // Pushes a new call page named "/call" on the root navigator of `context`.
    static Route* open(QWidget* context, WebRTCService* engine);
    // The outermost navigator above `context`.
    static Navigator* rootNavigator(const QWidget* context);

    enum class Face { incoming, call, ended };
    Face face() const { return m_face; }
    // Seconds counted while connected, and whether the counter is running.
    int seconds() const;
    bool isCounting() const;

    // How long the page waits after the call ended before closing (tests shorten it).
    static int closeDelayMs();
    static void setCloseDelayMs(int ms);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void _onCallStateChanged();
    void build();
    void layoutCallFace();
    QColor background() const;

    void buildIncomingFace();
    void buildCallFace();
    void buildEndedFace();

    QPointer<WebRTCService> m_engine;
    CallPageClock* m_clock = nullptr; // counts from the first connection, never again
    Face m_face = Face::call;
    bool m_videoFace = false;

    // Incoming face.
    QWidget* m_incoming = nullptr;
    CallAvatar* m_incomingAvatar = nullptr;
    QLabel* m_incomingName = nullptr;
    CallControlButton* m_reject = nullptr;
    CallControlButton* m_accept = nullptr;

    // Call face: video layers, the audio column and the controls.
    QWidget* m_call = nullptr;
    RTCVideoView* m_remoteView = nullptr;
    RTCVideoView* m_localView = nullptr;
    QWidget* m_audioColumn = nullptr;
    CallAvatar* m_audioAvatar = nullptr;
    QLabel* m_audioName = nullptr;
    QLabel* m_status = nullptr;
    QWidget* m_audioDurationGap = nullptr;
    QLabel* m_audioDuration = nullptr;
    QWidget* m_controls = nullptr;
    QLabel* m_videoDuration = nullptr;
    QWidget* m_videoDurationGap = nullptr;
    CallControlButton* m_mute = nullptr;
    CallControlButton* m_hangUp = nullptr;
    CallControlButton* m_camera = nullptr;
    CallControlButton* m_speaker = nullptr;
    QWidget* m_switchGap = nullptr;
    QWidget* m_switchCamera = nullptr;

    // Ended face.
    QWidget* m_ended = nullptr;
    QLabel* m_endedName = nullptr;
};
