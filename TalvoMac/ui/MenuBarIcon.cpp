/*
 * Paints the app's mark and turns it into images: drawMenuBarIcon scales the 18-unit design onto
 * any painter, makeMenuBarIcon runs it on a fresh transparent image, and menuBarIcon keeps one
 * 18-pixel copy.
 */
#include "TalvoMac/ui/MenuBarIcon.hpp"

#include <cmath>

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace talvo {

void drawMenuBarIcon(QPainter& painter, double side) {
    const double scale = side / 18.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    QPainterPath square;
    const QRectF bounds(1 * scale, 1 * scale, 16 * scale, 16 * scale);
    square.addRoundedRect(bounds, 2.5 * scale, 2.5 * scale);
    QLinearGradient gradient(bounds.topLeft(), bounds.bottomLeft());
    gradient.setColorAt(0, QColor::fromRgbF(0.97f, 0.97f, 0.97f, 1.0f));
    gradient.setColorAt(1, QColor::fromRgbF(0.85f, 0.85f, 0.85f, 1.0f));
    painter.fillPath(square, gradient);

    QFont font = painter.font();
    font.setBold(true);
    // The letter is 14 units of the 18: at side 64 that is round(49.8) = 50 pixels; the floor of 1
    // keeps a tiny side from asking for a zero size.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(14 * scale))));
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QFontMetricsF metrics(font);
    const QString letter = QStringLiteral("T");
    const double x = (side - metrics.horizontalAdvance(letter)) * 0.5;
    // The baseline sits where a line box of the font's height, centred vertically, would put it:
    // its top plus the ascent.
    const double y = (side - metrics.height()) * 0.5 + metrics.ascent();
    painter.drawText(QPointF(x, y), letter);
    painter.restore();
}

QImage makeMenuBarIcon(double side) {
    // Rounded up so a fractional side such as 17.5 gets 18 pixels and nothing is clipped.
    const int pixels = std::max(1, static_cast<int>(std::ceil(side)));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawMenuBarIcon(painter, side);
    painter.end();
    image.setText(QStringLiteral("Description"), QStringLiteral("Talvo IP"));
    return image;
}

const QImage& menuBarIcon() {
    // Built on the first call and then shared for the life of the process.
    static const QImage icon = makeMenuBarIcon(18);
    return icon;
}

}  // namespace talvo
