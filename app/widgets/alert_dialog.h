#pragma once

// A Material alert dialog: an optional title widget, a content widget and a row of
// action buttons at the end, on a rounded surface. Shown through Navigator::showDialog.
// Assistive technology sees a dialog named by its title and described by its content,
// announced when it opens.
// Tab stays inside it.

#include <QFrame>
#include <QPushButton>

class QHBoxLayout;
class QVBoxLayout;

class AlertDialog : public QFrame {
    Q_OBJECT
public:
    explicit AlertDialog(QWidget* parent = nullptr);

    void setCornerRadius(double radius);
    double cornerRadius() const { return m_radius; }

    void setTitle(QWidget* title);
    // Title and content texts are plain text (Qt::PlainText), never markup.
    void setTitleText(const QString& text);
    void setContent(QWidget* content);
    void setContentText(const QString& text);
    // A text button at the end of the action row.
    QPushButton* addAction(const QString& label);
    // A filled button (Material 3 FilledButton) at the end of the action row.
    QPushButton* addFilledButton(const QString& label);

    QWidget* title() const { return m_title; }
    QWidget* content() const { return m_content; }
    QList<QPushButton*> actions() const { return m_actions; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    double m_radius = 28;
    QVBoxLayout* m_layout;
    QHBoxLayout* m_actionRow;
    QWidget* m_title = nullptr;
    QWidget* m_content = nullptr;
    QList<QPushButton*> m_actions;
};

// A text button drawn in the theme's primary colour (Flutter's TextButton).
QPushButton* makeTextButton(const QString& label, QWidget* parent = nullptr);
