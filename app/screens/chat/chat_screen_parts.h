#pragma once

// Small painted pieces of the chat page, shared by its source files.

#include "screens/chat/chat_screen.h"

#include <QAbstractButton>
#include <QColor>
#include <QCoro/QCoroTask>
#include <QWidget>

// A bar with a background and a 1 px line along its top edge, drawn inside it.
class ChatScreen::Bar : public QWidget {
public:
    explicit Bar(QWidget* parent = nullptr);
    void setColors(const QColor& background, const QColor& topLine);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_background;
    QColor m_line;
};

// The rounded box around the composer's text field.
class ChatScreen::FieldBox : public QWidget {
public:
    explicit FieldBox(QWidget* parent = nullptr);
    void setFill(const QColor& fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
};

// A filled pill with a label: the recording bar's "发送".
class ChatScreen::PillButton : public QAbstractButton {
public:
    PillButton(const QString& text, QWidget* parent = nullptr);
    void setColors(const QColor& fill, const QColor& text);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
    QColor m_text;
};

// A filled circle.
class ChatScreen::Dot : public QWidget {
public:
    Dot(int diameter, QWidget* parent = nullptr);
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};

// A single line of text, cut with an ellipsis when it does not fit. Its text is its
// accessible name.
class ElidedText : public QWidget {
    Q_OBJECT
public:
    explicit ElidedText(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return m_text; }
    void setColor(const QColor& color);
    void setTextFont(const QFont& font);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QColor m_color;
};
