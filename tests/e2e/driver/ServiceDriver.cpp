// The account and update models driven headless against the service's
// stand-in, as the account and update windows drive them: the road driver's
// "account" and "update" commands. The models run with the build's trust,
// libcurl, and the owner's keychain as the windows bind them.
//
//   account STEP...    one account model through the steps, in order:
//                      "refresh", "check:CODE" (the code typed into the
//                      field, then "核对账户"), "confirm" ("确认连接此账户"),
//                      "revoke" ("撤销授权" in the confirmation dialog)
//   update FILE        the update model's automatic check once it is due,
//                      then "下载新版…" with FILE chosen in the save panel,
//                      then "打开安装包" through the desktop's opener
//
// It prints one JSON object: "states", the model's fields after each step;
// for "account": "step", "detail", "connected", "busy", and "login" and
// "serviceID" of the account shown (the pending one first), empty when none;
// for "update": "step", "detail", "busy", "offerVersion", "reminderVersion",
// "downloaded"; and "currentVersion".
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <QGuiApplication>

#include <nlohmann/json.hpp>

#include "TalvoMac/account/DesktopAccountModel.hpp"
#include "TalvoMac/runtime/CredentialStore.hpp"
#include "TalvoMac/update/DesktopUpdateModel.hpp"
#include "platform/qt/DesktopWorkspace.hpp"
#include "tests/support/EventLoop.hpp"

namespace talvo {
namespace {

constexpr auto limit = std::chrono::seconds(60);

bool waitUntil(const std::function<bool()>& done) {
    return test::waitUntil(done, limit);
}

nlohmann::json accountState(const std::string& step, const DesktopAccountModel& model) {
    const auto& shown = model.pending() ? model.pending() : model.status();
    return {
        {"step", step},
        {"detail", model.detail().toStdString()},
        {"connected", model.connected()},
        {"busy", model.busy()},
        {"login", shown ? shown->loginUsername.value_or("") : ""},
        {"serviceID", shown ? shown->binding.serviceID : ""},
    };
}

int accountRoad(const std::vector<std::string>& steps) {
    constexpr std::string_view service = CredentialStore::appService;
    constexpr std::string_view account = CredentialStore::deviceAccount;
    const auto model = DesktopAccountModel::make(
        DesktopUpdateModel::updateTrust(), HttpsSessionConfiguration{},
        [&] { return AccountCredentialTasks::read(service, account); },
        [&](BytesView data) { AccountCredentialTasks::save(data, service, account); },
        [&](BytesView expected) { AccountCredentialTasks::deleteMatching(expected, service, account); });
    nlohmann::json states = nlohmann::json::array();
    for (const std::string& step : steps) {
        if (step == "refresh") {
            model->refresh();
        } else if (step.starts_with("check:")) {
            model->setTokenInput(QString::fromStdString(step.substr(6)));
            model->checkAccount();
        } else if (step == "confirm") {
            model->confirmAndSave();
        } else if (step == "revoke") {
            model->revoke();
        } else {
            std::cerr << "unknown account step: " << step << "\n";
            return 2;
        }
        waitUntil([&] { return !model->busy(); });
        states.push_back(accountState(step, *model));
    }
    std::cout << nlohmann::json{{"states", states}}.dump() << std::endl;
    return 0;
}

nlohmann::json updateState(const std::string& step, const DesktopUpdateModel& model) {
    return {
        {"step", step},
        {"detail", model.detail().toStdString()},
        {"busy", model.busy()},
        {"offerVersion", model.offer() ? model.offer()->version.value_or("") : ""},
        {"reminderVersion", model.reminderVersion().value_or("")},
        {"downloaded", model.downloadedURL() ? model.downloadedURL()->string() : ""},
    };
}

int updateRoad(const std::string& destination) {
    DesktopUpdateModel& model = DesktopUpdateModel::shared();
    const auto workspace = desktopWorkspace();
    nlohmann::json states = nlohmann::json::array();
    const auto step = [&](const std::string& name, const std::function<void()>& action) {
        action();
        waitUntil([&] { return !model.busy(); });
        states.push_back(updateState(name, model));
    };
    // As the app's timer asks once the first automatic check is due.
    step("automatic check", [&] { model.check(true, model.nextAutomaticCheck()); });
    step("download", [&] { model.download(destination); });
    step("open", [&] { model.openInstaller([&](const std::filesystem::path& file) { return workspace->openFile(file); }); });
    std::cout << nlohmann::json{{"states", states}, {"currentVersion", model.currentVersion()}}.dump() << std::endl;
    return 0;
}

}  // namespace

int runServiceDriver(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 2, argv + argc);
    const std::string command = argv[1];
    if ((command != "account" || arguments.empty()) && (command != "update" || arguments.size() != 1)) {
        std::cerr << "usage: road-driver account STEP... | update FILE\n";
        return 2;
    }
    // The desktop's opener needs a GUI application; no window is shown.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication application(argc, argv);
    return command == "account" ? accountRoad(arguments) : updateRoad(arguments[0]);
}

}  // namespace talvo
