#include <QtTest>
class HomeScreenshotsTest : public QObject {
    Q_OBJECT private slots : void none() {}
};
QTEST_MAIN(HomeScreenshotsTest)
#include "tst_home_screenshots.moc"
