#pragma once

// A machine without microphone or camera, for as long as it lives: GStreamer's device
// providers are ranked out of the device monitor, and the test sources of
// QUORRA_MEDIA=test are switched off, so capture sees what a real machine with no
// devices would offer.

#include <QByteArray>
#include <QList>
#include <QPair>

class NoCaptureDevices {
public:
    NoCaptureDevices();
    ~NoCaptureDevices();
    NoCaptureDevices(const NoCaptureDevices&) = delete;
    NoCaptureDevices& operator=(const NoCaptureDevices&) = delete;

private:
    QByteArray m_media;                    // QUORRA_MEDIA as it was
    QList<QPair<void*, unsigned>> m_ranks; // provider factory, its rank as it was
};
