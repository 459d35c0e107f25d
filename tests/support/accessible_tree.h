#pragma once

// What a screen reader can reach: the accessible tree walked down from the application
// object, whose children are the application's windows (pop-up windows are not among
// them).

#include <QAccessible>
#include <QApplication>
#include <QList>
#include <QString>
#include <functional>

namespace accessibletest {

// Every showing accessible with `role` (and `name`, when given), found from the
// application object down, as assistive technology browses.
inline QList<QAccessibleInterface*> findFromApplication(QAccessible::Role role,
                                                       const QString& name = {})
{
    QList<QAccessibleInterface*> found;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* iface,
                                                               int depth) {
        if (!iface || depth > 64)
            return;
        if (iface->role() == role && !iface->state().invisible &&
            (name.isNull() || iface->text(QAccessible::Name) == name))
            found.append(iface);
        for (int i = 0; i < iface->childCount(); ++i)
            walk(iface->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(qApp), 0);
    return found;
}

} // namespace accessibletest
