// Writes the assistant's pages in every listed state, light and dark, at 1280x800 as
// PNG files under <build>/test/screenshots, for people to look at.

#include "ai_screen_fixture.h"
#include "screenshots.h"
#include "widgets/icon_button.h"

#include <QDir>
#include <QFontDatabase>
#include <QLineEdit>
#include <QtTest>
#include <fake_http_server.h>
#include <plugins/memory_preference_store.h>

using namespace aitest;

namespace {

// Builds a local time on the day `daysAgo` before today, so seeded dates stay relative to the day
// the test runs; e.g. at(0, 9, 30) is 09:30 today and at(18, 10, 0) is 10:00 eighteen days back.
QDateTime at(int daysAgo, int hour, int minute)
{
    const QDate day = QDate::currentDate().addDays(-daysAgo);
    return QDateTime(day, QTime(hour, minute));
}

// Id of the one conversation seeded with messages; it is opened as the chat page and pruned back
// to its seeded messages after the send.
const QString kChatId = QStringLiteral("shot-chat");

} // namespace

class AIScreenshotsTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Loopback server the chat pages are pointed at by openChat; its canned reply and whether it
    // holds replies decide what each send shows.
    FakeHttpServer m_endpoint;
    std::shared_ptr<MemoryPreferenceStore> m_prefs = std::make_shared<MemoryPreferenceStore>();
    // Handle on the conversation store, used to seed rows, to load them for the chat pages and to
    // prune messages a send added.
    AIDatabase m_db;

    void save(Window& w, const QString& state, bool dark)
    {
        // No control under the pointer; the scroll to the newest message has ended.
        QTest::mouseMove(w.nav.get(), QPoint(1000, 20));
        // The wait must outlast the scroll named above; a grab taken earlier could catch it part
        // way.
        QTest::qWait(450);
        const QImage image = w.nav->grab().toImage();
        // A window of any other size fails the test before a file is written, so every picture is
        // 1280x800.
        QCOMPARE(image.size(), QSize(1280, 800));
        // For state "chat" with dark true this gives screenshotDir()/ai_chat_dark.png; a later run
        // writes over the same file.
        const QString path = screenshotDir() + QStringLiteral("/ai_%1_%2.png")
                                                   .arg(state, dark ? QStringLiteral("dark")
                                                                    : QStringLiteral("light"));
        // A failed write fails the test, with the path as the message.
        QVERIFY2(image.save(path), qPrintable(path));
        qInfo().noquote() << "wrote" << path;
    }

    void seed()
    {
        const QString claude = QStringLiteral("claude");
        const QStringList titles = {QStringLiteral("帮我写一封请假邮件..."),
                                    QStringLiteral("Rust 和 C++ 的所有权模型有什么区别..."),
                                    QStringLiteral("周末去杭州两天怎么安排"),
                                    QStringLiteral("解释一下 TCP 三次握手")};
        // Conversation i is dated i*9 days back at 10:00, so the four land 0, 9, 18 and 27 days
        // ago and the list shows them spread over time.
        for (int i = 0; i < titles.size(); ++i)
            run(m_db.saveConversation(AIConversation{QStringLiteral("shot-claude-%1").arg(i),
                                                     claude, titles[i], at(i * 9, 10, 0)}));
        run(m_db.saveConversation(AIConversation{QStringLiteral("shot-deepseek"),
                                                 QStringLiteral("deepseek"), QStringLiteral("你好"),
                                                 at(3, 9, 0)}));
        run(m_db.saveConversation(AIConversation{kChatId, QStringLiteral("chatgpt"),
                                                 QStringLiteral("用一句话解释量子计算"),
                                                 at(0, 9, 30)}));
        // Role and content pairs in the order they were said; each is stored as shot-m<i> one
        // minute after the one before, from 09:30 today, so loading by time keeps this order.
        const QList<QPair<QString, QString>> turns = {
            {"user", "用一句话解释量子计算"},
            {"assistant", "量子计算利用量子比特的叠加与纠缠，让一次运算同时探索大量可能的状态，"
                          "从而在某些问题上比经典计算机快得多。"},
            {"user", "举个例子？"},
            {"assistant", "比如分解大整数：\n1. 经典算法需要的时间随位数近乎指数增长；\n"
                          "2. Shor 算法在理想的量子计算机上只需多项式时间。\n\n"
                          "这也是为什么人们担心 RSA 加密在未来可能不再安全。"},
            {"user", "What about error correction? Keep it short."},
            {"assistant",
             "Qubits are fragile, so one logical qubit is spread over many physical ones "
             "(surface codes use hundreds to thousands) and errors are detected and fixed "
             "continuously without measuring the data itself."},
        };
        // The shot- prefix on each id is what dropUnseeded keeps.
        for (int i = 0; i < turns.size(); ++i)
            run(m_db.saveMessage(AIMessage{QStringLiteral("shot-m%1").arg(i), kChatId,
                                           turns[i].first, turns[i].second, at(0, 9, 30 + i)}));
    }

    // Keeps a stored conversation as seeded for the next appearance.
    void dropUnseeded(const QString& conversationId)
    {
        // Works on the raw connection so single message rows can be removed by id.
        const auto db = run(m_db.database());
        // Any message whose id lacks the shot- prefix came from a send during the run, so removing
        // it lets the light and dark rows start from the same conversation.
        for (const AIMessage& m : run(m_db.loadMessages(conversationId))) {
            if (!m.id.startsWith(QLatin1String("shot-")))
                db->remove("ai_messages", "id = ?", Json::array({m.id.toStdString()}));
        }
    }

    AIChatDetailScreen* openChat(Window& w, const QString& id,
                                 std::optional<AIConversation> conversation = std::nullopt)
    {
        // Points the page's client at the loopback server, so every send from it is answered by
        // m_endpoint.
        auto* page = w.push(new AIChatDetailScreen(service(id), std::move(conversation)));
        page->client()->setOriginOverride(m_endpoint.origin());
        return page;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Sends the app's data files to the temporary directory before any storage is touched.
        useTemporaryData(m_dir);
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("SharedPreferencesPlugin"), m_prefs);
        // The Chinese titles and messages need this font to render as glyphs; without it the test
        // stops here.
        QVERIFY(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")));
        // Stored keys let these two services send; a service opened later with no key brings up
        // the key dialog instead.
        run(m_prefs->setString(QStringLiteral("ai_key_chatgpt"), QStringLiteral("sk-shot")));
        run(m_prefs->setString(QStringLiteral("ai_key_deepseek"), QStringLiteral("sk-shot")));
        seed();
    }

    void pages_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void pages()
    {
        QFETCH(bool, dark);
        // Forcing the brightness before the window exists means every page pushed below is built
        // in that scheme.
        Appearance::instance()->setForced(dark ? Brightness::dark : Brightness::light);
        Window w;

        // The service picker stays at the bottom of the stack; each later page is pushed on it and
        // popped back off.
        w.push(new AIModelSelectScreen());
        save(w, QStringLiteral("services"), dark);

        // A service with no seeded conversations, so its list is empty.
        w.push(new AIConversationListScreen(service(QStringLiteral("grok"))));
        save(w, QStringLiteral("conversations_empty"), dark);
        w.nav->pop();

        w.push(new AIConversationListScreen(service(QStringLiteral("claude"))));
        save(w, QStringLiteral("conversations"), dark);
        w.nav->pop();

        // The only conversation seeded for this service is the one holding the six turns.
        const auto chats = run(m_db.loadConversations(QStringLiteral("chatgpt")));
        QVERIFY(!chats.isEmpty());
        AIChatDetailScreen* chat = openChat(w, QStringLiteral("chatgpt"), chats.first());
        // Waits until all six seeded turns are shown before the picture.
        QTRY_VERIFY(chat->messages().size() >= 6);
        save(w, QStringLiteral("chat"), dark);

        // A question in flight: the service holds its answer until the picture is taken.
        m_endpoint.replyToAll({200, "application/json",
                               R"({"choices":[{"message":{"content":"纠错码的核心是冗余。"}}]})"});
        m_endpoint.setHoldReplies(true);
        chat->input()->setPlainText(QStringLiteral("纠错码为什么能工作？"));
        QTest::mouseClick(static_cast<QWidget*>(chat->sendButton()), Qt::LeftButton);
        // Once the one request is held the page is waiting for its answer, which is the state
        // captured.
        QTRY_COMPARE(m_endpoint.heldCount(), 1);
        save(w, QStringLiteral("chat_loading"), dark);
        m_endpoint.setHoldReplies(false);
        // Turning holding off before releasing lets the held request get its canned answer and any
        // later request be answered at once.
        m_endpoint.releaseHeld();
        // Waits for the send to finish so the pruning below sees every message it wrote.
        QTRY_VERIFY(!chat->isLoading());
        dropUnseeded(kChatId);
        w.nav->pop();

        // No key for Gemini: the key dialog.
        AIChatDetailScreen* gemini = openChat(w, QStringLiteral("gemini"));
        gemini->input()->setPlainText(QStringLiteral("你好"));
        QTest::mouseClick(static_cast<QWidget*>(gemini->sendButton()), Qt::LeftButton);
        // Waits until the window reports a dialog with this name.
        QTRY_VERIFY(w.dialog(QStringLiteral("keyDialog")));
        save(w, QStringLiteral("key_dialog"), dark);
        w.nav->pop();
        w.nav->pop();

        // DeepSeek's account is empty: the error dialog with its console address.
        m_endpoint.replyToAll(
            {402, "application/json", R"({"error":{"message":"Insufficient Balance"}})"});
        const auto deepseek = run(m_db.loadConversations(QStringLiteral("deepseek")));
        AIChatDetailScreen* failing = openChat(w, QStringLiteral("deepseek"), deepseek.first());
        failing->input()->setPlainText(QStringLiteral("帮我总结这篇文章"));
        QTest::mouseClick(static_cast<QWidget*>(failing->sendButton()), Qt::LeftButton);
        QTRY_VERIFY(w.dialog(QStringLiteral("errorDialog")));
        save(w, QStringLiteral("error_dialog"), dark);
        // Pruning returns this conversation to its seeded messages before the dark row sends the
        // same text again.
        dropUnseeded(deepseek.first().id);
    }

    // Clears the brightness forced in pages.
    void cleanupTestCase() { Appearance::instance()->setForced(std::nullopt); }
};

QTEST_MAIN(AIScreenshotsTest)
#include "tst_ai_screenshots.moc"
