#include "TalvoMac/ui/OwnFileDialog.hpp"

#include <QAbstractFileIconProvider>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QListView>
#include <QScreen>
#include <QLocale>
#include <QSplitter>
#include <QStyle>
#include <QTreeView>

#include <algorithm>
#include <array>

namespace talvo {
namespace {

// Qt sizes the columns for English words and its own example size and
// date; these are the widest size and date shown here, and a folder's kind
// (the chooser lists bundles, which are folders). A file's kind, from the
// system's file types, may still be wider than its column.
std::array<QString, 4> widestCellTexts(const QFileDialog& dialog) {
    const QLocale locale = QLocale::system();
    const QAbstractFileIconProvider* kinds = dialog.iconProvider();
    return {
        QString(),
        locale.formattedDataSize(Q_INT64_C(1023) * 1024 * 1024 + 1013 * 1024),
        kinds ? kinds->type(QFileInfo(dialog.directory().absolutePath())) : QString(),
        locale.toString(QDateTime(QDate(2000, 5, 28), QTime(20, 58, 58)), QLocale::ShortFormat),
    };
}

// Widens what would cut a text at the dialog's size: each column to its
// title and widest cell, the view to its columns, the places to their names.
void showWhole(QFileDialog& dialog) {
    auto* files = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    auto* places = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
    auto* splitter = dialog.findChild<QSplitter*>(QStringLiteral("splitter"));
    if (files == nullptr || places == nullptr || splitter == nullptr || splitter->count() != 2) {
        return;
    }
    QHeaderView* header = files->header();
    // The room a cell keeps on either side of its text.
    const int cellMargins = 2 * (files->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, files) + 1);
    const std::array<QString, 4> cells = widestCellTexts(dialog);
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column)) {
            continue;
        }
        int wanted = header->sectionSizeHint(column);
        if (column < static_cast<int>(cells.size()) && !cells[column].isEmpty()) {
            wanted = std::max(wanted, files->fontMetrics().horizontalAdvance(cells[column]) + cellMargins);
        }
        if (header->sectionSize(column) < wanted) {
            header->resizeSection(column, wanted);
        }
    }
    const int placesWanted =
        static_cast<QAbstractItemView*>(places)->sizeHintForColumn(0) + 2 * places->frameWidth();
    const int placesShort = std::max(0, placesWanted - places->width());
    const int filesShort = std::max(0, header->length() - files->viewport()->width());
    const int wider = placesShort + filesShort;
    if (wider == 0) {
        return;
    }
    // Wider about the same centre, where Qt placed it, but never past the
    // screen's edge: without a window manager nothing would bring it back.
    int left = dialog.x() - wider / 2;
    if (const QScreen* screen = dialog.screen()) {
        const QRect room = screen->availableGeometry();
        const int frameWidth = dialog.frameGeometry().width() + wider;
        left = std::max(room.left(), std::min(left, room.left() + room.width() - frameWidth));
    }
    dialog.move(left, dialog.y());
    dialog.resize(dialog.width() + wider, dialog.height());
    const int both = splitter->sizes().value(0) + splitter->sizes().value(1) + wider;
    splitter->setSizes({places->width() + placesShort, both - places->width() - placesShort});
}

// Fits the dialog once, when it first shows: by then Qt has laid it out at
// its own size, and nothing has been drawn yet.
class FitWhenShown final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            showWhole(*static_cast<QFileDialog*>(watched));
        }
        return false;
    }
};

}  // namespace

void useOwnFileDialog(QFileDialog& dialog) {
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.installEventFilter(new FitWhenShown(&dialog));
}

}  // namespace talvo
