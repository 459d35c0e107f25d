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

    // Capture from test sources and play remote audio into a fake sink instead of the
    // machine's devices (tests: QUORRA_MEDIA=test).
    virtual bool useTestMedia() const { return false; }
    // Peer connections gather loopback host candidates only and use no ICE server
    // (tests on one machine: QUORRA_ICE=loopback).
    virtual bool loopbackIceOnly() const { return false; }
    // A setting of the calls, e.g. the TURN user name; defaultValue when it is not set.
    virtual QString setting(const QString& key, const QString& defaultValue) const
    {
        Q_UNUSED(key);
        return defaultValue;
    }
};
