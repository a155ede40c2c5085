// Han text set in bold comes from the regular CJK face, emboldened: the
// bold collection file is never offered, and bold text still carries more
// ink than regular text.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QImage>
#include <QPainter>

namespace talvo::test {
namespace {

const QString family = QStringLiteral("Noto Sans CJK SC");

// The dark pixels of one line of Han text.
int inkOf(bool bold) {
    QImage image(240, 48, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font(family);
    font.setPixelSize(24);
    font.setBold(bold);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPointF(4, 34), QStringLiteral("等待输入"));
    painter.end();
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
        }
    }
    return dark;
}

TEST(FontFaces, BoldHanTextIsTheRegularFaceEmboldened) {
    if (!QFontDatabase::families().contains(family)) {
        GTEST_SKIP() << "fonts-noto-cjk is not installed";
    }
    EXPECT_FALSE(QFontDatabase::styles(family).contains(QStringLiteral("Bold")));
    const int regular = inkOf(false);
    EXPECT_GT(regular, 0);
    EXPECT_GT(inkOf(true), regular * 11 / 10);
}

}  // namespace
}  // namespace talvo::test
