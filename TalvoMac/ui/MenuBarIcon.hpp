#pragma once

#include <QImage>

class QPainter;

namespace talvo {

// The app's mark: a light rounded square with a bold black "T", drawn in
// colour (not as a template) so it reads in dark and light menu bars.

// Draws the mark into a `side` × `side` area at the painter's origin; every
// length of the 18-point design is scaled by side / 18.
void drawMenuBarIcon(QPainter& painter, double side);

// The mark as a transparent image of side × side pixels.
QImage makeMenuBarIcon(double side);

// The mark at 18, made once: the tray's icon and the window's header.
const QImage& menuBarIcon();

}  // namespace talvo
