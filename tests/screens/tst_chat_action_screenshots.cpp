// Writes the chat page's action sheets and the "saved" snack bar, light and dark, at
// 1280x800 as PNG files under <build>/test/screenshots/chat_<state>_<light|dark>.png,
// for people to look at. The conversation and the saved file are real: quorra-server
// and a peer in another process.

#include "chat_page_fixture.h"
#include "screens/chat/action_sheet.h"
#include "screens/chat/encrypted_image.h"
#include "screens/chat/message_images.h"
#include "screens/navigation/snack_bar.h"
#include "screenshots.h"
#include "widgets/appearance.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QPoint contentCentre(ChatScreen* page, int row)
{
    MessageListView* list = page->messageList();
    return list->visualRect(page->messageModel()->index(row, 0)).topLeft() +
           rowLayout(page, row).content.center();
}

void rightClickRow(ChatScreen* page, int row)
{
    QWidget* viewport = page->messageList()->viewport();
    const QPoint at = contentCentre(page, row);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &event);
}

ActionSheet* topSheet(ChatScreen* page)
{
    Route* route = Navigator::of(page)->topRoute();
    return route ? qobject_cast<ActionSheet*>(route->widget()) : nullptr;
}

} // namespace

class TestChatActionScreenshots : public QObject {
    Q_OBJECT

    TestServer server;
    std::unique_ptr<FakePickers> pickers;

    void save(QWidget& root, const QString& name)
    {
        QTest::mouseMove(&root, QPoint(640, 120)); // no hover highlight on a sheet row
        settle(60);
        const QImage image = root.grab().toImage();
        QCOMPARE(image.size(), QSize(1280, 800));
        const QString path = screenshotDir() + QLatin1Char('/') + name;
        QVERIFY2(image.save(path), qPrintable(path));
        qInfo().noquote() << "wrote" << path;
    }

    // Closes the sheet on top, as Escape does.
    static void closeSheet(ChatScreen* page)
    {
        if (ActionSheet* sheet = topSheet(page))
            QTest::keyClick(sheet, Qt::Key_Escape);
        QTRY_VERIFY(!topSheet(page));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(server.start());
        Appearance::installFonts();
        Navigator::setTransitionDuration(0);
        QVERIFY(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")));
        pickers = std::make_unique<FakePickers>();
    }

    void sheets_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void sheets()
    {
        QFETCH(bool, dark);
        const QString mode = dark ? QStringLiteral("dark") : QStringLiteral("light");
        Appearance::instance()->setForced(dark ? Brightness::dark : Brightness::light);

        PageUser alice;
        Peer bob{"bob"};
        QVERIFY(alice.registerAndConnect(QStringLiteral("林晓_%1").arg(uniqueName(mode)), 1.0));
        QVERIFY(bob.start(QStringLiteral("Bob Chen %1").arg(uniqueName(mode))));
        alice.showWindow();
        const ChatUser bobContact = alice.addContact(bob.name);
        bob.client.value("add-contact", {{"username", alice.name.toStdString()}});
        ChatScreen* page = alice.open(bobContact);
        QTRY_VERIFY_WITH_TIMEOUT(
            bob.client.value("has-key", {{"peer", alice.id.toStdString()}}) == Json(true), 10000);
        const std::string toAlice = alice.id.toStdString();

        auto bobSays = [&](Json args, int count) {
            args["to"] = toAlice;
            bob.client.value("send", args);
            QTRY_COMPARE_WITH_TIMEOUT(page->messageModel()->messageCount(), count, 10000);
        };
        bobSays({{"content", "周末的照片整理好了吗？想看看海边那几张 🌊"}}, 1);
        const QString beachUrl = bob.upload(beachPicture(), QStringLiteral("海边.jpg"), alice.id);
        QVERIFY(!beachUrl.isEmpty());
        bobSays({{"content", "📷 图片"},
                 {"type", "image"},
                 {"file_name", "海边.jpg.enc"},
                 {"file_url", beachUrl.toStdString()},
                 {"file_size", 482133}},
                2);
        const QString beachId = page->messageModel()->messageAt(1)->id;
        QTRY_VERIFY_WITH_TIMEOUT(page->messageImages()->find(beachId) &&
                                     !page->messageImages()->find(beachId)->loading(),
                                 10000);

        // A real file, sealed for alice, to save.
        const QString planUrl = bob.upload(QByteArray("%PDF-1.7 ") + QByteArray(24000, 'x'),
                                           QStringLiteral("plan.pdf"), alice.id);
        QVERIFY(!planUrl.isEmpty());
        bobSays(
            {{"content", "📎 2026年春季徒步路线与装备清单（最终版，含备用路线和紧急联系人）.pdf"},
             {"type", "file"},
             {"file_name",
              "2026年春季徒步路线与装备清单（最终版，含备用路线和紧急联系人）.pdf.enc"},
             {"file_url", planUrl.toStdString()},
             {"file_size", 24009}},
            3);
        settle(300);
        QTRY_VERIFY(!page->messageList()->isAnimating());

        rightClickRow(page, 0);
        QVERIFY(topSheet(page));
        save(*alice.root, QStringLiteral("chat_sheet_message_%1.png").arg(mode));
        closeSheet(page);

        rightClickRow(page, 1);
        QVERIFY(topSheet(page));
        save(*alice.root, QStringLiteral("chat_sheet_image_%1.png").arg(mode));
        closeSheet(page);

        QTest::mouseClick(page->messageList()->viewport(), Qt::LeftButton, {},
                          contentCentre(page, 2));
        ActionSheet* sheet = topSheet(page);
        QVERIFY(sheet);
        save(*alice.root, QStringLiteral("chat_sheet_file_%1.png").arg(mode));

        QTemporaryDir folder;
        pickers->files->directory = folder.path();
        ScaffoldMessenger* messenger = ScaffoldMessenger::of(page);
        for (SheetRow* row : sheet->rows()) {
            if (row->text() == QStringLiteral("保存到文件夹"))
                QTest::mouseClick(row, Qt::LeftButton);
        }
        QTRY_VERIFY_WITH_TIMEOUT(messenger->current() && messenger->current()->text().startsWith(
                                                             QStringLiteral("已保存到: ")),
                                 15000);
        save(*alice.root, QStringLiteral("chat_saved_snackbar_%1.png").arg(mode));
        messenger->clearSnackBars();
    }
};

QTEST_MAIN(TestChatActionScreenshots)
#include "tst_chat_action_screenshots.moc"
