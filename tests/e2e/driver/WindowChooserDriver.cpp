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
#include <QFileDialog>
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

}  // namespace

int runWindowChooserDriver(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: road-driver window-choose-uninstall APP\n";
        return 2;
    }
    const QString chosen = QString::fromUtf8(argv[2]);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int applicationArgc = 1;
    static char* applicationArgv[] = {argv[0], nullptr};
    TalvoMacApp app(applicationArgc, applicationArgv);

    nlohmann::json result{{"timedOut", false}, {"dialogShown", false}, {"uninstalled", false}};
    enum class Stage { reading, choosing, chosen, uninstalling } stage = Stage::reading;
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
                if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                    result["dialogShown"] = true;
                    stage = Stage::chosen;
                    dialog->selectFile(chosen);
                    // What the dialog's accept button runs.
                    static_cast<QDialog*>(dialog)->accept();
                }
                return;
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
