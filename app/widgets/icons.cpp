/*
 * Maps the code points that screens use to glyphs of the Material Icons font and paints them as
 * text. table() holds the fixed mapping, find() scans it, and glyph() turns a screen code point
 * into a one-character string. font() loads the bundled font on first use, falling back to an
 * installed family of the same name, and paint() draws the glyph centred in a rectangle. pixmap(),
 * icon() and IconWidget all draw through paint().
 */
#include "icons.h"

#include <QFontDatabase>
#include <QPainter>

namespace Icons {

const QList<Entry>& table()
{
    // code point used by the screens -> same icon in the Material Icons font
    static const QList<Entry> entries = {
        {0xE047, "add", 0xE145},
        {0xE092, "arrow_back_ios", 0xE5E0},
        {0xE15F, "chevron_right", 0xE5CC},
        {0xE1BB, "delete_outline", 0xE92E},
        {0xF0B0, "forum", 0xE0BF},
        {0xF0D9, "people_outline", 0xE7FC},
        {0xF537, "add_circle_outline", 0xE148},
        {0xF571, "arrow_back_ios_new", 0xE2EA},
        {0xF58E, "attach_file", 0xE226},
        {0xF596, "auto_awesome", 0xE65F},
        {0xF5EC, "broken_image", 0xE3AD},
        {0xF602, "call_end", 0xE0B1},
        {0xF608, "call", 0xE0B0},
        {0xF60B, "camera_alt", 0xE3B0},
        {0xF647, "close", 0xE5CD},
        {0xF66C, "content_copy", 0xE14D},
        {0xF695, "delete_forever", 0xE92B},
        {0xF696, "delete_outline", 0xE92E},
        {0xF6D2, "done_all", 0xE877},
        {0xF6D4, "done", 0xE876},
        {0xF6DF, "file_download", 0xE2C4},
        {0xF712, "error_outline", 0xE001},
        {0xF762, "fingerprint", 0xE90D},
        {0xF775, "flip_camera_ios", 0xEA38},
        {0xF7C5, "group_add", 0xE7F0},
        {0xF7C6, "group", 0xE7EF},
        {0xF80D, "image", 0xE3F4},
        {0xF81B, "insert_drive_file", 0xE24D},
        {0xF888, "lock_outline", 0xE899},
        {0xF88B, "logout", 0xE9BA},
        {0xF8BC, "mic_off", 0xE02B},
        {0xF8BD, "mic", 0xE029},
        {0xF8DC, "more_horiz", 0xE5D3},
        {0xF0034, "open_in_new", 0xE89E},
        {0xF005D, "people_outline", 0xE7FC},
        {0xF005E, "people", 0xE7FB},
        {0xF006A, "person_add", 0xE7FE},
        {0xF006C, "person_outline", 0xE7FF},
        {0xF0071, "person", 0xE7FD},
        {0xF00A0, "play_arrow", 0xE037},
        {0xF00E9, "refresh", 0xE5D5},
        {0xF0125, "save_alt", 0xE171},
        {0xF0147, "send", 0xE163},
        {0xF016B, "shield", 0xE9E0},
        {0xF01DC, "stop", 0xE047},
        {0xF027D, "videocam_off", 0xE04C},
        {0xF027E, "videocam", 0xE04B},
        {0xF0292, "visibility_off", 0xE8F5},
        {0xF0293, "visibility", 0xE8F4},
        {0xF0297, "volume_down", 0xE04D},
        {0xF029A, "volume_up", 0xE050},
        {0xF02BD, "wifi_off", 0xE648},
    };
    return entries;
}

std::optional<Entry> find(char32_t codePoint)
{
    // A linear scan in table order over a few dozen rows, returning the first match.
    for (const Entry& e : table()) {
        if (e.codePoint == codePoint)
            return e;
    }
    return std::nullopt;
}

namespace {
QString& loadedFamily()
{
    static QString family;
    return family;
}
} // namespace

bool ensureFontLoaded()
{
    // Only the first call tries to register the font; later calls just report whether a family was
    // found, so a failed load is never retried.
    static bool tried = false;
    if (!tried) {
        tried = true;
        const int id =
            QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
        // A failed registration gives no families, which falls through to the check for a
        // system-wide family.
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty())
            loadedFamily() = families.first();
        else if (QFontDatabase::families().contains(QStringLiteral("Material Icons")))
            loadedFamily() = QStringLiteral("Material Icons"); // installed system-wide
    }
    return !loadedFamily().isEmpty();
}

QString fontFamily()
{
    ensureFontLoaded();
    return loadedFamily();
}

QFont font(double pixelSize)
{
    QFont f(fontFamily());
    // Rounds to the nearest whole pixel with a floor of 1: 20.4 gives 20, 20.5 gives 21 and 0.3
    // gives 1.
    f.setPixelSize(qMax(1, int(pixelSize + 0.5)));
    f.setStyleStrategy(QFont::NoFontMerging); // never fall back to a text font
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QString glyph(char32_t codePoint)
{
    const auto entry = find(codePoint);
    // A code point missing from the table draws U+FFFD, the replacement character, instead of
    // whatever the font holds at that value.
    const char32_t c = entry ? entry->fontCodePoint : char32_t(0xFFFD);
    return QString::fromUcs4(&c, 1);
}

void paint(QPainter& painter, const QRectF& rect, char32_t codePoint, const QColor& color,
           double size)
{
    // save and restore leave the caller's font, pen and hints as they were, so widgets can call
    // this in the middle of their own painting.
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font(size));
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, glyph(codePoint));
    painter.restore();
}

QPixmap pixmap(char32_t codePoint, double size, const QColor& color, qreal devicePixelRatio)
{
    // The backing store is side × ratio pixels: size 20 at ratio 2 gives a 40×40 buffer that
    // paints as 20×20 logical pixels.
    const int side = qMax(1, int(size + 0.5));
    QPixmap pm(QSize(side, side) * devicePixelRatio);
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(p, QRectF(0, 0, side, side), codePoint, color, size);
    return pm;
}

QIcon icon(char32_t codePoint, double size, const QColor& color)
{
    QIcon result;
    // Both a 1× and a 2× rendering are added so QIcon can pick the sharper one on high-density
    // screens.
    result.addPixmap(pixmap(codePoint, size, color, 1));
    result.addPixmap(pixmap(codePoint, size, color, 2));
    return result;
}

} // namespace Icons

IconWidget::IconWidget(char32_t codePoint, double size, const QColor& color, QWidget* parent)
    : QWidget(parent), m_codePoint(codePoint), m_size(size), m_color(color)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void IconWidget::setCodePoint(char32_t codePoint)
{
    // Repaints only on a real change; the same rule holds for setColor and setIconSize.
    if (m_codePoint != codePoint) {
        m_codePoint = codePoint;
        update();
    }
}

void IconWidget::setColor(const QColor& color)
{
    if (m_color != color) {
        m_color = color;
        update();
    }
}

void IconWidget::setIconSize(double size)
{
    if (m_size != size) {
        m_size = size;
        // A new size changes sizeHint, so the layout is told before the repaint.
        updateGeometry();
        update();
    }
}

QSize IconWidget::sizeHint() const
{
    // Rounded the same way as font(), but without the floor of 1, so a size below 0.5 hints 0×0.
    const int side = int(m_size + 0.5);
    return QSize(side, side);
}

void IconWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    Icons::paint(p, rect(), m_codePoint, m_color, m_size);
}
