#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include "TalvoMac/app/AppModel.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "tests/TalvoMac/runtime/RuntimeFixture.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/FakeConfigurationRuntime.hpp"

namespace talvo::test {

// The Qt Core application of the test program: its event loop runs the
// model's posts; no display is needed.
inline QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "mac_app_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Records the copies it was asked to bring forward.
class FakeRunningApplications : public RunningApplications {
public:
    void activateOthers(std::string_view bundleIdentifier) noexcept override {
        asked.emplace_back(bundleIdentifier);
    }
    std::vector<std::string> asked;
};

// A model over the runtime fixture's private files, keychain and machine.
// The keychain is read through the runtime's credential store, so the fake
// keychain records the state read's reads.
class AppModelTest : public RuntimeTest {
protected:
    // A model whose first state read has ended. `underTransaction` is the
    // runtime the transaction calls; the model's own runtime by default.
    std::unique_ptr<AppModel> model(std::shared_ptr<ConfigurationRuntime> underTransaction = nullptr) {
        application();
        auto made = std::make_unique<AppModel>(
            files, [runtime = runtime] { return runtime->credentials.read(CredentialStore::activeAccount); },
            AppModel::Collaborators{runtime, std::move(underTransaction), running, [] {
                                        return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
                                    }});
        EXPECT_TRUE(settle(*made));
        return made;
    }

    // Waits for the read or the operation, and whatever it posted.
    static bool settle(AppModel& model) {
        const bool done = waitUntil([&] { return !model.readingSettings() && !model.busy(); });
        QCoreApplication::processEvents();
        return done;
    }

    // Runs one operation to its end.
    static void runToEnd(AppModel& model, const std::string& title, bool readOnly, AppModel::Work work) {
        model.run(title, readOnly, std::move(work));
        EXPECT_TRUE(settle(model));
    }

    void writeJournal(const Bytes& candidate) const {
        ConfigurationJournal journal;
        journal.operationID = Uuid::random();
        journal.candidate = candidate;
        journal.phase = ConfigurationJournal::Phase::activating;
        NativeJournalStore(files).save(journal);
    }

    void writeReceipt(bool serviceOwned, const std::optional<Bytes>& config, bool uninstalling) const {
        MacReceipt receipt;
        receipt.serviceOwned = serviceOwned;
        if (config) {
            receipt.configurationHash = sha256Hex(*config);
        }
        if (uninstalling) {
            receipt.uninstalling = true;
        }
        runtime->writeReceipt(receipt);
    }

    // The receipt a complete uninstall writes last.
    void writeRemovedReceipt() const {
        MacReceipt receipt;
        receipt.uninstalling = true;
        receipt.componentsRemoved = true;
        runtime->writeReceipt(receipt);
    }

    void putItem(const Bytes& item) const {
        keychain->setItem(std::string(CredentialStore::appService), "active", item);
    }

    const std::shared_ptr<FakeRunningApplications> running = std::make_shared<FakeRunningApplications>();
    const std::string exitAddress = "198.18.0.1";
};

inline std::string text(const QString& value) {
    return value.toStdString();
}

}  // namespace talvo::test
