#pragma once

// The fonts of the chat page's parts: the widget's own font at a text size and weight.

#include "core/app_theme.h"

#include <QFont>

inline QFont styled(const QFont& base, double size, int weight = 400)
{
    return TextStyle{.color = std::nullopt, .fontSize = size, .fontWeight = weight}.font(base);
}
