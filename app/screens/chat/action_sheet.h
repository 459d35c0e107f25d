#pragma once

// The action sheets of the chat page: a bottom sheet with a drag handle and a column
// of rows, each a leading icon and a title. Shown through Navigator::showBottomSheet.

#include <QAbstractButton>
#include <QColor>
#include <QWidget>
#include <optional>

class QVBoxLayout;

// One row of a sheet: the icon and the title, in `color` when given, else in the
// theme's text colour.
class SheetRow : public QAbstractButton {
    Q_OBJECT
public:
    SheetRow(char32_t icon, const QString& title, std::optional<QColor> color, QWidget* parent);
    char32_t icon() const { return m_icon; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    char32_t m_icon;
    bool m_keyboardFocus = false; // focus shown only when the keyboard brought it
    std::optional<QColor> m_color;
};

class ActionSheet : public QWidget {
    Q_OBJECT
public:
    // `handleGap`: the space between the drag handle and the first row.
    explicit ActionSheet(int handleGap, QWidget* parent = nullptr);

    SheetRow* addRow(char32_t icon, const QString& title, std::optional<QColor> color = {});
    // The file sheet's header: the file icon, the name (up to two lines) and the size
    // when known.
    void addFileHeader(const QString& name, const std::optional<QString>& size);
    void addDivider(int height);
    QList<SheetRow*> rows() const { return m_rows; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_column;
    QList<SheetRow*> m_rows;
};
