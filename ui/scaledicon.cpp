/*
 * Scales form pictures to the window's scale, adding a larger picture to an icon only when its own
 * are too small.
 */
#include "scaledicon.h"

#include <algorithm>

#include <QPixmap>

QIcon ScaledIcon(const QIcon& icon, const QSize& size)
{
    const QList<QSize> sizes = icon.availableSizes();
    if (sizes.isEmpty())
        return icon;
    // Picks the largest by area, so 32x16 beats 20x20.
    const QSize largest = *std::max_element(sizes.begin(), sizes.end(),
        [](const QSize& a, const QSize& b) { return a.width() * a.height() < b.width() * b.height(); });
    // Both sides must already fit: a 48x16 largest picture against a 32x32 size still gets a
    // scaled copy.
    if (largest.width() >= size.width() && largest.height() >= size.height())
        return icon;
    QIcon scaled = icon;
    scaled.addPixmap(icon.pixmap(largest).scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return scaled;
}

QPixmap ScaledPixmap(const QPixmap& picture, double scale)
{
    // Returns a null picture or scale 1 unchanged.
    if (picture.isNull() || scale == 1.0)
        return picture;
    return picture.scaled(ScaledSize(scale, picture.width()), ScaledSize(scale, picture.height()),
        Qt::KeepAspectRatio, Qt::SmoothTransformation);
}
