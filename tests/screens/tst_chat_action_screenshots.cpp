// Writes the chat page's action sheets and the "saved" snack bar, light and dark, at
// 1280x800 as PNG files under <build>/test/screenshots/<state>_<light|dark>.png,
// for people to look at. The conversation and the saved file are real: quorra-server
// and a peer in another process.

#include "chat_page_fixture.h"
#include "screens/chat/action_sheet.h"
#include "screens/chat/encrypted_image.h"
#include "screens/chat/message_images.h"
#include "screens/navigation/snack_bar.h"
#include "screenshots.h"
#include "widgets/appearance.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

void rightClickRow(ChatScreen* page, int row)
{
    // This helper does not scroll the list, so it relies on the row's bubble already being on
    // screen; the three short rows below are.
    rightClickAt(page, contentCentre(page, row));
}

} // namespace

class TestChatActionScreenshots : public QObject {
    Q_OBJECT

    TestServer server;
    std::unique_ptr<FakePickers> pickers;

    // No hover highlight on a sheet row.
    static void save(QWidget& root, const QString& name)
    {
        saveWindow(root, name, QPoint(640, 120), 60);
    }

    // Closes the sheet on top, as Escape does.
    static void closeSheet(ChatScreen* page)
    {
        // If no sheet is open, Escape is skipped and the wait below passes at once.
        if (ActionSheet* sheet = top<ActionSheet>(page))
            QTest::keyClick(sheet, Qt::Key_Escape);
        // Waiting until the sheet is gone keeps the next click from landing on a sheet that is
        // still closing. A failure here returns only from this helper.
        QTRY_VERIFY(!top<ActionSheet>(page));
    }

private slots:
    // This starts the server and creates the picker doubles, which `sheets` later points at a
    // temporary folder.
    void initTestCase() { startChatScreenshots(server, pickers); }

    // Each data row supplies the `dark` flag fetched below, so `sheets` runs once per brightness.
    void sheets_data() { addLightAndDarkRows(); }

    void sheets()
    {
        QFETCH(bool, dark);
        // The returned mode string becomes the suffix of every screenshot name.
        const QString mode = forceBrightness(dark);

        PageUser alice;
        Peer bob{"bob"};
        ChatScreen* page = openForScreenshots(alice, bob, mode);
        QVERIFY(page);
        // Bob sends nothing until his client reports a key for alice, so what he seals for her can
        // be opened on her page.
        QTRY_VERIFY_WITH_TIMEOUT(
            bob.client.value("has-key", {{"peer", alice.id.toStdString()}}) == Json(true), 10000);
        const std::string toAlice = alice.id.toStdString();

        // The helper fills in the recipient and waits until the page holds `count` messages, so
        // the counts 1, 2 and 3 are running totals.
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
        // Row 1 is the image, the second message sent. Its image must finish loading, or the
        // screenshot would show it still loading.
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
        // Rows are hit by coordinates, so the list must have stopped animating into place first.
        settle(300);
        QTRY_VERIFY(!page->messageList()->isAnimating());

        rightClickRow(page, 0);
        QVERIFY(top<ActionSheet>(page));
        save(*alice.root, QStringLiteral("sheet_message_%1.png").arg(mode));
        closeSheet(page);

        rightClickRow(page, 1);
        QVERIFY(top<ActionSheet>(page));
        save(*alice.root, QStringLiteral("sheet_image_%1.png").arg(mode));
        closeSheet(page);

        // A left click on the file row opens the file sheet, while a right-click on a file message
        // offers copy and delete instead.
        QTest::mouseClick(page->messageList()->viewport(), Qt::LeftButton, {},
                          contentCentre(page, 2));
        ActionSheet* sheet = top<ActionSheet>(page);
        QVERIFY(sheet);
        save(*alice.root, QStringLiteral("sheet_file_%1.png").arg(mode));

        QTemporaryDir folder;
        // The folder picker double answers with this folder, so the save needs no dialog and lands
        // in a directory that is removed afterwards.
        pickers->files->directory = folder.path();
        ScaffoldMessenger* messenger = ScaffoldMessenger::of(page);
        // When no row has this text, nothing is clicked and the wait below times out.
        for (SheetRow* row : sheet->rows()) {
            if (row->text() == QStringLiteral("保存到文件夹"))
                QTest::mouseClick(row, Qt::LeftButton);
        }
        // Only a bar starting with the saved prefix ends the wait, so an earlier bar with other
        // text does not.
        QTRY_VERIFY_WITH_TIMEOUT(messenger->current() && messenger->current()->text().startsWith(
                                                             QStringLiteral("已保存到: ")),
                                 15000);
        save(*alice.root, QStringLiteral("saved_snackbar_%1.png").arg(mode));
        // The saved bar stays until its action is used, so it is cleared here instead.
        messenger->clearSnackBars();
    }
};

QTEST_MAIN(TestChatActionScreenshots)
#include "tst_chat_action_screenshots.moc"
