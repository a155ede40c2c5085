/*
 * Shows Qt's own directory dialog to pick one application bundle and returns its path, or nothing
 * when the dialog is cancelled, ends with other than one selection, or the choice lacks the .app
 * extension. choose runs the dialog at once on the GUI thread, or from another thread posts it to
 * the application object and blocks until it returns.
 */
#include "TalvoMac/ui/QtApplicationChooser.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QThread>

#include "TalvoMac/ui/OwnFileDialog.hpp"

namespace talvo {
namespace {

std::optional<std::filesystem::path> chooseHere(const ApplicationChooser::Panel& panel) {
    QFileDialog dialog(QApplication::activeWindow());
    useOwnFileDialog(dialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setDirectory(QString::fromStdString(panel.directory.string()));
    dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(panel.prompt));
    dialog.setWindowModality(Qt::ApplicationModal);
    // The message row is added only when the dialog's layout is a grid; otherwise the panel's
    // message is not shown.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        auto* message = new QLabel(QString::fromStdString(panel.message));
        message->setWordWrap(true);
        // A new last row spanning every column puts the message below the dialog's existing rows.
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().size() != 1) {
        return std::nullopt;
    }
    const std::filesystem::path chosen = dialog.selectedFiles().front().toStdString();
    // Only a bundle is a choice; the picker's checks judge the rest.
    if (chosen.extension() != ".app") {
        return std::nullopt;
    }
    return chosen;
}

}  // namespace

std::optional<std::filesystem::path> QtApplicationChooser::choose(const Panel& panel) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread()) {
        return chooseHere(panel);
    }
    std::optional<std::filesystem::path> chosen;
    // The blocking connection waits for the lambda to finish, which is why it may capture the
    // locals by reference; the thread check above keeps the GUI thread from waiting on itself.
    QMetaObject::invokeMethod(application, [&] { chosen = chooseHere(panel); }, Qt::BlockingQueuedConnection);
    return chosen;
}

}  // namespace talvo
