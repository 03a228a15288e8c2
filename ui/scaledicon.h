#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>

// Pictures and sizes of the form at the window's scale.

// A size of the form at the given scale, truncated toward zero.
inline int ScaledSize(double scale, double size)
{
    return static_cast<int>(scale * size);
}

// A picture at the given scale (the same one at scale 1).
QPixmap ScaledPixmap(const QPixmap& picture, double scale);

// The icon with a picture of the given size added when its largest one is
// smaller, so that it is drawn at that size rather than at its own.
QIcon ScaledIcon(const QIcon& icon, const QSize& size);
