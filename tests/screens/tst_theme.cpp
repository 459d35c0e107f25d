// The two themes, the screen palette, the icon table and the switch between light and
// dark appearance at run time.

#include "core/app_theme.h"
#include "core/screen_palette.h"
#include "main.h"
#include "widgets/appearance.h"
#include "widgets/icons.h"

#include <QFile>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QtTest>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>

class TestTheme : public QObject {
    Q_OBJECT

private slots:
    // Sets up shared state once for every slot: the appearance variable, the fonts and an
    // in-memory PreferenceStore registered under that name.
    void initTestCase()
    {
        // Removing the variable keeps a value from the environment from deciding the appearance,
        // so the forced setting and the system palette are what the tests control.
        qunsetenv("QUORRA_APPEARANCE");
        Appearance::installFonts();
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("PreferenceStore"), std::make_shared<MemoryPreferenceStore>());
    }

    void themes_data()
    {
        QTest::addColumn<bool>("dark");
        // Each entry is one string, so a failure prints the role together with both colours.
        QTest::addColumn<QStringList>("expected"); // role=#AARRGGBB
        QTest::newRow("light") << false
                               << QStringList{"primary=#ff1a1a2e",    "onPrimary=#ffffffff",
                                              "secondary=#ff533483",  "onSecondary=#ff000000",
                                              "surface=#fff8f9fe",    "onSurface=#ff1a1a2e",
                                              "error=#ffef4444",      "onError=#ffffffff",
                                              "background=#ffffffff", "onBackground=#ff000000",
                                              "scaffold=#fff8f9fe",   "appBarFg=#ff1a1a2e",
                                              "card=#ffffffff",       "fill=#ffffffff",
                                              "button=#ff1a1a2e",     "buttonFg=#ffffffff",
                                              "hint=#806b7280"};
        QTest::newRow("dark") << true
                              << QStringList{"primary=#ff818cf8",    "onPrimary=#ffffffff",
                                             "secondary=#ff533483",  "onSecondary=#ff000000",
                                             "surface=#ff141425",    "onSurface=#ffffffff",
                                             "error=#ffef4444",      "onError=#ff000000",
                                             "background=#ff121212", "onBackground=#ffffffff",
                                             "scaffold=#ff0d0d1a",   "appBarFg=#ffffffff",
                                             "card=#ff1e1e35",       "fill=#ff1e1e35",
                                             "button=#ff818cf8",     "buttonFg=#ffffffff",
                                             "hint=#ffffffff"};
    }

    void themes()
    {
        QFETCH(bool, dark);
        QFETCH(QStringList, expected);
        const ThemeData t = dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
        const ColorScheme& s = t.colorScheme;
        // Maps each role name to the colour the theme actually holds; a role missing from the map
        // gives an invalid QColor whose name never matches.
        const QMap<QString, QColor> actual = {{"primary", s.primary},
                                              {"onPrimary", s.onPrimary},
                                              {"secondary", s.secondary},
                                              {"onSecondary", s.onSecondary},
                                              {"surface", s.surface},
                                              {"onSurface", s.onSurface},
                                              {"error", s.error},
                                              {"onError", s.onError},
                                              {"background", s.background},
                                              {"onBackground", s.onBackground},
                                              {"scaffold", t.scaffoldBackgroundColor},
                                              {"appBarFg", t.appBarTheme.foregroundColor},
                                              {"card", t.cardTheme.color},
                                              {"fill", t.inputDecorationTheme.fillColor},
                                              {"button", t.elevatedButtonTheme.backgroundColor},
                                              {"buttonFg", t.elevatedButtonTheme.foregroundColor},
                                              {"hint", *t.hintStyle().color}};
        for (const QString& item : expected) {
            // Takes the text before '=', for example "hint" from "hint=#806b7280".
            const QString role = item.section('=', 0, 0);
            // The string is rebuilt from the actual colour in #AARRGGBB form and compared whole;
            // for the light hint the alpha byte 80 comes first, ahead of the colour bytes.
            QCOMPARE(role + "=" + actual.value(role).name(QColor::HexArgb), item);
        }
        QCOMPARE(t.isDark(), dark);
        QCOMPARE(t.brightness, dark ? Brightness::dark : Brightness::light);
        QVERIFY(t.useMaterial3);

        // Shapes and spacing shared by both.
        QCOMPARE(t.cardTheme.cornerRadius, 16.0);
        QCOMPARE(t.cardTheme.elevation, 0.0);
        QCOMPARE(t.inputDecorationTheme.border.cornerRadius, 14.0);
        QCOMPARE(t.inputDecorationTheme.border.gapPadding, 4.0);
        QVERIFY(!t.inputDecorationTheme.border.visibleLine);
        QCOMPARE(t.inputDecorationTheme.contentPadding, QMargins(20, 16, 20, 16));
        QCOMPARE(t.elevatedButtonTheme.cornerRadius, 14.0);
        QCOMPARE(t.elevatedButtonTheme.padding, QMargins(32, 16, 32, 16));
        QCOMPARE(t.elevatedButtonTheme.elevation, 0.0);
        // Zero alpha makes the app bar background fully transparent in both themes.
        QCOMPARE(t.appBarTheme.backgroundColor.alpha(), 0);
        QVERIFY(!t.appBarTheme.centerTitle);
        // Status bar icons are set opposite to the theme: light icons on the dark theme, dark
        // icons on the light one.
        QCOMPARE(t.appBarTheme.systemOverlayStyle.statusBarIconBrightness,
                 dark ? Brightness::light : Brightness::dark);

        // Text styles the light theme sets and the dark one leaves to the defaults.
        QCOMPARE(t.appBarTheme.titleTextStyle.has_value(), !dark);
        QCOMPARE(t.elevatedButtonTextStyle().fontSize, dark ? 14.0 : 16.0);
        QCOMPARE(t.elevatedButtonTextStyle().fontWeight, dark ? 500 : 600);
        QCOMPARE(t.hintStyle().fontSize, dark ? 16.0 : 15.0);
        // Dereferenced only under this guard, because the optional is empty in the dark theme.
        if (!dark) {
            QCOMPARE(t.appBarTheme.titleTextStyle->fontSize, 20.0);
            QCOMPARE(t.appBarTheme.titleTextStyle->fontWeight, 700);
            QCOMPARE(t.appBarTheme.titleTextStyle->letterSpacing, -0.5);
        }
    }

    // Each palette function picks between two named colours according to its dark flag.
    void palettePairs()
    {
        using namespace ScreenPalette;
        // The named colours are compared as QRgb values with rgba().
        QCOMPARE(accent(true).rgba(), indigo);
        QCOMPARE(accent(false).rgba(), ink);
        QCOMPARE(pageBackground(true).rgba(), night);
        QCOMPARE(pageBackground(false).rgba(), mist);
        QCOMPARE(cardSurface(true).rgba(), duskCard);
        QCOMPARE(cardSurface(false).rgba(), white);
        QCOMPARE(letterAvatarBackground(true).rgba(), duskRaised);
        // ink at 8 %: alpha round(0.08 * 255) = 20
        QCOMPARE(letterAvatarBackground(false), QColor(0x1A, 0x1A, 0x2E, 20));
        // 0.5 * 255 = 127.5, which rounds to an alpha of 128.
        QCOMPARE(withOpacity(slate, 0.5).alpha(), 128);
    }

    // Plain widgets under a themed root come out in the theme's colours.
    void plainWidgetsFollowTheTheme()
    {
        // Forcing dark makes the outcome independent of the system palette; it is reset at the
        // end.
        Appearance::instance()->setForced(Brightness::dark);
        QWidget root;
        // The theme is applied to the root before the children exist, and they pick it up from it.
        Appearance::instance()->applyTo(&root);
        auto* button = new QPushButton(QStringLiteral("确定"), &root);
        auto* edit = new QLineEdit(&root);
        root.resize(300, 200);
        button->setGeometry(10, 10, 200, 50);
        edit->setGeometry(10, 80, 200, 56);
        root.show();
        const QImage image = root.grab().toImage();
        // Point (5,5) lies outside both widgets, (110,35) is inside the button and (200,100) is
        // inside the line edit.
        QCOMPARE(image.pixelColor(5, 5), QColor(0xFF0D0D1A));     // page: night
        QCOMPARE(image.pixelColor(110, 35), QColor(0xFF818CF8));  // button: indigo
        QCOMPARE(image.pixelColor(200, 100), QColor(0xFF1E1E35)); // field: dusk card
        // Cleared so the following tests again follow the system appearance.
        Appearance::instance()->setForced(std::nullopt);
    }

    // A system switch between light and dark restyles the running window.
    void followsSystemAppearance()
    {
        // Saved so the system palette can be restored at the end and later tests start light.
        const QPalette original = QGuiApplication::palette();
        QuorraApp root;
        root.resize(400, 300);
        root.show();
        QVERIFY(!Appearance::instance()->isDark());
        QCOMPARE(root.palette().color(QPalette::Window), QColor(0xFFF8F9FE));

        QSignalSpy changed(Appearance::instance(), &Appearance::changed);
        QPalette darkSystem = original;
        // A dark Window colour in the application palette is what stands for a dark system here.
        darkSystem.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
        QApplication::setPalette(darkSystem);
        QTRY_VERIFY(Appearance::instance()->isDark());
        // Exactly one change is reported for the switch to dark.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(root.palette().color(QPalette::Window), QColor(0xFF0D0D1A));
        // Checks the drawn pixels as well, not just the palette value.
        QCOMPARE(root.grab().toImage().pixelColor(2, 2), QColor(0xFF0D0D1A));

        // A forced appearance wins over the system.
        Appearance::instance()->setForced(Brightness::light);
        QVERIFY(!Appearance::instance()->isDark());
        Appearance::instance()->setForced(std::nullopt);
        // Clearing the forced value lets the still-dark system palette win again.
        QVERIFY(Appearance::instance()->isDark());

        QApplication::setPalette(original);
        // Polled because the switch back is picked up asynchronously, like the switch to dark.
        QTRY_VERIFY(!Appearance::instance()->isDark());
    }

    // Every icon the screens name exists, under the same name, in the bundled font.
    void iconTable()
    {
        QVERIFY(Icons::ensureFontLoaded());
        // Names and code points come from the system's icon font SCSS file; when it cannot be
        // opened, byName stays empty and the name checks are skipped.
        QFile variables(
            QStringLiteral("/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss"));
        QMap<QString, uint> byName;
        if (variables.open(QIODevice::ReadOnly)) {
            // Matches lines of the form "name": hexdigits, taking the name and the code point in
            // hex.
            static const QRegularExpression line(QStringLiteral("\"([a-z0-9_]+)\": ([0-9a-f]+),"));
            for (auto it = line.globalMatch(QString::fromUtf8(variables.readAll()));
                 it.hasNext();) {
                const auto m = it.next();
                byName.insert(m.captured(1), m.captured(2).toUInt(nullptr, 16));
            }
        }
        const QFontMetrics metrics(Icons::font(24));
        // Guards against two table entries sharing one code point.
        QSet<char32_t> seen;
        for (const Icons::Entry& e : Icons::table()) {
            QVERIFY2(!seen.contains(e.codePoint), qPrintable(QString::number(e.codePoint, 16)));
            seen.insert(e.codePoint);
            if (!byName.isEmpty())
                QCOMPARE(byName.value(QString::fromLatin1(e.name)), uint(e.fontCodePoint));
            // The bundled font must contain a glyph for every entry's font code point.
            QVERIFY2(metrics.inFontUcs4(e.fontCodePoint), e.name);
        }
        QCOMPARE(Icons::glyph(0xF712), QString(QChar(0xE001))); // error_outline
        // A code point absent from the table gives the Unicode replacement character.
        QCOMPARE(Icons::glyph(0x12345), QString(QChar(0xFFFD)));

        // A drawn icon has ink in it.
        const QImage img = Icons::pixmap(0xF888, 24, Qt::black).toImage();
        int inked = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                inked += qAlpha(img.pixel(x, y)) > 0;
        // More than 20 pixels with any alpha shows that a glyph was actually drawn rather than an
        // empty box.
        QVERIFY(inked > 20);
    }
};

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
