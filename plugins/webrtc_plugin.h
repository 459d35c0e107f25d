#pragma once

// The media engine behind the application's WebRTC layer: initialises GStreamer,
// checks the elements calls need and lists capture devices. The peer connections
// themselves are built by the application's rtc layer on top of it.

#include <QString>
#include <QStringList>

class WebRtcPlugin {
public:
    virtual ~WebRtcPlugin() = default;

    // Initialises the media engine; false with a reason in lastError() when an element
    // needed for calls is missing.
    virtual bool initialize() = 0;
    virtual QString lastError() const = 0;
    virtual QStringList videoDevices() = 0;
    virtual QStringList audioDevices() = 0;
};
