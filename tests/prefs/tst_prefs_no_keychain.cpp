// SettingsPreferenceStore when no keychain service can be reached (this test runs
// with a D-Bus address that leads nowhere): one notice, secrets kept in memory for
// the run, and never written to the settings file.

#include "diagnostics.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <plugins/settings_preference_store.h>

class TestPrefsNoKeychain : public QObject {
    Q_OBJECT

private slots:
    void secretsStayInMemory()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("quorra.ini");
        DiagnosticCapture diagnostics;

        SettingsPreferenceStore store(path);
        QVERIFY(QCoro::waitFor(store.setString("token", "tok-123")));
        QVERIFY(QCoro::waitFor(store.setString("ai_key_deepseek", "sk-456")));
        QVERIFY(QCoro::waitFor(store.setString("username", "alice")));
        QCOMPARE(QCoro::waitFor(store.getString("token")), std::optional<QString>("tok-123"));
        // Another store of the same run sees the same secrets.
        SettingsPreferenceStore other(path);
        QCOMPARE(QCoro::waitFor(other.getString("ai_key_deepseek")),
                 std::optional<QString>("sk-456"));
        QVERIFY(QCoro::waitFor(other.remove("token")));
        QCOMPARE(QCoro::waitFor(store.getString("token")), std::nullopt);

        QStringList notices;
        for (const QString& line : diagnostics.lines())
            if (line.startsWith("[Prefs] No keychain service reachable"))
                notices << line;
        QCOMPARE(notices.size(), 1);
        QVERIFY(notices[0].endsWith("secrets are kept in memory for this run only"));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.contains("alice"));
        for (const char* trace : {"tok-123", "sk-456", "token", "ai_key"})
            QVERIFY2(!text.contains(trace), trace);
    }
};

QTEST_GUILESS_MAIN(TestPrefsNoKeychain)
#include "tst_prefs_no_keychain.moc"
