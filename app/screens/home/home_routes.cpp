#include "home_routes.h"

#include "models/chat_group.h"
#include "models/chat_user.h"
#include "screens/ai/ai_model_select_screen.h"
#include "screens/navigation/navigator.h"
#include "widgets/appearance.h"
#include "widgets/icon_button.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace {

constexpr char32_t kBackIcon = 0xE092;

// Stands in for a page that is not built yet: a back button and a title.
class PendingPage : public QWidget {
public:
    PendingPage(const QString& objectName, const QString& title)
    {
        setObjectName(objectName);
        const ThemeData theme = currentTheme();
        QPalette pal = palette();
        pal.setColor(QPalette::Window, theme.scaffoldBackgroundColor);
        setPalette(pal);
        setAutoFillBackground(true);

        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(4, 8, 16, 16);
        auto* bar = new QHBoxLayout();
        auto* back = new IconButton(kBackIcon, 24, theme.appBarTheme.foregroundColor, this);
        back->setObjectName(QStringLiteral("backButton"));
        back->setAccessibleName(QStringLiteral("返回"));
        back->setToolTip(QStringLiteral("返回"));
        QPointer<QWidget> self(this);
        connect(back, &QAbstractButton::clicked, this, [self] {
            Navigator* nav = Navigator::of(self);
            if (!nav)
                return;
            for (Route* route : nav->routes()) {
                if (route->widget() == self.data()) {
                    nav->removeRoute(route);
                    return;
                }
            }
        });
        auto* label = new QLabel(title, this);
        label->setTextFormat(Qt::PlainText); // a peer's name
        QFont f = label->font();
        f.setPixelSize(20);
        f.setWeight(QFont::Bold);
        label->setFont(f);
        label->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                 .arg(theme.colorScheme.onSurface.name(QColor::HexArgb)));
        bar->addWidget(back);
        bar->addWidget(label, 1);
        column->addLayout(bar);
        column->addStretch(1);
    }
};

Route* pushPage(QWidget* context, QWidget* page, const QString& name = {})
{
    Navigator* nav = Navigator::of(context);
    if (!nav) {
        delete page;
        return nullptr;
    }
    return nav->push(page, RouteSettings{.name = name});
}

} // namespace

namespace HomeRoutes {

Route* pushChatScreen(QWidget* context, const ChatUser& contact)
{
    return pushPage(context, new PendingPage(QStringLiteral("chatScreen"), contact.username));
}

Route* pushChatScreen(QWidget* context, const ChatGroup& group)
{
    return pushPage(context, new PendingPage(QStringLiteral("chatScreen"), group.name));
}

Route* pushCallScreen(QWidget* context)
{
    return pushPage(context, new PendingPage(QStringLiteral("callScreen"), QStringLiteral("通话")),
                    QStringLiteral("/call"));
}

Route* pushConferenceScreen(QWidget* context)
{
    return pushPage(context,
                    new PendingPage(QStringLiteral("conferenceScreen"), QStringLiteral("视频会议")),
                    QStringLiteral("/conference"));
}

Route* pushVoiceConferenceScreen(QWidget* context)
{
    return pushPage(
        context,
        new PendingPage(QStringLiteral("voiceConferenceScreen"), QStringLiteral("语音会议")),
        QStringLiteral("/voice-conference"));
}

Route* pushAIAssistant(QWidget* context)
{
    return pushPage(context, new AIModelSelectScreen());
}

} // namespace HomeRoutes
