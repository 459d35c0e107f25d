/*
 * Builds the chat page's bottom action sheets. ActionSheet stacks rows, an optional file header
 * and dividers in one column below a painted drag handle, and chains the rows' tab order in the
 * order they are added. SheetRow is a button that paints its own icon and elided title, with a
 * shade for press, hover or keyboard focus. ClampedText wraps a file name to a fixed number of
 * lines and elides the last one. Row and sheet colours are read from the current theme on every
 * paint. The file header's colours are picked once, when the header is built.
 */
#include "screens/chat/action_sheet.h"

#include "core/screen_palette.h"
#include "screens/chat/chat_fonts.h"
#include "widgets/accessibility.h"
#include "widgets/appearance.h"
#include "widgets/icons.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>

using namespace ScreenPalette;

namespace {

constexpr char32_t fileIcon = 0xF81B;
// Both the row's minimum height and the height of its size hint.
constexpr int rowHeight = 56;
constexpr int cornerRadius = 20;
constexpr int verticalPadding = 8;
// Also counted in the column's top margin, so the first row starts below the handle and not under
// it.
constexpr int handleHeight = 4;

// Asked on every call, so a repaint always uses the current appearance.
bool dark()
{
    return Appearance::instance()->isDark();
}

// Plain text on at most `maxLines` lines, wrapped at word boundaries or anywhere, the
// last line cut with an ellipsis when the text does not fit.
class ClampedText : public QWidget {
public:
    ClampedText(const QString& text, const QFont& font, const QColor& color, int maxLines,
                QWidget* parent)
        : QWidget(parent), m_text(text), m_color(color), m_maxLines(maxLines)
    {
        setFont(font);
        setAccessibleName(text);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

    bool hasHeightForWidth() const override { return true; }
    // Counts the lines that lines() makes at this width and multiplies by the line spacing. A name
    // that needs three lines with a limit of two gives twice the spacing.
    int heightForWidth(int width) const override
    {
        return int(lines(width).size()) * fontMetrics().lineSpacing();
    }
    QSize sizeHint() const override { return {200, heightForWidth(200)}; }
    QSize minimumSizeHint() const override { return {0, fontMetrics().lineSpacing()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(m_color);
        p.setFont(font());
        int y = 0;
        // Each line gets one line-spacing band, drawn from the top down in the same breaks that
        // heightForWidth counted.
        for (const QString& line : lines(width())) {
            p.drawText(QRect(0, y, width(), fontMetrics().lineSpacing()),
                       Qt::AlignLeft | Qt::AlignVCenter, line);
            y += fontMetrics().lineSpacing();
        }
    }

private:
    // QTextLayout breaks the text at the given width, and each line is copied as it stands until
    // the limit is reached. The line that reaches the limit takes all the remaining text from its
    // start and elides it to the width. With a limit of 2, the second line holds the rest of the
    // name and ends in an ellipsis. A limit of 0 or less never matches the count, so nothing is
    // clamped.
    QStringList lines(int width) const
    {
        QTextLayout layout(m_text, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        QStringList out;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // Keeps the line width at 1 or more, so the layout can still make lines before the
            // widget has been given a width.
            line.setLineWidth(qMax(1, width));
            if (out.size() == m_maxLines - 1) {
                // The last line allowed takes the rest of the text, cut to fit.
                out.append(
                    fontMetrics().elidedText(m_text.mid(line.textStart()), Qt::ElideRight, width));
                break;
            }
            // The text this layout line covers, taken from the line's start and length.
            out.append(m_text.mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
        return out;
    }

    QString m_text;
    QColor m_color;
    int m_maxLines;
};

} // namespace

// Strong focus lets both Tab and a click focus the row. WA_Hover makes the widget repaint as the
// mouse enters and leaves, which drives the hover shade.
SheetRow::SheetRow(char32_t icon, const QString& title, std::optional<QColor> color,
                   QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_color(std::move(color))
{
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setMinimumHeight(rowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize SheetRow::sizeHint() const
{
    return {320, rowHeight};
}

void SheetRow::paintEvent(QPaintEvent*)
{
    const ThemeData theme = currentTheme();
    // The given colour, or the theme's onSurface colour when none was given. It is used for both
    // the icon and the title.
    const QColor fg = m_color.value_or(theme.colorScheme.onSurface);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Focus is shaded only when the keyboard brought it, so a clicked row shows no focus shade
    // afterwards.
    const bool focused = hasFocus() && m_keyboardFocus;
    if (isDown() || focused || underMouse()) {
        QColor c = theme.colorScheme.onSurface;
        // A press or keyboard focus gives the stronger 10% shade. Hover alone gives 6%.
        c.setAlphaF(isDown() || focused ? 0.10 : 0.06);
        p.fillRect(rect(), c);
    }
    // As a list tile: 16 of padding, a 24 icon, 16 to the title.
    Icons::paint(p, QRectF(16, (height() - 24) / 2.0, 24, 24), m_icon, fg, 24);
    p.setFont(styled(font(), 16));
    p.setPen(fg);
    // The title starts at x 56 (16 + 24 + 16) and stops 24 short of the right edge. Text wider
    // than that is elided.
    const QRect title(56, 0, width() - 56 - 24, height());
    p.drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
               p.fontMetrics().elidedText(text(), Qt::ElideRight, title.width()));
}

void SheetRow::focusInEvent(QFocusEvent* event)
{
    // Only Tab, Backtab and shortcut focus count as keyboard focus. Clicks and other reasons clear
    // the flag.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason ||
                      event->reason() == Qt::BacktabFocusReason ||
                      event->reason() == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(event);
}

// The translucent background lets the page show through outside the painted shape, at the rounded
// top corners. The top margin is the padding, the handle and the gap: with a handleGap of 12 that
// is 8 + 4 + 12 = 24 above the first row, and 8 below the last. SetMinimumSize keeps the sheet at
// least as tall as its contents.
ActionSheet::ActionSheet(int handleGap, QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Modal over the page, like a dialog.
    setAccessibleRole(this, QAccessible::Dialog);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, verticalPadding + handleHeight + handleGap, 0, verticalPadding);
    m_column->setSpacing(0);
    m_column->setSizeConstraint(QLayout::SetMinimumSize);
}

SheetRow* ActionSheet::addRow(char32_t icon, const QString& title, std::optional<QColor> color)
{
    auto* row = new SheetRow(icon, title, std::move(color), this);
    // Each new row follows the one added before it in the tab chain, so Tab moves through the rows
    // from top to bottom.
    if (!m_rows.isEmpty())
        setTabOrder(m_rows.last(), row);
    m_rows.append(row);
    m_column->addWidget(row);
    return row;
}

// The header is not put in m_rows, so rows() and the tab chain both leave it out. Its colours
// follow the appearance at the moment it is built.
void ActionSheet::addFileHeader(const QString& name, const std::optional<QString>& size)
{
    const bool isDark = dark();
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("fileHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(12);
    // Ink in both appearances; on the dark sheet (itself ink) it is lifted to the dark
    // accent so that it can be seen.
    auto* icon = new IconWidget(fileIcon, 32, isDark ? color(indigo) : color(ink), header);
    icon->setFixedSize(32, 32);
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    // Two lines at most, in white on the dark sheet and in 87% black on the light one.
    auto* title = new ClampedText(name, styled(font(), 15, 600),
                                  isDark ? color(white) : withOpacity(black, 0.87), 2, header);
    title->setObjectName(QStringLiteral("fileName"));
    texts->addWidget(title);
    // With no size given, the header shows the name alone.
    if (size) {
        auto* sizeLabel = new QLabel(*size, header);
        sizeLabel->setObjectName(QStringLiteral("fileSize"));
        sizeLabel->setTextFormat(Qt::PlainText);
        sizeLabel->setFont(styled(font(), 12));
        sizeLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                                     .arg(color(slate).name(QColor::HexArgb)));
        texts->addWidget(sizeLabel);
    }
    // Stretch 1 gives the texts all the width beside the 32 px icon.
    row->addLayout(texts, 1);
    m_column->addWidget(header);
}

// `height` is the whole gap between the neighbouring widgets. The line inside it is 1 px, drawn at
// height / 2. The divider ignores the mouse.
void ActionSheet::addDivider(int height)
{
    auto* divider = new QWidget(this);
    divider->setFixedHeight(height);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A 1 px line through the middle of the space, as the theme's dividers are drawn.
    class Line : public QWidget {
    public:
        using QWidget::QWidget;

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            QColor c = currentTheme().colorScheme.onSurface;
            c.setAlphaF(0.12);
            p.fillRect(QRect(0, height() / 2, width(), 1), c);
        }
    };
    auto* line = new Line(divider);
    // A zero-margin layout makes the line widget fill the divider, so its height / 2 is the middle
    // of the gap.
    auto* layout = new QVBoxLayout(divider);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(line);
    m_column->addWidget(divider);
}

void ActionSheet::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Top corners rounded, bottom ones square, no border line.
    QPainterPath shape;
    const QRectF r(rect());
    const double d = 2.0 * cornerRadius;
    // rect() ends one pixel short of the width and height, so the +1 makes the path reach the
    // widget's real bottom and right edges. Each arcTo turns a quarter circle inside a box of
    // twice the radius.
    shape.moveTo(r.left(), r.bottom() + 1);
    shape.lineTo(r.left(), r.top() + cornerRadius);
    shape.arcTo(QRectF(r.left(), r.top(), d, d), 180, -90);
    shape.lineTo(r.right() + 1 - cornerRadius, r.top());
    shape.arcTo(QRectF(r.right() + 1 - d, r.top(), d, d), 90, -90);
    shape.lineTo(r.right() + 1, r.bottom() + 1);
    shape.closeSubpath();
    p.fillPath(shape, dark() ? color(ink) : color(white));
    QPainterPath handle;
    // The handle is 36 wide and centred, sits verticalPadding below the top, and has corners of
    // radius 2.
    handle.addRoundedRect(QRectF((width() - 36) / 2.0, verticalPadding, 36, handleHeight), 2, 2);
    p.fillPath(handle, withOpacity(grey, 0.3));
}
