#pragma once

// Accessibility helpers for widgets whose Qt class tells nothing of what they are,
// such as a dialog drawn on a QFrame or a snack bar painted on a QWidget.

#include <QAccessible>

class QWidget;

// Gives `widget` the accessible `role`. Call it before the widget is shown, so that
// assistive technology never sees it with another role.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// Asks screen readers to speak `widget` now (its accessible name): an alert event,
// which is what Qt 6.4 offers in place of an announcement.
void announce(QWidget* widget);
