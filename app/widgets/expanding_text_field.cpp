/*
 * Makes a plain-text editor whose fixed height follows its wrapped line count. Every text change,
 * relayout, resize and font change calls updateHeight. updateHeight counts laid-out lines, clamps
 * them to the line range, stores the result for sizeHint and sets the height from it. applyStyle
 * writes a style sheet for the colours and font size, and setContentPadding puts the padding on
 * the viewport margins; both end by recomputing the height. paintEvent adds the hint over an empty
 * document.
 */
#include "widgets/expanding_text_field.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

ExpandingTextField::ExpandingTextField(QWidget* parent) : QPlainTextEdit(parent)
{
    setFrameShape(QFrame::NoFrame);
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Fixed vertically: the height comes only from updateHeight.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // With no document margin, the padding is the only space around the text and sizeHint can add
    // it exactly.
    document()->setDocumentMargin(0);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    connect(this, &QPlainTextEdit::textChanged, this, &ExpandingTextField::updateHeight);
    // Rewrapping after a width change alters the layout without changing the text, so this signal
    // is needed as well.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &ExpandingTextField::updateHeight);
    updateHeight();
}

void ExpandingTextField::setLineRange(int minLines, int maxLines)
{
    m_minLines = std::max(1, minLines);
    // The minimum is at least 1 and the maximum at least the minimum: (0, 0) gives 1 to 1 and (3,
    // 2) gives 3 to 3.
    m_maxLines = std::max(m_minLines, maxLines);
    updateHeight();
}

void ExpandingTextField::setHint(const QString& hint)
{
    m_hint = hint;
    viewport()->update();
}

void ExpandingTextField::setHintColor(const QColor& color)
{
    m_hintColor = color;
    viewport()->update();
}

void ExpandingTextField::setColors(const QColor& text, const QColor& selection,
                                   const QColor& selectedText)
{
    m_text = text;
    m_selection = selection;
    m_selectedText = selectedText;
    applyStyle();
}

void ExpandingTextField::applyStyle()
{
    // An application style sheet may give text fields a fill, padding and font size:
    // this field's own rule overrides them.
    const QFont f = font();
    // Without a pixel size, the point size is turned into pixels at 4/3 per point, so 9 pt gives
    // 12 px; colours are written as #AARRGGBB.
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; "
                                 "padding: 0; margin: 0; font-size: %1px; color: %2; "
                                 "selection-background-color: %3; selection-color: %4; }")
                      .arg(f.pixelSize() > 0 ? f.pixelSize() : int(f.pointSizeF() * 4 / 3))
                      .arg(m_text.name(QColor::HexArgb), m_selection.name(QColor::HexArgb),
                           m_selectedText.name(QColor::HexArgb)));
    updateHeight();
}

void ExpandingTextField::setContentPadding(const QMargins& padding)
{
    m_padding = padding;
    setViewportMargins(padding);
    updateHeight();
}

int ExpandingTextField::lineCount() const
{
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        // A block not yet laid out still counts as one line.
        lines += layout && layout->lineCount() > 0 ? layout->lineCount() : 1;
    }
    return std::max(1, lines);
}

QSize ExpandingTextField::sizeHint() const
{
    // For example, 3 lines of 17 pixels with 8 pixels of padding top and bottom and no frame give
    // a height of 68.
    const int line = fontMetrics().lineSpacing();
    // One pixel more than the lines: the document rounds its line boxes up.
    return {200, m_lines * line + 1 + m_padding.top() + m_padding.bottom() + 2 * frameWidth()};
}

QSize ExpandingTextField::minimumSizeHint() const
{
    return {40, sizeHint().height()};
}

void ExpandingTextField::updateHeight()
{
    const int count = lineCount();
    const int lines = std::clamp(count, m_minLines, m_maxLines);
    m_lines = lines;
    const int height = sizeHint().height();
    // Scrolling only once the text is taller than the field may grow.
    setVerticalScrollBarPolicy(count > m_maxLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // Resized only when the height or minimum changed, so repeated calls do not relayout.
    if (height != this->height() || minimumHeight() != height) {
        setFixedHeight(height);
        updateGeometry();
    }
}

void ExpandingTextField::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    updateHeight(); // wrapping depends on the width
}

void ExpandingTextField::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        updateHeight();
}

void ExpandingTextField::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    // The hint shows only over an empty document and only when it is itself not empty.
    if (!document()->isEmpty() || m_hint.isEmpty())
        return;
    QPainter p(viewport());
    p.setPen(m_hintColor);
    p.setFont(font());
    const QRect area = viewport()->rect();
    // One line at the top, cut with an ellipsis to the viewport's width.
    p.drawText(QRect(area.left(), area.top(), area.width(), fontMetrics().lineSpacing()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               fontMetrics().elidedText(m_hint, Qt::ElideRight, area.width()));
}
