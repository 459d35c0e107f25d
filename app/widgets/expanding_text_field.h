#pragma once

// A multi-line plain-text field that grows with its text between a minimum and a
// maximum number of lines, then scrolls. The hint is painted while the field is empty.
// Tab moves the focus on; Enter inserts a line break.

#include <QColor>
#include <QPlainTextEdit>

class ExpandingTextField : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ExpandingTextField(QWidget* parent = nullptr);

    void setLineRange(int minLines, int maxLines);
    void setHint(const QString& hint);
    void setHintColor(const QColor& color);
    // Text and selection colours. The field draws no box of its own (its parent does)
    // and keeps its own font whatever style sheet it sits under.
    void setColors(const QColor& text, const QColor& selection, const QColor& selectedText);
    // Space between the text and the field's edges.
    void setContentPadding(const QMargins& padding);
    QString hint() const { return m_hint; }
    QString text() const { return toPlainText(); }
    int visibleLines() const { return m_lines; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateHeight();
    int lineCount() const;

    QString m_hint;
    QColor m_hintColor;
    QMargins m_padding;
    QColor m_text;
    QColor m_selection;
    QColor m_selectedText;
    void applyStyle();
    int m_minLines = 1;
    int m_maxLines = 4;
    int m_lines = 1;
};
