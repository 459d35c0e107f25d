// The home page's lists repainted with a 5 MB message as a contact's and a group's last
// message (kept across restarts as the stored preview): the time of one full repaint
// of each list at 1280x800, the rows read from the session's records as the page reads
// them. (The figure of rows holding the whole text, as before previews were cut, is in
// the history of this file: the page no longer holds rows of its own to fill so.)
//
// Usage: bench_home_preview [repaints=20] [megabytes=5]

#include "models/chat_group.h"
#include "models/chat_user.h"
#include "screens/home/home_list_model.h"
#include "services/chat/chat_list_model.h"
#include "services/chat/conversation_store.h"
#include "widgets/appearance.h"
#include "widgets/row_list_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Figures {
    double medianMs;
    double worstMs;
};

// Repaints the view `count` times, each painted in full at once.
Figures repaint(RowListView& view, int count)
{
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer t;
        t.start();
        view.viewport()->repaint();
        times.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

void measure(const char* label, ChatListModel* rows, int count)
{
    HomeListModel model(rows);
    RowListView view;
    view.setModel(&model);
    view.setItemDelegate(new HomeRowDelegate(&view));
    view.resize(1280, 800);
    view.show();
    QApplication::processEvents();
    const Figures f = repaint(view, count);
    std::printf("  %-40s median %9.3f ms, worst %9.3f ms per repaint\n", label, f.medianMs,
                f.worstMs);
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Appearance::installFonts();
    const int count = argc > 1 ? std::atoi(argv[1]) : 20;
    const int megabytes = argc > 2 ? std::atoi(argv[2]) : 5;

    // Mixed text, as a pasted document: Chinese, Latin, digits.
    const QString unit = QStringLiteral("会议纪要 minutes 2026-12-13 第三季度预算与人员安排。");
    const qsizetype copies = qsizetype(megabytes) * 1024 * 1024 / unit.toUtf8().size() + 1;
    const QString text = unit.repeated(copies);
    std::printf("last message: %lld characters, %lld bytes of UTF-8\n",
                static_cast<long long>(text.size()), static_cast<long long>(text.toUtf8().size()));

    // As loaded from the database: the stored previews as they are.
    ConversationStore store;
    QList<ChatUser> contacts;
    for (int i = 0; i < 12; ++i)
        contacts << ChatUser{.id = QStringLiteral("u%1").arg(i),
                             .username = QStringLiteral("联系人 %1").arg(i),
                             .lastMessage = i == 0 ? text : QStringLiteral("晚上见")};
    store.replaceContacts(contacts);
    store.replaceGroups({ChatGroup{.id = QStringLiteral("g"),
                                   .name = QStringLiteral("项目组"),
                                   .ownerId = QStringLiteral("u1"),
                                   .members = {QStringLiteral("u1"), QStringLiteral("u2")},
                                   .lastMessage = text}});

    std::printf("contacts list (12 rows, one with the long message):\n");
    measure("rows as the page reads them", store.contactsModel(), count);
    std::printf("groups list (one group with the long message):\n");
    measure("rows as the page reads them", store.groupsModel(), count);
    return 0;
}
