#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QRect>
#include <QWidget>

namespace talvo::test {

// Runs the event loop until the layouts below `root`, and `root` itself,
// stand still. A change is laid out one level per turn: each layout that
// moves its children asks its parent's layout for another turn. On a real
// window system each turn also waits for its answer to every request made
// so far: an X server answers a top-level's resize later, and may first
// report an older size, so a turn in which no answer had arrived yet would
// look settled.
inline void settleLayout(QWidget* root) {
    const auto places = [root] {
        std::vector<QRect> found{root->geometry()};
        for (const QWidget* widget : root->findChildren<QWidget*>()) {
            found.push_back(widget->geometry());
        }
        return found;
    };
    auto before = places();
    for (int turn = 0; turn < 20; ++turn) {
        QGuiApplication::sync();
        auto after = places();
        if (after == before) {
            return;
        }
        before = std::move(after);
    }
}

// Saves the widget's picture as <name>.png in $TALVO_SCREENSHOTS (the
// build's screenshots/ under ctest) and returns it. The picture shows the
// layout a change requested, as the app paints it once the event loop has
// done it.
inline QImage savePicture(QWidget* widget, const QString& name) {
    const QString directory = qEnvironmentVariable("TALVO_SCREENSHOTS", QStringLiteral("screenshots"));
    QDir().mkpath(directory);
    settleLayout(widget);
    const QImage picture = widget->grab().toImage();
    picture.save(directory + "/" + name + ".png");
    return picture;
}

// The word-wrapped texts shown below `root` that are not shown whole: lower
// than their lines need at their width, or squeezed narrower than half
// their parent, or than their unwrapped lines when those are shorter.
inline std::vector<std::string> cutTexts(QWidget* root) {
    std::vector<std::string> found;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->wordWrap() || label->text().isEmpty() || !label->isVisibleTo(root->window())) {
            continue;
        }
        const int unwrapped = label->fontMetrics().boundingRect(QRect(), 0, label->text()).width();
        const int asked = std::min(unwrapped, label->parentWidget()->contentsRect().width() / 2);
        if (label->height() < label->heightForWidth(label->width()) || label->width() < asked) {
            found.push_back(label->text().toStdString() + " at " + std::to_string(label->width()) + "x" +
                            std::to_string(label->height()) + ", needs " +
                            std::to_string(label->heightForWidth(label->width())) + " high, " + std::to_string(asked) +
                            " wide");
        }
    }
    return found;
}

}  // namespace talvo::test
