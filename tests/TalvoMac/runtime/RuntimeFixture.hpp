#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "TalvoMac/runtime/StoredAccess.hpp"
#include "core/LifecycleError.hpp"
#include "core/Sha256.hpp"
#include "tests/support/FakeKeychain.hpp"
#include "tests/support/FakeMacSystem.hpp"
#include "tests/support/FakeSystemProxySettings.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestAccessCodes.hpp"

namespace talvo::test {

// The stored-access record of the codes with a configuration of their own.
inline Bytes recordOf(const Codes& codes, const Bytes& config) {
    return StoredAccess{codes.node, codes.user, config}.encoded();
}

// The record with the plain configuration the codes produce.
inline Bytes recordOf(const Codes& codes) {
    return recordOf(codes, AccessCode::resolve(codes.node, codes.user).configurationData(false, std::nullopt));
}

inline Bytes configOf(const Bytes& record) {
    return StoredAccess::decoded(record).config;
}

// What `action` threw, whatever the kind: a sentence, a lifecycle case's
// name, or "other: " and another error's own text; empty when it returned.
inline std::string refusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const UserFacingError& error) {
        return error.message();
    } catch (const LifecycleFailure& failure) {
        return std::string(name(failure.error()));
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "";
}

// A runtime over a temporary private directory, an in-memory keychain and a
// scripted machine. The machine's exit probe answers "198.18.0.1", the exit
// of `codes`. A table whose rows each need a fresh machine makes one per row.
class RuntimeBench {
public:
    explicit RuntimeBench(std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>())
        : keychain(std::move(keychain)) {
        files.prepareDirectory();
    }

    void put(std::string_view name, std::string_view contents) const { files.write(viewOf(contents), name); }
    void put(std::string_view name, const Bytes& contents) const { files.write(contents, name); }
    std::optional<std::string> file(std::string_view name) const {
        const auto bytes = files.read(name);
        return bytes ? std::optional(textOf(*bytes)) : std::nullopt;
    }

    void writeOwnedReceipt(const std::optional<Bytes>& config = std::nullopt) const {
        MacReceipt receipt;
        receipt.serviceOwned = true;
        if (config) {
            receipt.configurationHash = sha256Hex(*config);
        }
        runtime->writeReceipt(receipt);
    }

    // The committed state of an installation of `record`.
    void install(const Bytes& record) const {
        put(MacRuntime::configurationFile, configOf(record));
        writeOwnedReceipt(configOf(record));
        keychain->setItem(std::string(CredentialStore::appService), "active", record);
    }

    // The app installed again once "receipt.json" last changed: its main
    // executable's change time a nanosecond past the receipt's.
    void reinstallApp() const {
        system->bundleChanged = files.changeTime(MacRuntime::receiptFile).value() + std::chrono::nanoseconds(1);
    }

    std::optional<Bytes> activeItem() const {
        return keychain->item(std::string(CredentialStore::appService), "active");
    }

    TempDir temp;
    const PrivateFiles files{temp / "data"};
    const std::shared_ptr<FakeKeychain> keychain;
    const std::shared_ptr<FakeSystemProxySettings> proxySettings{new FakeSystemProxySettings(std::nullopt)};
    const std::shared_ptr<FakeMacSystem> system = std::make_shared<FakeMacSystem>();
    const std::shared_ptr<MacRuntime> runtime = std::make_shared<MacRuntime>(
        files, SystemProxyProbe(proxySettings, [] { return SystemProxyProbe::Environment{}; }),
        CredentialStore(std::string(CredentialStore::appService), keychain), system);

    const Codes codes = codesFor("node.talvo.net", "198.18.0.1");
    const Bytes record = recordOf(codes);
};

class RuntimeTest : public ::testing::Test, public RuntimeBench {};

}  // namespace talvo::test
