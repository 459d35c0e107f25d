/*
 * Backs the three helpers with a Qt accessibility factory. setAccessibleRole stores the wanted
 * role as an int in a dynamic widget property and, on its first call, installs a factory that
 * builds an interface with that role for any widget carrying the property; widgets without it go
 * to Qt's usual interfaces. Buttons get a subclass that keeps the press action. moveFocusWithin
 * walks the focus chain to collect the Tab-reachable controls of a scope and steps through them.
 */
#include "accessibility.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QApplication>
#include <QWidget>

namespace {

// Marks a widget for roleFactory; the value is a QAccessible::Role stored as an int.
constexpr char kRoleProperty[] = "_quorra_accessibleRole";

// A button given another role (a menu entry) keeps its press action, which is what a
// screen reader runs to choose it.
class AccessiblePressable : public QAccessibleWidget {
public:
    AccessiblePressable(QAbstractButton* button, QAccessible::Role role)
        : QAccessibleWidget(button, role)
    {
    }
    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override
    {
        if (name == pressAction()) {
            // A disabled button ignores the press, as it would ignore a click, and the press never
            // falls through to the base action handler.
            if (auto* button = qobject_cast<QAbstractButton*>(object()); button && button->isEnabled())
                button->click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }
};

// A null result tells Qt this factory does not handle the object, so every widget without the role
// property keeps its usual interface.
QAccessibleInterface* roleFactory(const QString& className, QObject* object)
{
    Q_UNUSED(className);
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    const QVariant role = widget->property(kRoleProperty);
    if (!role.isValid())
        return nullptr;
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return new AccessiblePressable(button, QAccessible::Role(role.toInt()));
    return new QAccessibleWidget(widget, QAccessible::Role(role.toInt()));
}

} // namespace

void setAccessibleRole(QWidget* widget, QAccessible::Role role)
{
    // The function-local static runs the lambda only on the first call, so the factory is
    // installed once, however many widgets get a role.
    static const bool installed = [] {
        QAccessible::installFactory(roleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    widget->setProperty(kRoleProperty, int(role));
    // An interface made earlier (an event during construction) would keep the old
    // role: drop it so the next query makes one with the new role.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    if (iface && iface->role() != role)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
}

void announce(QWidget* widget)
{
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

bool moveFocusWithin(QWidget* scope, bool next)
{
    QList<QWidget*> chain;
    // Following nextInFocusChain from scope until it comes back round visits each widget once;
    // only descendants that are visible within scope, enabled and take Tab are kept, in chain
    // order.
    for (QWidget* w = scope->nextInFocusChain(); w && w != scope; w = w->nextInFocusChain()) {
        if (scope->isAncestorOf(w) && w->isVisibleTo(scope) && w->isEnabled() &&
            (w->focusPolicy() & Qt::TabFocus))
            chain.append(w);
    }
    if (chain.isEmpty())
        return false;
    const qsizetype at = chain.indexOf(QApplication::focusWidget());
    qsizetype target = 0;
    // When focus is on none of the collected controls, next starts at the first and previous at
    // the last.
    if (at < 0)
        target = next ? 0 : chain.size() - 1;
    else
        target = (at + (next ? 1 : chain.size() - 1)) % chain.size();
    chain[target]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}
