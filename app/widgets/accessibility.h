#pragma once

// Accessibility helpers for widgets whose Qt class tells nothing of what they are,
// such as a dialog drawn on a QFrame or a snack bar painted on a QWidget.

#include <QAccessible>

class QWidget;

// Gives `widget` the accessible `role`. Call it before the widget is shown, so that
// assistive technology never sees it with another role.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// Asks assistive technology to present `widget` (its name) now: an alert event, the
// nearest Qt 6.4 has to an announcement. On Linux, Qt's AT-SPI bridge passes on the
// widget becoming showing instead, which screen readers speak for an alert role.
void announce(QWidget* widget);

// Moves the keyboard focus to the next (or previous) control inside `scope`, going
// round at the ends, so that Tab never leaves a dialog or sheet for the page beneath.
// False when `scope` holds no control that takes Tab.
bool moveFocusWithin(QWidget* scope, bool next);
