// The app model driven headless, as the desktop app drives it: the road
// driver's "model-..." commands. The model runs with the app's own runtime,
// keychain, lock and transaction on a Qt Core event loop, as the owner user.
//
//   model-install NODE USER   agrees, types the codes and installs; with
//                             "--await-approval" first, keeps becoming active
//                             until a held approval has been given and the
//                             install finished
//   model-replace USER        replaces the IP code
//   model-check               the connection check
//   model-resume              resumes the background connection
//   model-recover             recovers an interrupted change
//   model-state               only the state read
//   model-uninstall           the uninstall flow, then waits a while for the
//                             app's quit that a complete one queues
//   model-browser             agrees to the browser settings and runs the
//                             browser authorisation: the profile handed to
//                             System Settings, the Profiles pane opened
//   model-choose PATH direct|dedicated
//                             "软件设为本地网络…" (direct) or "软件设为专属出口…",
//                             the dialog answering PATH as the person's choice
//
// It prints one JSON object with the model's fields after the operation:
// "phase", "message", "phases" (every phase line shown, in order),
// "installed", "needsRecovery", "needsApproval", "pending", "nodeCode",
// "userCode", "networkSummary", "menuAtLogin", "expectedExitIP",
// "uninstalled", "needsUninstall", "profileUUID" (the number the window
// shows after "本次配置编号："), "applicationChoices" (each saved bundle path:
// true for direct), and "quits" with "busyAtQuit": how often the app was
// asked to quit, and whether an operation was current then.
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include <nlohmann/json.hpp>

#include "TalvoMac/app/AppModel.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/FakeApplicationChooser.hpp"

namespace talvo {
namespace {

using test::waitUntil;

bool settled(const AppModel& model) {
    return !model.readingSettings() && !model.busy();
}

int modelUsage() {
    std::cerr << "usage: road-driver model-install [--await-approval] NODE USER | model-replace USER | model-check |"
                 " model-resume | model-recover | model-state |"
                 " model-uninstall | model-browser | model-choose PATH direct|dedicated\n";
    return 2;
}

}  // namespace

int runModelDriver(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string command = arguments[0];
    arguments.erase(arguments.begin());
    bool awaitApproval = false;
    if (!arguments.empty() && arguments[0] == "--await-approval") {
        awaitApproval = true;
        arguments.erase(arguments.begin());
    }
    const std::size_t expected = command == "model-install" || command == "model-choose" ? 2
                                 : command == "model-replace"                            ? 1
                                                                                         : 0;
    if (arguments.size() != expected || (awaitApproval && command != "model-install") ||
        (command == "model-choose" && arguments[1] != "direct" && arguments[1] != "dedicated")) {
        return modelUsage();
    }

    QCoreApplication application(argc, argv);
    int quits = 0;
    bool busyAtQuit = false;
    AppModel* observed = nullptr;
    AppModel::Collaborators collaborators;
    const auto chooser = std::make_shared<test::FakeApplicationChooser>();
    if (command == "model-choose") {
        chooser->choice = arguments[0];
    }
    collaborators.chooser = chooser;
    collaborators.quit = [&] {
        ++quits;
        busyAtQuit = observed && observed->busy();
    };
    AppModel model(PrivateFiles(AppModel::defaultFilesRoot()), AppModel::readStoredAccess, std::move(collaborators));
    observed = &model;
    std::vector<std::string> phases;
    QObject::connect(&model, &AppModel::phaseChanged, [&] {
        const std::string phase = model.phase().toStdString();
        if (phases.empty() || phases.back() != phase) {
            phases.push_back(phase);
        }
    });
    constexpr auto limit = std::chrono::seconds(150);
    waitUntil([&] { return settled(model); }, limit);

    const auto runFlow = [&](const std::string& title, bool readOnly, AppModel::Work work) {
        model.run(title, readOnly, std::move(work));
        waitUntil([&] { return settled(model); }, limit);
    };
    if (command == "model-install") {
        model.setConnectionConsent(true);
        model.setNodeCode(QString::fromStdString(arguments[0]));
        model.setUserCode(QString::fromStdString(arguments[1]));
        model.install();
        waitUntil([&] { return settled(model); }, limit);
        if (awaitApproval) {
            // As the app does when it becomes active again after the user
            // visited the settings.
            waitUntil(
                [&] {
                    if (settled(model)) {
                        model.applicationDidBecomeActive();
                    }
                    return settled(model) && !model.pendingApprovalRequest();
                },
                limit);
        }
    } else if (command == "model-replace") {
        model.setReplacementCode(QString::fromStdString(arguments[0]));
        runFlow("检查新 IP 码", false, [&](std::stop_token stop) { model.replaceUserCode(std::move(stop)); });
    } else if (command == "model-check") {
        runFlow("检查连接", true, [&](std::stop_token stop) { model.checkConnection(std::move(stop)); });
    } else if (command == "model-resume") {
        runFlow("恢复连接", false, [&](std::stop_token stop) { model.resumeBackground(std::move(stop)); });
    } else if (command == "model-recover") {
        runFlow("恢复上次未完成操作", false, [&](std::stop_token stop) { model.recover(std::move(stop)); });
    } else if (command == "model-uninstall") {
        runFlow("卸载 Talvo IP", false, [&](std::stop_token stop) { model.uninstall(std::move(stop)); });
        if (model.uninstalled()) {
            waitUntil([&] { return quits > 0; }, std::chrono::seconds(10));
        }
    } else if (command == "model-browser") {
        model.setBrowserConsent(true);
        runFlow("设置浏览器", false, [&](std::stop_token stop) { model.authorizeBrowsers(std::move(stop)); });
    } else if (command == "model-choose") {
        const bool direct = arguments[1] == "direct";
        runFlow("选择软件连接", false,
                [&](std::stop_token stop) { model.chooseApplication(direct, std::move(stop)); });
    } else if (command != "model-state") {
        return modelUsage();
    }
    nlohmann::json choices = nlohmann::json::object();
    for (auto choice = model.applicationChoices().begin(); choice != model.applicationChoices().end(); ++choice) {
        choices[choice.key().toStdString()] = choice.value();
    }

    nlohmann::json result{
        {"phase", model.phase().toStdString()},
        {"message", model.message().toStdString()},
        {"phases", phases},
        {"installed", model.installed()},
        {"needsRecovery", model.needsRecovery()},
        {"needsApproval", model.needsApproval()},
        {"pending", model.pendingApprovalRequest().has_value()},
        {"nodeCode", model.nodeCode().toStdString()},
        {"userCode", model.userCode().toStdString()},
        {"networkSummary", model.networkSummary().toStdString()},
        {"menuAtLogin", model.menuAtLogin()},
        {"stateReadFailed", model.stateReadFailed()},
        {"expectedExitIP", model.expectedExitIP() ? model.expectedExitIP()->toStdString() : ""},
        {"uninstalled", model.uninstalled()},
        {"needsUninstall", model.needsUninstall()},
        {"profileUUID", model.profileUUID().value_or(QString()).toStdString()},
        {"applicationChoices", choices},
        {"quits", quits},
        {"busyAtQuit", busyAtQuit},
    };
    std::cout << result.dump() << std::endl;
    return 0;
}

}  // namespace talvo
