#pragma once

// Captures the diagnostic lines (qDebug and friends) written while it lives.

#include <QStringList>

class DiagnosticCapture {
public:
    DiagnosticCapture();
    ~DiagnosticCapture();
    DiagnosticCapture(const DiagnosticCapture&) = delete;
    DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

    QStringList lines() const;
    bool contains(const QString& line) const { return lines().contains(line); }
    bool containsPrefix(const QString& prefix) const;
    void clear();
};
