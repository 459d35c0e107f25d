// The WebRTC layer alone: two peer connections in one process, connected over
// loopback, sending Opus and VP8 from test sources to each other's renderers.

#include "plugins/webrtc_gst_plugin.h"
#include "rtc/media_devices.h"
#include "rtc/rtc_peer_connection.h"
#include "rtc/rtc_video_renderer.h"
#include "rtc/rtc_video_view.h"

#include <QCoro/QCoroTask>
#include <QPainter>
#include <QtTest>
#include <plugins/plugin_registry.h>

using Json = nlohmann::ordered_json;

namespace {

// Requests audio and video at an ideal 320x240; call() and sharedStreamFeedsEveryConnection later
// check that the receiving renderer reports exactly 320 by 240.
const Json kVideo = {{"audio", true},
                     {"video", {{"width", {{"ideal", 320}}}, {"height", {{"ideal", 240}}}}}};

// Hands each side's candidates to the other.
void wireCandidates(const RTCPeerConnectionPtr& a, const RTCPeerConnectionPtr& b)
{
    // Weak pointers keep the two callbacks from holding each other's connection, which would
    // otherwise form a cycle: a owns a lambda that owns b, and b owns a lambda that owns a.
    std::weak_ptr<RTCPeerConnection> wa = a, wb = b;
    // Each candidate goes through toMap/fromMap, as a signalling channel would carry it. waitFor
    // then blocks inside the callback until the other side has added it.
    a->onIceCandidate = [wb](const RTCIceCandidate& c) {
        if (auto pc = wb.lock())
            QCoro::waitFor(pc->addCandidate(RTCIceCandidate::fromMap(c.toMap())));
    };
    b->onIceCandidate = [wa](const RTCIceCandidate& c) {
        if (auto pc = wa.lock())
            QCoro::waitFor(pc->addCandidate(RTCIceCandidate::fromMap(c.toMap())));
    };
}

// Per-peer state for one end of a call. The callbacks set in watch capture this, so a Side must
// stay at its address and outlive its connection's events.
struct Side {
    RTCPeerConnectionPtr pc;
    MediaStreamPtr local;
    MediaStreamPtr remote;
    RTCVideoRenderer renderer;
    // Every ICE state the connection reports, in order; the tests only ask whether Connected
    // appears.
    QList<RTCIceConnectionState> iceStates;
    // Counts every onTrack event, including those that carry no stream.
    int trackEvents = 0;

    void watch()
    {
        // watch must run before negotiation starts, or early ICE and track events are lost.
        pc->onIceConnectionState = [this](RTCIceConnectionState s) { iceStates << s; };
        pc->onTrack = [this](const RTCTrackEvent& e) {
            ++trackEvents;
            // Only the first stream of an event is kept. An event without streams is counted but
            // leaves remote and the renderer unchanged.
            if (!e.streams.isEmpty()) {
                remote = e.streams.first();
                renderer.setSrcObject(remote);
            }
        };
    }
    void addLocal()
    {
        // Passing local as each track's stream makes the remote side's stream take local's id;
        // call() compares the two ids.
        for (const auto& t : local->getTracks())
            QCoro::waitFor(pc->addTrack(t, local));
    }
};

// True when the operation ends with an RtcError (waited for in the event loop).
template <class T> bool failsWithRtcError(QCoro::Task<T> task)
{
    // done is set whether the task finished or threw RtcError, and failed only in the second case.
    bool done = false, failed = false;
    auto run = [&](QCoro::Task<T> t) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (const RtcError&) {
            failed = true;
        }
        done = true;
    };
    // runner must stay alive while qWaitFor spins the event loop, because the coroutine writes
    // done and failed on this frame.
    auto runner = run(std::move(task));
    // A task still unfinished after 5000 ms counts as not failing, so a hang makes the test fail.
    if (!QTest::qWaitFor([&] { return done; }, 5000))
        return false;
    return failed;
}

// An offer as a peer without retransmission makes it: no generic NACK feedback, no
// RTX payload type and no RTX stream.
QString withoutRetransmission(const QString& sdp)
{
    // SDP lines end in CRLF; the final join restores the same separator.
    QStringList lines = sdp.split(QStringLiteral("\r\n"));
    QStringList dropped; // RTX payload types and SSRCs
    // The first pass only collects ids, because the m=video line that lists the payload types
    // comes before the rtpmap lines it refers to.
    for (const QString& line : lines) {
        const auto rtx = QRegularExpression(QStringLiteral("^a=rtpmap:(\\d+) rtx/")).match(line);
        if (rtx.hasMatch())
            dropped << rtx.captured(1);
        // In "a=ssrc-group:FID 111 222", field 2 is the retransmission SSRC, so 222 is dropped and
        // 111 is kept.
        if (line.startsWith(QLatin1String("a=ssrc-group:FID ")))
            dropped << line.section(QLatin1Char(' '), 2, 2);
    }
    QStringList out;
    for (QString line : lines) {
        // The $ anchor drops only the bare generic NACK line; "a=rtcp-fb:96 nack pli" stays.
        if (QRegularExpression(QStringLiteral("^a=rtcp-fb:\\d+ nack$")).match(line).hasMatch() ||
            line.startsWith(QLatin1String("a=ssrc-group:FID ")))
            continue;
        bool skip = false;
        // The trailing space in each prefix keeps id 97 from matching lines for 970.
        for (const QString& id : dropped)
            skip = skip || line.startsWith(QStringLiteral("a=rtpmap:%1 ").arg(id)) ||
                   line.startsWith(QStringLiteral("a=fmtp:%1 ").arg(id)) ||
                   line.startsWith(QStringLiteral("a=ssrc:%1 ").arg(id));
        if (skip)
            continue;
        // For "m=video 9 UDP/TLS/RTP/SAVPF 96 97" with 97 dropped, the line becomes "m=video 9
        // UDP/TLS/RTP/SAVPF 96".
        if (line.startsWith(QLatin1String("m=video"))) {
            QStringList parts = line.split(QLatin1Char(' '));
            for (const QString& id : dropped)
                parts.removeAll(id);
            line = parts.join(QLatin1Char(' '));
        }
        out << line;
    }
    return out.join(QStringLiteral("\r\n"));
}

quint64 remoteAudioBuffers(const MediaStreamPtr& stream)
{
    // Returns 0 for a null stream or one without audio, so QTRY polls may start before onTrack has
    // set remote.
    const auto tracks = stream ? stream->getAudioTracks() : QList<MediaStreamTrackPtr>();
    return tracks.isEmpty() ? 0 : tracks.first()->bufferCount();
}

} // namespace

class TestRtcLoopback : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Registers the GStreamer implementation as the WebRTC plugin before any test creates a
        // connection or asks for media. A failed initialize aborts the run with lastError.
        auto webrtc = std::make_shared<GstWebRtcPlugin>();
        QVERIFY2(webrtc->initialize(), qPrintable(webrtc->lastError()));
        PluginRegistry::instance().registerPlugin<WebRtcPlugin>(QStringLiteral("WebRTC"), webrtc);
    }

    void serialisedForms()
    {
        const RTCIceCandidate c{QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 5000 typ host"),
                                QStringLiteral("0"), 0};
        // The key order in the expected text holds because Json is ordered_json.
        QCOMPARE(QString::fromStdString(c.toMap().dump()),
                 QStringLiteral("{\"candidate\":\"candidate:1 1 UDP 1 127.0.0.1 5000 typ "
                                "host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}"));
        const auto back = RTCIceCandidate::fromMap(Json{{"candidate", "x"}, {"sdpMLineIndex", 2}});
        // A map without sdpMid yields an empty optional rather than an empty string.
        QCOMPARE(back.sdpMLineIndex, std::optional<int>(2));
        QVERIFY(!back.sdpMid);
        QCOMPARE(QString::fromStdString(
                     RTCSessionDescription{QStringLiteral("v=0"), QStringLiteral("offer")}
                         .toMap()
                         .dump()),
                 QStringLiteral("{\"sdp\":\"v=0\",\"type\":\"offer\"}"));
    }

    // Cover scales by max(1280/640, 720/480) = 2 to 1280x960, centred at y = (720-960)/2 = -120.
    // Contain scales by 1.5 to 960x720, centred at x = (1280-960)/2 = 160.
    void coverFit()
    {
        using F = RTCVideoView::ObjectFit;
        // A 4:3 frame in a 16:9 widget: cover crops top and bottom, contain leaves bars.
        QCOMPARE(RTCVideoView::targetRect({640, 480}, {1280, 720}, F::Cover),
                 QRectF(0, -120, 1280, 960));
        QCOMPARE(RTCVideoView::targetRect({640, 480}, {1280, 720}, F::Contain),
                 QRectF(160, 0, 960, 720));
    }

    // The view paints the newest frame only: frames that arrive while the event loop is
    // busy replace each other instead of queueing up, and each repaint draws the latest.
    // Mirroring flips the picture about the view's vertical axis.
    void videoViewPaintsNewestFrame()
    {
        const auto local = QCoro::waitFor(MediaDevices::getUserMedia(
            Json{{"audio", false},
                 {"video", {{"width", {{"ideal", 320}}}, {"height", {{"ideal", 240}}}}}}));
        RTCVideoRenderer renderer;
        // The renderer is initialized before the view is shown.
        QCoro::waitFor(renderer.initialize());
        renderer.setSrcObject(local);
        RTCVideoView view(&renderer);
        view.resize(160, 120);
        view.show();
        // Waiting for three paints means the counts taken below start once frames are already
        // flowing.
        QTRY_VERIFY_WITH_TIMEOUT(view.framesPainted() >= 3, 10000);

        // About 15 frames arrive during a busy half second; one is taken, one painted.
        const quint64 taken = renderer.framesRendered();
        const quint64 painted = view.framesPainted();
        // Sleeping blocks the event loop, so frames pile up at the renderer instead of being
        // delivered.
        QThread::msleep(500);
        QCoreApplication::processEvents();
        // A bound of 2 allows one frame on each side of the sleep.
        QVERIFY2(renderer.framesRendered() - taken <= 2,
                 qPrintable(QString::number(renderer.framesRendered() - taken)));
        // This delivers the update that the first processEvents scheduled.
        QCoreApplication::processEvents(); // the repaint
        QVERIFY(view.framesPainted() - painted <= 2);
        // At least one paint shows the waiting frame was kept, not thrown away.
        QVERIFY(view.framesPainted() > painted);

        // The test picture has white bars on the left and blue on the right edge.
        const QImage plain = view.grab().toImage();
        view.setMirror(true);
        const QImage mirrored = view.grab().toImage();
        // x=4 and x=155 sit just inside either edge of the 160-wide view.
        const QColor left = plain.pixelColor(4, 40), right = plain.pixelColor(155, 40);
        QVERIFY(left != right);
        // Sums the channel differences; below 60 tolerates the blur that scaling adds.
        const auto near = [](QColor a, QColor b) {
            return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) +
                       qAbs(a.blue() - b.blue()) <
                   60;
        };
        // Mirrored, each edge must show the colour the other edge had before.
        QVERIFY(near(mirrored.pixelColor(155, 40), left));
        QVERIFY(near(mirrored.pixelColor(4, 40), right));
        local->dispose();
    }

    void videoViewScaling_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("mirror");
        QTest::addColumn<bool>("contain");
        QTest::newRow("enlarged twice, cover") << QSize(640, 400) << false << false;
        QTest::newRow("enlarged twice, mirrored") << QSize(640, 400) << true << false;
        QTest::newRow("odd size, cover") << QSize(333, 171) << false << false;
        QTest::newRow("odd size, mirrored, contain") << QSize(333, 171) << true << true;
        QTest::newRow("reduced, contain") << QSize(150, 150) << false << true;
    }

    // A square nearest-pixel view scales the frame itself; a rounded view composes its
    // picture once per frame. Both show what the raster engine would paint: the picture
    // where it lands, mirrored on request, the placeholder around it, and a rounded
    // view's corners left see-through.
    void videoViewScaling()
    {
        // Each row pairs a view size with mirror on or off and cover or contain.
        QFETCH(QSize, size);
        QFETCH(bool, mirror);
        QFETCH(bool, contain);
        const auto local = QCoro::waitFor(MediaDevices::getUserMedia(
            Json{{"audio", false},
                 {"video", {{"width", {{"ideal", 320}}}, {"height", {{"ideal", 240}}}}}}));
        RTCVideoRenderer renderer;
        QCoro::waitFor(renderer.initialize());
        renderer.setSrcObject(local);
        // currentFrame is only read after renderVideo() has turned true.
        QTRY_VERIFY_WITH_TIMEOUT(renderer.renderVideo(), 10000);
        const auto fit =
            contain ? RTCVideoView::ObjectFit::Contain : RTCVideoView::ObjectFit::Cover;

        // What the raster engine paints for the frame.
        const auto reference = [&](const QImage& frame, bool smooth) {
            QImage image(size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::black);
            QPainter p(&image);
            p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
            if (mirror)
                p.setTransform(QTransform(-1, 0, 0, 1, size.width(), 0));
            p.drawImage(RTCVideoView::targetRect(frame.size(), size, fit), frame);
            return image;
        };
        // Share of pixels that differ clearly (edges of the test bars may move by one).
        const auto differing = [](const QImage& a, const QImage& b, const QRect& area) {
            int count = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x) {
                    const QColor c = a.pixelColor(x, y), d = b.pixelColor(x, y);
                    count += qAbs(c.red() - d.red()) + qAbs(c.green() - d.green()) +
                                 qAbs(c.blue() - d.blue()) >
                             90;
                }
            return double(count) / (area.width() * area.height());
        };

        RTCVideoView square(&renderer);
        // With smoothing off, the view should match reference(frame, false).
        square.setSmoothScaling(false);
        square.setObjectFit(fit);
        square.setMirror(mirror);
        square.resize(size);
        QImage drawn(size, QImage::Format_ARGB32_Premultiplied);
        // Red fill: any pixel the view leaves unpainted stays red and counts as differing from the
        // black or picture reference.
        drawn.fill(Qt::red);
        square.render(&drawn); // no event loop runs: the renderer keeps its frame
        // Both the view and the reference use the same current frame, since no event loop runs in
        // between.
        const QImage expected = reference(renderer.currentFrame(), false);
        const double share = differing(drawn, expected, drawn.rect());
        QVERIFY2(share < 0.02, qPrintable(QString::number(share)));

        RTCVideoView rounded(&renderer);
        rounded.setObjectFit(fit);
        rounded.setMirror(mirror);
        rounded.setCornerRadius(16);
        rounded.resize(size);
        QImage composed(size, QImage::Format_ARGB32_Premultiplied);
        composed.fill(Qt::red);
        // Empty render flags leave out the window background, so pixels outside the rounded shape
        // keep the red fill.
        rounded.render(&composed, {}, {}, {});
        // Both checked corners lie outside the 16-pixel arcs.
        QCOMPARE(composed.pixelColor(0, 0), QColor(Qt::red));
        QCOMPARE(composed.pixelColor(size.width() - 1, size.height() - 1), QColor(Qt::red));
        const QImage smooth = reference(renderer.currentFrame(), true);
        // Shrinking the area by the corner radius on each side leaves the rounded corners out of
        // the comparison.
        const QRect inner = composed.rect().adjusted(16, 16, -16, -16);
        const double roundedShare = differing(composed, smooth, inner);
        QVERIFY2(roundedShare < 0.02, qPrintable(QString::number(roundedShare)));
        local->dispose();
    }

    void call_data()
    {
        // Each row sets when, or whether, the answerer gets tracks: before the offer, after it,
        // receive-only transceivers, or an offer stripped of retransmission.
        QTest::addColumn<QString>("callee");
        QTest::newRow("callee tracks before the offer") << "before";
        QTest::newRow("callee tracks after the offer") << "after";
        QTest::newRow("callee receives only") << "recvonly";
        QTest::newRow("offerer without retransmission") << "plain";
    }

    // The offerer sends audio and video; the answerer's media arrive according to the row.
    void call()
    {
        QFETCH(QString, callee);
        Side a, b;
        // An empty configuration; the two ends reach each other over loopback host candidates.
        a.pc = QCoro::waitFor(createPeerConnection(Json::object()));
        b.pc = QCoro::waitFor(createPeerConnection(Json::object()));
        a.watch();
        b.watch();
        // Candidates are wired before either local description is set, because gathering starts
        // only after that.
        wireCandidates(a.pc, b.pc);
        a.local = QCoro::waitFor(MediaDevices::getUserMedia(kVideo));
        QCOMPARE(a.local->getAudioTracks().size(), 1);
        QCOMPARE(a.local->getVideoTracks().size(), 1);
        a.addLocal();
        // In the recvonly row b.local stays null, hence the check before b.local->dispose().
        if (callee != QLatin1String("recvonly"))
            b.local = QCoro::waitFor(MediaDevices::getUserMedia(kVideo));
        if (callee == QLatin1String("before") || callee == QLatin1String("plain"))
            b.addLocal();
        if (callee == QLatin1String("recvonly")) {
            // Receive-only transceivers keep audio and video sections in b's answer while b sends
            // nothing, so a gets no track event.
            QCoro::waitFor(
                b.pc->addTransceiver(QStringLiteral("audio"), TransceiverDirection::RecvOnly));
            QCoro::waitFor(
                b.pc->addTransceiver(QStringLiteral("video"), TransceiverDirection::RecvOnly));
        }

        const auto offer = QCoro::waitFor(
            a.pc->createOffer(Json{{"offerToReceiveAudio", true}, {"offerToReceiveVideo", true}}));
        QCOMPARE(offer.type, std::optional<QString>(QStringLiteral("offer")));
        QVERIFY(offer.sdp->contains(QLatin1String("VP8/90000")));
        QVERIFY(offer.sdp->contains(QLatin1String("OPUS/48000"), Qt::CaseInsensitive));
        // Video is repaired by retransmission, Opus carries in-band FEC, and no feedback
        // is offered that the connection would not act on.
        QVERIFY(offer.sdp->contains(QLatin1String("a=rtcp-fb:96 nack\r\n")));
        // The trailing CRLF on the previous check means only the bare NACK line matches there;
        // this line checks the separate PLI feedback line.
        QVERIFY(offer.sdp->contains(QLatin1String("a=rtcp-fb:96 nack pli\r\n")));
        QVERIFY(offer.sdp->contains(QLatin1String(" rtx/90000\r\n")));
        // apt=96 ties the retransmission type to the VP8 payload type 96.
        QVERIFY(offer.sdp->contains(QLatin1String("apt=96\r\n")));
        QVERIFY(offer.sdp->contains(QLatin1String("useinbandfec=1")));
        QVERIFY(!offer.sdp->contains(QLatin1String("transport-cc")));
        QCoro::waitFor(a.pc->setLocalDescription(offer));
        // Only this copy is edited in the plain row; a keeps its unedited local description.
        auto offered = RTCSessionDescription::fromMap(offer.toMap());
        if (callee == QLatin1String("plain"))
            offered.sdp = withoutRetransmission(*offer.sdp);
        QCOMPARE(toString(a.pc->signalingState()), toString(RTCSignalingState::HaveLocalOffer));
        QCoro::waitFor(b.pc->setRemoteDescription(offered));
        QCOMPARE(toString(QCoro::waitFor(b.pc->getSignalingState())),
                 toString(RTCSignalingState::HaveRemoteOffer));
        if (callee == QLatin1String("after"))
            b.addLocal();
        const auto answer = QCoro::waitFor(b.pc->createAnswer());
        QCOMPARE(answer.type, std::optional<QString>(QStringLiteral("answer")));
        // The answer keeps retransmission where the offer has it, and adds none.
        const bool plain = callee == QLatin1String("plain");
        // Where the offer has retransmission the answer keeps it; in the plain row the answer has
        // none.
        QCOMPARE(answer.sdp->contains(QLatin1String(" rtx/90000\r\n")), !plain);
        QCOMPARE(answer.sdp->contains(QLatin1String("a=rtcp-fb:96 nack\r\n")), !plain);
        QVERIFY(!answer.sdp->contains(QLatin1String("transport-cc")));
        QCoro::waitFor(b.pc->setLocalDescription(answer));
        QCoro::waitFor(a.pc->setRemoteDescription(answer));
        QCOMPARE(toString(a.pc->signalingState()), toString(RTCSignalingState::Stable));

        QTRY_VERIFY_WITH_TIMEOUT(a.iceStates.contains(RTCIceConnectionState::Connected), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(b.iceStates.contains(RTCIceConnectionState::Connected), 20000);

        // The answerer sees the offerer's picture and hears its sound.
        QTRY_VERIFY_WITH_TIMEOUT(b.renderer.framesRendered() >= 5, 20000);
        // Matches the ideal size requested in kVideo.
        QCOMPARE(b.renderer.videoWidth(), 320);
        QCOMPARE(b.renderer.videoHeight(), 240);
        QTRY_VERIFY_WITH_TIMEOUT(remoteAudioBuffers(b.remote) > 10, 20000);
        // The remote stream carries both tracks under a's stream id, because addLocal passed the
        // stream with each track.
        QCOMPARE(b.remote->getTracks().size(), 2);
        QCOMPARE(b.remote->id(), a.local->id());
        if (callee == QLatin1String("recvonly")) {
            // b sends nothing in this row, so a's onTrack never fired.
            QCOMPARE(a.trackEvents, 0);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(a.renderer.framesRendered() >= 5, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(remoteAudioBuffers(a.remote) > 10, 20000);
        }

        // A disabled local video track sends black pictures.
        a.local->getVideoTracks().first()->setEnabled(false);
        // (160,120) is the centre of the 320x240 frame; a grey value below 20 is near black.
        QTRY_VERIFY_WITH_TIMEOUT(qGray(b.renderer.currentFrame().pixel(160, 120)) < 20, 10000);

        a.pc->close();
        b.pc->close();
        // After close the signalling state reads Closed without waiting.
        QCOMPARE(toString(a.pc->signalingState()), toString(RTCSignalingState::Closed));
        a.local->dispose();
        if (b.local)
            b.local->dispose();
        // dispose leaves the stream with no tracks.
        QVERIFY(a.local->getTracks().isEmpty());
    }

    // One local stream sent on two connections: both peers get it, a connection added
    // while the encoder already runs starts with a picture, and closing one connection
    // or switching the camera leaves the other one running.
    void sharedStreamFeedsEveryConnection()
    {
        // a1 sends to b and a2 sends to c, both from the one stream local.
        Side a1, b, a2, c;
        const auto local = QCoro::waitFor(MediaDevices::getUserMedia(kVideo));
        const auto connect = [&](Side& from, Side& to) {
            from.pc = QCoro::waitFor(createPeerConnection(Json::object()));
            to.pc = QCoro::waitFor(createPeerConnection(Json::object()));
            from.watch();
            to.watch();
            wireCandidates(from.pc, to.pc);
            // Both sending sides hold the same stream pointer.
            from.local = local;
            from.addLocal();
            const auto offer = QCoro::waitFor(from.pc->createOffer());
            QCoro::waitFor(from.pc->setLocalDescription(offer));
            QCoro::waitFor(to.pc->setRemoteDescription(offer));
            const auto answer = QCoro::waitFor(to.pc->createAnswer());
            QCoro::waitFor(to.pc->setLocalDescription(answer));
            QCoro::waitFor(from.pc->setRemoteDescription(answer));
        };
        connect(a1, b);
        // Ten frames at b ensure the encoder is already running when the second connection is
        // made.
        QTRY_VERIFY_WITH_TIMEOUT(b.renderer.framesRendered() >= 10, 20000);
        connect(a2, c);
        // Frames at c show the added connection started with a picture.
        QTRY_VERIFY_WITH_TIMEOUT(c.renderer.framesRendered() >= 5, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(remoteAudioBuffers(c.remote) > 10, 20000);
        QCOMPARE(c.renderer.videoWidth(), 320);

        // Closing a1 must leave the shared tracks flowing to c.
        a1.pc->close();
        // copy() makes a separate image, so frames arriving later cannot change the snapshot.
        const QImage before = c.renderer.currentFrame().copy();
        QCoro::waitFor(MediaDevices::switchCamera(local->getVideoTracks().first()));
        const quint64 n = c.renderer.framesRendered();
        // More than ten new frames after the switch show c is still receiving.
        QTRY_VERIFY_WITH_TIMEOUT(c.renderer.framesRendered() > n + 10, 20000);
        QVERIFY(c.renderer.currentFrame() != before);
        a2.pc->close();
        b.pc->close();
        c.pc->close();
        local->dispose();
    }

    // Operations on a closed connection fail instead of hanging.
    void closedConnectionFails()
    {
        auto pc = QCoro::waitFor(createPeerConnection(Json::object()));
        pc->close();
        // Each call must end in RtcError within failsWithRtcError's 5000 ms wait, not hang or
        // succeed.
        QVERIFY(failsWithRtcError(pc->createOffer()));
        QVERIFY(failsWithRtcError(
            pc->addTransceiver(QStringLiteral("audio"), TransceiverDirection::RecvOnly)));
        QVERIFY(failsWithRtcError(
            pc->setRemoteDescription({QStringLiteral("x"), QStringLiteral("offer")})));
    }

    void switchCameraChangesPicture()
    {
        // Plain numbers here rather than the ideal values used elsewhere.
        auto stream = QCoro::waitFor(MediaDevices::getUserMedia(
            Json{{"audio", false}, {"video", {{"width", 160}, {"height", 120}}}}));
        RTCVideoRenderer renderer;
        // Unlike the view tests, this renderer is never initialized before use.
        renderer.setSrcObject(stream);
        QTRY_VERIFY_WITH_TIMEOUT(renderer.framesRendered() > 0, 10000);
        const QImage before = renderer.currentFrame().copy();
        QCoro::waitFor(MediaDevices::switchCamera(stream->getVideoTracks().first()));
        const quint64 n = renderer.framesRendered();
        QTRY_VERIFY_WITH_TIMEOUT(renderer.framesRendered() > n + 2, 10000);
        QVERIFY(renderer.currentFrame() != before);
        stream->dispose();
        // A null track must be rejected.
        QVERIFY(failsWithRtcError(MediaDevices::switchCamera(nullptr)));
        // A request with audio off and no video key asks for no media and must fail.
        QVERIFY(failsWithRtcError(MediaDevices::getUserMedia(Json{{"audio", false}})));
    }
};

// QTEST_MAIN creates the application object and runs every private slot. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestRtcLoopback)
#include "test_rtc_loopback.moc"
