#pragma once

// A stack of pages in the main window. Pages, dialogs and bottom sheets are all pushed
// as routes; dialogs and sheets sit over the page below behind a barrier. Observers
// are told of every push and pop.

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

class QVariantAnimation;
class Navigator;
class ScaffoldMessenger;

struct RouteSettings {
    QString name; // empty: the route has no name
};

class Route : public QObject {
    Q_OBJECT
public:
    enum class Kind { page, dialog, bottomSheet };

    Kind kind() const { return m_kind; }
    bool isPopup() const { return m_kind != Kind::page; }
    const RouteSettings& settings() const { return m_settings; }
    // The page, or the dialog or sheet content.
    QWidget* widget() const { return m_widget; }
    bool barrierDismissible() const { return m_dismissible; }
    bool isActive() const { return m_active; }

signals:
    // Emitted once when the route leaves the navigator, with the value it was popped with.
    void popped(QVariant result);

private:
    friend class Navigator;
    Route(Kind kind, RouteSettings settings, QWidget* widget, bool dismissible, QObject* parent)
        : QObject(parent), m_kind(kind), m_settings(std::move(settings)), m_widget(widget),
          m_dismissible(dismissible)
    {
    }

    Kind m_kind;
    RouteSettings m_settings;
    QPointer<QWidget> m_widget;
    QPointer<QWidget> m_frame; // what the navigator positions: the page, or the barrier
    QPointer<QWidget> m_opener; // of a dialog or sheet: the control that had the focus
    bool m_dismissible;
    bool m_active = true;
};

class NavigatorObserver {
public:
    virtual ~NavigatorObserver() = default;
    // `previousRoute` is the route that was on top before (push) or is on top now (pop).
    virtual void didPush(Route* route, Route* previousRoute)
    {
        Q_UNUSED(route);
        Q_UNUSED(previousRoute);
    }
    virtual void didPop(Route* route, Route* previousRoute)
    {
        Q_UNUSED(route);
        Q_UNUSED(previousRoute);
    }
    virtual void didRemove(Route* route, Route* previousRoute)
    {
        Q_UNUSED(route);
        Q_UNUSED(previousRoute);
    }
};

class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget* parent = nullptr);
    ~Navigator() override;

    // The navigator `context` is shown in (its nearest ancestor navigator).
    static Navigator* of(const QWidget* context);
    // The route `widget` was shown with, while it is still in its navigator's stack
    // (leaving, too: check `isActive`).
    static Route* routeOf(const QWidget* widget);
    // Whether a page is still shown, the one test a page makes after an await (with a
    // QPointer to itself): it exists, it has not been hidden (the root hides the page
    // it replaces), and the route holding it (it or an ancestor), if it is in a
    // navigator, has not left it (a page taken out is deleted only later). A page in no
    // navigator counts as shown while it exists.
    static bool isShown(const QWidget* page);

    // Takes ownership of `page` and shows it full size over the current top.
    Route* push(QWidget* page, RouteSettings settings = {});
    // Shows `dialog` centred over the current top behind a dimming barrier.
    Route* showDialog(QWidget* dialog, RouteSettings settings = {}, bool barrierDismissible = true);
    // Shows `sheet` along the bottom edge behind a dimming barrier.
    Route* showBottomSheet(QWidget* sheet, RouteSettings settings = {},
                           bool barrierDismissible = true);


    // Pops the top route with `result`; false when only the first page is left.
    bool pop(QVariant result = {});
    bool canPop() const { return m_routes.size() > 1; }
    // Takes `route` out wherever it is in the stack (a page closing itself). Popping the
    // top route this way counts as a pop; any other as a removal.
    void removeRoute(Route* route, QVariant result = {});

    Route* topRoute() const { return m_routes.isEmpty() ? nullptr : m_routes.last(); }
    const QList<Route*>& routes() const { return m_routes; }
    int depth() const { return int(m_routes.size()); }

    void addObserver(NavigatorObserver* observer);
    void removeObserver(NavigatorObserver* observer);

    // The snack bar host of this navigator.
    ScaffoldMessenger* messenger() const { return m_messenger; }

    // Duration of page and barrier transitions in milliseconds (0: none).
    static int transitionDuration();
    static void setTransitionDuration(int ms);

    // Awaits the route's result. The route must still be in a navigator.
    static QCoro::Task<QVariant> result(Route* route);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    Route* pushRoute(Route::Kind kind, QWidget* widget, RouteSettings settings, bool dismissible);
    void layoutRoute(Route* route);
    void restack();
    void updateVisibility();
    void finishRemoval(Route* route, const QVariant& result);

    QList<Route*> m_routes;
    QList<NavigatorObserver*> m_observers;
    ScaffoldMessenger* m_messenger;
    QPointer<QVariantAnimation> m_transition;
};
