#pragma once

// Local capture, in the manner of the browser's navigator.mediaDevices: microphones
// and cameras found by GStreamer's device monitor. Test sources only when the WebRTC
// plugin asks for them (QUORRA_MEDIA=test): a machine without the device fails the
// capture, so no test tone or picture ever reaches a real peer.

#include "rtc/media_stream.h"

#include <QCoro/QCoroTask>
#include <QStringList>
#include <nlohmann/json.hpp>

namespace MediaDevices {

// Captures from constraints such as {"audio": true, "video": {"facingMode": "user",
// "width": {"ideal": 1280}, "height": {"ideal": 720}}}; "video": false (or absent)
// captures no video. Throws RtcError when nothing is asked for, a device is missing or
// a capture fails.
QCoro::Task<MediaStreamPtr> getUserMedia(nlohmann::ordered_json constraints);

// Moves a local video track to the next camera (with test sources, the next test
// picture). Throws RtcError for a track that is not a local, live video track.
QCoro::Task<void> switchCamera(MediaStreamTrackPtr track);

QStringList videoInputs();
QStringList audioInputs();

} // namespace MediaDevices
