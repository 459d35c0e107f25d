#include "navigator.h"

#include "screens/navigation/snack_bar.h"
#include "widgets/accessibility.h"
#include "widgets/appearance.h"

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace {

int g_transitionMs = 150;

// Dims what lies below a dialog or sheet; a click on it dismisses when allowed.
class ModalBarrier : public QWidget {
public:
    ModalBarrier(Route::Kind kind, QWidget* content, QWidget* parent)
        : QWidget(parent), m_kind(kind), m_content(content)
    {
        setAttribute(Qt::WA_NoSystemBackground);
        // The keyboard stays in the content (Escape reaches this barrier from there);
        // to assistive technology the barrier is the pane the content lies on, named
        // after it, never an unnamed full-window filler.
        setFocusPolicy(Qt::NoFocus);
        setAccessibleRole(this, QAccessible::Pane);
        setAccessibleName(content->accessibleName());
        content->setParent(this);
        // The content's size settles only once it is polished (style sheets set its
        // fonts): place it again whenever its layout changes.
        content->installEventFilter(this);
    }

    void setOpacity(double opacity)
    {
        m_opacity = opacity;
        update();
    }

    std::function<void()> onDismiss;

    void layoutContent()
    {
        if (!m_content)
            return;
        const QSize hint = m_content->sizeHint().expandedTo(m_content->minimumSizeHint());
        if (m_kind == Route::Kind::dialog) {
            // Dialog insets: 40 left and right, 24 above and below.
            const int maxW = qMax(0, width() - 80);
            const int maxH = qMax(0, height() - 48);
            int w = qMin(qMax(hint.width(), qMin(280, maxW)), maxW);
            w = qMin(w, m_content->maximumWidth());
            int h = m_content->hasHeightForWidth() ? m_content->heightForWidth(w) : hint.height();
            h = qMin(qMax(h, 0), maxH);
            m_content->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
        } else {
            const int w = qMin(width(), 640);
            int h = m_content->hasHeightForWidth() ? m_content->heightForWidth(w) : hint.height();
            h = qMin(h, int(height() * 9 / 16.0 + 0.5));
            m_content->setGeometry((width() - w) / 2, height() - h, w, h);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QColor c = currentTheme().barrierColor();
        c.setAlphaF(c.alphaF() * m_opacity);
        p.fillRect(rect(), c);
    }
    void resizeEvent(QResizeEvent*) override { layoutContent(); }
    void mousePressEvent(QMouseEvent* e) override
    {
        if (m_content && !m_content->geometry().contains(e->position().toPoint()) && onDismiss)
            onDismiss();
        e->accept();
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Escape && onDismiss) {
            onDismiss();
            return;
        }
        QWidget::keyPressEvent(e);
    }
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::LayoutRequest)
            layoutContent();
        return QWidget::event(e);
    }
    // Tab and Shift+Tab cycle through the content's controls: the page beneath is out
    // of reach while a dialog or sheet is up.
    bool focusNextPrevChild(bool next) override
    {
        if (m_content)
            moveFocusWithin(m_content, next);
        return true; // never out to the page beneath
    }
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched == m_content && e->type() == QEvent::LayoutRequest)
            layoutContent();
        return QWidget::eventFilter(watched, e);
    }

private:
    Route::Kind m_kind;
    QPointer<QWidget> m_content;
    double m_opacity = 1;
};

// Where the keyboard starts in a dialog or sheet: the control it had last, else its
// first control that takes Tab, else the content itself. Never the barrier, which has
// nothing to act on and leaves screen readers announcing an unnamed pane.
void focusPopupContent(QWidget* content)
{
    QWidget* remembered = content->focusWidget();
    if (remembered && remembered != content && content->isAncestorOf(remembered) &&
        remembered->isEnabled() && remembered->isVisibleTo(content)) {
        remembered->setFocus(Qt::PopupFocusReason);
        return;
    }
    for (QWidget* w = content->nextInFocusChain(); w && w != content; w = w->nextInFocusChain()) {
        if (content->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
            w->isVisibleTo(content)) {
            w->setFocus(Qt::PopupFocusReason);
            return;
        }
    }
    content->setFocus(Qt::PopupFocusReason);
}

} // namespace

Navigator::Navigator(QWidget* parent) : QWidget(parent), m_messenger(new ScaffoldMessenger(this)) {}

Navigator::~Navigator()
{
    // Pages go with their parent; routes are children of this object too.
    m_observers.clear();
}

int Navigator::transitionDuration()
{
    return g_transitionMs;
}

void Navigator::setTransitionDuration(int ms)
{
    g_transitionMs = qMax(0, ms);
}

Navigator* Navigator::of(const QWidget* context)
{
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* nav = qobject_cast<Navigator*>(const_cast<QWidget*>(w)))
            return nav;
    }
    return nullptr;
}

Route* Navigator::routeOf(const QWidget* widget)
{
    Navigator* navigator = of(widget);
    if (!navigator)
        return nullptr;
    for (Route* route : navigator->m_routes) {
        if (route->widget() == widget)
            return route;
    }
    return nullptr;
}

bool Navigator::isShown(const QWidget* page)
{
    if (!page)
        return false;
    // Hidden on purpose, not merely not shown yet.
    if (page->isHidden() && page->testAttribute(Qt::WA_WState_ExplicitShowHide))
        return false;
    if (!of(page))
        return true;
    for (const QWidget* w = page; w; w = w->parentWidget()) {
        if (const Route* route = routeOf(w))
            return route->isActive();
    }
    return false;
}

Route* Navigator::push(QWidget* page, RouteSettings settings)
{
    return pushRoute(Route::Kind::page, page, std::move(settings), false);
}

Route* Navigator::showDialog(QWidget* dialog, RouteSettings settings, bool barrierDismissible)
{
    return pushRoute(Route::Kind::dialog, dialog, std::move(settings), barrierDismissible);
}

Route* Navigator::showBottomSheet(QWidget* sheet, RouteSettings settings, bool barrierDismissible)
{
    return pushRoute(Route::Kind::bottomSheet, sheet, std::move(settings), barrierDismissible);
}

Route* Navigator::pushRoute(Route::Kind kind, QWidget* widget, RouteSettings settings,
                            bool dismissible)
{
    Route* previous = topRoute();
    auto* route = new Route(kind, std::move(settings), widget, dismissible, this);
    if (kind == Route::Kind::page) {
        widget->setParent(this);
        route->m_frame = widget;
    } else {
        auto* barrier = new ModalBarrier(kind, widget, this);
        QPointer<Route> guard(route);
        barrier->onDismiss = [this, guard] {
            if (guard && guard->barrierDismissible() && guard->isActive())
                removeRoute(guard);
        };
        route->m_frame = barrier;
    }
    if (kind != Route::Kind::page) {
        // The control that opened it gets the keyboard back when it closes.
        QWidget* focused = QApplication::focusWidget();
        if (focused && isAncestorOf(focused))
            route->m_opener = focused;
    }
    m_routes.append(route);
    layoutRoute(route);
    restack();
    route->m_frame->show();
    if (kind != Route::Kind::page)
        focusPopupContent(widget);
    else
        widget->setFocus();

    // A short entrance: pages slide in a little from the right, barriers fade in.
    if (m_transition)
        m_transition->stop();
    if (g_transitionMs > 0 && previous) {
        auto* anim = new QVariantAnimation(this);
        anim->setStartValue(0.0);
        anim->setEndValue(1.0);
        anim->setDuration(g_transitionMs);
        anim->setEasingCurve(QEasingCurve::OutCubic);
        QPointer<QWidget> frame = route->m_frame;
        const bool isPage = kind == Route::Kind::page;
        connect(anim, &QVariantAnimation::valueChanged, this,
                [this, frame, isPage](const QVariant& v) {
                    if (!frame)
                        return;
                    const double t = v.toDouble();
                    if (isPage)
                        frame->move(int((1.0 - t) * width() * 0.08), 0);
                    else
                        static_cast<ModalBarrier*>(frame.data())->setOpacity(t);
                });
        connect(anim, &QVariantAnimation::finished, this, [this, frame, isPage] {
            if (frame && isPage)
                frame->move(0, 0);
            updateVisibility();
        });
        m_transition = anim;
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    }
    updateVisibility();

    const auto observers = m_observers;
    for (NavigatorObserver* o : observers)
        o->didPush(route, previous);
    return route;
}

bool Navigator::pop(QVariant result)
{
    if (!canPop())
        return false;
    removeRoute(topRoute(), std::move(result));
    return true;
}

void Navigator::removeRoute(Route* route, QVariant result)
{
    if (!route || !m_routes.contains(route))
        return;
    const bool wasTop = route == topRoute();
    m_routes.removeOne(route);
    route->m_active = false;
    if (m_transition && wasTop)
        m_transition->stop();
    Route* nowTop = topRoute();
    if (route->m_frame) {
        route->m_frame->hide();
    }
    updateVisibility();
    restack();
    QWidget* opener = route->m_opener;
    if (nowTop && nowTop->m_frame && wasTop && opener && opener->isVisible() &&
        opener->isEnabled() && nowTop->m_frame->isAncestorOf(opener)) {
        opener->setFocus(Qt::PopupFocusReason);
    } else if (nowTop && nowTop->m_frame && wasTop) {
        if (nowTop->isPopup() && nowTop->widget())
            focusPopupContent(nowTop->widget());
        else
            nowTop->m_frame->setFocus();
    }

    const auto observers = m_observers;
    for (NavigatorObserver* o : observers) {
        if (wasTop)
            o->didPop(route, nowTop);
        else
            o->didRemove(route, nowTop);
    }
    finishRemoval(route, result);
}

void Navigator::finishRemoval(Route* route, const QVariant& result)
{
    emit route->popped(result);
    if (route->m_frame)
        route->m_frame->deleteLater();
    route->deleteLater();
}

QCoro::Task<QVariant> Navigator::result(Route* route)
{
    const auto value = co_await qCoro(route, &Route::popped);
    co_return value;
}

void Navigator::addObserver(NavigatorObserver* observer)
{
    if (observer && !m_observers.contains(observer))
        m_observers.append(observer);
}

void Navigator::removeObserver(NavigatorObserver* observer)
{
    m_observers.removeAll(observer);
}

void Navigator::layoutRoute(Route* route)
{
    if (route->m_frame)
        route->m_frame->setGeometry(rect());
}

void Navigator::resizeEvent(QResizeEvent*)
{
    for (Route* r : std::as_const(m_routes))
        layoutRoute(r);
    m_messenger->relayout();
}

void Navigator::restack()
{
    // Pages in order, the snack bar over the top page, then dialogs and sheets above it.
    int topPage = -1;
    for (int i = 0; i < m_routes.size(); ++i) {
        if (!m_routes[i]->isPopup())
            topPage = i;
    }
    for (int i = 0; i <= topPage; ++i) {
        if (m_routes[i]->m_frame)
            m_routes[i]->m_frame->raise();
    }
    m_messenger->raise();
    for (int i = topPage + 1; i < m_routes.size(); ++i) {
        if (m_routes[i]->m_frame)
            m_routes[i]->m_frame->raise();
    }
}

void Navigator::updateVisibility()
{
    // Everything from the topmost page up is visible; pages under it are hidden once no
    // transition needs them.
    int topPage = -1;
    for (int i = 0; i < m_routes.size(); ++i) {
        if (!m_routes[i]->isPopup())
            topPage = i;
    }
    const bool animating = m_transition && m_transition->state() == QAbstractAnimation::Running;
    for (int i = 0; i < m_routes.size(); ++i) {
        QWidget* frame = m_routes[i]->m_frame;
        if (!frame)
            continue;
        const bool visible = i >= topPage || (animating && i == topPage - 1);
        frame->setVisible(visible);
    }
}
