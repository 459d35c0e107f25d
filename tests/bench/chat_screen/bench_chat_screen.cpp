// Timing of the chat page over a long conversation, offscreen: opening it (the model
// filled from the service's list, then the first paint), then scrolling from the end
// to the top one page at a time (each page: scroll, measure the rows that come into
// view, paint). Also the heap the page adds per message. Then the same conversation
// stored instead of held: opened on its newest page, and read back to its first
// message one older page at a time, as scrolling back does (each page: from the ask to
// its rows in the list, and the part of it spent on the UI thread putting the rows in).
// Build in Release for meaningful figures.
//
//   bench_chat_screen [messages=10000]

#include "screens/chat/chat_screen.h"
#include "screens/chat/message_list_view.h"
#include "services/auth_service.h"
#include "services/chat/message_list_model.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "widgets/appearance.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <malloc.h>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>
#include <random>
#include <vector>

namespace {

qint64 heapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

double percentile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))];
}

// A conversation of ordinary variety: mostly short texts, some long ones that wrap
// over several lines, and a few files, voice messages and images.
QList<ChatMessage> conversation(int count, const QString& me, const QString& peer)
{
    std::mt19937 random(7);
    const QStringList words = {QStringLiteral("好的"),        QStringLiteral("明天见"),
                               QStringLiteral("meeting"),     QStringLiteral("我觉得可以"),
                               QStringLiteral("sounds good"), QStringLiteral("照片发你了"),
                               QStringLiteral("🙂"),        QStringLiteral("路上堵车了"),
                               QStringLiteral("let's go"),    QStringLiteral("晚点再说")};
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(count) * 60000;
    QList<ChatMessage> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        const bool mine = random() % 2;
        ChatMessage m{.id = QStringLiteral("m%1").arg(i),
                      .from = mine ? me : peer,
                      .to = mine ? peer : me,
                      .content = {},
                      .type = MessageType::text,
                      .timestamp = QDateTime::fromMSecsSinceEpoch(start + qint64(i) * 60000),
                      .status = mine ? MessageStatus::read : MessageStatus::delivered};
        const int kind = int(random() % 100);
        if (kind < 4) {
            m.type = MessageType::file;
            m.fileName = QStringLiteral("report-%1.pdf").arg(i);
            m.fileSize = 100000 + i;
            m.fileUrl = QStringLiteral("/files/%1.enc").arg(i);
            m.content = QStringLiteral("📎 ") + *m.fileName;
        } else if (kind < 8) {
            m.type = MessageType::voice;
            m.fileUrl = QStringLiteral("/files/v%1.m4a.enc").arg(i);
            m.audioDuration = 1 + i % 50;
            m.content = QStringLiteral("🎤 语音消息");
        } else if (kind < 10) {
            m.type = MessageType::image;
            m.fileUrl = QStringLiteral("/files/i%1.jpg.enc").arg(i);
            m.content = QStringLiteral("📷 图片");
        } else {
            const int length = kind < 85 ? 1 + int(random() % 4) : 10 + int(random() % 30);
            QStringList text;
            for (int w = 0; w < length; ++w)
                text << words[int(random() % words.size())];
            m.content = text.join(QLatin1Char(' '));
        }
        list.append(m);
    }
    return list;
}

qint64 textBytes(const QList<ChatMessage>& list)
{
    qint64 bytes = 0;
    for (const ChatMessage& m : list)
        bytes += (m.content.size() + m.id.size() + m.from.size() + m.to.size()) * 2;
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    QTextStream out(stdout);

    QTemporaryDir data;
    qputenv("QUORRA_DATA_DIR", data.path().toUtf8());
    auto prefs = std::make_shared<MemoryPreferenceStore>();
    QCoro::waitFor(prefs->setString(QStringLiteral("user_id"), QStringLiteral("me")));
    QCoro::waitFor(prefs->setString(QStringLiteral("token"), QStringLiteral("tok")));
    PluginRegistry::instance().registerPlugin<PreferenceStore>(QStringLiteral("prefs"), prefs);
    PluginRegistry::instance().registerPlugin<SqlitePlugin>(QStringLiteral("sqlite"),
                                                            std::make_shared<NativeSqlitePlugin>());
    Appearance::installFonts();

    AuthService auth;
    if (!QTest::qWaitFor([&] { return auth.isLoggedIn; }, 5000))
        return 1;
    ChatService chat; // no session: nothing connects
    const ChatUser peer{.id = QStringLiteral("peer"), .username = QStringLiteral("Peer")};
    chat.store().putContact(peer);

    const qint64 heapBefore = heapBytes();
    const QList<ChatMessage> messages = conversation(count, QStringLiteral("me"), peer.id);
    chat.store().putConversation(peer.id, messages);
    const qint64 heapService = heapBytes();
    // Everything the page might touch is warm before it is timed (fonts, glyphs).
    {
        ChatScreen warm(&chat, ChatUser{.id = QStringLiteral("nobody"), .username = {}});
        warm.resize(1280, 800);
        warm.show();
        warm.repaint();
    }
    QApplication::processEvents();
    const qint64 heapPage0 = heapBytes();

    QElapsedTimer clock;
    clock.start();
    auto* page = new ChatScreen(&chat, peer);
    const double modelMs = double(clock.nsecsElapsed()) / 1e6;
    const qint64 heapModel = heapBytes();
    page->resize(1280, 800);
    page->show();
    page->repaint();
    const double firstPaintMs = double(clock.nsecsElapsed()) / 1e6;
    const qint64 heapPainted = heapBytes();

    MessageListView* list = page->messageList();
    QScrollBar* bar = list->verticalScrollBar();
    clock.restart();
    list->animateToEnd(0);
    list->viewport()->repaint();
    const double toEndMs = double(clock.nsecsElapsed()) / 1e6;

    std::vector<double> pages;
    while (bar->value() > 0) {
        clock.restart();
        bar->setValue(std::max(0, bar->value() - bar->pageStep()));
        list->viewport()->repaint();
        pages.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    QApplication::processEvents();
    const qint64 heapAfter = heapBytes();

    const int rows = page->messageModel()->messageCount();
    out << "messages: " << rows << " (" << list->measuredRowCount() << " measured)\n";
    out << "open: model filled in " << QString::number(modelMs, 'f', 2) << " ms, first paint at "
        << QString::number(firstPaintMs, 'f', 2) << " ms\n";
    out << "jump to the end: " << QString::number(toEndMs, 'f', 2) << " ms\n";
    out << "page scroll to the top: " << pages.size() << " pages, median "
        << QString::number(percentile(pages, 0.5), 'f', 3) << " ms, p99 "
        << QString::number(percentile(pages, 0.99), 'f', 3) << " ms, max "
        << QString::number(*std::max_element(pages.begin(), pages.end()), 'f', 3) << " ms\n";
    out << "heap: service list " << (heapService - heapBefore) / count << " B/message (text "
        << textBytes(messages) / count << " B/message), page " << (heapAfter - heapPage0) / count
        << " B/message beyond the service's list (built " << (heapModel - heapPage0) / count
        << ", first paint +" << (heapPainted - heapModel) / count << ", scrolled through +"
        << (heapAfter - heapPainted) / count << ")\n";
    delete page;

    // Scrolling back through the stored conversation.
    const ChatUser stored{.id = QStringLiteral("stored"), .username = QStringLiteral("Stored")};
    chat.store().putContact(stored);
    chat.store().setCurrentUser([] { return QStringLiteral("me"); }); // no session
    const QList<ChatMessage> history = conversation(count, QStringLiteral("me"), stored.id);
    chat.db().database()->transaction([&](SqliteDatabase&) {
        for (const ChatMessage& m : history)
            chat.db().insertMessage(m);
    });
    auto* back = new ChatScreen(&chat, stored);
    back->resize(1280, 800);
    back->show();
    back->repaint();
    MessageListModel* model = back->messageModel();
    QElapsedTimer inserting;
    double uiMs = 0;
    QObject::connect(model, &QAbstractItemModel::rowsAboutToBeInserted, [&] { inserting.start(); });
    QObject::connect(model, &QAbstractItemModel::rowsInserted,
                     [&] { uiMs = double(inserting.nsecsElapsed()) / 1e6; });
    std::vector<double> olderWall;
    std::vector<double> olderUi;
    while (!model->olderExhausted()) {
        const int before = model->messageCount();
        clock.restart();
        model->loadOlder();
        // Woken by the rows, not by polling: the wait is part of what is timed.
        QEventLoop wait;
        const auto shown =
            QObject::connect(model, &QAbstractItemModel::rowsInserted, &wait, &QEventLoop::quit);
        QTimer empty; // a last page with nothing in it inserts no rows
        QObject::connect(&empty, &QTimer::timeout, &wait, [&] {
            if (!model->isLoadingOlder())
                wait.quit();
        });
        empty.start(1);
        QTimer::singleShot(5000, &wait, &QEventLoop::quit);
        wait.exec();
        QObject::disconnect(shown);
        if (model->messageCount() == before)
            break;
        olderWall.push_back(double(clock.nsecsElapsed()) / 1e6);
        olderUi.push_back(uiMs);
    }
    out << "scrolling back (stored): " << model->messageCount() << " messages in "
        << olderWall.size() << " older pages, asked to shown median "
        << QString::number(percentile(olderWall, 0.5), 'f', 3) << " ms, p99 "
        << QString::number(percentile(olderWall, 0.99), 'f', 3) << " ms; on the UI thread median "
        << QString::number(percentile(olderUi, 0.5), 'f', 3) << " ms, max "
        << QString::number(*std::max_element(olderUi.begin(), olderUi.end()), 'f', 3) << " ms\n";
    delete back;
    return 0;
}
