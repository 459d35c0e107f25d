#pragma once

// A rounded-square avatar: the picture at an address, fetched once per address and
// decoded off the UI thread at the size shown, or a fallback (a letter or an icon on a
// plain background) while there is no picture or it cannot be loaded.

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

class AvatarView : public QWidget {
    Q_OBJECT
public:
    AvatarView(int side, double cornerRadius, QWidget* parent = nullptr);

    // The picture's full address; empty: none.
    void setPictureUrl(const QString& url);
    QString pictureUrl() const { return m_url; }
    bool showsPicture() const { return !m_picture.isNull(); }

    // Fallback: `letter` when it is not empty, else the icon.
    void setFallback(const QString& letter, char32_t icon, double glyphSize);
    void setColors(const QColor& background, const QColor& foreground);

    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void load();

    int m_side;
    double m_radius;
    QString m_url;
    QImage m_picture;
    QString m_letter;
    char32_t m_icon = 0;
    double m_glyphSize = 17;
    QColor m_background;
    QColor m_foreground;
    quint64 m_generation = 0;
};
