#pragma once

// What screen readers see of the message list: a list whose items are the rows, each
// named by its message (sender label, content, time). The rows are painted, so they
// have no widgets of their own to ask.

class QAccessibleInterface;
class QObject;
class QString;

// The accessibility factory for MessageListView; installed once by the view.
QAccessibleInterface* messageListAccessible(const QString& className, QObject* object);
