#pragma once

// An observable value: holds one value and emits changed() only when it changes.

#include <QObject>

class BoolNotifier : public QObject {
    Q_OBJECT
public:
    explicit BoolNotifier(bool value = false, QObject* parent = nullptr)
        : QObject(parent), m_value(value)
    {
    }

    bool value() const { return m_value; }
    void setValue(bool value)
    {
        if (m_value == value)
            return;
        m_value = value;
        emit changed();
    }

signals:
    void changed();

private:
    bool m_value;
};
