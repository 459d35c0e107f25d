#pragma once

// The outside AI chat services the assistant can talk to.

#include <QList>
#include <QRgb>
#include <QString>

struct AIModel {
    QString id;           // selects the request and reply form; names the stored key
    QString name;         // display name, also used in user messages
    QString icon;         // emoji
    QRgb color;           // ARGB
    QString apiUrl;       // chat API address
    QString defaultModel; // model name sent with every request
    QString consoleUrl;   // the service's developer console
};

// The eight services in display order.
extern const QList<AIModel> aiModels;
