/*
 * Factory functions that build the mute, camera and hang-up buttons with fixed object names and
 * texts. showMuted and showCameraOff set a button's icon, label and active state together from one
 * flag, so a caller can apply them on every rebuild without tracking earlier state.
 * solidControlStyle gives single-colour boxes.
 */
#include "screens/call_common/call_controls.h"

#include "core/screen_palette.h"
#include "widgets/call_control_button.h"

#include <exception>

using namespace ScreenPalette;

CallControlButton* makeMuteButton(const CallControlStyle& style, QWidget* parent)
{
    auto* mute = new CallControlButton(CallIcons::mic, QStringLiteral("静音"), style, parent);
    mute->setObjectName(QStringLiteral("muteButton"));
    return mute;
}

CallControlButton* makeCameraButton(const CallControlStyle& style, QWidget* parent)
{
    auto* camera =
        new CallControlButton(CallIcons::videocam, QStringLiteral("关闭摄像头"), style, parent);
    camera->setObjectName(QStringLiteral("cameraButton"));
    return camera;
}

CallControlStyle solidControlStyle(int boxSize, double radius, QRgb fill, double iconSize)
{
    CallControlStyle s;
    s.boxSize = boxSize;
    s.cornerRadius = radius;
    s.fill = color(fill);
    // With the same colour for both fills, setActive does not change the look of solid buttons
    // such as accept, reject and hang-up.
    s.activeFill = color(fill);
    s.iconSize = iconSize;
    return s;
}

CallControlButton* makeHangUpButton(int boxSize, double radius, double iconSize, QWidget* parent)
{
    auto* button =
        new CallControlButton(CallIcons::callEnd, QString(),
                              solidControlStyle(boxSize, radius, alertRed, iconSize), parent);
    button->setObjectName(QStringLiteral("hangUpButton"));
    button->setAccessibleName(QStringLiteral("挂断"));
    return button;
}

void showMuted(CallControlButton* mute, bool muted)
{
    mute->setIcon(muted ? CallIcons::micOff : CallIcons::mic);
    mute->setLabel(muted ? QStringLiteral("取消静音") : QStringLiteral("静音"));
    // Active means muted, so the button shows its active fill while the microphone is off.
    mute->setActive(muted);
}

void showCameraOff(CallControlButton* camera, bool cameraOff)
{
    camera->setIcon(cameraOff ? CallIcons::videocamOff : CallIcons::videocam);
    camera->setLabel(cameraOff ? QStringLiteral("开启摄像头") : QStringLiteral("关闭摄像头"));
    camera->setActive(cameraOff);
}
