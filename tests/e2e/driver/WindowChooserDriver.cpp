// The road driver's "window-choose-uninstall APP" command: on an installed
// setup with the software connection on, the real window over the real
// model (offscreen unless a platform is named) picks APP through the
// window's own directory dialog, "软件设为专属出口…", then uninstalls through
// the footer's button and the confirmation in the same process, as a person
// would.
//
// It prints one JSON object: "dialogShown" (the directory dialog came up),
// "choicePhase" and "choiceMessage" (after the choice), "phase" and
// "message" (after the uninstall), "uninstalled", "anonymousCode" (code in
// anonymous memory when the uninstall started), "timedOut" and, when it is
// true, "waitedFor".
#include <chrono>
#include <iostream>
#include <string>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "TalvoMac/ui/MaintenanceSection.hpp"
#include "TalvoMac/ui/Projection.hpp"
#include "TalvoMac/ui/TalvoMacApp.hpp"
#include "tests/e2e/driver/PlayerDeadline.hpp"
#include "tests/support/AnonymousCode.hpp"

namespace talvo {
namespace {

using Clock = std::chrono::steady_clock;

QAbstractButton* enabledButton(QWidget* window, const QString& text) {
    for (auto* button : window->findChildren<QAbstractButton*>()) {
        if (button->text() == text && button->isVisible() && button->isEnabled()) {
            return button;
        }
    }
    return nullptr;
}

// Whether the dialog's list shows `name` in the folder it opened: its rows
// come from a thread of Qt's, after the dialog shows.
bool listShows(QFileDialog& dialog, const QString& name) {
    auto* files = dialog.findChild<QAbstractItemView*>(QStringLiteral("treeView"));
    if (files == nullptr || files->model() == nullptr) {
        return false;
    }
    const QAbstractItemModel& rows = *files->model();
    for (int row = 0; row < rows.rowCount(files->rootIndex()); ++row) {
        if (rows.index(row, 0, files->rootIndex()).data().toString() == name) {
            return true;
        }
    }
    return false;
}

// The dialog's own accept button ("Open", under the chooser's prompt).
QAbstractButton* acceptButton(QFileDialog& dialog) {
    auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    if (buttons == nullptr) {
        return nullptr;
    }
    for (QAbstractButton* button : buttons->buttons()) {
        if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole) {
            return button;
        }
    }
    return nullptr;
}

}  // namespace

int runWindowChooserDriver(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: road-driver window-choose-uninstall APP\n";
        return 2;
    }
    const QString chosen = QString::fromUtf8(argv[2]);
    const QString chosenName = QFileInfo(chosen).fileName();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int applicationArgc = 1;
    static char* applicationArgv[] = {argv[0], nullptr};
    TalvoMacApp app(applicationArgc, applicationArgv);

    nlohmann::json result{{"timedOut", false}, {"dialogShown", false}, {"uninstalled", false}};
    enum class Stage { reading, choosing, naming, chosen, uninstalling } stage = Stage::reading;
    const auto deadline = Clock::now() + std::chrono::seconds(150);
    const auto report = [&] {
        result["phase"] = app.model().phase().toStdString();
        result["message"] = app.model().message().toStdString();
        result["uninstalled"] = app.model().uninstalled();
        std::cout << result.dump() << std::endl;
    };

    const auto waitingFor = [&] {
        switch (stage) {
            case Stage::reading:
                return "the window shown and the app idle after its first state read";
            case Stage::choosing:
                return "the directory dialog of \"软件设为专属出口…\"";
            case Stage::naming:
                return "the dialog's list showing the app, then its name in the file-name field and the accept "
                       "button enabled";
            case Stage::chosen:
                return "the app idle after the choice";
            case Stage::uninstalling:
                return "the uninstall to end the app";
        }
        return "";
    };

    QTimer player;
    QObject::connect(&player, &QTimer::timeout, &app, [&] {
        AppModel& model = app.model();
        const bool settled = appIdle(app);
        endWhenPast(deadline, waitingFor(), result, report);
        switch (stage) {
            case Stage::reading: {
                if (!settled) {
                    return;
                }
                // The maintenance group opened as a person clicks it open.
                auto* group = app.window()->findChild<Disclosure*>(QStringLiteral("maintenanceGroup"));
                if (group != nullptr) {
                    group->setExpanded(true);
                }
                QAbstractButton* choose = enabledButton(app.window(), QStringLiteral("软件设为专属出口…"));
                if (choose == nullptr) {
                    player.stop();
                    report();
                    app.exit(4);
                    return;
                }
                stage = Stage::choosing;
                // Runs the dialog in its own event loop, where this timer
                // goes on playing the person.
                choose->click();
                return;
            }
            case Stage::choosing:
                if (qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr) {
                    result["dialogShown"] = true;
                    stage = Stage::naming;
                }
                return;
            case Stage::naming: {
                // As a person picks it: once the list shows the app, its
                // name in the file-name field, then the accept button. The
                // field is written whether or not it holds the keyboard
                // focus, which comes when the window system gets to it;
                // the dialog's own selection sync leaves a focused field
                // alone.
                auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                auto* fileName =
                    dialog != nullptr ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
                if (fileName == nullptr || !listShows(*dialog, chosenName)) {
                    return;
                }
                if (fileName->text() != chosenName) {
                    fileName->setText(chosenName);
                    return;
                }
                QAbstractButton* accept = acceptButton(*dialog);
                if (accept == nullptr || !accept->isVisible() || !accept->isEnabled()) {
                    return;
                }
                stage = Stage::chosen;
                accept->click();
                return;
            }
            case Stage::chosen: {
                if (!settled) {
                    return;
                }
                result["choicePhase"] = model.phase().toStdString();
                result["choiceMessage"] = model.message().toStdString();
                result["anonymousCode"] = test::runsAnonymousCode();
                auto* uninstall = app.window()->findChild<QAbstractButton*>(QStringLiteral("footerUninstall"));
                if (uninstall == nullptr || !uninstall->isEnabled()) {
                    player.stop();
                    report();
                    app.exit(5);
                    return;
                }
                uninstall->click();
                QCoreApplication::processEvents();
                stage = Stage::uninstalling;
                app.window()->uninstallDialog()->confirmButton()->click();
                return;
            }
            case Stage::uninstalling:
                // A finished uninstall quits the app; one that stopped leaves
                // it idle with the reason.
                if (settled && !model.uninstalled()) {
                    player.stop();
                    report();
                    app.exit(6);
                }
                return;
        }
    });
    player.start(20);
    const int status = app.run();
    if (stage == Stage::uninstalling && status == 0) {
        report();
    }
    return status;
}

}  // namespace talvo
