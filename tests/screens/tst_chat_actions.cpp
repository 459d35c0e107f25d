// What the user does with a message already in the conversation: the message, file
// and image sheets, copying, deleting, saving a received file into a folder and
// opening it with another application. The files are real: a peer in another process
// uploads them to quorra-server, sealed for the page's user or not, and sends them.
// The folder picker and the system's "open" are the plugin doubles.

#include "chat_page_fixture.h"
#include "core/safe_files.h"
#include "screens/chat/action_sheet.h"
#include "screens/navigation/snack_bar.h"
#include "services/e2e_encryption.h"
#include "services/transfers/received_file.h"
#include "services/transfers/transfers.h"
#include "widgets/alert_dialog.h"
#include "widgets/appearance.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

namespace {

struct Conversation : ChatWithBob {
    // Bob uploads `bytes` (sealed for alice when `sealed`) and sends them as a file
    // message named `name`; returns the stored file's path on the server. The upload
    // has a plain name of its own: the sent name may be no path at all.
    QString bobSendsFile(const QString& name, const QByteArray& bytes, bool sealed,
                         MessageType type = MessageType::file)
    {
        const QString uploaded =
            bob.upload(bytes, QStringLiteral("upload.bin"), sealed ? alice.id : QString());
        if (uploaded.isEmpty())
            return {};
        const std::string url = uploaded.toStdString();
        const int before = page->messageModel()->messageCount();
        const bool image = type == MessageType::image;
        bob.client.value("send", {{"to", alice.id.toStdString()},
                                  {"content", image ? "📷 图片" : ("📎 " + name).toStdString()},
                                  {"type", image ? "image" : "file"},
                                  {"file_name", name.toStdString()},
                                  {"file_url", url},
                                  {"file_size", bytes.size()}});
        if (!QTest::qWaitFor([&] { return page->messageModel()->messageCount() > before; }, 10000))
            return {};
        return QString::fromStdString(url);
    }

    int lastRow() const { return page->messageModel()->messageCount() - 1; }
};

QPoint bubbleCentre(ChatScreen* page, int row)
{
    MessageListView* list = page->messageList();
    list->scrollTo(page->messageModel()->index(row, 0));
    settle(100);
    return contentCentre(page, row);
}

void tapRow(ChatScreen* page, int row)
{
    QTest::mouseClick(page->messageList()->viewport(), Qt::LeftButton, {}, bubbleCentre(page, row));
}

void rightClickRow(ChatScreen* page, int row)
{
    rightClickAt(page, bubbleCentre(page, row));
}

Navigator* navigatorOf(ChatScreen* page)
{
    return Navigator::of(page);
}

QStringList rowTitles(ActionSheet* sheet)
{
    QStringList titles;
    for (SheetRow* row : sheet->rows())
        titles << row->text();
    return titles;
}

SheetRow* rowTitled(ActionSheet* sheet, const QString& title)
{
    for (SheetRow* row : sheet->rows()) {
        if (row->text() == title)
            return row;
    }
    return nullptr;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray sample(const char* tag, int size)
{
    QByteArray bytes(tag);
    for (int i = 0; bytes.size() < size; ++i)
        bytes.append(char((i * 131 + 7) & 0xFF));
    return bytes;
}

QString currentSnack(ChatScreen* page)
{
    SnackBar* bar = ScaffoldMessenger::of(page)->current();
    return bar ? bar->text() : QString();
}

} // namespace

class TestChatActions : public QObject {
    Q_OBJECT

    TestServer server;
    std::unique_ptr<FakePickers> pickers;
    QTemporaryDir cacheHome;

    // Taps the file row `row`, picks "保存到文件夹" into `folder` and waits for the
    // outcome: the saved path, or empty with `snack` holding what was shown instead.
    QString saveRow(ChatScreen* page, int row, const QString& folder, QString* snack = nullptr)
    {
        pickers->files->directory = folder;
        tapRow(page, row);
        auto* sheet = top<ActionSheet>(page);
        if (!sheet)
            return {};
        QSignalSpy shown(ScaffoldMessenger::of(page), &ScaffoldMessenger::snackBarShown);
        QTest::mouseClick(rowTitled(sheet, QStringLiteral("保存到文件夹")), Qt::LeftButton);
        const QString prefix = QStringLiteral("已保存到: ");
        QString last;
        (void)QTest::qWaitFor(
            [&] {
                if (shown.isEmpty())
                    return false;
                last = shown.last().at(0).toString();
                return last != QStringLiteral("正在下载...");
            },
            15000);
        if (snack)
            *snack = last;
        return last.startsWith(prefix) ? last.mid(prefix.size()) : QString();
    }

private slots:
    void initTestCase()
    {
        // Opened files go to the private cache folder: this test's own.
        qputenv("XDG_CACHE_HOME", cacheHome.path().toUtf8());
        QVERIFY(startChatPages(server, pickers));
    }

    // The file sheet shows the name and size; a taken name gets the next free number
    // (report(2).pdf after report.pdf and report(1).pdf, README(1) for a name without a
    // dot); a sealed photo.jpg.enc is saved opened, as photo.jpg; the saved snack bar
    // stays until its "打开" action is used, which opens the saved file.
    void saveToFolder()
    {
        Conversation c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        QTemporaryDir folder;
        QVERIFY(writeFile(folder.filePath(QStringLiteral("report.pdf")), "first"));
        QVERIFY(writeFile(folder.filePath(QStringLiteral("report(1).pdf")), "second"));
        QVERIFY(writeFile(folder.filePath(QStringLiteral("README")), "readme"));

        const QByteArray report = sample("%PDF-1.7 ", 2500);
        QVERIFY(!c.bobSendsFile(QStringLiteral("report.pdf"), report, false).isEmpty());
        tapRow(page, c.lastRow());
        auto* sheet = top<ActionSheet>(page);
        QVERIFY(sheet);
        QCOMPARE(rowTitles(sheet),
                 (QStringList{QStringLiteral("用其他应用打开"), QStringLiteral("保存到文件夹")}));
        QCOMPARE(sheet->findChild<QWidget*>(QStringLiteral("fileName"))->accessibleName(),
                 QStringLiteral("report.pdf"));
        QCOMPARE(sheet->findChild<QLabel*>(QStringLiteral("fileSize"))->text(),
                 QStringLiteral("2.4 KB"));
        QTest::keyClick(sheet, Qt::Key_Escape);
        QTRY_VERIFY(!top<ActionSheet>(page));

        const QString saved = saveRow(page, c.lastRow(), folder.path());
        QCOMPARE(saved, folder.filePath(QStringLiteral("report(2).pdf")));
        QCOMPARE(readFile(saved), report);
        QCOMPARE(readFile(folder.filePath(QStringLiteral("report.pdf"))), QByteArray("first"));
        QCOMPARE(readFile(folder.filePath(QStringLiteral("report(1).pdf"))), QByteArray("second"));

        // Past its 3 s the bar with the action is still there; the action opens the file.
        SnackBar* bar = ScaffoldMessenger::of(page)->current();
        QVERIFY(bar && bar->actionButton());
        QCOMPARE(bar->actionButton()->text(), QStringLiteral("打开"));
        QTest::qWait(3500);
        QCOMPARE(ScaffoldMessenger::of(page)->current(), bar);
        pickers->opener->opened.clear();
        QTest::mouseClick(bar->actionButton(), Qt::LeftButton);
        QCOMPARE(pickers->opener->opened, QStringList{saved});
        QTRY_VERIFY(!ScaffoldMessenger::of(page)->current());

        const QByteArray readme = sample("README ", 300);
        QVERIFY(!c.bobSendsFile(QStringLiteral("README"), readme, false).isEmpty());
        const QString readmePath = saveRow(page, c.lastRow(), folder.path());
        QCOMPARE(readmePath, folder.filePath(QStringLiteral("README(1)")));
        QCOMPARE(readFile(readmePath), readme);
        QCOMPARE(readFile(folder.filePath(QStringLiteral("README"))), QByteArray("readme"));

        const QByteArray photo = sample("\xFF\xD8\xFF\xE0 JFIF", 5000);
        const QString url = c.bobSendsFile(QStringLiteral("photo.jpg.enc"), photo, true);
        QVERIFY(url.endsWith(QStringLiteral(".enc")));
        const QString photoPath = saveRow(page, c.lastRow(), folder.path());
        QCOMPARE(photoPath, folder.filePath(QStringLiteral("photo.jpg")));
        QCOMPARE(readFile(photoPath), photo);
        ScaffoldMessenger::of(page)->clearSnackBars();
    }

    // Names chosen by the sender never leave the chosen folder, never make or replace
    // a hidden file, and a symbolic link planted at the name is neither followed nor
    // replaced (a dangling one included).
    void hostileNamesStayInFolder()
    {
        Conversation c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        QTemporaryDir root;
        const QString folder = root.filePath(QStringLiteral("a/b"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeFile(folder + QStringLiteral("/.bashrc"), "mine"));
        const QString outside = root.filePath(QStringLiteral("outside.txt"));
        QVERIFY(writeFile(outside, "keep"));
        QVERIFY(QFile::link(outside, folder + QStringLiteral("/linked.txt")));
        const QString nowhere = root.filePath(QStringLiteral("created-through-link"));
        QVERIFY(QFile::link(nowhere, folder + QStringLiteral("/dangling.txt")));

        const struct {
            QString sent;
            QString saved;
            QString shown = {}; // as the file sheet draws it, when checked
        } cases[] = {
            {QStringLiteral("../../x"), QStringLiteral("x")},
            {QStringLiteral("a/b"), QStringLiteral("b")},
            {QStringLiteral("..\\..\\win.txt"), QStringLiteral("win.txt")},
            {QStringLiteral(".."), QStringLiteral("__")},
            {QStringLiteral(".bashrc"), QStringLiteral("_bashrc")},
            {QStringLiteral("two\nlines.txt"), QStringLiteral("two_lines.txt")},
            {QStringLiteral(""), QStringLiteral("file")},
            {QStringLiteral("linked.txt"), QStringLiteral("linked(1).txt")},
            {QStringLiteral("dangling.txt"), QStringLiteral("dangling(1).txt")},
            // Format characters: a right-to-left override would draw this as
            // "invoicepotksed.pdf"; zero-width and tag characters hide text.
            {QStringLiteral("invoice\u202Efdp.desktop"), QStringLiteral("invoice_fdp.desktop"),
             QStringLiteral("invoicefdp.desktop")},
            {QStringLiteral("a\u200Bb\u2066c\uFEFF.txt"), QStringLiteral("a_b_c_.txt"),
             QStringLiteral("abc.txt")},
            {QString::fromUcs4(U"tag\U000E0041.txt"), QStringLiteral("tag_.txt"),
             QStringLiteral("tag.txt")},
        };
        for (const auto& kase : cases) {
            const QByteArray bytes = sample("hostile ", 200) + kase.sent.toUtf8();
            QVERIFY2(!c.bobSendsFile(kase.sent, bytes, true).isEmpty(), qPrintable(kase.sent));
            if (!kase.shown.isEmpty()) {
                tapRow(page, c.lastRow());
                auto* sheet = top<ActionSheet>(page);
                QVERIFY(sheet);
                QCOMPARE(sheet->findChild<QWidget*>(QStringLiteral("fileName"))->accessibleName(),
                         kase.shown);
                QTest::keyClick(sheet, Qt::Key_Escape);
                QTRY_VERIFY(!top<ActionSheet>(page));
            }
            QString snack;
            const QString saved = saveRow(page, c.lastRow(), folder, &snack);
            QVERIFY2(!saved.isEmpty(), qPrintable(kase.sent + QStringLiteral(": ") + snack));
            QCOMPARE(saved, folder + QLatin1Char('/') + kase.saved);
            QCOMPARE(readFile(saved), bytes);
            ScaffoldMessenger::of(page)->clearSnackBars();
        }
        QCOMPARE(readFile(folder + QStringLiteral("/.bashrc")), QByteArray("mine"));
        QCOMPARE(readFile(outside), QByteArray("keep"));
        QVERIFY(!QFileInfo::exists(nowhere));
        QCOMPARE(
            QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList{QStringLiteral("a"), QStringLiteral("outside.txt")}));
        QCOMPARE(QDir(root.filePath(QStringLiteral("a")))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("b")});
    }

    // The name rule and the private keeping of a received file on their own: a planted
    // link at the target is replaced by a regular file of mode 0600, its target untouched.
    void privateWriteReplacesLinks()
    {
        QTemporaryDir dir;
        const auto keepNew = [&](const QString& name) {
            ReceivedFile file(dir.path());
            file.write("x", 1);
            return file.keepAsNew(name);
        };
        QCOMPARE(keepNew(QStringLiteral(".env")), dir.filePath(QStringLiteral(".env")));
        QCOMPARE(keepNew(QStringLiteral(".env")), dir.filePath(QStringLiteral(".env(1)")));
        QCOMPARE(numberedSavePath(dir.path(), QStringLiteral("a.tar.gz"), 0),
                 dir.filePath(QStringLiteral("a.tar.gz")));

        const QString target = dir.filePath(QStringLiteral("target"));
        QVERIFY(writeFile(target, "keep"));
        const QString path = dir.filePath(QStringLiteral("clip.m4a"));
        QVERIFY(QFile::link(target, path));
        const auto replace = [&](const QByteArray& bytes) {
            ReceivedFile file(dir.path());
            file.write(bytes.constData(), bytes.size());
            file.keepReplacing(path);
        };
        replace("new bytes");
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(readFile(path), QByteArray("new bytes"));
        QCOMPARE(readFile(target), QByteArray("keep"));
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0600);
        replace("again");
        QCOMPARE(readFile(path), QByteArray("again"));
        // Nothing is left behind but the four files.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 4);
    }

    // Opening with another application writes the opened file into the private cache
    // folder under the safe name and hands that path to the system; a failed download
    // shows "下载失败" and writes nothing; dismissing the folder picker downloads
    // nothing and shows nothing.
    void openWithAndFailures()
    {
        Conversation c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        const QByteArray notes = sample("notes ", 800);
        QVERIFY(!c.bobSendsFile(QStringLiteral("../notes.txt.enc"), notes, true).isEmpty());
        pickers->opener->opened.clear();
        tapRow(page, c.lastRow());
        auto* sheet = top<ActionSheet>(page);
        QVERIFY(sheet);
        QTest::mouseClick(rowTitled(sheet, QStringLiteral("用其他应用打开")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(pickers->opener->opened.size(), 1, 15000);
        const QString opened = pickers->opener->opened.first();
        QCOMPARE(QFileInfo(opened).fileName(), QStringLiteral("notes.txt"));
        QVERIFY(opened.startsWith(cacheHome.path() + QLatin1Char('/')));
        QCOMPARE(readFile(opened), notes);
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(opened).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0600);
        ScaffoldMessenger::of(page)->clearSnackBars();

        // A file the server does not have.
        const int count = page->messageModel()->messageCount();
        c.bob.client.value("send", {{"to", c.alice.id.toStdString()},
                                    {"content", "📎 gone.pdf"},
                                    {"type", "file"},
                                    {"file_name", "gone.pdf"},
                                    {"file_url", "/files/no-such-file.pdf"},
                                    {"file_size", 10}});
        QTRY_COMPARE_WITH_TIMEOUT(page->messageModel()->messageCount(), count + 1, 10000);
        QCOMPARE(page->messageModel()->messageAt(count)->content, QStringLiteral("📎 gone.pdf"));
        QTemporaryDir folder;
        QString snack;
        QVERIFY(saveRow(page, c.lastRow(), folder.path(), &snack).isEmpty());
        QCOMPARE(snack, QStringLiteral("下载失败"));
        QVERIFY(
            QDir(folder.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        ScaffoldMessenger::of(page)->clearSnackBars();

        // No folder chosen.
        QSignalSpy shown(ScaffoldMessenger::of(page), &ScaffoldMessenger::snackBarShown);
        const int picks = pickers->files->directoryPicks;
        pickers->files->directory.clear();
        tapRow(page, c.lastRow() - 1);
        QTest::mouseClick(rowTitled(top<ActionSheet>(page), QStringLiteral("保存到文件夹")),
                          Qt::LeftButton);
        settle(500);
        QCOMPARE(pickers->files->directoryPicks, picks + 1);
        QCOMPARE(shown.count(), 0);
    }

    // A long press (right-click) on a text offers "复制" and "删除"; on a file message
    // too, its content being text. Copy puts the text on the clipboard and says so;
    // delete asks first, then the row and the stored message are gone.
    void copyAndDelete()
    {
        Conversation c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        c.bob.client.value("send", {{"to", c.alice.id.toStdString()}, {"content", "留着"}});
        c.bob.client.value("send", {{"to", c.alice.id.toStdString()}, {"content", "复制我 ✂"}});
        QTRY_COMPARE_WITH_TIMEOUT(page->messageModel()->messageCount(), 2, 10000);

        rightClickRow(page, 1);
        auto* sheet = top<ActionSheet>(page);
        QVERIFY(sheet);
        QCOMPARE(rowTitles(sheet), (QStringList{QStringLiteral("复制"), QStringLiteral("删除")}));
        QTest::mouseClick(rowTitled(sheet, QStringLiteral("复制")), Qt::LeftButton);
        QTRY_VERIFY(!top<ActionSheet>(page));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("复制我 ✂"));
        QTRY_COMPARE(currentSnack(page), QStringLiteral("已复制"));
        ScaffoldMessenger::of(page)->clearSnackBars();

        // "取消" keeps the message.
        const QString doomed = page->messageModel()->messageAt(1)->id;
        rightClickRow(page, 1);
        QTest::mouseClick(rowTitled(top<ActionSheet>(page), QStringLiteral("删除")),
                          Qt::LeftButton);
        auto* dialog = top<AlertDialog>(page);
        QVERIFY(dialog);
        QCOMPARE(qobject_cast<QLabel*>(dialog->title())->text(), QStringLiteral("删除消息"));
        QCOMPARE(qobject_cast<QLabel*>(dialog->content())->text(),
                 QStringLiteral("确定要删除这条消息吗？"));
        QCOMPARE(dialog->actions().size(), 2);
        QCOMPARE(dialog->actions()[0]->text(), QStringLiteral("取消"));
        QTest::mouseClick(dialog->actions()[0], Qt::LeftButton);
        QTRY_VERIFY(!top<AlertDialog>(page));
        QCOMPARE(page->messageModel()->messageCount(), 2);

        rightClickRow(page, 1);
        QTest::mouseClick(rowTitled(top<ActionSheet>(page), QStringLiteral("删除")),
                          Qt::LeftButton);
        dialog = top<AlertDialog>(page);
        QVERIFY(dialog);
        QCOMPARE(dialog->actions()[1]->text(), QStringLiteral("确定"));
        QTest::mouseClick(dialog->actions()[1], Qt::LeftButton);
        QTRY_COMPARE(page->messageModel()->messageCount(), 1);
        QCOMPARE(page->messageModel()->messageAt(0)->content, QStringLiteral("留着"));
        QVERIFY(!top<AlertDialog>(page));
        bool stored = false;
        for (const ChatMessage& m : DatabaseService().getMessages(c.bob.qid(), c.alice.id))
            stored = stored || m.id == doomed;
        QVERIFY(!stored);

        // A file message's sheet on a long press offers "复制" too.
        QVERIFY(!c.bobSendsFile(QStringLiteral("a.txt"), "abc", false).isEmpty());
        rightClickRow(page, c.lastRow());
        QCOMPARE(rowTitles(top<ActionSheet>(page)),
                 (QStringList{QStringLiteral("复制"), QStringLiteral("删除")}));
        QTest::keyClick(top<ActionSheet>(page), Qt::Key_Escape);
    }

    // The keyboard reaches the messages with Tab, moves among them with the arrows and
    // opens a message's sheet with the Menu key or Shift+F10, as a right-click does.
    // The sheet keeps Tab inside, lies on a named pane, and gives the focus back to
    // the list when it closes.
    void keyboardOpensActions()
    {
        Conversation c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        c.bob.client.value("send", {{"to", c.alice.id.toStdString()}, {"content", "第一条"}});
        c.bob.client.value("send", {{"to", c.alice.id.toStdString()}, {"content", "第二条"}});
        QTRY_COMPARE_WITH_TIMEOUT(page->messageModel()->messageCount(), 2, 10000);
        MessageListView* list = page->messageList();

        part(page, "videoCallButton")->setFocus();
        QTRY_VERIFY(list->isVisible()); // in place of the empty conversation
        part(page, "videoCallButton")->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), list);
        QCOMPARE(list->currentIndex().row(), 1); // the newest first
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(list->currentIndex().row(), 0);

        QTest::keyClick(list, Qt::Key_Menu);
        auto* sheet = top<ActionSheet>(page);
        QVERIFY(sheet);
        QCOMPARE(rowTitles(sheet), (QStringList{QStringLiteral("复制"), QStringLiteral("删除")}));
        QVERIFY(!sheet->parentWidget()->accessibleName().isEmpty() ||
                !sheet->accessibleName().isEmpty());
        QCOMPARE(sheet->parentWidget()->focusPolicy(), Qt::NoFocus);
        // Tab goes round the sheet's rows, never to the page below.
        QSet<QWidget*> reached;
        for (int i = 0; i < 5; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(sheet->isAncestorOf(QApplication::focusWidget()));
            reached << QApplication::focusWidget();
        }
        QCOMPARE(reached.size(), 2);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!top<ActionSheet>(page));
        QCOMPARE(QApplication::focusWidget(), list);

        // Shift+F10 on the first message, then "复制" with the keyboard.
        QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
        sheet = top<ActionSheet>(page);
        QVERIFY(sheet);
        QWidget* copyRow = rowTitled(sheet, QStringLiteral("复制"));
        copyRow->setFocus(Qt::TabFocusReason);
        QTest::keyClick(copyRow, Qt::Key_Space);
        QTRY_VERIFY(!top<ActionSheet>(page));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("第一条"));
        QCOMPARE(QApplication::focusWidget(), list);
    }

    // A message brought in by scrolling back is deleted like a recent one: its row goes
    // and cannot be deleted twice.
    void deleteFromOlderPage()
    {
        PageUser alice;
        QVERIFY(alice.registerAndConnect(uniqueName("alice")));
        const QString bobId = QStringLiteral("bob-id-0002");
        auto idOf = [](int i) { return QStringLiteral("m%1").arg(i, 3, 10, QChar('0')); };
        {
            DatabaseService db;
            db.saveContact(ChatUser{.id = bobId, .username = QStringLiteral("bob")});
            const qint64 start = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
            for (int i = 0; i < 80; ++i)
                db.insertMessage(ChatMessage{.id = idOf(i),
                                             .from = bobId,
                                             .to = alice.id,
                                             .content = QStringLiteral("message %1").arg(i),
                                             .type = MessageType::text,
                                             .timestamp = QDateTime::fromMSecsSinceEpoch(start + i * 1000),
                                             .status = MessageStatus::delivered});
        }
        alice.chat->dispose();
        alice.startSession(); // the restart: the session holds the newest 50
        QTRY_COMPARE(alice.chat->getMessages(bobId)->size(), 50);
        alice.showWindow();
        ChatScreen* page = alice.open(*alice.chat->contacts().find(bobId));
        MessageListModel* model = page->messageModel();
        MessageListView* list = page->messageList();
        QTRY_VERIFY(list->isAtEnd() && !list->isAnimating()); // the page went to the end
        list->verticalScrollBar()->setValue(0);
        QTRY_COMPARE(model->messageCount(), 80);
        QCOMPARE(model->messageAt(9)->id, idOf(9));

        rightClickRow(page, 9);
        QTest::mouseClick(rowTitled(top<ActionSheet>(page), QStringLiteral("删除")),
                          Qt::LeftButton);
        auto* dialog = top<AlertDialog>(page);
        QVERIFY(dialog);
        QTest::mouseClick(dialog->actions()[1], Qt::LeftButton);
        QTRY_COMPARE(model->messageCount(), 79);
        QCOMPARE(model->messageAt(8)->id, idOf(8));
        QCOMPARE(model->messageAt(9)->id, idOf(10));
        const QList<ChatMessage> stored =
            DatabaseService().getMessagesBefore(bobId, alice.id, std::nullopt, 100);
        QCOMPARE(stored.size(), 79);
        for (const ChatMessage& m : stored)
            QVERIFY(m.id != idOf(9));
    }

    // Closing the page while a save downloads cancels it: nothing is written into the
    // folder (not even a hidden part of the file), and nothing is shown.
    void closingThePageCancelsTheSave()
    {
        Conversation c;
        QVERIFY(c.start());
        ChatScreen* page = c.page;
        const QByteArray bytes = sample("late ", 8 * 1024 * 1024);
        QVERIFY(!c.bobSendsFile(QStringLiteral("late.bin"), bytes, true).isEmpty());
        const QString messageId = c.alice.chat->getMessages(c.bob.qid())->last().id;
        QTemporaryDir folder;
        pickers->files->directory = folder.path();
        tapRow(page, c.lastRow());
        ScaffoldMessenger* messenger = ScaffoldMessenger::of(page);
        QSignalSpy shown(messenger, &ScaffoldMessenger::snackBarShown);
        QTest::mouseClick(rowTitled(top<ActionSheet>(page), QStringLiteral("保存到文件夹")),
                          Qt::LeftButton);
        Transfers* transfers = c.alice.chat->transfers();
        QVERIFY(transfers->find(messageId));
        Navigator* nav = navigatorOf(page);
        nav->pop(); // the page closes while the download runs
        QTRY_VERIFY_WITH_TIMEOUT(!transfers->find(messageId), 10000);
        settle(300);
        QCOMPARE(
            QDir(folder.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList());
        for (const auto& args : shown)
            QVERIFY(!args.at(0).toString().startsWith(QStringLiteral("已保存到")));
    }
};

QTEST_MAIN(TestChatActions)
#include "tst_chat_actions.moc"
