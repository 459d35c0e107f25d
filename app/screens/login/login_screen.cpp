/*
 * Builds the login and register page as a scrolling column of custom-painted pieces, driven by
 * four flags: isLogin, obscure, rememberMe and loading. Every change goes through setState, which
 * applies a lambda and then calls refresh. refresh pushes the flags into the tabs, the password
 * echo, the eye button, the remember box and the main button; applyTheme recolours the pieces and
 * also ends in refresh. A one-second entrance drives the logo's elastic scale and the column's
 * fade through setEntrance. Submitting trims the fields and calls the auth service. Success stores
 * or clears the remembered credentials, failure shows a dialog, and remembered values are loaded
 * asynchronously at construction.
 */
#include "login_screen.h"

#include "core/screen_palette.h"
#include "screens/navigation/navigator.h"
#include "screens/navigation/snack_bar.h"
#include "screens/service_scope.h"
#include "services/auth_service.h"
#include "widgets/alert_dialog.h"
#include "widgets/appearance.h"
#include "widgets/box_shadow.h"
#include "widgets/check_box.h"
#include "widgets/icon_button.h"
#include "widgets/icons.h"
#include "widgets/progress_indicator.h"

#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <plugins/plugin_registry.h>
#include <plugins/preference_store.h>

using namespace ScreenPalette;

namespace {

// Icon-font code points; kEyeHidden and kEyeShown alternate with obscure.
constexpr char32_t kErrorIcon = 0xF712;
constexpr char32_t kUserIcon = 0xF006C;
constexpr char32_t kLockIcon = 0xF888;
constexpr char32_t kEyeHidden = 0xF0292;
constexpr char32_t kEyeShown = 0xF0293;
constexpr char32_t kLogoFallbackIcon = 0xF016B;

// Preference keys for the remembered credentials: storeRemembered writes or removes both, and
// _loadRemembered reads both.
const QString kRememberedUser = QStringLiteral("remembered_user");
const QString kRememberedPass = QStringLiteral("remembered_pass");

// A function-local static, so setLogoAssetPath can change it before a page is built. LogoSlot
// reads it once in its constructor, so a change affects only pages created afterwards.
QString& logoPath()
{
    static QString path = QStringLiteral(":/assets/icon/app_icon_login.png");
    return path;
}

// Builds the font through TextStyle with no colour, so size, weight and letter spacing change
// while base's families are kept.
QFont styledFont(const QFont& base, double size, int weight, double letterSpacing = 0)
{
    return TextStyle{.color = std::nullopt,
                     .fontSize = size,
                     .fontWeight = weight,
                     .letterSpacing = letterSpacing}
        .font(base);
}

// HexArgb keeps the alpha, so translucent colours from withOpacity stay translucent in style
// sheets.
QString cssColor(const QColor& c)
{
    return c.name(QColor::HexArgb);
}

// The 16-pixel rounded shape of the switch, the fields and the submit button.
void fillRounded(QPainter& p, const QRect& rect, const QColor& fill)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), 16, 16);
    p.fillPath(path, fill);
}

// The background is transparent so the label shows the page or body behind it.
void styleLabel(QLabel* label, const QColor& color)
{
    label->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: transparent; }").arg(cssColor(color)));
}

// Writes or removes the remembered credentials. Touches no page: on success the page
// is usually gone by the time the store answers.
QCoro::Task<void> storeRemembered(bool remember, QString user, QString pass)
{
    // Without a preference store nothing is written or removed.
    PreferenceStore* prefs = plugin<PreferenceStore>();
    if (!prefs)
        co_return;
    // Remember on sets both keys, user first; remember off removes both, so a later
    // _loadRemembered finds neither and fills nothing.
    if (remember) {
        co_await prefs->setString(kRememberedUser, user);
        co_await prefs->setString(kRememberedPass, pass);
    } else {
        co_await prefs->remove(kRememberedUser);
        co_await prefs->remove(kRememberedPass);
    }
}

} // namespace

// ---------------------------------------------------------------------------------
// Pieces of the page.

// Holds the logo's place in the column; the body paints it, since its elastic entrance
// overshoots the 120 px box.
class LoginScreen::LogoSlot : public QWidget {
public:
    // Loads the image from the current logo path. A failed load leaves image null, which Body
    // paints as the fallback icon and logoIsFallback reports. scale starts at 0, and Body paints
    // nothing until setEntrance raises it.
    explicit LogoSlot(QWidget* parent) : QWidget(parent)
    {
        setFixedSize(120, 120);
        setObjectName(QStringLiteral("logo"));
        image.load(logoPath());
    }
    QPixmap image;
    double scale = 0;
};

// The login/register switch. Its shadow is painted by the body.
class LoginScreen::TabSwitch : public QWidget {
public:
    // The 4 px margins leave a ring of the switch's rounded fill around the two tab buttons.
    explicit TabSwitch(QWidget* parent) : QWidget(parent)
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(4, 4, 4, 4);
        row->setSpacing(0);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    bool dark = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        fillRounded(p, rect(), dark ? color(duskCard) : color(white));
    }
};

// One half of the switch: filled with the accent when active, 300 ms fill animation.
class LoginScreen::TabButton : public QAbstractButton {
public:
    // The checkable, auto-exclusive pair gives keyboard and accessibility toggling. The visible
    // state comes from setActive, which refresh keeps in step with the check.
    TabButton(const QString& label, QWidget* parent) : QAbstractButton(parent)
    {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        // One of the two is always checked, which is what assistive technology reads.
        setCheckable(true);
        setAutoExclusive(true);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // A linear 300 ms colour animation whose frames only repaint; paintEvent reads its current
        // value.
        m_fill.setDuration(300);
        m_fill.setEasingCurve(QEasingCurve::Linear);
        QObject::connect(&m_fill, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }

    // The target is the accent when active and fully transparent otherwise. A fill still animating
    // starts from its current colour, so a quick second switch continues from where it is. The
    // first call, with m_initialised false, only stores the colour, so the page opens without
    // animation.
    void setActive(bool active, const QColor& accent)
    {
        const QColor target = active ? accent : QColor(0, 0, 0, 0);
        const QColor from = m_fill.state() == QAbstractAnimation::Running
                                ? m_fill.currentValue().value<QColor>()
                                : m_color;
        const bool animate = m_initialised && (m_active != active || m_color != target);
        m_active = active;
        m_color = target;
        m_initialised = true;
        if (animate && from != target) {
            m_fill.stop();
            // The fade runs between a colour and its own transparent twin, not transparent black.
            // Going from transparent to the accent starts at the accent's RGB with alpha 0, so
            // only the alpha changes and no dark tint appears midway.
            m_fill.setStartValue(
                from.alpha() == 0 ? QColor(target.red(), target.green(), target.blue(), 0) : from);
            m_fill.setEndValue(
                target.alpha() == 0 ? QColor(from.red(), from.green(), from.blue(), 0) : target);
            m_fill.start();
        }
        update();
    }
    bool isActive() const { return m_active; }

    QSize sizeHint() const override
    {
        const QFontMetrics fm(labelFont());
        // Text width plus 24, and the 15 px font's 1.43 line height rounded up plus 24:
        // ceil(21.45) = 22, so 46 px tall.
        return QSize(fm.horizontalAdvance(text()) + 24, int(std::ceil(15 * 1.43)) + 24);
    }

protected:
    QFont labelFont() const { return styledFont(font(), 15, 700); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Uses the animation's value while it runs and the stored colour otherwise; a fully
        // transparent fill is skipped. The label colour follows m_active at once, while the fill
        // animates.
        const QColor fill = m_fill.state() == QAbstractAnimation::Running
                                ? m_fill.currentValue().value<QColor>()
                                : m_color;
        if (fill.alpha() > 0) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 12, 12);
            p.fillPath(path, fill);
        }
        p.setFont(labelFont());
        p.setPen(m_active ? color(white) : color(slate));
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    QVariantAnimation m_fill;
    QColor m_color = QColor(0, 0, 0, 0);
    bool m_active = false;
    bool m_initialised = false;
};

// A text field's rounded box: leading icon, the line edit, an optional trailing widget,
// and an accent outline while the line edit has focus.
class LoginScreen::FieldBox : public QWidget {
public:
    // Takes the line edit into its own row, paints the box, the outline and the hint itself, and
    // leaves the edit transparent over it.
    FieldBox(QLineEdit* edit, const QString& hint, char32_t icon, QWidget* suffix, QWidget* parent)
        : QWidget(parent), edit(edit), hint(hint)
    {
        setFixedHeight(60); // 18 + one 24 px line + 18
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(this);
        // The 20 px right margin is only used without a suffix; a suffix such as the eye button
        // sits flush with the box's edge.
        row->setContentsMargins(0, 0, suffix ? 0 : 20, 0);
        row->setSpacing(0);
        leading = new IconWidget(icon, 22, withOpacity(slate, 0.5), this);
        auto* iconBox = new QWidget(this);
        // A fixed 48 px square centres the leading icon whatever its size.
        iconBox->setFixedSize(48, 48);
        auto* iconLayout = new QHBoxLayout(iconBox);
        iconLayout->setContentsMargins(0, 0, 0, 0);
        iconLayout->addWidget(leading, 0, Qt::AlignCenter);
        row->addWidget(iconBox);
        edit->setParent(this);
        edit->setFrame(false);
        // The hint is painted here: it has its own size and colour in the theme.
        edit->setPlaceholderText(QString());
        // The hint is painted only while the text is empty, so each edit repaints the box.
        QObject::connect(edit, &QLineEdit::textChanged, this, [this] { update(); });
        edit->setFont(styledFont(edit->font(), 16, 400)); // keeps the families set before
        row->addWidget(edit, 1);
        if (suffix)
            row->addWidget(suffix);
        // Watches the edit's focus changes for the outline.
        edit->installEventFilter(this);
    }

    // Takes the hint font and colour from the theme's hint style, and styles the edit transparent
    // and unpadded so the painted box shows through. The text colour is the theme's on-surface,
    // and the selection is 30 % indigo on dark pages or 30 % ink on light ones.
    void setDark(bool isDark)
    {
        dark = isDark;
        const ThemeData theme = currentTheme();
        const TextStyle hintStyle = theme.hintStyle();
        m_hintColor = *hintStyle.color;
        edit->setStyleSheet(
            QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; "
                           "margin: 0; color: %1; selection-background-color: %2; "
                           "lineedit-password-character: 8226; }")
                .arg(cssColor(theme.colorScheme.onSurface),
                     cssColor(withOpacity(dark ? indigo : ink, 0.3).rgba())));
        m_hintFont = hintStyle.font(edit->font());
        update();
    }

    QLineEdit* edit;
    QString hint;
    IconWidget* leading;
    bool dark = false;

protected:
    // Focus in or out repaints the box to add or drop the outline. The base call's result is
    // returned, so the edit still receives the event.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == edit &&
            (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
            update();
        return QWidget::eventFilter(watched, event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        fillRounded(p, rect(), dark ? color(duskCard) : color(white));
        if (edit->hasFocus()) {
            p.setPen(QPen(withOpacity(dark ? indigo : ink, 0.5), 1));
            // Inset by half a pixel with radius 15.5, so the 1 px pen lies inside the 16 px
            // rounded fill instead of being cut at its edge.
            p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 15.5, 15.5);
        }
        if (edit->text().isEmpty()) {
            // Where the line edit starts its text (its built-in 2 px margin).
            const QRect area = edit->geometry().adjusted(2, 0, 0, 0);
            p.setFont(m_hintFont);
            p.setPen(m_hintColor);
            p.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, hint);
        }
    }

private:
    QFont m_hintFont;
    QColor m_hintColor;
};

// The main button: accent background, white label or a white progress circle.
class LoginScreen::MainButton : public QAbstractButton {
public:
    // Fixed 58 px tall. The spinner is a hidden child until setLoading shows it.
    explicit MainButton(QWidget* parent) : QAbstractButton(parent)
    {
        setFixedHeight(58);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        spinner = new CircularProgressIndicator(this);
        spinner->setObjectName(QStringLiteral("progress"));
        spinner->setFixedSize(24, 24);
        spinner->setStrokeWidth(2);
        spinner->setColor(color(white));
        spinner->hide();
    }

    // Loading disables the button, so further clicks do not submit again. paintEvent then draws
    // the disabled fill and no label.
    void setLoading(bool loading)
    {
        spinner->setVisible(loading);
        setEnabled(!loading);
        update();
    }
    void setAccent(const QColor& accent, const QColor& onSurface)
    {
        m_accent = accent;
        m_onSurface = onSurface;
        update();
    }

    CircularProgressIndicator* spinner;

protected:
    void resizeEvent(QResizeEvent*) override
    {
        // Centres the 24 px spinner: a 300 × 58 button puts it at (138, 17).
        spinner->move((width() - 24) / 2, (height() - 24) / 2);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Disabled takes precedence over pressed, and pressed over hover: on-surface at 12 %
        // alpha, the accent lightened 115, or the accent lightened 108.
        QColor bg = m_accent;
        if (!isEnabled()) {
            bg = m_onSurface; // Material's disabled fill: on-surface at 12 %
            bg.setAlphaF(0.12);
        } else if (isDown()) {
            bg = bg.lighter(115);
        } else if (underMouse()) {
            bg = bg.lighter(108);
        }
        fillRounded(p, rect(), bg);
        if (!spinner->isVisible()) {
            p.setPen(color(white));
            p.setFont(styledFont(font(), 17, 700));
            p.drawText(rect(), Qt::AlignCenter, text());
        }
    }
    // Hover changes the fill, so entering and leaving repaint.
    void enterEvent(QEnterEvent* e) override
    {
        update();
        QAbstractButton::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override
    {
        update();
        QAbstractButton::leaveEvent(e);
    }

private:
    QColor m_accent = color(ink);
    QColor m_onSurface = color(ink);
};

// The screen-tall column. It paints the logo (scaled by the entrance) and the shadows
// of the logo and the tab switch beneath its children.
class LoginScreen::Body : public QWidget {
public:
    // Paints under its children, so the shadows lie beneath the switch and the logo.
    explicit Body(QWidget* parent) : QWidget(parent) {}
    LogoSlot* logo = nullptr;
    TabSwitch* tabs = nullptr;
    bool dark = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QColor accent = ScreenPalette::accent(dark);

        if (tabs) {
            // The shadow follows the switch's geometry with the switch's 16 px corner radius.
            paintBoxShadow(p, QRectF(tabs->geometry()), 16,
                           BoxShadow{.color = withOpacity(black, 0.03),
                                     .blurRadius = 20,
                                     .offset = QPointF(0, 10)});
        }
        // A null logo or a scale of 0 or less, as before the entrance starts, paints no logo.
        if (!logo || logo->scale <= 0)
            return;
        const QRectF slot(logo->geometry());
        const double s = logo->scale;
        p.save();
        // Drawing about the slot's centre lets the elastic scale grow past 1 around the centre.
        // The body paints it, so the overshoot is not clipped to the 120 px LogoSlot.
        p.translate(slot.center());
        p.scale(s, s);
        // A 120 px box centred on the origin with 30 px corners; the shadow is the accent at 20 %
        // alpha.
        const QRectF box(-60, -60, 120, 120);
        QColor shadow = accent;
        shadow.setAlphaF(0.2);
        paintBoxShadow(
            p, box, 30,
            BoxShadow{.color = shadow, .blurRadius = 20, .spreadRadius = 5, .offset = QPointF()});
        QPainterPath clip;
        clip.addRoundedRect(box, 30, 30);
        p.setClipPath(clip);
        p.fillPath(clip, color(white));
        if (!logo->image.isNull()) {
            // Cover: scale to fill the box, cropping the overflow.
            const QSizeF img = logo->image.size();
            // Cover scaling: a 240 × 160 image gives k = max(0.5, 0.75) = 0.75, so it is drawn 180
            // × 120 and centred, with 30 px cut off on each side by the clip.
            const double k = qMax(box.width() / img.width(), box.height() / img.height());
            const QSizeF drawn = img * k;
            p.drawPixmap(QRectF(QPointF(-drawn.width() / 2, -drawn.height() / 2), drawn),
                         logo->image, QRectF(QPointF(0, 0), img));
        } else {
            Icons::paint(p, box, kLogoFallbackIcon, accent, 60);
        }
        p.restore();
    }
};

// ---------------------------------------------------------------------------------

QString LoginScreen::logoAssetPath()
{
    return logoPath();
}

void LoginScreen::setLogoAssetPath(const QString& path)
{
    logoPath() = path;
}

// The entrance animation targets this page's entrance property, which calls setEntrance.
LoginScreen::LoginScreen(QWidget* parent)
    : QWidget(parent), userCtl(new QLineEdit(this)), passCtl(new QLineEdit(this)),
      _anim(new QPropertyAnimation(this, "entrance", this))
{
    setAutoFillBackground(true);
    setFocusPolicy(Qt::ClickFocus);
    userCtl->setObjectName(QStringLiteral("userField"));
    passCtl->setObjectName(QStringLiteral("passField"));
    // CJK fonts draw the bullet full width; hidden passwords read better with a Latin one.
    QFont passFont = passCtl->font();
    passFont.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
    passCtl->setFont(passFont);
    const bool isDark = Appearance::instance()->isDark();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Lets the column scroll vertically when the window is shorter than its content.
    // widgetResizable makes the body at least as tall as the viewport, so the stretches can spread
    // out.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    // The viewport does not fill its background, so the page's Window colour set in applyTheme
    // shows behind the body.
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);

    m_body = new Body(scroll);
    m_body->setObjectName(QStringLiteral("body"));
    scroll->setWidget(m_body);
    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(30, 0, 30, 0);
    column->setSpacing(0);

    auto fixedLabel = [this](const QString& text, QFont font) {
        auto* label = new QLabel(text, m_body);
        label->setTextFormat(Qt::PlainText);
        label->setFont(font);
        label->setAlignment(Qt::AlignCenter);
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        return label;
    };

    // Stretches of 3, 2 and 3 share out the spare height above the logo, below the subtitle and
    // below the button.
    column->addStretch(3);
    m_logo = new LogoSlot(m_body);
    m_body->logo = m_logo;
    column->addWidget(m_logo, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    m_title = fixedLabel(QStringLiteral("岚讯"), styledFont(font(), 32, 800, -1));
    column->addWidget(m_title, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    m_subtitle = fixedLabel(QStringLiteral("端到端加密安全通话"), styledFont(font(), 16, 400));
    column->addWidget(m_subtitle, 0, Qt::AlignHCenter);
    column->addStretch(2);

    m_tabs = new TabSwitch(m_body);
    m_tabs->setObjectName(QStringLiteral("tabSwitch"));
    m_body->tabs = m_tabs;
    // Register sits on the left. Each tab's tap sets isLogin through setState. makeTab always
    // builds a TabButton, which makes the cast hold.
    m_registerTab = static_cast<TabButton*>(makeTab(
        QStringLiteral("注册"), !isLogin, [this] { setState([this] { isLogin = false; }); }));
    m_registerTab->setObjectName(QStringLiteral("registerTab"));
    m_loginTab = static_cast<TabButton*>(
        makeTab(QStringLiteral("登录"), isLogin, [this] { setState([this] { isLogin = true; }); }));
    m_loginTab->setObjectName(QStringLiteral("loginTab"));
    m_tabs->layout()->addWidget(m_registerTab);
    m_tabs->layout()->addWidget(m_loginTab);
    column->addWidget(m_tabs);
    column->addSpacing(20);

    // _inputField always returns a FieldBox, also moves the edit into it, sets its echo mode and
    // names it after the hint.
    m_userField =
        static_cast<FieldBox*>(_inputField(userCtl, QStringLiteral("用户名"), kUserIcon, isDark));
    column->addWidget(m_userField);
    column->addSpacing(12);

    // The eye starts with obscure's icon. A click flips obscure, and refresh updates the echo
    // mode, the icon and the accessible name.
    m_eye = new IconButton(obscure ? kEyeHidden : kEyeShown, 20, withOpacity(slate, 0.5));
    m_eye->setObjectName(QStringLiteral("eyeButton"));
    connect(m_eye, &QAbstractButton::clicked, this,
            [this] { setState([this] { obscure = !obscure; }); });
    m_passField = static_cast<FieldBox*>(
        _inputField(passCtl, QStringLiteral("密码"), kLockIcon, isDark, obscure, m_eye));
    column->addWidget(m_passField);

    auto* rememberRow = new QWidget(m_body);
    auto* rememberLayout = new QHBoxLayout(rememberRow);
    rememberLayout->setContentsMargins(0, 0, 0, 0);
    rememberLayout->setSpacing(0);
    m_remember = new MaterialCheckBox(rememberRow);
    m_remember->setObjectName(QStringLiteral("rememberBox"));
    m_remember->setFixedSize(40, 40);
    m_remember->setCornerRadius(4);
    m_remember->setChecked(rememberMe);
    m_remember->setAccessibleName(QStringLiteral("记住用户名和密码"));
    // A toggle stores rememberMe. refresh blocks the box's signals when it writes the flag back,
    // so the two never loop.
    connect(m_remember, &QAbstractButton::toggled, this,
            [this](bool checked) { setState([this, checked] { rememberMe = checked; }); });
    rememberLayout->addWidget(m_remember);
    m_rememberLabel = new QLabel(QStringLiteral("记住用户名和密码"), rememberRow);
    m_rememberLabel->setTextFormat(Qt::PlainText);
    m_rememberLabel->setFont(styledFont(font(), 14, 400));
    rememberLayout->addWidget(m_rememberLabel);
    rememberLayout->addStretch(1);
    rememberRow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(rememberRow);
    column->addSpacing(20);

    m_button = new MainButton(m_body);
    m_button->setObjectName(QStringLiteral("mainButton"));
    // _submit returns a task that is not awaited; it runs on its own after the click.
    connect(m_button, &QAbstractButton::clicked, this, [this] { _submit(); });
    column->addWidget(m_button);
    column->addStretch(3);
    m_footer =
        fixedLabel(QStringLiteral("所有消息均经过 AES-256 加密"), styledFont(font(), 12, 400));
    column->addWidget(m_footer, 0, Qt::AlignHCenter);
    column->addSpacing(30);

    // The fields first, then what acts on them, then the mode switch.
    setTabOrder(userCtl, passCtl);
    setTabOrder(passCtl, m_eye);
    setTabOrder(m_eye, m_remember);
    setTabOrder(m_remember, m_button);
    setTabOrder(m_button, m_registerTab);
    setTabOrder(m_registerTab, m_loginTab);

    connect(Appearance::instance(), &Appearance::changed, this, &LoginScreen::applyTheme);
    applyTheme();
    refresh();

    // Entrance: fade and elastic scale of the logo, once per page.
    _anim->setDuration(1000);
    _anim->setStartValue(0.0);
    _anim->setEndValue(1.0);
    _anim->setEasingCurve(QEasingCurve::Linear);
    // The opacity effect starts at 0 and setEntrance(0) runs before the start, so the first frame
    // shows an empty column and no logo.
    auto* fade = new QGraphicsOpacityEffect(m_body);
    fade->setOpacity(0);
    m_body->setGraphicsEffect(fade);
    setEntrance(0);
    _anim->start();

    // Focus goes to the page itself, which takes click focus, so neither field starts focused or
    // outlined.
    setFocus();
    // Started last, once every widget refresh touches exists; the task is not awaited.
    _loadRemembered();
}

LoginScreen::~LoginScreen() = default;

bool LoginScreen::logoIsFallback() const
{
    return m_logo->image.isNull();
}

// OutElastic with amplitude 1 and period 0.4 maps 0 to 0 and 1 to 1, and rises above 1 in between,
// which is the overshoot Body paints. At value 1 the effect is removed; the cast then yields null,
// so later calls skip the fade.
void LoginScreen::setEntrance(double value)
{
    m_entrance = value;
    QEasingCurve elastic(QEasingCurve::OutElastic);
    elastic.setAmplitude(1.0);
    elastic.setPeriod(0.4);
    m_logo->scale = elastic.valueForProgress(value);
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(m_body->graphicsEffect())) {
        if (value >= 1.0)
            m_body->setGraphicsEffect(nullptr); // done: draw directly again
        else
            fade->setOpacity(value);
    }
    m_body->update();
}

QWidget* LoginScreen::_inputField(QLineEdit* controller, const QString& hint, char32_t icon,
                                  bool isDark, bool obscure, QWidget* suffix)
{
    auto* box = new FieldBox(controller, hint, icon, suffix, m_body);
    controller->setEchoMode(obscure ? QLineEdit::Password : QLineEdit::Normal);
    controller->setAccessibleName(hint); // the hint is painted, so it is not the text
    box->setDark(isDark);
    return box;
}

// setActive and setChecked run before toggled is connected, so the initial check never calls
// onTap.
QWidget* LoginScreen::makeTab(const QString& label, bool active, std::function<void()> onTap)
{
    auto* tab = new TabButton(label, m_tabs);
    tab->setActive(active, accent(Appearance::instance()->isDark()));
    tab->setChecked(active);
    // Checking the tab, by a click, a key or assistive technology's toggle, is the tap.
    connect(tab, &QAbstractButton::toggled, this, [onTap = std::move(onTap)](bool checked) {
        if (checked)
            onTap();
    });
    return tab;
}

// Every flag change goes through here, so each one is followed by one full refresh.
void LoginScreen::setState(const std::function<void()>& change)
{
    change();
    refresh();
}

void LoginScreen::refresh()
{
    const bool isDark = Appearance::instance()->isDark();
    const QColor accentColor = accent(isDark);
    // setActive comes before setChecked. The check runs with both tabs' signals blocked, so the
    // toggled handlers do not call setState and refresh again.
    m_registerTab->setActive(!isLogin, accentColor);
    m_loginTab->setActive(isLogin, accentColor);
    {
        const QSignalBlocker blockLogin(m_loginTab);
        const QSignalBlocker blockRegister(m_registerTab);
        (isLogin ? m_loginTab : m_registerTab)->setChecked(true); // unchecks the other
    }
    passCtl->setEchoMode(obscure ? QLineEdit::Password : QLineEdit::Normal);
    m_eye->setCodePoint(obscure ? kEyeHidden : kEyeShown);
    // Named by what a press does.
    const QString eyeName = obscure ? QStringLiteral("显示密码") : QStringLiteral("隐藏密码");
    // The eye's accessible name is only set when it differs from the current one.
    if (m_eye->accessibleName() != eyeName)
        m_eye->setAccessibleName(eyeName);
    if (m_remember->isChecked() != rememberMe) {
        const QSignalBlocker block(m_remember);
        m_remember->setChecked(rememberMe);
    }
    m_button->setText(isLogin ? QStringLiteral("立即登录") : QStringLiteral("开启加密聊天"));
    m_button->setLoading(loading);
}

// Recolours every custom piece from the current theme. It ends in refresh because the tabs' accent
// depends on the appearance.
void LoginScreen::applyTheme()
{
    const ThemeData theme = currentTheme();
    const bool isDark = theme.isDark();
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pageBackground(isDark));
    setPalette(pal);
    m_body->dark = isDark;
    m_tabs->dark = isDark;
    m_tabs->update();
    m_userField->setDark(isDark);
    m_passField->setDark(isDark);
    styleLabel(m_title, isDark ? color(white) : color(ink));
    styleLabel(m_subtitle, withOpacity(slate, 0.7));
    styleLabel(m_rememberLabel, color(slate));
    styleLabel(m_footer, withOpacity(slate, 0.4));
    m_remember->setActiveColor(accent(isDark));
    m_remember->setBorderColor(theme.colorScheme.onSurfaceVariant());
    m_button->setAccent(accent(isDark), theme.colorScheme.onSurface);
    m_body->update();
    refresh();
}

// After each await it stops if the page is no longer shown. Both values must exist: with only a
// user stored, nothing is filled in. setState then fills the fields and checks the box through
// refresh.
QCoro::Task<void> LoginScreen::_loadRemembered()
{
    QPointer<LoginScreen> self(this);
    PreferenceStore* prefs = plugin<PreferenceStore>();
    if (!prefs)
        co_return;
    const std::optional<QString> user = co_await prefs->getString(kRememberedUser);
    if (!Navigator::isShown(self))
        co_return;
    const std::optional<QString> pass = co_await prefs->getString(kRememberedPass);
    if (!Navigator::isShown(self))
        co_return;
    if (user && pass) {
        setState([&] {
            userCtl->setText(*user);
            passCtl->setText(*pass);
            rememberMe = true;
        });
    }
}

QCoro::Task<void> LoginScreen::saveRemembered(QString user, QString pass)
{
    // Read the box now; nothing of the page is used once the store is awaited.
    co_await storeRemembered(rememberMe, std::move(user), std::move(pass));
}

// Both fields are trimmed, so " bob " is sent as "bob", and a field holding only spaces counts as
// empty and shows the snack bar.
QCoro::Task<void> LoginScreen::_submit()
{
    const QString user = userCtl->text().trimmed();
    const QString pass = passCtl->text().trimmed();
    if (user.isEmpty() || pass.isEmpty()) {
        showSnackBar(this, QStringLiteral("请输入用户名和密码"));
        co_return;
    }
    // Without an auth service the page returns before loading is set, so the button stays active.
    AuthService* auth = serviceOf<AuthService>(this);
    if (!auth)
        co_return;
    setState([this] { loading = true; });

    QPointer<LoginScreen> self(this);
    // The box's state is captured before the await, for the case where the page is gone when the
    // answer arrives.
    const bool rememberAtSubmit = rememberMe;
    std::optional<QString> error;
    if (isLogin)
        error = co_await auth->login(user, pass);
    else
        error = co_await auth->registerUser(user, pass);

    if (!error) {
        // The login switch may already have replaced this page; the credentials are
        // remembered all the same, with the box as it was last seen.
        if (self)
            co_await self->saveRemembered(user, pass);
        else
            co_await storeRemembered(rememberAtSubmit, user, pass);
        co_return;
    }
    // On failure, a page that is no longer shown is left alone. Otherwise loading is cleared,
    // re-enabling the button, and the error is shown.
    if (!Navigator::isShown(self))
        co_return;
    setState([this] { loading = false; });
    showFailureDialog(*error);
}

// Shows the error as the content of a dialog route, under a title row with the theme's
// error-coloured icon. Retry only removes that route, and both guards make it do nothing once the
// navigator or the route is gone.
void LoginScreen::showFailureDialog(const QString& error)
{
    Navigator* nav = Navigator::of(this);
    if (!nav)
        return;
    const ThemeData theme = currentTheme();
    auto* dialog = new AlertDialog();
    dialog->setObjectName(QStringLiteral("failureDialog"));
    dialog->setCornerRadius(20);

    auto* title = new QWidget();
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(10);
    titleRow->addWidget(new IconWidget(kErrorIcon, 24, theme.colorScheme.error, title));
    auto* titleText = new QLabel(QStringLiteral("失败"), title);
    titleText->setTextFormat(Qt::PlainText);
    titleText->setFont(styledFont(font(), 24, 400));
    styleLabel(titleText, theme.colorScheme.onSurface);
    titleRow->addWidget(titleText);
    titleRow->addStretch(1);
    dialog->setTitle(title);
    dialog->setContentText(error);

    QPushButton* retry = dialog->addAction(QStringLiteral("重试"));
    QPointer<Navigator> navGuard(nav);
    Route* route = nav->showDialog(dialog);
    QPointer<Route> routeGuard(route);
    connect(retry, &QPushButton::clicked, dialog, [navGuard, routeGuard] {
        if (navGuard && routeGuard)
            navGuard->removeRoute(routeGuard);
    });
}
