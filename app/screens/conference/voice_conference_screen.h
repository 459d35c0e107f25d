#pragma once

// The full-window page of an audio-only group conference, pushed as
// "/voice-conference": a round avatar card per member, the group's name with the
// duration and the member count along the top, mute, speaker and hang-up along the
// bottom, an overlay when every connection to the others is lost, and a closing view
// once the conference has ended. It shows no video at all.

#include "screens/conference/conference_page.h"

#include <QElapsedTimer>
#include <QList>
#include <QPixmap>

class ConferenceService;
class QScrollArea;
class QTimer;
class VoiceMemberCard;

class VoiceConferenceScreen : public ConferencePage {
    Q_OBJECT

public:
    // The page of `conference`, or of the window's ConferenceService when absent.
    explicit VoiceConferenceScreen(ConferenceService* conference = nullptr,
                                   QWidget* parent = nullptr);
    ~VoiceConferenceScreen() override;

    // Where the cards of `count` members go in an area of `viewport`: one in a centred
    // 160 x 200 box, two 140 wide in a row with even space around them, three or four in
    // two columns and five or more in three, of cells 0.75 as wide as high, 24 px in from
    // the sides, 12 px from the top and bottom and 12 px apart. Cells shrink, centred,
    // so that every row fits when that keeps them at least 130 wide; otherwise the area
    // scrolls. The second value is the height the cards need.
    static std::pair<QList<QRect>, int> cardRects(int count, QSize viewport);

    // The cards shown, for tests.
    QList<VoiceMemberCard*> cards() const { return m_cards.widgets(); }
    // Whether the pulse rings are animating.
    bool isPulsing() const;

protected:
    void buildMembers() override;
    void clearMembers() override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutChildren();
    void layoutCards();
    void updatePulse();

    QScrollArea* m_area;
    QWidget* m_cardHost;
    MemberWidgets<VoiceMemberCard> m_cards; // local first, then members in order
    QPixmap m_background;
    // One clock for the three rings of every card: each ring's phase is its own period
    // of the time since the page was made.
    QTimer* m_pulse; // the one clock of every card's rings
    QElapsedTimer m_pulseClock;
};
