// Writes the login page in light and dark appearance at 1280x800 as PNG files under
// <build>/screenshots, for people to look at.

#include "screen_fixture.h"
#include "screens/navigation/snack_bar.h"
#include "test_server.h"
#include "widgets/appearance.h"

#include <QDir>
#include <QFontDatabase>
#include <QtTest>

class TestScreenshots : public QObject {
    Q_OBJECT

private:
    QString outDir() const
    {
        const QString base = qEnvironmentVariable("QUORRA_BUILD_DIR", QDir::currentPath());
        QDir().mkpath(base + QStringLiteral("/screenshots"));
        return base + QStringLiteral("/screenshots");
    }

    void save(QWidget& root, const QString& name)
    {
        const QImage image = root.grab().toImage();
        QCOMPARE(image.size(), QSize(1280, 800));
        const QString path = outDir() + QLatin1Char('/') + name;
        QVERIFY2(image.save(path), qPrintable(path));
        qInfo().noquote() << "wrote" << path;
    }

    TestServer server;

private slots:
    void initTestCase()
    {
        QVERIFY(server.start());
        Appearance::installFonts();
        Navigator::setTransitionDuration(0);
        // Chinese text must come out in a CJK font, not as boxes.
        QVERIFY(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")));
    }

    void loginPage_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void loginPage()
    {
        QFETCH(bool, dark);
        freshPreferences();
        Appearance::instance()->setForced(dark ? Brightness::dark : Brightness::light);
        QuorraApp root;
        root.resize(1280, 800);
        root.show();
        QTest::qWait(1200); // the entrance animation takes 1 s
        const QString mode = dark ? QStringLiteral("dark") : QStringLiteral("light");
        save(root, QStringLiteral("login_%1.png").arg(mode));

        // The failure dialog over the page, and the empty-field snack bar.
        LoginParts p = loginParts(&root);
        QVERIFY(p.screen);
        p.user->setText(QStringLiteral("nobody_here"));
        p.pass->setText(QStringLiteral("wrong"));
        QTest::mouseClick(p.button, Qt::LeftButton);
        QTRY_VERIFY(root.findChild<QWidget*>(QStringLiteral("failureDialog")));
        settle(100);
        save(root, QStringLiteral("login_failure_%1.png").arg(mode));
        root.navigator()->pop();
        p.user->clear();
        QTest::mouseClick(p.button, Qt::LeftButton);
        settle(100);
        save(root, QStringLiteral("login_snackbar_%1.png").arg(mode));
    }

    void cleanupTestCase() { Appearance::instance()->setForced(std::nullopt); }
};

QTEST_MAIN(TestScreenshots)
#include "tst_screenshots.moc"
