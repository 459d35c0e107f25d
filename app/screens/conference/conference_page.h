#pragma once

// What the video and the voice conference pages share: they find the one
// ConferenceService of the window when they are placed in a navigator, follow its change
// notifications, count the seconds they have seen the conference active, and close
// themselves 800 ms after a notification finds the conference ended or idle.

#include <QPointer>
#include <QWidget>

class ConferenceService;
class Route;
class QTimer;

// "mm:ss", minutes not wrapping at 60; with `hours` set, "hh:mm:ss" from one hour on.
QString formatConferenceDuration(int seconds, bool hours);

class ConferencePage : public QWidget {
    Q_OBJECT

public:
    ~ConferencePage() override;

    ConferenceService* service() const;
    // Seconds counted since this page first saw the conference active.
    int seconds() const { return _seconds; }

protected:
    // With `conference` absent the page uses the window's, found once it is placed in a
    // navigator.
    ConferencePage(ConferenceService* conference, QWidget* parent);

    // Binds the page to its service, once; derived constructors call it last, and it
    // runs again when the page is placed in a navigator.
    void attach();

    // Shows the service's current state; runs after every change notification.
    virtual void build() = 0;
    // The duration advanced by one second.
    virtual void durationChanged() = 0;

    bool event(QEvent* event) override;

private:
    void _onStateChanged();
    void _startTimer();
    // Takes this page's route off its navigator, if it is still there.
    void closeSelf();

    QPointer<ConferenceService> m_given;
    QPointer<ConferenceService> m_service;
    QTimer* _timer = nullptr; // kept once stopped, so the count never starts again
    int _seconds = 0;
};
