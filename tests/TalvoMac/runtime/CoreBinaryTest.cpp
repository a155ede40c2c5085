/*
 * Tests verification of the bundled core and the configuration check built on it. verify accepts
 * the core only if its manifest, in XML or binary form, holds the version string 1.13.18 and the
 * exact lowercase 64-digit SHA-256 of the executable, both as strings. checkConfiguration verifies
 * the core first, then writes the candidate to a private check.json. It then runs the core's check
 * on that file through the scripted process runner and removes the copy however the run ends.
 * CoreBundle builds a temporary bundle; ConfigurationCheck adds a prepared private data directory.
 */
#include "TalvoMac/runtime/CoreBinary.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "TalvoMac/runtime/ConfigurationCheck.hpp"
#include "core/Cancellation.hpp"
#include "core/Sha256.hpp"
#include "core/Text.hpp"
#include "tests/support/ScriptedProcessRunner.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::sentenceOf;

// Raised for every manifest or core mismatch, whatever the cause.
const std::string coreRefused = "连接组件缺失或安全校验未通过。请联系服务方获取完整安装包。";
// Raised when the core's check ends with a non-zero code.
const std::string configurationRefused = "连接配置未通过安全检查。请核对两个接入码，或联系服务方。";
const std::string coreBytes = "the proxy core, as signed";

// A bundle holding a proxy core and a manifest that names it.
class CoreBundle : public ::testing::Test {
protected:
    // Writes an executable core and a manifest naming its hash, so every test starts from a bundle
    // that verifies.
    CoreBundle() {
        temp.write("Talvo IP.app/Contents/Helpers/sing-box", coreBytes, 0755);
        writeManifest({{"version", "1.13.18"}, {"binarySHA256", sha256Hex(coreBytes)}});
    }

    // Replaces the manifest, in XML unless a format is given.
    void writeManifest(PropertyList::Dictionary keys, PropertyListFormat format = PropertyListFormat::xml) {
        temp.write("Talvo IP.app/Contents/Resources/CoreManifest.plist",
                   textOf(PropertyList(std::move(keys)).serialize(format)), 0644);
    }

    test::TempDir temp;
    const fs::path bundle = temp / "Talvo IP.app";
    test::ScriptedProcessRunner runner;
    // Declared after bundle and runner because members are built in declaration order, and core is
    // built from both.
    const CoreBinary core{bundle, runner.runner()};
};

TEST_F(CoreBundle, AcceptsTheCoreItsManifestNames) {
    EXPECT_EQ(core.executable(), bundle / "Contents/Helpers/sing-box");
    EXPECT_NO_THROW(core.verify());
    // Unknown keys are ignored, and the binary format is accepted as well.
    writeManifest({{"version", "1.13.18"}, {"binarySHA256", sha256Hex(coreBytes)}, {"other", 1}},
                  PropertyListFormat::binary);
    EXPECT_NO_THROW(core.verify());
}

TEST_F(CoreBundle, RefusesManifestsThatDoNotNameThisCoreExactly) {
    const std::string hash = sha256Hex(coreBytes);
    struct Case {
        const char* what;
        PropertyList::Dictionary manifest;
    };
    // Upper-case digits are refused, so the hash is compared as an exact lowercase string. The two
    // types are checked too: a number or data in place of a string fails.
    const Case cases[] = {
        {"upper-case digits", {{"version", "1.13.18"}, {"binarySHA256", asciiUppercase(hash)}}},
        {"63 digits", {{"version", "1.13.18"}, {"binarySHA256", hash.substr(1)}}},
        {"65 digits", {{"version", "1.13.18"}, {"binarySHA256", hash + "0"}}},
        {"another version", {{"version", "1.13.17"}, {"binarySHA256", hash}}},
        {"version as a number", {{"version", 1.13}, {"binarySHA256", hash}}},
        {"no version", {{"binarySHA256", hash}}},
        {"hash as data", {{"version", "1.13.18"}, {"binarySHA256", bytesOf(hash)}}},
        {"no hash", {{"version", "1.13.18"}}},
        {"another file's hash", {{"version", "1.13.18"}, {"binarySHA256", sha256Hex("another core")}}},
    };
    for (const Case& c : cases) {
        writeManifest(c.manifest);
        EXPECT_EQ(sentenceOf([&] { core.verify(); }), coreRefused) << c.what;
    }
}

// Text that is not a property list, an array at the root, and a missing file are all refused with
// the same sentence.
TEST_F(CoreBundle, RefusesAMissingOrUnreadableManifest) {
    const fs::path manifest = bundle / "Contents/Resources/CoreManifest.plist";
    temp.write("Talvo IP.app/Contents/Resources/CoreManifest.plist", "not a property list", 0644);
    EXPECT_EQ(sentenceOf([&] { core.verify(); }), coreRefused);
    temp.write("Talvo IP.app/Contents/Resources/CoreManifest.plist",
               textOf(PropertyList(PropertyList::Array{"1.13.18"}).serialize(PropertyListFormat::xml)), 0644);
    EXPECT_EQ(sentenceOf([&] { core.verify(); }), coreRefused);
    fs::remove(manifest);
    EXPECT_EQ(sentenceOf([&] { core.verify(); }), coreRefused);
}

TEST_F(CoreBundle, RefusesACoreChangedByOneByte) {
    std::string changed = coreBytes;
    // Flipping one bit of a single byte is enough to change the hash.
    changed[7] ^= 1;
    temp.write("Talvo IP.app/Contents/Helpers/sing-box", changed, 0755);
    EXPECT_EQ(sentenceOf([&] { core.verify(); }), coreRefused);
}

// A missing core surfaces as the read's system_error. A hash of the wrong length is refused before
// the core is read, so the sentence wins even while the core is still missing.
TEST_F(CoreBundle, AnUnreadableCoreIsTheReadErrorButAShortHashIsRefusedFirst) {
    fs::remove(bundle / "Contents/Helpers/sing-box");
    EXPECT_THROW(core.verify(), std::system_error);
    writeManifest({{"version", "1.13.18"}, {"binarySHA256", sha256Hex(coreBytes).substr(1)}});
    EXPECT_EQ(sentenceOf([&] { core.verify(); }), coreRefused);
}

class ConfigurationCheck : public CoreBundle {
protected:
    ConfigurationCheck() { files.prepareDirectory(); }

    bool checkFileExists() const { return fs::exists(files.root() / "check.json"); }

    // The core's answer, after making sure it was asked about the candidate.
    test::ScriptedProcessRunner::Answer coreAnswers(std::function<CommandResult()> answer) {
        // Asserts that the copy holds the candidate at the moment the core runs, so it is written
        // before the process starts.
        return [this, answer](const test::ScriptedProcessRunner::Call& call) {
            EXPECT_EQ(test::readFile(files.root() / "check.json"), candidate);
            (void)call;
            return answer();
        };
    }

    // Created by the fixture's constructor, because the copy is written inside it.
    const PrivateFiles files{temp / "data"};
    const std::string candidate = R"({"inbounds":[]})";
};

// The core runs as check -c on the copy's path, without captured output and with a 15-second
// timeout.
TEST_F(ConfigurationCheck, RunsTheCoresCheckOnAPrivateCopyAndRemovesIt) {
    runner.answer(coreAnswers([] { return CommandResult{0, {}}; }));
    checkConfiguration(viewOf(candidate), files, core);
    ASSERT_EQ(runner.calls.size(), 1u);
    const auto& call = runner.calls.front();
    EXPECT_EQ(call.executable, bundle / "Contents/Helpers/sing-box");
    EXPECT_EQ(call.arguments, (std::vector<std::string>{"check", "-c", (files.root() / "check.json").string()}));
    EXPECT_FALSE(call.captureOutput);
    EXPECT_EQ(call.timeout, 15.0);
    EXPECT_FALSE(checkFileExists());
}

// Exit codes 1 and 9 are both refused. A sentence thrown by the run passes through unchanged, and
// cancellation stays TaskCancelled. In every case the copy is gone afterwards.
TEST_F(ConfigurationCheck, RemovesTheCopyWhateverTheCoreSays) {
    struct Case {
        const char* what;
        std::function<CommandResult()> answer;
        std::function<void(const std::function<void()>&)> expect;
    };
    const std::string timedOut = "本机检查超时，已停止本次验证子进程；未停止网络后台。";
    const Case cases[] = {
        {"refused",
         [] {
             return CommandResult{1, {}};
         },
         [&](const auto& check) { EXPECT_EQ(sentenceOf(check), configurationRefused); }},
        {"killed by a signal",
         [] {
             return CommandResult{9, {}};
         },
         [&](const auto& check) { EXPECT_EQ(sentenceOf(check), configurationRefused); }},
        {"timed out", [&]() -> CommandResult { throw UserFacingError(timedOut); },
         [&](const auto& check) { EXPECT_EQ(sentenceOf(check), timedOut); }},
        {"cancelled", []() -> CommandResult { throw TaskCancelled(); },
         [&](const auto& check) { EXPECT_THROW(check(), TaskCancelled); }},
    };
    for (const Case& c : cases) {
        runner.answer(coreAnswers(c.answer));
        c.expect([&] { checkConfiguration(viewOf(candidate), files, core); });
        EXPECT_FALSE(checkFileExists()) << c.what;
    }
}

// A changed core fails verification before the copy is written or any process runs.
TEST_F(ConfigurationCheck, AFailedCoreCheckRunsNothingAndWritesNothing) {
    temp.write("Talvo IP.app/Contents/Helpers/sing-box", "a changed core", 0755);
    EXPECT_EQ(sentenceOf([&] { checkConfiguration(viewOf(candidate), files, core); }), coreRefused);
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_FALSE(checkFileExists());
}

}  // namespace
}  // namespace talvo
