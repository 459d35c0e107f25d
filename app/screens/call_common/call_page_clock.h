#pragma once

// The running time of a call or conference page and its leaving once the call is over,
// as the one-to-one call page and the conference pages keep them. The seconds count from
// the first time the page sees the call running; once the call is over the count stops
// for good (a page never counts again) and the page closes itself after a delay.

#include <QObject>

class QTimer;
class QWidget;

class CallPageClock : public QObject {
    Q_OBJECT
public:
    // A child of `page`, which it closes.
    explicit CallPageClock(QWidget* page);

    int seconds() const { return m_seconds; }
    bool isCounting() const;

    // Starts counting, at most once per page: a later call does nothing.
    void start();
    // The call is over: the count stops and the page closes itself after `closeDelayMs`.
    // Every call schedules its own close; the first that finds the page still in its
    // navigator takes it away.
    void finish(int closeDelayMs);

signals:
    // A second more has been counted.
    void ticked();

private:
    QWidget* m_page;
    QTimer* m_timer = nullptr; // kept once stopped, so the count never starts again
    int m_seconds = 0;
};

// Takes `page`'s route off its navigator, wherever it is in the stack, provided a page
// remains below.
void closeCallPage(QWidget* page);
