// The navigator's stack, its observers, dialog routes, the root's call-screen flag and
// the snack bar queue.

#include "main.h"
#include "screens/navigation/navigator.h"
#include "screens/navigation/snack_bar.h"
#include "widgets/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>

namespace {

struct RecordingObserver : NavigatorObserver {
    QStringList events;
    static QString n(Route* r)
    {
        return r ? (r->settings().name.isEmpty() ? "-" : r->settings().name) : "null";
    }
    void didPush(Route* r, Route* prev) override { events << "push " + n(r) + " over " + n(prev); }
    void didPop(Route* r, Route* prev) override { events << "pop " + n(r) + " to " + n(prev); }
    void didRemove(Route* r, Route* prev) override
    {
        events << "remove " + n(r) + " top " + n(prev);
    }
};

QWidget* page(const QString& text)
{
    return new QLabel(text);
}

} // namespace

class TestNavigator : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        Navigator::setTransitionDuration(0);
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("PreferenceStore"), std::make_shared<MemoryPreferenceStore>());
    }

    void stackAndObservers()
    {
        Navigator nav;
        nav.resize(400, 300);
        nav.show();
        RecordingObserver obs;
        nav.addObserver(&obs);

        QWidget* home = page("home");
        nav.push(home, {"/home"});
        QVERIFY(!nav.canPop());
        QVERIFY(!nav.pop()); // the first page stays
        QWidget* chat = page("chat");
        nav.push(chat, {"/chat"});
        QCOMPARE(chat->geometry(), nav.rect());
        QVERIFY(chat->isVisible());
        QVERIFY(!home->isVisible()); // covered by an opaque page

        auto* dialog = page("dialog");
        Route* d = nav.showDialog(dialog, {"/dialog"});
        QVERIFY(d->isPopup());
        QVERIFY(chat->isVisible()); // still seen behind the barrier
        QSignalSpy popped(d, &Route::popped);
        QVERIFY(nav.pop(QStringLiteral("ok")));
        QCOMPARE(popped.count(), 1);
        QCOMPARE(popped.at(0).at(0).toString(), QStringLiteral("ok"));

        Route* second = nav.push(page("second"), {"/second"});
        Route* chatRoute = nav.routes().at(1);
        // A shown widget's route is found from the widget; a widget shown by none has none.
        QCOMPARE(Navigator::routeOf(chat), chatRoute);
        QCOMPARE(Navigator::routeOf(home), nav.routes().at(0));
        QCOMPARE(Navigator::routeOf(new QWidget(chat)), nullptr);
        QCOMPARE(Navigator::routeOf(nullptr), nullptr);
        nav.removeRoute(chatRoute); // not on top: a removal, not a pop
        QCOMPARE(nav.depth(), 2);
        QCOMPARE(nav.topRoute(), second);
        QVERIFY(nav.pop());
        QVERIFY(home->isVisible());

        QCOMPARE(obs.events, (QStringList{"push /home over null", "push /chat over /home",
                                          "push /dialog over /chat", "pop /dialog to /chat",
                                          "push /second over /chat", "remove /chat top /second",
                                          "pop /second to /home"}));
        nav.removeObserver(&obs);
    }

    void dialogBarrier_data()
    {
        QTest::addColumn<bool>("dismissible");
        QTest::newRow("dismissible") << true;
        QTest::newRow("modal") << false;
    }

    void dialogBarrier()
    {
        QFETCH(bool, dismissible);
        Navigator nav;
        nav.resize(600, 400);
        nav.show();
        nav.push(page("home"));
        auto* content = page("content");
        content->setFixedSize(300, 100);
        Route* r = nav.showDialog(content, {}, dismissible);
        QTRY_COMPARE(content->geometry().center(), nav.rect().center());

        // A click on the content does nothing; one outside dismisses when allowed.
        QWidget* barrier = content->parentWidget();
        QTest::mouseClick(barrier, Qt::LeftButton, {}, content->geometry().center());
        QCOMPARE(nav.depth(), 2);
        QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(nav.depth(), dismissible ? 1 : 2);
        if (!dismissible)
            QCOMPARE(nav.topRoute(), r);
    }

    // Opening a dialog puts the keyboard on its first control (or on the dialog when it
    // has none), never on the barrier; Escape still reaches the barrier from there, and
    // closing a dialog over another gives the lower one back the control it had.
    void dialogTakesFocus()
    {
        Navigator nav;
        nav.resize(600, 400);
        nav.show();
        QVERIFY(QTest::qWaitForWindowActive(&nav));
        nav.push(page("home"));

        auto* dialog = new QWidget;
        auto* layout = new QVBoxLayout(dialog);
        layout->addWidget(new QLabel("text"));
        auto* first = new QPushButton("first");
        auto* second = new QPushButton("second");
        layout->addWidget(first);
        layout->addWidget(second);
        nav.showDialog(dialog);
        QCOMPARE(QApplication::focusWidget(), first);

        second->setFocus();
        auto* plain = page("nothing to focus");
        nav.showDialog(plain);
        QCOMPARE(QApplication::focusWidget(), plain);
        QTest::keyClick(plain, Qt::Key_Escape);
        QCOMPARE(nav.depth(), 2);
        QCOMPARE(QApplication::focusWidget(), second);

        QTest::keyClick(second, Qt::Key_Escape);
        QCOMPARE(nav.depth(), 1);
    }

    void awaitedResult()
    {
        Navigator nav;
        nav.push(page("home"));
        Route* r = nav.showBottomSheet(page("sheet"));
        QVariant got;
        bool done = false;
        [](Route* route, QVariant& out, bool& flag) -> QCoro::Task<void> {
            out = co_await Navigator::result(route);
            flag = true;
        }(r, got, done);
        QVERIFY(!done);
        nav.pop(42);
        QTRY_VERIFY(done);
        QCOMPARE(got.toInt(), 42);
    }

    // The root's flag follows the page on top of its navigator.
    void callScreenFlag()
    {
        QuorraApp root;
        Navigator* nav = root.navigator();
        BoolNotifier* flag = root.callScreenVisible;
        QSignalSpy changes(flag, &BoolNotifier::changed);
        QVERIFY(!flag->value());

        nav->push(page("chat")); // no name
        QVERIFY(!flag->value());
        nav->push(page("call"), {"/call"});
        QVERIFY(flag->value());
        nav->showDialog(page("dialog")); // a dialog over the call page
        QVERIFY(!flag->value());
        nav->showBottomSheet(page("sheet"));
        nav->pop(); // back to the dialog
        QVERIFY(!flag->value());
        nav->pop(); // back to the call page
        QVERIFY(flag->value());
        nav->pop(); // the chat page
        QVERIFY(!flag->value());
        nav->push(page("conference"), {"/conference"});
        QVERIFY(!flag->value());
        // Only real changes notify: false->true, true->false, false->true, true->false.
        QCOMPARE(changes.count(), 4);
    }

    void snackBarQueue()
    {
        Navigator nav;
        nav.resize(500, 300);
        nav.show();
        nav.push(page("home"));
        ScaffoldMessenger* m = nav.messenger();
        QSignalSpy shown(m, &ScaffoldMessenger::snackBarShown);
        showSnackBar(nav.topRoute()->widget(), "first", 80);
        showSnackBar(nav.topRoute()->widget(), "second", 80);
        QCOMPARE(m->current()->text(), QStringLiteral("first"));
        QCOMPARE(m->current()->geometry().bottom(), nav.rect().bottom());
        QTRY_COMPARE(shown.count(), 2);
        QCOMPARE(m->current()->text(), QStringLiteral("second"));
        QTRY_VERIFY(!m->current());

        showSnackBar(nav.topRoute()->widget(), "standard");
        QCOMPARE(m->current()->data().durationMs, 4000);
        // A dialog covers the snack bar like the page it belongs to.
        auto* dialog = page("dialog");
        nav.showDialog(dialog);
        QWidget* barrier = dialog->parentWidget();
        const QWidgetList kids = [&] {
            QWidgetList list;
            for (QObject* o : nav.children())
                if (auto* w = qobject_cast<QWidget*>(o))
                    list << w;
            return list;
        }();
        QVERIFY(kids.indexOf(barrier) > kids.indexOf(m->current()));
    }

    // A snack bar with an action outlives its display time; it goes when its action is
    // used (which runs), when it is dragged sideways, or when another one is shown.
    void snackBarWithAction()
    {
        Navigator nav;
        nav.resize(500, 300);
        nav.show();
        nav.push(page("home"));
        ScaffoldMessenger* m = nav.messenger();
        int opened = 0;
        auto withAction = [&](const QString& text) {
            m->showSnackBar(SnackBarData{.text = text,
                                         .durationMs = 50,
                                         .floating = false,
                                         .backgroundColor = QColor(),
                                         .actionLabel = QStringLiteral("打开"),
                                         .onAction = [&opened] { ++opened; }});
        };

        withAction("acted on");
        SnackBar* bar = m->current();
        QVERIFY(bar->actionButton() && bar->actionButton()->isVisible());
        QCOMPARE(bar->actionButton()->accessibleName(), QStringLiteral("打开"));
        QTest::qWait(200);
        QCOMPARE(m->current(), bar);
        QTest::mouseClick(bar->actionButton(), Qt::LeftButton);
        QCOMPARE(opened, 1);
        QVERIFY(!m->current());

        withAction("swiped");
        bar = m->current();
        QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(20, 20));
        QTest::mouseMove(bar, QPoint(120, 22));
        QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(120, 22));
        QVERIFY(!m->current());
        QCOMPARE(opened, 1);

        withAction("replaced");
        showSnackBar(nav.topRoute()->widget(), "next", 80);
        QCOMPARE(m->current()->text(), QStringLiteral("next"));
        QTRY_VERIFY(!m->current());
        QCOMPARE(opened, 1);
    }
};

QTEST_MAIN(TestNavigator)
#include "tst_navigator.moc"
