// Conferences end to end: three or four quorra-test-client processes (one user each)
// through quorra-server on loopback, with test media sources and host-only ICE.

#include "test_client.h"
#include "test_server.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>
#include <memory>
#include <vector>

using Json = nlohmann::ordered_json;

namespace {

struct Member {
    std::unique_ptr<TestClient> client;
    QString id;
    std::string username;
};

QString text(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

bool iceUp(const Json& p)
{
    const QString ice = text(p["ice"]);
    return ice == "RTCIceConnectionStateConnected" || ice == "RTCIceConnectionStateCompleted";
}

// Every other member is in this one's mesh, connected, with media arriving: audio
// from everybody and, in a video conference, frames at every tile's renderer.
bool meshComplete(const Json& state, const std::vector<QString>& others, bool video)
{
    if (state["state"] != "ConferenceState.active" || state["participants"].size() != others.size())
        return false;
    for (const Json& p : state["participants"]) {
        if (std::find(others.begin(), others.end(), text(p["id"])) == others.end())
            return false;
        if (!iceUp(p) || p["audio_buffers"].get<quint64>() == 0)
            return false;
        if (video && p["frames"].get<quint64>() < 3)
            return false;
    }
    return true;
}

// The conference frames a client received, as (type, from).
QList<QPair<QString, QString>> confFrames(const TestClient& c)
{
    QList<QPair<QString, QString>> out;
    for (const Json& e : c.events()) {
        if (e.value("event", "") == "signal" && e.value("stream", "") == "conf")
            out << qMakePair(text(e["frame"]["type"]), text(e["frame"]["from"]));
    }
    return out;
}

QString confLog(const TestClient& c)
{
    QStringList lines = c.logLines().filter(QStringLiteral("[Conference]"));
    return lines.mid(std::max<qsizetype>(0, lines.size() - 12)).join('\n');
}

} // namespace

class ConferenceMeshTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestServer> server;
    std::vector<Member> members;
    QString groupId;

    // n users, each in their own client with a conference engine (conf-init with
    // `timings`), all in one group created by the first.
    void setUpMembers(int n, const Json& timings = Json::object())
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->start());
        const QString tag = QString::number(QRandomGenerator::global()->generate(), 16);
        members.clear();
        for (int i = 0; i < n; ++i) {
            Member m{std::make_unique<TestClient>(QStringLiteral("m%1").arg(i)), {},
                     QStringLiteral("m%1_%2").arg(i).arg(tag).toStdString()};
            QVERIFY(m.client->start());
            const Json reg = m.client->value(
                "register", Json{{"username", m.username}, {"password", "secret123"}});
            m.id = text(reg["user_id"]);
            QVERIFY(!m.id.isEmpty());
            QVERIFY(m.client->waitUntil("state", Json::object(),
                                        [](const Json& s) { return s["connected"] == true; }));
            m.client->value("conf-init", timings);
            members.push_back(std::move(m));
        }
        Json ids = Json::array();
        for (int i = 1; i < n; ++i)
            ids.push_back(members[i].id.toStdString());
        const Json group =
            members[0].client->value("create-group", Json{{"name", "Team"}, {"members", ids}});
        groupId = text(group["id"]);
        QVERIFY(!groupId.isEmpty());
    }

    std::vector<QString> othersOf(int i) const
    {
        std::vector<QString> out;
        for (int j = 0; j < int(members.size()); ++j) {
            if (j != i && members[j].client)
                out.push_back(members[j].id);
        }
        return out;
    }

    // What "conf-start" and "conf-join" take for a conference of the group in `mode`.
    Json conference(const char* mode) const
    {
        return Json{{"group_id", groupId.toStdString()}, {"group_name", "Team"}, {"mode", mode}};
    }

    bool waitInvited(int i, const char* mode)
    {
        return members[i].client->waitUntil("conf-state", Json::object(), [&](const Json& s) {
            return s["pending_invite"].is_object() && s["pending_invite"]["mode"] == mode &&
                   s["pending_invite"]["group_id"] == groupId.toStdString() &&
                   s["pending_invite"]["group_name"] == "Team";
        });
    }

    void verifyMesh(const std::vector<int>& who, bool video, int timeoutMs = 40000)
    {
        for (int i : who) {
            const auto others = othersOf(i);
            const bool ok = members[i].client->waitUntil(
                "conf-state", Json::object(),
                [&](const Json& s) { return meshComplete(s, others, video); }, timeoutMs);
            QVERIFY2(ok, qPrintable(QStringLiteral("member %1: %2")
                                        .arg(i)
                                        .arg(QString::fromStdString(
                                            members[i].client->value("conf-state").dump()))));
        }
    }

    // Member 0 starts a voice conference and members 1 and 2 join it: a full mesh of three.
    void startVoiceMeshOfThree()
    {
        members[0].client->value("conf-start", conference("audio"));
        for (int i : {1, 2}) {
            QVERIFY(waitInvited(i, "audio"));
            members[i].client->value("conf-accept-invite");
        }
        verifyMesh({0, 1, 2}, false);
    }

private slots:
    void cleanup()
    {
        for (Member& m : members)
            m.client.reset();
        members.clear();
        server.reset();
    }

    // Started by one, joined by two: a full video mesh. Then one leaves and is removed
    // everywhere, and the process of another dies: rebuilt, and with nobody else left
    // the last member is lost.
    void videoMeshLeaveAndLoss()
    {
        setUpMembers(3);
        const Json started = members[0].client->value("conf-start", conference("video"));
        QCOMPARE(started["state"], "ConferenceState.active");
        QVERIFY(started["local_tracks"] == 2);
        for (int i : {1, 2}) {
            QVERIFY(waitInvited(i, "video"));
            QCOMPARE(members[i].client->value("conf-accept-invite")["state"],
                     "ConferenceState.active");
        }
        verifyMesh({0, 1, 2}, true);
        for (int i : {0, 1, 2})
            QVERIFY(members[i].client->value("conf-state")["local_frames"].get<quint64>() > 0);

        // Leaving: removed from the others' meshes, ended and then idle.
        QCOMPARE(members[2].client->value("conf-leave")["state"], "ConferenceState.ended");
        const QString leaver = members[2].id;
        for (int i : {0, 1}) {
            QVERIFY(members[i].client->waitUntil("conf-state", Json::object(), [&](const Json& s) {
                return s["participants"].size() == 1 && s["state"] == "ConferenceState.active";
            }));
        }
        QVERIFY(members[2].client->waitUntil("conf-state", Json::object(), [](const Json& s) {
            return s["state"] == "ConferenceState.idle";
        }));
        QCOMPARE(members[2].client->value("conf-state")["local_tracks"], 0);

        // A dies without a word: its ICE breaks, the survivor rebuilds, finds nobody
        // left and raises allPeersLost.
        const QString lost = members[1].id;
        members[1].client->call("conf-crash", Json::object(), 2000);
        members[1].client.reset();
        QVERIFY2(members[0].client->waitForLog(
                     QStringLiteral("[Conference] Attempting to reconnect with ") + lost, 60000),
                 qPrintable(confLog(*members[0].client)));
        const Json after = members[0].client->value("conf-state");
        QCOMPARE(after["all_peers_lost"], true);
        QCOMPARE(after["participants"].size(), 0u);
        QCOMPARE(after["state"], "ConferenceState.active");
    }

    // A voice conference carries audio only; a member who declines sends nothing.
    void voiceConferenceAndDecline()
    {
        setUpMembers(3);
        members[0].client->value("conf-start", conference("audio"));
        QVERIFY(waitInvited(1, "audio"));
        QVERIFY(waitInvited(2, "audio"));
        const Json declined = members[2].client->value("conf-decline");
        QVERIFY(declined["pending_invite"].is_null());
        QCOMPARE(declined["state"], "ConferenceState.idle");

        const Json joined = members[1].client->value("conf-accept-invite");
        QCOMPARE(joined["mode"], "audio");
        QCOMPARE(joined["is_camera_off"], true);
        QCOMPARE(joined["local_tracks"], 1);
        for (int i : {0, 1}) {
            const std::vector<QString> other{members[1 - i].id};
            QVERIFY(members[i].client->waitUntil(
                "conf-state", Json::object(),
                [&](const Json& s) { return meshComplete(s, other, false); }, 40000));
            const Json s = members[i].client->value("conf-state");
            QCOMPARE(s["participants"][0]["video_tracks"], 0);
            QCOMPARE(s["participants"][0]["frames"], 0);
            QCOMPARE(s["local_frames"], 0);
        }
        // Nothing of the decliner's ever reached the conference.
        for (int i : {0, 1}) {
            for (const auto& [type, from] : confFrames(*members[i].client))
                QVERIFY2(from != members[2].id, qPrintable(type));
        }
    }

    // Three members accept at the same instant, so accepts and offers cross; the glare
    // rule leaves exactly one connection per pair and the mesh completes. Then a member
    // dies and the others rebuild their connection to it.
    void simultaneousJoinsOfFour()
    {
        setUpMembers(4, Json{{"rebuild_answer_ms", 4000}});
        members[0].client->value("conf-start", conference("audio"));
        for (int i : {1, 2, 3})
            QVERIFY(waitInvited(i, "audio"));
        const qint64 at = QDateTime::currentMSecsSinceEpoch() + 500;
        for (int i : {1, 2, 3})
            members[i].client->value("conf-accept-invite", Json{{"at", at}});
        verifyMesh({0, 1, 2, 3}, false);

        // Where offers crossed, one side kept its offer and the other yielded.
        int glares = 0;
        for (int i = 0; i < 4; ++i) {
            for (const QString& line : members[i].client->logLines()) {
                for (int j = 0; j < 4; ++j) {
                    if (line == "[Conference] Glare: ignoring offer from " + members[j].id +
                                    " (we have priority)") {
                        ++glares;
                        QVERIFY(members[i].id > members[j].id);
                        QVERIFY(members[j].client->logLines().contains(
                            "[Conference] Glare: rolling back our offer, accepting from " +
                            members[i].id));
                    }
                }
            }
        }
        qInfo("crossing offers settled by the glare rule: %d", glares);

        const QString lost = members[3].id;
        members[3].client->call("conf-crash", Json::object(), 2000);
        members[3].client.reset();
        for (int i : {0, 1, 2}) {
            QVERIFY2(
                members[i].client->waitForLog(
                    QStringLiteral("[Conference] Attempting to reconnect with ") + lost, 60000),
                qPrintable(confLog(*members[i].client)));
            // Others remain, so the lost member gets a fresh connection and a new offer.
            QVERIFY(members[i].client->waitUntil("conf-state", Json::object(), [&](const Json& s) {
                for (const Json& p : s["participants"]) {
                    if (text(p["id"]) == lost)
                        return p["signaling"] == "RTCSignalingStateHaveLocalOffer";
                }
                return false;
            }));
            QCOMPARE(members[i].client->value("conf-state")["all_peers_lost"], false);
        }
        // The offer is never answered: the dead member is dropped, the rest stay meshed.
        verifyMesh({0, 1, 2}, false, 20000);
        for (int i : {0, 1, 2}) {
            QVERIFY(members[i].client->logLines().contains(
                QStringLiteral("[Conference] No answer from ") + lost +
                QStringLiteral(" after reconnecting, giving up")));
            QCOMPARE(members[i].client->value("conf-state")["all_peers_lost"], false);
        }
    }

    // A member's process dies and the member comes back 16 s later, when the others'
    // rebuilt connections to it have offered in vain: its return is a fresh join and
    // every pair is connected again.
    void memberReturnsAfterCrash()
    {
        setUpMembers(3);
        startVoiceMeshOfThree();

        const QString lost = members[2].id;
        QElapsedTimer sinceCrash;
        sinceCrash.start();
        members[2].client->call("conf-crash", Json::object(), 2000);
        members[2].client.reset();
        // The survivors notice, rebuild and offer to the member who is not there.
        for (int i : {0, 1})
            QVERIFY2(members[i].client->waitForLog(
                         QStringLiteral("[Conference] Attempting to reconnect with ") + lost, 60000),
                     qPrintable(confLog(*members[i].client)));
        // Back 16 s after the crash, when the rebuilt offers are lost.
        QTest::qWait(int(std::max<qint64>(0, 16000 - sinceCrash.elapsed())));

        members[2].client = std::make_unique<TestClient>(QStringLiteral("m2-back"));
        QVERIFY(members[2].client->start());
        members[2].client->value("login",
                                 Json{{"username", members[2].username}, {"password", "secret123"}});
        QVERIFY(members[2].client->waitUntil("state", Json::object(),
                                             [](const Json& s) { return s["connected"] == true; }));
        members[2].client->value("conf-init");
        members[2].client->value("conf-join", conference("audio"));
        verifyMesh({0, 1, 2}, false);
    }

    // Two of three members die at the same moment. The survivor rebuilds each while the
    // other is still on its list, so each re-offer is to a dead member; the unanswered
    // offers count as losses and, with nobody left, allPeersLost rises.
    void twoMembersDieAtOnce()
    {
        setUpMembers(3, Json{{"rebuild_answer_ms", 3000}});
        startVoiceMeshOfThree();

        for (int i : {1, 2})
            members[i].client->call("conf-crash", Json::object(), 2000);
        const std::vector<QString> lost{members[1].id, members[2].id};
        members[1].client.reset();
        members[2].client.reset();
        const bool raised = members[0].client->waitUntil(
            "conf-state", Json::object(), [](const Json& s) { return s["all_peers_lost"] == true; },
            90000);
        QVERIFY2(raised, qPrintable(confLog(*members[0].client)));
        const Json after = members[0].client->value("conf-state");
        QCOMPARE(after["participants"].size(), 0u);
        QCOMPARE(after["state"], "ConferenceState.active");
        for (const QString& id : lost)
            QVERIFY2(members[0].client->logLines().contains(
                         QStringLiteral("[Conference] Attempting to reconnect with ") + id),
                     qPrintable(confLog(*members[0].client)));
    }
};

QTEST_GUILESS_MAIN(ConferenceMeshTest)
#include "tst_conference_mesh.moc"
