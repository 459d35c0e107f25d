#pragma once

// What the video and the voice conference pages share: they find the one
// ConferenceService of the window when they are placed in a navigator, follow its change
// notifications, count the seconds they have seen the conference active, and close
// themselves 800 ms after a notification finds the conference ended or idle. Both show
// the same frame around their members, each in its own sizes and colours: the top bar
// with the group's name, the duration and the member count, the control bar with the
// mute button and hang-up, the lost-connection overlay and the ended view.

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class CallControlButton;
class ConferenceControlBar;
class ConferenceEndedView;
class ConferenceParticipant;
class ConferenceService;
class ConferenceTopBar;
class CallPageClock;
class LostConnectionOverlay;
class QAbstractButton;
class QColor;
class Route;
struct CallControlStyle;

// "mm:ss", minutes not wrapping at 60; with `hours` set, "hh:mm:ss" from one hour on.
QString formatConferenceDuration(int seconds, bool hours);

// The widgets showing the members, local user first, each kept under the member's record
// (null for the local user): a member still there keeps its widget, in the new order,
// and a member whose record was replaced (a rebuilt connection) gets a new one.
template <typename W> class MemberWidgets {
public:
    // Arranges the widgets for `keys`, making the missing ones with `make` and deleting
    // those of members no longer there.
    template <typename Make> void update(const QList<const ConferenceParticipant*>& keys, Make make)
    {
        QList<W*> kept;
        for (const ConferenceParticipant* key : keys) {
            const qsizetype at = m_keys.indexOf(key);
            if (at >= 0) {
                kept << m_widgets.takeAt(at);
                m_keys.removeAt(at);
            } else {
                kept << make();
            }
        }
        clear();
        m_widgets = kept;
        m_keys = keys;
    }
    void clear()
    {
        for (W* widget : std::as_const(m_widgets))
            delete widget;
        m_widgets.clear();
        m_keys.clear();
    }
    const QList<W*>& widgets() const { return m_widgets; }

private:
    QList<W*> m_widgets;
    QList<const ConferenceParticipant*> m_keys;
};

class ConferencePage : public QWidget {
    Q_OBJECT

public:
    ~ConferencePage() override;

    ConferenceService* service() const;
    // Seconds counted since this page first saw the conference active.
    int seconds() const;

    // What the page shows, for tests and the benchmark.
    LostConnectionOverlay* overlay() const { return m_frame.overlay; }
    ConferenceTopBar* topBar() const { return m_frame.topBar; }
    ConferenceEndedView* endedView() const { return m_frame.ended; }
    bool showsEndedView() const;

protected:
    // The parts each page makes in its own style and hands over with setFrame().
    struct Frame {
        ConferenceTopBar* topBar = nullptr;
        ConferenceControlBar* controls = nullptr;
        CallControlButton* mute = nullptr;
        QAbstractButton* hangUp = nullptr;
        LostConnectionOverlay* overlay = nullptr;
        ConferenceEndedView* ended = nullptr;
        QWidget* members = nullptr; // where the tiles or cards are
        QString title;              // the title until the group's name is known
        bool hours = false;         // the duration shows hours from one hour on
    };

    // With `conference` absent the page uses the window's, found once it is placed in a
    // navigator.
    ConferencePage(ConferenceService* conference, QWidget* parent);

    // The overlay in the page's colours, hidden, its choices wired to the engine.
    LostConnectionOverlay* makeLostConnectionOverlay(const QColor& rejoinBackground,
                                                     const QColor& rejoinForeground);
    // The mute button, wired to the engine.
    CallControlButton* makeMuteButton(const CallControlStyle& style, QWidget* parent);
    // Wires the parts (hang-up leaves, tab order overlay then mute) and shows the title
    // and a zero duration; derived constructors call it before attach().
    void setFrame(const Frame& frame);
    // Places the parts of the frame: the overlay and the ended view over the whole page,
    // the top bar along the top and the control bar along the bottom, each as high as it
    // asks to be. The members' place is the page's own.
    void layoutFrame();

    // Binds the page to its service, once; derived constructors call it last, and it
    // runs again when the page is placed in a navigator.
    void attach();

    // The members' keys for MemberWidgets: null for the local user, then each record.
    QList<const ConferenceParticipant*> memberKeys() const;
    // Shows the members of the active conference and the page's own controls.
    virtual void buildMembers() = 0;
    // The conference is over: the members' widgets go.
    virtual void clearMembers() = 0;

    bool event(QEvent* event) override;

private:
    // Shows the service's current state; runs after every change notification.
    void build();
    void durationChanged();
    QString durationText() const;
    void _onStateChanged();

    QPointer<ConferenceService> m_given;
    QPointer<ConferenceService> m_service;
    CallPageClock* m_clock;

    Frame m_frame;
};
