#pragma once

// The page shown while nobody is logged in: log in or register with a user name and a
// password, optionally remembered for the next start. It never navigates; after a
// successful submit AuthService notifies and the root shows the home screen.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>

class QLineEdit;
class QPropertyAnimation;
class QLabel;
class MaterialCheckBox;
class IconButton;

class LoginScreen : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double entrance READ entrance WRITE setEntrance)
public:
    explicit LoginScreen(QWidget* parent = nullptr);
    ~LoginScreen() override;

    // State, read by the tests.
    bool isLoading() const { return loading; }
    bool isLoginMode() const { return isLogin; }
    bool isObscured() const { return obscure; }
    bool remembers() const { return rememberMe; }
    // Whether the logo shows the fallback icon because the image could not be loaded.
    bool logoIsFallback() const;

    // The logo image; tests point it elsewhere to see the fallback.
    static QString logoAssetPath();
    static void setLogoAssetPath(const QString& path);

    double entrance() const { return m_entrance; }
    void setEntrance(double value);

private:
    QCoro::Task<void> _loadRemembered();
    QCoro::Task<void> saveRemembered(QString user, QString pass);
    QCoro::Task<void> _submit();
    QWidget* _inputField(QLineEdit* controller, const QString& hint, char32_t icon, bool isDark,
                         bool obscure = false, QWidget* suffix = nullptr);
    QWidget* makeTab(const QString& label, bool active, std::function<void()> onTap);

    void setState(const std::function<void()>& change);
    void refresh();
    void applyTheme();
    void showFailureDialog(const QString& error);

    QLineEdit* userCtl;
    QLineEdit* passCtl;
    bool loading = false;
    bool isLogin = true;
    bool obscure = true;
    bool rememberMe = true;
    QPropertyAnimation* _anim;

    double m_entrance = 0;
    class Body;
    class LogoSlot;
    class TabSwitch;
    class TabButton;
    class FieldBox;
    class MainButton;
    Body* m_body = nullptr;
    LogoSlot* m_logo = nullptr;
    TabSwitch* m_tabs = nullptr;
    TabButton* m_registerTab = nullptr;
    TabButton* m_loginTab = nullptr;
    FieldBox* m_userField = nullptr;
    FieldBox* m_passField = nullptr;
    IconButton* m_eye = nullptr;
    MaterialCheckBox* m_remember = nullptr;
    QLabel* m_rememberLabel = nullptr;
    MainButton* m_button = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
    QLabel* m_footer = nullptr;
};
