#pragma once

// The full-window page of a group video conference, pushed as "/conference": a tile per
// member, the group's name with the duration and the member count along the top, the
// controls along the bottom, an overlay when every connection to the others is lost,
// and a closing view once the conference has ended. Everything it shows comes from the
// window's ConferenceService; it keeps only its duration count.

#include "screens/conference/conference_page.h"

#include <QList>

class CallControlButton;
class ConferenceService;
class ConferenceTile;

class ConferenceScreen : public ConferencePage {
    Q_OBJECT

public:
    // The page of `conference`, or of the window's ConferenceService when absent.
    explicit ConferenceScreen(ConferenceService* conference = nullptr, QWidget* parent = nullptr);
    ~ConferenceScreen() override;

    // Where the tiles of `count` members go in an area of `area`, local tile first
    // (before each tile's 3 px margin). One fills the area, two are stacked; three or
    // four take two columns of tiles 0.75 as wide as high, five or more three columns
    // at 0.65. When those rows would run past the bottom, the tiles shrink until every
    // row fits, centred, so no member is out of sight.
    static QList<QRect> tileRects(int count, QSize area);

    // The tiles shown, for tests and the benchmark.
    QList<ConferenceTile*> tiles() const { return m_tiles.widgets(); }

protected:
    void buildMembers() override;
    void clearMembers() override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutChildren();
    void layoutTiles();

    QWidget* m_grid;
    MemberWidgets<ConferenceTile> m_tiles; // local first, then members in order
    CallControlButton* m_camera;
};
