// The assistant's three pages against a local fake AI endpoint, a real SQLite file and
// the real keychain of the test session: the key dialog, sending and storing, the
// title rule, failures, the counts on the service list and a page closed while its
// request runs.

#include "ai_screen_fixture.h"
#include "diagnostics.h"
#include "screens/ai/ai_message_view.h"
#include "services/ai/ai_key_store.h"
#include "widgets/icon_button.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>
#include <fake_http_server.h>
#include <plugins/settings_preference_store.h>

using namespace aitest;

namespace {

// Builds a minimal chat-completions JSON body with a single assistant message, splicing the given
// bytes in raw as its content. Callers pass only text without quotes or backslashes. For example,
// "好的" becomes {"choices":[{"message":{"role":"assistant","content":"好的"}}]}.
QByteArray chatReply(const QByteArray& text)
{
    return R"({"choices":[{"message":{"role":"assistant","content":")" + text + R"("}}]})";
}

// Flattens messages to "role:content" strings in their original order, so a whole conversation can
// be compared in one QCOMPARE and a mismatch prints readably, e.g. "user:在吗".
QStringList contents(const QList<AIMessage>& messages)
{
    QStringList list;
    for (const AIMessage& m : messages)
        list << m.role + QLatin1Char(':') + m.content;
    return list;
}

// Returns an empty array when the file cannot be opened, so a settings file that was never written
// counts as not containing the key.
QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns the first button whose visible text matches exactly, or nullptr, so callers can QVERIFY
// on the result before clicking it.
QPushButton* dialogButton(QWidget* dialog, const QString& text)
{
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

// One temporary directory, fake endpoint, preference store and database are shared by every slot.
// Each slot therefore sets the key, the canned reply and the request log it depends on rather than
// trusting what earlier slots left behind.
class AIScreensTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Replies set with replyToAll and the request log persist across slots until changed or
    // cleared.
    FakeHttpServer m_endpoint;
    // The same object is registered with PluginRegistry in initTestCase, so storeKey and forgetKey
    // write the store that the pages read under "SharedPreferencesPlugin".
    std::shared_ptr<SettingsPreferenceStore> m_prefs;
    // Lets the test check what the pages stored and seed conversations and messages before a page
    // opens.
    AIDatabase m_db;

    // Used both to create the store and to read the raw file back, so the tests can check that a
    // key never lands in it.
    QString settingsPath() const { return m_dir.filePath(QStringLiteral("quorra.ini")); }

    // Writes under "ai_key_" plus the id, e.g. "ai_key_deepseek". A failing QVERIFY here returns
    // only from this helper, not from the calling test.
    void storeKey(const QString& serviceId, const QString& key)
    {
        QVERIFY(run(m_prefs->setString(QStringLiteral("ai_key_") + serviceId, key)));
    }

    // Removes the entry that storeKey writes for the service, using the same "ai_key_" prefix.
    void forgetKey(const QString& serviceId)
    {
        QVERIFY(run(m_prefs->remove(QStringLiteral("ai_key_") + serviceId)));
    }

    // Points the page's client at the fake endpoint before anything is sent. A page opened another
    // way, such as the one pushed by the list's new-conversation button, needs the same override
    // set by hand.
    AIChatDetailScreen* openChat(Window& w, const QString& serviceId,
                                 std::optional<AIConversation> conversation = std::nullopt)
    {
        // With nullopt the page starts without a conversation; a passed conversation is the one
        // whose messages the later checks expect to see.
        auto* page = w.push(new AIChatDetailScreen(service(serviceId), std::move(conversation)));
        page->client()->setOriginOverride(m_endpoint.origin());
        return page;
    }

    // Sets the text directly instead of typing it, so spaces and newlines arrive exactly as given
    // and no key events reach the page.
    static void type(AIChatDetailScreen* page, const QString& text)
    {
        page->input()->setPlainText(text);
    }

    // Sends by clicking, because Enter in the input only adds a new line, as
    // accessibleNamesAndTabOrder shows.
    static void send(AIChatDetailScreen* page)
    {
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
    }

private slots:
    // Runs once before every slot. Data goes to the temporary directory, and the store is
    // registered before any Window exists.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        useTemporaryData(m_dir);
        m_prefs = std::make_shared<SettingsPreferenceStore>(settingsPath());
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("SharedPreferencesPlugin"), m_prefs);
        // A port of 0 means the fake server is not listening, so every request would fail for the
        // wrong reason.
        QVERIFY(m_endpoint.port() != 0);
    }

    // Pins the title rule. Text of up to 20 UTF-16 units is kept whole; longer text keeps its
    // first 20 units plus "...", stepping back one unit if the cut would split a surrogate pair.
    void titleRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::newRow("20 stays whole") << "12345678901234567890"
                                        << "12345678901234567890";
        QTest::newRow("21 is cut") << "123456789012345678901"
                                   << "12345678901234567890...";
        // Each of these characters is one unit: the text has 25, so the first 20 are kept.
        QTest::newRow("chinese") << "请用一句话解释什么是量子计算以及它和经典计算的区别"
                                 << "请用一句话解释什么是量子计算以及它和经典...";
        // A character outside the BMP counts two units and is never cut in half.
        QTest::newRow("surrogate at the cut")
            << QString(19, QLatin1Char('a')) + "😀b" << QString(19, QLatin1Char('a')) + "...";
        // Here 18 + 2 = 20 units end exactly after the pair, so the emoji stays and only "b" is
        // dropped. In the row above, 19 + 2 = 21 would cross the limit, so the cut falls back to
        // 19.
        QTest::newRow("surrogate fits")
            << QString(18, QLatin1Char('a')) + "😀b" << QString(18, QLatin1Char('a')) + "😀...";
    }

    // Calls the static title function directly; no window is needed.
    void titleRule()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        QCOMPARE(AIChatDetailScreen::conversationTitle(text), title);
    }

    // No key: the dialog asks for one and the text stays; the key goes to the keychain
    // and is shown nowhere; the next press sends, shows the reply and stores both.
    void keyDialogThenSend()
    {
        // Starts this service without a stored entry, so the first real send must ask for a key.
        forgetKey(QStringLiteral("deepseek"));
        // Captures diagnostics for the whole slot, so the end can check that no line contains the
        // key.
        DiagnosticCapture diagnostics;
        // The markup in the reply is used later to check that it is shown as text, not rendered.
        m_endpoint.replyToAll(
            {200, "application/json", chatReply("<b>你好</b>，有什么可以帮你？")});
        // Requests left over from earlier slots would break the isEmpty and size checks below.
        m_endpoint.clearRequests();
        Window w;
        AIChatDetailScreen* page = openChat(w, QStringLiteral("deepseek"));

        // Only white space: nothing happens.
        type(page, QStringLiteral("   \n  "));
        send(page);
        // A fixed wait, since a QTRY on an absent dialog would pass at once.
        QTest::qWait(100);
        QVERIFY(!w.dialog(QStringLiteral("keyDialog")));

        // Spaces at both ends check that the input keeps them on a failed send, while the stored
        // question is trimmed.
        const QString typed = QStringLiteral("  第一个问题：今天天气怎么样？  ");
        type(page, typed);
        send(page);
        // Asking for a key must leave the input, the message list, the request log and the
        // database untouched.
        QTRY_VERIFY(w.dialog(QStringLiteral("keyDialog")));
        AIDialog* dialog = w.dialog(QStringLiteral("keyDialog"));
        QCOMPARE(page->input()->toPlainText(), typed);
        QVERIFY(m_endpoint.requests().isEmpty());
        QVERIFY(page->messages().isEmpty());
        QVERIFY(run(m_db.loadConversations(QStringLiteral("deepseek"))).isEmpty());

        // The accessible name carries the service's display name.
        QCOMPARE(dialog->accessibleName(), QStringLiteral("输入 DeepSeek API Key"));
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(dialog);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::Dialog);
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("keyField"));
        QVERIFY(field);
        // Password echo keeps the typed key off the screen.
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        QCOMPARE(field->placeholderText(), QStringLiteral("sk-..."));
        QVERIFY(!field->accessibleName().isEmpty());
        QVERIFY(dialogButton(dialog, QStringLiteral("取消")));
        QPushButton* save = dialogButton(dialog, QStringLiteral("保存"));
        QVERIFY(save);

        // Escape closes it; the text is still there.
        QTest::keyClick(field, Qt::Key_Escape);
        // Escape dismisses like Cancel: nothing is stored and the typed text stays, so the next
        // press asks again.
        QTRY_VERIFY(!w.dialog(QStringLiteral("keyDialog")));
        QCOMPARE(page->input()->toPlainText(), typed);

        send(page);
        QTRY_VERIFY(w.dialog(QStringLiteral("keyDialog")));
        // The old dialog was destroyed, so the dialog, field and button are looked up again rather
        // than reusing the old pointers.
        dialog = w.dialog(QStringLiteral("keyDialog"));
        field = dialog->findChild<QLineEdit*>(QStringLiteral("keyField"));
        save = dialogButton(dialog, QStringLiteral("保存"));
        const QString key = QStringLiteral("sk-ds-secret-0451");
        // The spaces around the key check that it is trimmed before storage.
        QTest::keyClicks(field, QStringLiteral(" ") + key + QStringLiteral(" "));
        QTest::mouseClick(save, Qt::LeftButton);
        QTRY_VERIFY(!w.dialog(QStringLiteral("keyDialog")));
        QVERIFY(m_endpoint.requests().isEmpty()); // saving does not send

        // Stored trimmed, in the keychain and not in the settings file; shown nowhere.
        QCOMPARE(run(AIKeyStore::getKey(QStringLiteral("deepseek"))), std::optional<QString>(key));
        QVERIFY(!fileText(settingsPath()).contains(key.toUtf8()));
        // Scans every line edit under the navigator, so the key must not sit in any field after
        // the dialog closes.
        for (QLineEdit* edit : w.nav->findChildren<QLineEdit*>())
            QVERIFY(!edit->text().contains(key));

        // A key now exists, so a single press sends.
        send(page);
        QTRY_COMPARE(page->messages().size(), 2);
        // The input is checked only after loading ends.
        QTRY_VERIFY(!page->isLoading());
        QCOMPARE(page->input()->toPlainText(), QString());
        QCOMPARE(m_endpoint.requests().size(), 1);
        // The trimmed key goes out as a Bearer token.
        QCOMPARE(m_endpoint.requests().first().header("Authorization"), "Bearer " + key.toUtf8());
        const QString question = typed.trimmed();
        const QString answer = QStringLiteral("<b>你好</b>，有什么可以帮你？");
        // The user's trimmed question comes first, then the reply, exactly as received.
        QCOMPARE(contents(page->messages()),
                 QStringList({"user:" + question, "assistant:" + answer}));
        // Shown as it came, not as markup.
        QCOMPARE(page->messageView()->model()->index(1, 0).data(Qt::AccessibleTextRole).toString(),
                 answer);

        // Exactly one conversation row is saved, with the page's id and a title derived from the
        // trimmed question by the rule tested in titleRule.
        const auto conversations = run(m_db.loadConversations(QStringLiteral("deepseek")));
        QCOMPARE(conversations.size(), 1);
        QCOMPARE(conversations.first().id, page->conversationId());
        QCOMPARE(conversations.first().title, AIChatDetailScreen::conversationTitle(question));
        // The stored messages match the page's messages in order.
        QCOMPARE(contents(run(m_db.loadMessages(page->conversationId()))),
                 contents(page->messages()));

        // The newest message is scrolled into view and nothing keeps animating.
        QTRY_COMPARE(page->messageView()->verticalScrollBar()->value(),
                     page->messageView()->verticalScrollBar()->maximum());
        // Once the reply is in, the progress bar is hidden and no longer animating.
        QVERIFY(!page->findChild<AILinearProgress*>()->isVisible());
        QVERIFY(!page->findChild<AILinearProgress*>()->isAnimating());

        // Every captured line is checked; QVERIFY2 prints any offending line.
        for (const QString& line : diagnostics.lines())
            QVERIFY2(!line.contains(key), qPrintable(line));
        // Any diagnostic line beginning "[Prefs]" fails the slot, not only lines containing the
        // key.
        QVERIFY(!diagnostics.containsPrefix(QStringLiteral("[Prefs]"))); // the real keychain
    }

    // Failures show the service's text in the error dialog with its console address;
    // the user's message stays, nothing is stored for the failed request.
    void failureDialog_data()
    {
        // The columns are the HTTP status, the raw response body and the exact text expected in
        // the dialog.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        // For 402 the body's message is not shown. The service's own fixed text is used, followed
        // by its console address on a second line.
        QTest::newRow("402")
            << 402 << QByteArray(R"({"error":{"message":"Insufficient"}})")
            << "账户余额不足，请前往 DeepSeek 平台充值\nhttps://platform.deepseek.com";
        // For 400 the "msg" detail is appended after the colon.
        QTest::newRow("400 with detail")
            << 400 << QByteArray(R"({"error":{"msg":"bad"}})") << "请求格式错误：bad";
        // An empty body still gives a fixed text. This row also drives the branch that asks for a
        // new key on the next send.
        QTest::newRow("401") << 401 << QByteArray() << "API Key 无效或已过期，请检查后重新输入";
    }

    void failureDialog()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        // A key is stored so that sending goes straight to the endpoint.
        storeKey(QStringLiteral("deepseek"), QStringLiteral("sk-x"));
        // Every request gets this status, so the retry below fails in the same way.
        m_endpoint.replyToAll({status, "application/json", body});
        m_endpoint.clearRequests();
        Window w;
        AIChatDetailScreen* page = openChat(w, QStringLiteral("deepseek"));
        type(page, QStringLiteral("会失败的问题"));
        send(page);
        QTRY_VERIFY(w.dialog(QStringLiteral("errorDialog")));
        AIDialog* dialog = w.dialog(QStringLiteral("errorDialog"));
        QCOMPARE(dialog->accessibleName(), QStringLiteral("请求失败"));
        QCOMPARE(QAccessible::queryAccessibleInterface(dialog)->role(), QAccessible::Dialog);
        // The error text and the console address are separate labels.
        QCOMPARE(labelText(dialog, QStringLiteral("errorText")), text);
        QCOMPARE(labelText(dialog, QStringLiteral("consoleUrl")),
                 QStringLiteral("https://platform.deepseek.com"));
        // Searches every label, because the platform line is matched only by its exact text.
        bool platformLine = false;
        for (QLabel* l : dialog->findChildren<QLabel*>())
            platformLine |= l->text() == QStringLiteral("DeepSeek 官方平台：");
        QVERIFY(platformLine);
        // All labels must be plain text, so text coming from the service is never interpreted as
        // markup.
        for (QLabel* l : dialog->findChildren<QLabel*>())
            QCOMPARE(l->textFormat(), Qt::PlainText);

        QVERIFY(!page->isLoading());
        // On failure the user's message stays, both on the page and in the database, and no
        // assistant message is added.
        QCOMPARE(contents(page->messages()), QStringList({"user:会失败的问题"}));
        QCOMPARE(contents(run(m_db.loadMessages(page->conversationId()))),
                 QStringList({"user:会失败的问题"}));

        // Tab stays inside the dialog.
        w.nav->activateWindow();
        // Tab and focus work only in an active window.
        QVERIFY(QTest::qWaitForWindowActive(w.nav.get()));
        // Four Tabs is enough to pass through every control in the dialog; after each one, focus
        // must still be inside it.
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(dialog->isAncestorOf(QApplication::focusWidget()));
        }

        // "确定" closes it and the page stays usable.
        QTest::mouseClick(dialogButton(dialog, QStringLiteral("确定")), Qt::LeftButton);
        QTRY_VERIFY(!w.dialog(QStringLiteral("errorDialog")));
        type(page, QStringLiteral("再试一次"));
        send(page);
        // After a 401, the next send opens the key dialog without a request, so the log stays at
        // 1. Any other status sends again and fails the same way, giving 2.
        if (status == 401) {
            // The service turned the key down: the next press asks for a new one.
            QTRY_VERIFY(w.dialog(QStringLiteral("keyDialog")));
            QCOMPARE(m_endpoint.requests().size(), 1);
        } else {
            QTRY_VERIFY(w.dialog(QStringLiteral("errorDialog")));
            QCOMPARE(m_endpoint.requests().size(), 2);
        }
    }

    // Tab walks the chat page in reading order and comes round to "返回": the back
    // button, the messages, the input, the send button.
    void keyboardWalksThePage()
    {
        storeKey(QStringLiteral("glm"), QStringLiteral("sk-glm"));
        // Requests are not cleared here, since this slot never counts them.
        m_endpoint.replyToAll({200, "application/json", chatReply("你好")});
        Window w;
        AIChatDetailScreen* page = openChat(w, QStringLiteral("glm"));
        type(page, QStringLiteral("在吗"));
        send(page);
        QTRY_COMPARE(page->messages().size(), 2);
        QTRY_VERIFY(!page->isLoading());
        w.nav->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.nav.get()));
        // Starts from the back button, so the four Tabs record the rest of the cycle and end back
        // on it.
        QWidget* back = page->findChild<QWidget*>(QStringLiteral("backButton"));
        back->setFocus(Qt::TabFocusReason);
        QStringList order;
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(order, (QStringList{"messageList", "messageInput", "sendButton", "backButton"}));
        auto* list = page->findChild<QAbstractItemView*>(QStringLiteral("messageList"));
        // Tabbing from the back button into the list makes row 1, the reply, the current row.
        QTest::keyClick(back, Qt::Key_Tab);
        QCOMPARE(list->currentIndex().row(), 1); // on the newest message
        // Up moves to the older message.
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(list->currentIndex().row(), 0);
    }

    // The badge on the service list follows a conversation started from its list and
    // one deleted there.
    void countsFollowNewAndDeleted()
    {
        const QString id = QStringLiteral("qwen");
        storeKey(id, QStringLiteral("sk-qwen"));
        m_endpoint.replyToAll({200, "application/json", chatReply("好的")});
        Window w;
        auto* select = w.push(new AIModelSelectScreen());
        // The -1 default tells a missing entry apart from a real 0.
        QCOMPARE(select->counts().value(id, -1), 0);
        // The list shows all 8 services.
        QCOMPARE(select->listView()->model()->rowCount(), 8);

        // Finds the id's row in aiModels, whose order the list follows, as the "Qwen" display
        // check confirms.
        int row = 0;
        while (aiModels.at(row).id != id)
            ++row;
        const QModelIndex index = select->listView()->model()->index(row, 0);
        QCOMPARE(index.data().toString(), QStringLiteral("Qwen"));
        // A click on the row's centre opens that service's conversation list.
        QTest::mouseClick(select->listView()->viewport(), Qt::LeftButton, {},
                          select->listView()->visualRect(index).center());
        auto* list = w.topAs<AIConversationListScreen>();
        QVERIFY(list);
        QTRY_VERIFY(list->findChild<QLabel*>(QStringLiteral("emptyText"))->isVisible());
        QCOMPARE(list->findChild<QLabel*>(QStringLiteral("emptyText"))->text(),
                 QStringLiteral("没有历史对话"));

        // The floating button must have an accessible name, since it shows no text.
        auto* fab = list->findChild<QAbstractButton*>(QStringLiteral("newConversationButton"));
        QVERIFY(fab && !fab->accessibleName().isEmpty());
        QTest::mouseClick(fab, Qt::LeftButton, {}, fab->rect().center());
        auto* chat = w.topAs<AIChatDetailScreen>();
        QVERIFY(chat);
        // This page was not opened by openChat, so the override is set here before sending.
        chat->client()->setOriginOverride(m_endpoint.origin());
        type(chat, QStringLiteral("一个新的对话"));
        send(chat);
        QTRY_COMPARE(chat->messages().size(), 2);
        // The id is kept so the test can later check that deleting the row also deleted its
        // messages.
        const QString convId = chat->conversationId();

        QTest::mouseClick(chat->findChild<QAbstractButton*>(QStringLiteral("backButton")),
                          Qt::LeftButton);
        // Back returns to the same list screen, which must now show the new conversation.
        QTRY_COMPARE(w.top(), list);
        QTRY_COMPARE(list->conversations().size(), 1);
        QVERIFY(list->listView()->isVisible());
        const QModelIndex first = list->listView()->model()->index(0, 0);
        QCOMPARE(first.data().toString(), QStringLiteral("一个新的对话"));
        // The date has no zero padding: month 5 and day 3 end in "/5/3".
        const QDate today = QDate::currentDate();
        QCOMPARE(first.data(Qt::AccessibleDescriptionRole).toString(),
                 QStringLiteral("%1/%2/%3").arg(today.year()).arg(today.month()).arg(today.day()));

        QTest::mouseClick(list->findChild<QAbstractButton*>(QStringLiteral("backButton")),
                          Qt::LeftButton);
        QTRY_COMPARE(w.top(), select);
        // The badge reaches 1 only after returning to the select screen.
        QTRY_COMPARE(select->counts().value(id), 1);

        // Delete through the row's bin: no question asked, the messages go too.
        QTest::mouseClick(select->listView()->viewport(), Qt::LeftButton, {},
                          select->listView()->visualRect(index).center());
        // The list is opened again, so the new top screen is fetched instead of reusing the old
        // pointer.
        list = w.topAs<AIConversationListScreen>();
        QTRY_COMPARE(list->conversations().size(), 1);
        // Clicks the row's bin at the rect the list reports for row 0.
        QTest::mouseClick(list->listView()->viewport(), Qt::LeftButton, {},
                          list->deleteButtonRect(0).center());
        QTRY_VERIFY(list->conversations().isEmpty());
        QTRY_VERIFY(list->findChild<QLabel*>(QStringLiteral("emptyText"))->isVisible());
        QCOMPARE(w.top(), list); // the row's bin did not open the conversation
        // Deleting the conversation removes its messages as well.
        QVERIFY(run(m_db.loadMessages(convId)).isEmpty());

        QTest::mouseClick(list->findChild<QAbstractButton*>(QStringLiteral("backButton")),
                          Qt::LeftButton);
        QTRY_COMPARE(w.top(), select);
        // The badge drops back to 0 once the select screen is on top again.
        QTRY_COMPARE(select->counts().value(id, -1), 0);
    }

    // The conversation list without a pointer: Enter opens the current conversation and
    // Delete removes it without asking. A press held as long as a long press still opens
    // its row: the list has no context actions.
    void conversationListKeysAndHeldPress()
    {
        const QString id = QStringLiteral("minimax");
        const QDateTime now = QDateTime::currentDateTime();
        // keys-1 is 60 s newer, and the list puts it in row 0, as the held press below confirms.
        for (const AIConversation& c :
             {AIConversation{QStringLiteral("keys-1"), id, QStringLiteral("一"), now},
              AIConversation{QStringLiteral("keys-2"), id, QStringLiteral("二"), now.addSecs(-60)}})
            run(m_db.saveConversation(c));
        Window w;
        auto* list = w.push(new AIConversationListScreen(service(id)));
        QTRY_COMPARE(list->conversations().size(), 2);
        RowListView* view = list->listView();
        // Looks up w.top() at call time, so it closes whatever page is open.
        const auto back = [&w] {
            QTest::mouseClick(w.top()->findChild<QAbstractButton*>(QStringLiteral("backButton")),
                              Qt::LeftButton);
        };

        view->setFocus(Qt::TabFocusReason);
        QCOMPARE(view->currentIndex().row(), 0);
        // Down selects keys-2, the older conversation, and Return opens it.
        QTest::keyClick(view, Qt::Key_Down);
        QTest::keyClick(view, Qt::Key_Return);
        QTRY_VERIFY(w.topAs<AIChatDetailScreen>());
        QCOMPARE(w.topAs<AIChatDetailScreen>()->conversationId(), QStringLiteral("keys-2"));
        back();
        QTRY_COMPARE(w.top(), list);

        const QPoint first = view->visualRect(view->model()->index(0, 0)).center();
        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, first);
        // Holds 150 ms past the long-press threshold, so the press surely counts as long.
        QTest::qWait(RowListView::longPressMs + 150);
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, first);
        QTRY_VERIFY(w.topAs<AIChatDetailScreen>());
        QCOMPARE(w.topAs<AIChatDetailScreen>()->conversationId(), QStringLiteral("keys-1"));
        back();
        QTRY_COMPARE(w.top(), list);

        // Focus returns with row 0 current before Delete is pressed.
        view->setFocus(Qt::TabFocusReason);
        QCOMPARE(view->currentIndex().row(), 0);
        // Delete removes keys-1 at once, with no question, and the list stays on top.
        QTest::keyClick(view, Qt::Key_Delete);
        QTRY_COMPARE(list->conversations().size(), 1);
        QCOMPARE(list->conversations().first().id, QStringLiteral("keys-2"));
        QCOMPARE(w.top(), list);
        QVERIFY(run(m_db.loadConversations(id)).size() == 1);
    }

    // While the service thinks, presses do nothing; the page may be closed, and the
    // reply is still stored and shows when the conversation is opened again.
    void pageClosedWhileRequestRuns()
    {
        const QString id = QStringLiteral("chatgpt");
        storeKey(id, QStringLiteral("sk-oa"));
        m_endpoint.replyToAll({200, "application/json", chatReply("迟到的回复")});
        m_endpoint.clearRequests();
        // Held replies keep the request pending until releaseHeld.
        m_endpoint.setHoldReplies(true);
        QString convId;
        {
            Window w;
            // A QPointer becomes null when the page is deleted, which lets QTRY_VERIFY(!page) wait
            // for it.
            QPointer<AIChatDetailScreen> page = openChat(w, id);
            type(page, QStringLiteral("慢慢想"));
            send(page);
            // Waits until the server is actually holding the request, so the page is known to be
            // loading.
            QTRY_COMPARE(m_endpoint.heldCount(), 1);
            QVERIFY(page->isLoading());
            QVERIFY(page->findChild<AILinearProgress*>()->isVisible());
            // The conversation id already exists while the reply is pending.
            convId = page->conversationId();

            type(page, QStringLiteral("第二个"));
            send(page);
            // A fixed wait, because the check is that nothing happens: still one request and one
            // message.
            QTest::qWait(200);
            QCOMPARE(m_endpoint.requests().size(), 1);
            QCOMPARE(page->messages().size(), 1);

            QTest::mouseClick(page->findChild<QAbstractButton*>(QStringLiteral("backButton")),
                              Qt::LeftButton);
            QTRY_VERIFY(!page);
            // Holding is switched off before the release, so the reply goes out to a page that no
            // longer exists.
            m_endpoint.setHoldReplies(false);
            m_endpoint.releaseHeld();
            // Polls until the late reply is stored even though its page is gone.
            QTRY_COMPARE(run(m_db.loadMessages(convId)).size(), 2);
        }
        QCOMPARE(contents(run(m_db.loadMessages(convId))),
                 QStringList({"user:慢慢想", "assistant:迟到的回复"}));

        // A new window shows that the reply is read back from the database.
        Window w;
        const auto conversations = run(m_db.loadConversations(id));
        QCOMPARE(conversations.size(), 1);
        AIChatDetailScreen* page = openChat(w, id, conversations.first());
        QTRY_COMPARE(contents(page->messages()),
                     QStringList({"user:慢慢想", "assistant:迟到的回复"}));
    }

    // A long conversation opens at its newest message, and each new one is scrolled to,
    // with the list's 16 px padding below the last bubble's 12 px gap.
    void scrollsToNewest()
    {
        const QString id = QStringLiteral("minimax");
        storeKey(id, QStringLiteral("sk-mm"));
        m_endpoint.replyToAll({200, "application/json", chatReply("最新的回复")});
        const AIConversation conversation{QStringLiteral("long-conv"), id, QStringLiteral("长"),
                                          QDateTime::currentDateTime()};
        run(m_db.saveConversation(conversation));
        // Saves 40 messages alternating user and assistant, e.g. i=7 gives "long-07" from the
        // assistant. Timestamps 1 ms apart fix their order.
        for (int i = 0; i < 40; ++i)
            run(m_db.saveMessage(AIMessage{
                QStringLiteral("long-%1").arg(i, 2, 10, QLatin1Char('0')), conversation.id,
                i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                QStringLiteral("第 %1 条").arg(i), QDateTime::fromMSecsSinceEpoch(1000 + i)}));
        Window w;
        AIChatDetailScreen* page = openChat(w, id, conversation);
        QScrollBar* bar = page->messageView()->verticalScrollBar();
        // Waits for layout to give the scroll bar a range before comparing value and maximum.
        QTRY_VERIFY(bar->maximum() > 0);
        QTRY_COMPARE(bar->value(), bar->maximum());

        type(page, QStringLiteral("再来一条"));
        send(page);
        // 40 stored messages plus the new question and its reply make 42.
        QTRY_COMPARE(page->messages().size(), 42);
        QTRY_COMPARE(bar->value(), bar->maximum());
        // A short wait so layout settles before the rects are measured.
        QTest::qWait(50);
        AIMessageView* view = page->messageView();
        const QModelIndex last = view->model()->index(41, 0);
        // With a 12 px gap and 16 px padding, an item rect ending at the viewport height h gives
        // bubbleBottom = h - 28, so exactly 28 px lie below the bubble.
        const int bubbleBottom = view->visualRect(last).bottom() + 1 -
                                 AIBubbleDelegate::kBubbleGap - AIBubbleDelegate::kListPadding;
        QCOMPARE(view->viewport()->height() - bubbleBottom,
                 AIBubbleDelegate::kBubbleGap + AIBubbleDelegate::kListPadding);
        // The previous last row gave its padding up.
        const QModelIndex before = view->model()->index(40, 0);
        // bubble() gives the bubble's own rect within a row's visual rect.
        auto* delegate = static_cast<AIBubbleDelegate*>(view->itemDelegate());
        // Row 40's rect ends one gap below its bubble, with no list padding.
        QCOMPARE(view->visualRect(before).bottom() + 1,
                 delegate->bubble(before, view->visualRect(before)).rect.bottom() + 1 +
                     AIBubbleDelegate::kBubbleGap);
    }

    // Reply text is selectable in its bubble and copied as it is.
    void selectAndCopyReply()
    {
        const QString id = QStringLiteral("grok");
        const AIConversation conversation{QStringLiteral("sel-conv"), id, QStringLiteral("t"),
                                          QDateTime::currentDateTime()};
        run(m_db.saveConversation(conversation));
        // The newline and the markup check that the text is copied verbatim.
        run(m_db.saveMessage(AIMessage{
            QStringLiteral("sel-1"), conversation.id, QStringLiteral("assistant"),
            QStringLiteral("first line\nsecond <i>word</i>"), QDateTime::currentDateTime()}));
        Window w;
        AIChatDetailScreen* page = openChat(w, id, conversation);
        QTRY_COMPARE(page->messages().size(), 1);
        AIMessageView* view = page->messageView();
        // The first row's rect, from which the first word's position is offset.
        const QRect item = view->visualRect(view->model()->index(0, 0));
        // Double click on the first word of the bubble (text starts 16 + 16 px in).
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {},
                           QPoint(item.left() + 16 + 16 + 8, item.top() + 16 + 10 + 10));
        // A double click selects only the first word.
        QCOMPARE(view->selectedText(), QStringLiteral("first"));
        // Ctrl+A selects the bubble's whole text, markup and newline included.
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(view->selectedText(), QStringLiteral("first line\nsecond <i>word</i>"));
        // Ctrl+C puts exactly the selected text on the clipboard.
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("first line\nsecond <i>word</i>"));
    }

    // Names for screen readers and the keyboard path through the chat page.
    void accessibleNamesAndTabOrder()
    {
        Window w;
        auto* select = w.push(new AIModelSelectScreen());
        // The service list needs a name for screen readers.
        QVERIFY(!select->listView()->accessibleName().isEmpty());
        QCOMPARE(
            select->findChild<QAbstractButton*>(QStringLiteral("backButton"))->accessibleName(),
            QStringLiteral("返回"));
        // No key is stored or sent in this slot, so none is needed.
        AIChatDetailScreen* page = openChat(w, QStringLiteral("claude"));
        auto* back = page->findChild<QAbstractButton*>(QStringLiteral("backButton"));
        QCOMPARE(page->sendButton()->accessibleName(), QStringLiteral("发送"));
        QVERIFY(!page->input()->accessibleName().isEmpty());
        w.nav->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.nav.get()));
        // A freshly opened page puts focus in the input.
        QCOMPARE(QApplication::focusWidget(), page->input()); // where an opened page starts
        back->setFocus(Qt::TabFocusReason);
        QTest::keyClick(back, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), page->messageView());
        QTest::keyClick(page->messageView(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), page->input());
        QTest::keyClick(page->input(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), page->sendButton());
        // Enter starts a new line instead of sending.
        page->input()->setFocus();
        QTest::keyClicks(page->input(), QStringLiteral("a"));
        // Return only inserts a line break; the page is still on top and no dialog opens.
        QTest::keyClick(page->input(), Qt::Key_Return);
        QTest::keyClicks(page->input(), QStringLiteral("b"));
        QCOMPARE(page->input()->toPlainText(), QStringLiteral("a\nb"));
        QCOMPARE(w.top(), page);
    }
};

// Runs every private slot in declaration order, feeding each one the rows from its _data slot.
QTEST_MAIN(AIScreensTest)
#include "tst_ai_screens.moc"
