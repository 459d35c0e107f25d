// The audio player plugin: ring-tone assets resolve to playable files (beside the
// program, or the copies built into the application), and a missing asset is an error
// the caller can report.

#include "plugins/audio_player_qt.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class AudioPlayerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The built-in copies live in the application library, whose code this program
        // does not otherwise use: ask for them, or a linker that drops unused libraries
        // leaves them out.
        Q_INIT_RESOURCE(assets);
    }

    void resolvesAssets_data()
    {
        QTest::addColumn<QString>("asset");
        QTest::newRow("outgoing tone") << "sounds/calling.mp3";
        QTest::newRow("incoming tone") << "sounds/ringing.mp3";
    }

    void resolvesAssets()
    {
        QFETCH(QString, asset);
        const QString path = QtAudioPlayerPlugin::resolveSource(asset);
        QVERIFY2(!path.isEmpty(), qPrintable(asset));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray head = file.read(3);
        // An MP3: an ID3 tag or a frame sync word.
        QVERIFY(head.startsWith("ID3") ||
                (uchar(head[0]) == 0xFF && (uchar(head[1]) & 0xE0) == 0xE0));
        QVERIFY(file.size() > 1000);
    }

    void assetDirectoryComesFirst()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("sounds"));
        QFile f(dir.filePath("sounds/ringing.mp3"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("ID3 local copy");
        f.close();
        qputenv("QUORRA_ASSET_DIR", dir.path().toUtf8());
        QCOMPARE(QtAudioPlayerPlugin::resolveSource("sounds/ringing.mp3"),
                 QFileInfo(f.fileName()).absoluteFilePath());
        qunsetenv("QUORRA_ASSET_DIR");
    }

    void missingSourceFailsWithItsName()
    {
        QtAudioPlayerPlugin plugin;
        auto player = plugin.createPlayer();
        player->setSource("sounds/none.mp3");
        player->setLooping(true);
        QVERIFY(!player->play());
        QVERIFY(player->lastError().contains("sounds/none.mp3"));
        QVERIFY(QtAudioPlayerPlugin::resolveSource("/no/such/file.mp3").isEmpty());

        player->setSource("sounds/calling.mp3");
        QVERIFY2(player->play(), qPrintable(player->lastError()));
        player->stop();
    }
};

QTEST_MAIN(AudioPlayerTest)
#include "test_audio_player.moc"
