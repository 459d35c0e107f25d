#pragma once

// Pieces the three assistant pages share: the app bar, the list view whose rows act
// like Material list tiles, the floating action button, the indeterminate linear
// progress bar and the dialog frame.

#include "widgets/alert_dialog.h"

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QHash>
#include <QVariantAnimation>
#include <QWidget>

class IconButton;
class QHBoxLayout;
class QLabel;
class Route;
class RowListView;

namespace AIPages {

// Pops `page`'s route from its navigator.
void pop(QWidget* page);

// Fills `page` with the theme's page background. Set on the page itself: a widget under
// a style sheet does not inherit the palette of its parent.
void paintPageBackground(QWidget* page);

// The list the service and conversation pages show: rows as Material list tiles, of
// the heights their delegate gives, without context actions.
RowListView* listView(QWidget* parent);

// The text font of the application at `pixelSize` and `weight`.
QFont textFont(double pixelSize, int weight = 400, double letterSpacing = 0);
// A font that takes emoji from the colour emoji font first (service icons).
QFont emojiFont(double pixelSize);

} // namespace AIPages

// A list model of records with a text `id`. Replacing the list removes, inserts and
// changes only the rows that differ, so views keep their scroll position, current row
// and hover state across reloads.
template <class T> class AIRowsModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_rows.size());
    }
    const QList<T>& rows() const { return m_rows; }
    bool isEmpty() const { return m_rows.isEmpty(); }
    const T& at(int row) const { return m_rows.at(row); }

    void append(const T& row)
    {
        const int at = int(m_rows.size());
        beginInsertRows({}, at, at);
        m_rows.append(row);
        endInsertRows();
    }

    void setRows(const QList<T>& next)
    {
        QHash<QString, int> position;
        for (int i = 0; i < next.size(); ++i)
            position.insert(next[i].id, i);
        for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
            if (!position.contains(m_rows[i].id)) {
                beginRemoveRows({}, i, i);
                m_rows.removeAt(i);
                endRemoveRows();
            }
        }
        // What is left must keep its order in `next`; otherwise start over.
        for (int i = 1; i < m_rows.size(); ++i) {
            if (position.value(m_rows[i - 1].id) > position.value(m_rows[i].id)) {
                beginResetModel();
                m_rows = next;
                endResetModel();
                return;
            }
        }
        // The rows left are a subsequence of `next`: insert the runs that are new.
        int j = 0;
        while (j < next.size()) {
            if (j < m_rows.size() && m_rows[j].id == next[j].id) {
                ++j;
                continue;
            }
            int end = j;
            while (end < next.size() && !(j < m_rows.size() && m_rows[j].id == next[end].id))
                ++end;
            beginInsertRows({}, j, end - 1);
            for (int k = j; k < end; ++k)
                m_rows.insert(k, next[k]);
            endInsertRows();
            j = end;
        }
        for (int i = 0; i < next.size(); ++i) {
            if (!sameContent(m_rows[i], next[i])) {
                m_rows[i] = next[i];
                emit dataChanged(index(i), index(i));
            }
        }
    }

protected:
    virtual bool sameContent(const T& a, const T& b) const = 0;

private:
    QList<T> m_rows;
};

// The Material 3 app bar: 64 px tall, transparent over the page, a back button in the
// leading slot and the title after it (or centred).
class AIAppBar : public QWidget {
    Q_OBJECT
public:
    AIAppBar(QWidget* page, bool centerTitle, QWidget* parent = nullptr);

    // The title: text pieces laid out in a row, `gap` pixels apart; the first piece
    // drawn from the colour emoji font when `leadingEmoji`.
    void setTitle(const QStringList& pieces, int gap = 0, bool leadingEmoji = false);
    QString titleText() const;
    IconButton* backButton() const { return m_back; }
    void applyTheme();

    QSize sizeHint() const override { return {400, 64}; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutTitle();

    IconButton* m_back;
    QWidget* m_title;
    QHBoxLayout* m_titleRow;
    QList<QLabel*> m_titleLabels;
    bool m_center;
    bool m_leadingEmoji = false;
};

// Material 3 floating action button: 56 px rounded square (radius 16) with a shadow,
// kept 16 px from the bottom-right corner of its parent.
class AIFloatingActionButton : public QAbstractButton {
    Q_OBJECT
public:
    AIFloatingActionButton(char32_t icon, const QColor& background, const QColor& foreground,
                           QWidget* parent);

    // Places the button in its parent's bottom-right corner.
    void reposition();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QRect buttonRect() const;

    char32_t m_icon;
    QColor m_background;
    QColor m_foreground;
};

// Material 3 indeterminate linear progress bar, 4 px tall. It animates only while
// shown.
class AILinearProgress : public QWidget {
    Q_OBJECT
public:
    explicit AILinearProgress(QWidget* parent = nullptr);

    void setColors(const QColor& bar, const QColor& track);
    QSize sizeHint() const override { return {100, 4}; }
    bool isAnimating() const { return m_anim.state() == QAbstractAnimation::Running; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation m_anim;
    QColor m_bar;
    QColor m_track;
};

// An alert dialog with a plain-text title that names it for screen readers.
class AIDialog : public AlertDialog {
    Q_OBJECT
public:
    explicit AIDialog(const QString& title, QWidget* parent = nullptr);
};
