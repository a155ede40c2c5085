// The road tests' bench: a test driver stands in for the desktop app,
// installed as the bundle's main executable and signed as the app, so it
// passes every check the runtime makes of the running program; it runs the
// runtime as the owner user through the real management script, service
// manager, launcher and proxy core of the sandbox.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TalvoMac/runtime/CredentialStore.hpp"
#include "TalvoMac/runtime/StoredAccess.hpp"
#include "core/AccessCode.hpp"
#include "core/Sha256.hpp"
#include "platform/Keychain.hpp"
#include "platform/ServiceManager.hpp"
#include "tests/e2e/DriverBundleTest.hpp"
#include "tests/e2e/SandboxSupport.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestAccessCodes.hpp"

namespace talvo::e2e {


using Phases = std::vector<std::string>;
inline const Phases committedPhases{"prepared", "activating", "checking", "committing", "committed", "deleted"};
inline const Phases rolledBackPhases{"prepared", "activating", "checking", "restoring", "deleted"};

inline std::optional<std::string> privateFile(const std::string& name) {
    std::ifstream in(std::string(privateDirectory) + "/" + name, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// The configuration the codes produce, as the driver stores it.
inline std::string configurationOf(const test::Codes& codes) {
    return textOf(AccessCode::resolve(codes.node, codes.user).configurationData(false, std::nullopt));
}

inline std::string recordOf(const test::Codes& codes) {
    return textOf(StoredAccess{codes.node, codes.user, bytesOf(configurationOf(codes))}.encoded());
}

// The keychain item "active" as the owner's keychain holds it: "absent",
// the record, or "unreadable".
inline std::string activeItem() {
    // The record holds both codes and the password: it passes through a
    // directory only the owner (and root) can enter, never a fixed name in
    // the shared temporary directory.
    const test::TempDir passage;
    if (::chown(passage.path().c_str(), ownerUid, gid_t(-1)) != 0) {
        return "unreadable";
    }
    const std::filesystem::path record = passage / "active-item";
    const int status = asUser(ownerUid, [&record] {
        try {
            FileKeychain keychain(FileKeychain::userDirectory());
            const auto item = keychain.read(CredentialStore::appService, CredentialStore::activeAccount);
            std::ofstream(record, std::ios::trunc | std::ios::binary) << (item ? textOf(*item) : std::string("absent"));
            return 0;
        } catch (...) {
            return 1;
        }
    });
    if (status != 0) {
        return "unreadable";
    }
    return test::readFile(record);
}

// The owner's login item as the service manager reports it to the owner.
inline int loginItemStatus() {
    return asUser(ownerUid, [] {
        try {
            return static_cast<int>(LaunchdServiceManager().status(ServiceKind::mainApp, ""));
        } catch (...) {
            return 100;
        }
    });
}

class RoadTest : public DriverBundleTest {
protected:
    // The committed state of the codes: their configuration in
    // "config.json" with its hash in the owned receipt, their record in the
    // keychain, no journal, the daemon's core on 7890.
    void expectCommitted(const test::Codes& codes) {
        EXPECT_EQ(privateFile("config.json"), configurationOf(codes));
        const auto receipt = nlohmann::json::parse(privateFile("receipt.json").value_or("{}"));
        EXPECT_EQ(receipt.value("serviceOwned", false), true);
        EXPECT_EQ(receipt.value("configurationHash", ""), sha256Hex(configurationOf(codes)));
        EXPECT_EQ(activeItem(), recordOf(codes));
        EXPECT_EQ(privateFile("transaction.json"), std::nullopt);
        const pid_t listener = waitForListener(7890, 10);
        EXPECT_NE(listener, 0);
        EXPECT_EQ(listener, printedPid(connectionTarget));
    }

    const test::Codes first = test::codesFor("127.0.0.2", "127.0.0.2");
};

}  // namespace talvo::e2e
