#pragma once

#include <QIcon>
#include <QSize>

// The icon with a picture of the given size added when its largest one is
// smaller, so that it is drawn at that size rather than at its own.
QIcon ScaledIcon(const QIcon& icon, const QSize& size);
