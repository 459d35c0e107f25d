// SettingsPreferenceStore with the real keychain: secrets never reach the settings
// file, plain keys do.

#include "diagnostics.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <plugins/settings_preference_store.h>

namespace {

// Reads the settings file as raw bytes so the checks can look for any trace of a key or value. A
// file that is missing or cannot be opened gives an empty array, so the checks for the plain value
// fail rather than pass quietly.
QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestPrefs : public QObject {
    Q_OBJECT

private:
    // Created once per test object, so every row and slot shares one settings file; each row
    // writes and removes only its own key.
    QTemporaryDir m_dir;
    QString settingsPath() const { return m_dir.filePath("quorra.ini"); }

private slots:
    void secretsLiveInTheKeychain_data()
    {
        QTest::addColumn<QString>("key");
        for (const char* key : {"token", "e2e_private_key", "remembered_pass", "ai_key_openai"})
            QTest::newRow(key) << key;
    }

    void secretsLiveInTheKeychain()
    {
        QFETCH(QString, key);
        DiagnosticCapture diagnostics;
        const QString secret = "s3cret-" + key;
        {
            // The store lives in its own scope so it is destroyed before the file is read; the
            // file checks rely on that.
            SettingsPreferenceStore store(settingsPath());
            QVERIFY(QCoro::waitFor(store.setString(key, secret)));
            // A plain key written alongside makes sure the file exists and is flushed.
            QVERIFY(QCoro::waitFor(store.setString("username", "alice")));
        }
        const QByteArray file = fileText(settingsPath());
        QVERIFY(file.contains("alice"));
        QVERIFY(!file.contains(secret.toUtf8()));
        // The key name must be absent too, so not even an empty entry for the secret may land in
        // the file.
        QVERIFY(!file.contains(key.toUtf8()));

        // A new store on the same path, after the first one is gone, must still find the secret.
        SettingsPreferenceStore fresh(settingsPath());
        QCOMPARE(QCoro::waitFor(fresh.getString(key)), std::optional<QString>(secret));
        QVERIFY(QCoro::waitFor(fresh.remove(key)));
        QCOMPARE(QCoro::waitFor(SettingsPreferenceStore(settingsPath()).getString(key)),
                 std::nullopt);
        // Removing what is not there is fine too.
        QVERIFY(QCoro::waitFor(fresh.remove(key)));
        // With a reachable keychain no [Prefs] diagnostic may appear at any step above.
        QVERIFY(!diagnostics.containsPrefix("[Prefs]"));
    }

    void plainKeysLiveInTheSettingsFile()
    {
        {
            SettingsPreferenceStore store(settingsPath());
            QVERIFY(QCoro::waitFor(store.setString("remembered_user", "bob")));
            QVERIFY(QCoro::waitFor(store.setString("e2e_public_key", "cHVibGlj")));
        }
        // Plain keys are written under their own names as key=value text.
        QVERIFY(fileText(settingsPath()).contains("remembered_user=bob"));

        SettingsPreferenceStore store(settingsPath());
        QCOMPARE(QCoro::waitFor(store.getString("e2e_public_key")),
                 std::optional<QString>("cHVibGlj"));
        QCOMPARE(QCoro::waitFor(store.getString("never_set")), std::nullopt);
        QVERIFY(QCoro::waitFor(store.remove("remembered_user")));
        // remove takes the key out of the file itself, not only out of later reads.
        QVERIFY(!fileText(settingsPath()).contains("remembered_user"));
        QCOMPARE(QCoro::waitFor(store.getString("remembered_user")), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestPrefs)
#include "tst_prefs.moc"
