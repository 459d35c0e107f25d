#pragma once

// The WebRTC plugin on GStreamer: initialises it, checks the elements calls need, lists
// capture devices, and carries the media settings (test media, loopback-only ICE,
// TURN credentials in QSettings).

#include <plugins/webrtc_plugin.h>

class GstWebRtcPlugin : public WebRtcPlugin {
public:
    bool initialize() override;
    QString lastError() const override { return m_lastError; }
    QStringList videoDevices() override;
    QStringList audioDevices() override;

    // QUORRA_MEDIA=test: test sources and a fake audio sink.
    bool useTestMedia() const override;
    // QUORRA_ICE=loopback: host candidates on 127.0.0.1 only, no STUN/TURN.
    bool loopbackIceOnly() const override;
    QString setting(const QString& key, const QString& defaultValue) const override;

    // The elements a call needs.
    static QStringList requiredElements();

private:
    QString m_lastError;
};
