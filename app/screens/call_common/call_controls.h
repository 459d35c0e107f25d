#pragma once

// What the one-to-one call page and the conference pages show alike in their control
// rows: the icons, and the mute, camera and hang-up buttons with the faces they take.

#include <QColor>

class CallControlButton;
class QWidget;
struct CallControlStyle;

// The Material code points of the call controls.
namespace CallIcons {
constexpr char32_t mic = 0xF8BD;
constexpr char32_t micOff = 0xF8BC;
constexpr char32_t videocam = 0xF027E;
constexpr char32_t videocamOff = 0xF027D;
constexpr char32_t volumeUp = 0xF029A;
constexpr char32_t volumeDown = 0xF0297;
constexpr char32_t callEnd = 0xF602;
constexpr char32_t call = 0xF608;
constexpr char32_t flipCamera = 0xF775;
} // namespace CallIcons

// A box in one colour whatever its state, with no caption: hang-up, reject, accept.
CallControlStyle solidControlStyle(int boxSize, double radius, QRgb fill, double iconSize);

// The mute button ("muteButton"), showing the unmuted face; the page wires its click.
CallControlButton* makeMuteButton(const CallControlStyle& style, QWidget* parent);
// The camera button ("cameraButton"), showing the camera on; the page wires its click.
CallControlButton* makeCameraButton(const CallControlStyle& style, QWidget* parent);
// The red hang-up square with the call-end icon ("hangUpButton"); its accessible name
// is "挂断".
CallControlButton* makeHangUpButton(int boxSize, double radius, double iconSize, QWidget* parent);

// Muted: the crossed microphone, "取消静音", lit; otherwise the microphone and "静音".
void showMuted(CallControlButton* mute, bool muted);
// Camera off: the crossed camera, "开启摄像头", lit; otherwise the camera and
// "关闭摄像头".
void showCameraOff(CallControlButton* camera, bool cameraOff);
