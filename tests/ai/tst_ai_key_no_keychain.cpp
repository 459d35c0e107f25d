// The key dialog when no keychain can be reached (this test runs with a D-Bus address
// that leads nowhere): the key is used for this run, the settings file never sees it,
// and the user is told it will be gone after a restart.

#include "ai_screen_fixture.h"
#include "screens/navigation/snack_bar.h"
#include "services/ai/ai_key_store.h"
#include "widgets/icon_button.h"

#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>
#include <plugins/settings_preference_store.h>

using namespace aitest;

class AIKeyNoKeychainTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        useTemporaryData(m_dir);
    }

    void keyLastsForThisRunAndSaysSo()
    {
        const QString path = m_dir.filePath(QStringLiteral("quorra.ini"));
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("SharedPreferencesPlugin"),
            std::make_shared<SettingsPreferenceStore>(path));
        Window w;
        auto* page = w.push(new AIChatDetailScreen(service(QStringLiteral("qwen"))));
        page->input()->setPlainText(QStringLiteral("你好"));
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
        QTRY_VERIFY(w.dialog(QStringLiteral("keyDialog")));
        AIDialog* dialog = w.dialog(QStringLiteral("keyDialog"));
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("keyField")),
                         QStringLiteral("sk-qwen-0815"));
        QSignalSpy shown(ScaffoldMessenger::of(page), &ScaffoldMessenger::snackBarShown);
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("保存"))
                QTest::mouseClick(b, Qt::LeftButton);
        QTRY_VERIFY(!w.dialog(QStringLiteral("keyDialog")));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(),
                 QStringLiteral("系统钥匙串不可用，API Key 仅在本次运行期间有效，重启后需重新输入"));

        QCOMPARE(run(AIKeyStore::getKey(QStringLiteral("qwen"))),
                 std::optional<QString>(QStringLiteral("sk-qwen-0815")));
        QFile file(path);
        QVERIFY(!file.open(QIODevice::ReadOnly) || !file.readAll().contains("sk-qwen-0815"));
    }
};

QTEST_MAIN(AIKeyNoKeychainTest)
#include "tst_ai_key_no_keychain.moc"
