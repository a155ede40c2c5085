/*
 * Tests MacRuntime's user-facing failure texts and its step log, the demonstration and certificate
 * checks on access profiles, and the check, software-choice detection and apply operations. check
 * compares a candidate record with what the access codes produce and passes it to the core. apply
 * writes the configuration, records its hash in the receipt and restarts the daemon. A cancelled
 * activation is remembered only when an earlier configuration and a listener identity exist.
 * failureDetail collects "step：sentence" entries joined by " · " until it is cleared.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "TalvoMac/runtime/ProfileChecks.hpp"
#include "core/Cancellation.hpp"
#include "core/LifecycleError.hpp"
#include "core/SoftwareRules.hpp"
#include "tests/TalvoMac/runtime/RuntimeFixture.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

using test::sentenceOf;
using Action = MacSystem::BackgroundAction;

// Sentences that the refusals and the failure log must reproduce exactly.
const std::string mismatch = "候选配置与授权码不一致。";
const std::string rulesMissing = "软件选择记录缺失，请重新启用软件连接。";
const std::string cancelledSentence = "操作已取消，已保留或恢复原状态。";
const std::string noReceipt = "缺少本人后台注册记录。";
const std::string otherUser = "请使用安装 Talvo IP 时的 Mac 账号。若尚未完成安装，请先运行安装包。";

// Wraps any value as an exception_ptr, including a plain int, so failureText can be fed errors
// that are not exceptions.
template <typename Error>
std::exception_ptr errorOf(Error error) {
    return std::make_exception_ptr(std::move(error));
}

// A user-facing error keeps its text and an access-code error gets its own sentence. A
// ServiceManagementError shows only its numeric code, and anything else, even a thrown int, gets
// one generic sentence. Raw system text never appears.
TEST(FailureTextTest, GivesEachKindOfErrorItsOwnTextAndNeverASystemText) {
    struct TextCase {
        std::exception_ptr error;
        std::string text;
    };
    const TextCase cases[] = {
        {errorOf(UserFacingError("已停止。")), "已停止。"},
        {errorOf(AccessCodeException(AccessCodeError::checksumMismatch)),
         std::string(sentence(AccessCodeError::checksumMismatch))},
        {errorOf(LifecycleFailure(LifecycleError::cancelled)), cancelledSentence},
        {errorOf(ServiceManagementError(1, "raw system text")),
         "连接后台操作失败（系统错误 1）。请保留此提示并联系服务方。"},
        {errorOf(ServiceManagementError(12, "raw system text")),
         "连接后台操作失败（系统错误 12）。请保留此提示并联系服务方。"},
        {errorOf(std::runtime_error("raw system text")), "系统后台或受保护文件操作失败，未输出原始错误。"},
        {errorOf(42), "系统后台或受保护文件操作失败，未输出原始错误。"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(MacRuntime::failureText(c.error), c.text);
    }
}

using RunStepTest = test::RuntimeTest;

// A successful step records nothing. Each failed step appends its label and the failure text, and
// the original exception is rethrown unchanged.
TEST_F(RunStepTest, RecordsEachFailedStepInOrderAndPassesTheErrorOnUnchanged) {
    EXPECT_NO_THROW(runtime->runStep("一", [] {}));
    EXPECT_EQ(runtime->failureDetail(), std::nullopt);

    EXPECT_EQ(sentenceOf([&] { runtime->runStep("更新连接配置", [] { throw UserFacingError("甲。"); }); }), "甲。");
    EXPECT_THROW(runtime->runStep("恢复原配置", [] { throw ServiceManagementError(1, "x"); }), ServiceManagementError);
    EXPECT_EQ(runtime->failureDetail(),
              "更新连接配置：甲。 · 恢复原配置：连接后台操作失败（系统错误 1）。请保留此提示并联系服务方。");

    // A cancelled task adds nothing; a dismissed prompt is a failure.
    EXPECT_THROW(runtime->runStep("检查连接", [] { throw TaskCancelled(); }), TaskCancelled);
    // A dismissed prompt, a LifecycleFailure of kind cancelled, is logged with the cancelled
    // sentence, whereas the TaskCancelled just before it added nothing.
    EXPECT_THROW(runtime->runStep("检查连接", [] { throw LifecycleFailure(LifecycleError::cancelled); }),
                 LifecycleFailure);
    EXPECT_EQ(runtime->failureDetail(),
              "更新连接配置：甲。 · 恢复原配置：连接后台操作失败（系统错误 1）。请保留此提示并联系服务方。 · "
              "检查连接：" +
                  cancelledSentence);

    // Clearing returns the detail to nullopt, not to an empty string.
    runtime->clearFailureDetail();
    EXPECT_EQ(runtime->failureDetail(), std::nullopt);
}

// Reserved names match whole trailing labels, in any case. "mytest", "example.co" and
// "example.com.cn" pass, while "x.localhost" and "Example.COM" do not. The listed addresses are
// refused as server or exit. 3405803783 = 203·16777216 + 113·256 + 7, the same exit as
// 0xCB.0.113.7.
TEST(ProfileChecksTest, RefusesDemonstrationHostsAndExitsByText) {
    struct DemoCase {
        const char* server;
        const char* exit;
        bool refused;
    };
    const DemoCase cases[] = {
        {"NODE.EXAMPLE", "198.18.0.1", true},
        {"test", "198.18.0.1", true},
        {"a.invalid", "198.18.0.1", true},
        {"x.localhost", "198.18.0.1", true},
        {"invalid", "198.18.0.1", true},
        {"Example.COM", "198.18.0.1", true},
        {"localhost", "198.18.0.1", true},
        {"example.org", "198.18.0.1", true},
        {"192.0.2.9", "198.18.0.1", true},
        {"198.51.100.1", "198.18.0.1", true},
        {"node.talvo.net", "203.0.113.7", true},
        // 203.0.113.7 in two other notations.
        {"node.talvo.net", "0xCB.0.113.7", true},
        {"node.talvo.net", "3405803783", true},
        {"example.co", "198.18.0.1", false},
        {"192.0.20.1", "198.18.0.1", false},
        {"node.talvo.net", "198.18.0.1", false},
        {"mytest", "198.18.0.1", false},
        {"example.com.cn", "198.18.0.1", false},
    };
    for (const DemoCase& c : cases) {
        // Builds a node code and a user code for the given server and exit, which resolve into the
        // profile under test.
        const auto codes = test::codesFor(c.server, c.exit);
        const AccessProfile profile = AccessCode::resolve(codes.node, codes.user);
        const auto refusal = sentenceOf([&] { rejectDemonstrationProfile(profile); });
        EXPECT_EQ(refusal.has_value(), c.refused) << c.server << " " << c.exit;
        if (refusal) {
            EXPECT_EQ(*refusal, "这是演示接入码，不能用于实际连接。请联系服务方获取已开通的接入码。");
        }
    }
}

// A self-signed certificate, and an envelope that holds no certificate.
const std::string certificate = R"(-----BEGIN CERTIFICATE-----
MIIBijCCAS+gAwIBAgIUYSByIWdTQTe68E1P+waKtgnHNiQwCgYIKoZIzj0EAwIw
GTEXMBUGA1UEAwwObm9kZS50YWx2by5uZXQwIBcNMjYxMjE0MTkwMjU1WhgPMjEy
NjExMjAxOTAyNTVaMBkxFzAVBgNVBAMMDm5vZGUudGFsdm8ubmV0MFkwEwYHKoZI
zj0CAQYIKoZIzj0DAQcDQgAEjL6tGl1vS+CBUIVcJwSViIJpvS3Y4pITt8bof7TT
Ygut4+FXMfnaiPiZoj5oAwZP47PFKv/A2i6svXy3j2Z7RqNTMFEwHQYDVR0OBBYE
FO0uaOPzVG0V4byjGyggcuII7nzrMB8GA1UdIwQYMBaAFO0uaOPzVG0V4byjGygg
cuII7nzrMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAKoomUXd
pLYY7CGjO6iXVDxeHS18qGhA1VKEZIg80/IxAiEA2V5HhwvTp9KwMLCi+e4cUutv
bg9hGSWKfOuh//OUJ74=
-----END CERTIFICATE-----
)";
// A PEM envelope whose body holds no certificate.
const std::string notACertificate = "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n";

// Empty text passes because it carries no certificates, and one or more complete certificates
// pass. A single envelope without a certificate rejects the whole text, even after a valid one.
TEST(ProfileChecksTest, AcceptsOnlyCompleteCertificates) {
    struct CertificateCase {
        std::string text;
        bool accepted;
    };
    const CertificateCase cases[] = {
        {"", true},
        {certificate, true},
        {certificate + certificate, true},
        {notACertificate, false},
        {certificate + notACertificate, false},
    };
    for (const CertificateCase& c : cases) {
        const auto codes = test::codesFor("node.talvo.net", "198.18.0.1", c.text);
        const AccessProfile profile = AccessCode::resolve(codes.node, codes.user);
        const auto refusal = sentenceOf([&] { validateProfileCertificates(profile); });
        EXPECT_EQ(refusal,
                  c.accepted ? std::nullopt : std::optional<std::string>("接入码中的安全信息无效，请联系服务方。"))
            << c.text;
    }
}

class CheckTest : public test::RuntimeTest {
protected:
    // Returns the sentence check refuses with, or nullopt when it accepts.
    std::optional<std::string> checkRefusal(const Bytes& candidate) {
        return sentenceOf([&] { runtime->check(candidate, {}); });
    }
    const AccessProfile profile = AccessCode::resolve(codes.node, codes.user);
};

// With the rules file present, all three configuration shapes pass. Each reaches the core byte for
// byte, after verifyInstallation, with one progress line per check and no failure logged.
TEST_F(CheckTest, AcceptsEachConfigurationTheCodesProduceAndHandsItToTheProxyCore) {
    std::vector<std::string> progress;
    runtime->setProgressHandler([&](const std::string& line) { progress.push_back(line); });
    // The rules file must exist for the configuration that points at the runtime's rules path to
    // pass.
    put(SoftwareRules::filename, SoftwareRules().data());
    for (const Bytes& config :
         {profile.configurationData(false, std::nullopt), profile.configurationData(true, std::nullopt),
          profile.configurationData(true, runtime->softwareRulesPath())}) {
        EXPECT_EQ(checkRefusal(test::recordOf(codes, config)), std::nullopt);
        EXPECT_EQ(system->checkedConfigurations.back(), config);
    }
    EXPECT_EQ(system->calls().front(), "verifyInstallation");
    EXPECT_EQ(progress, std::vector<std::string>(3, "检查接入码和连接安全性"));
    EXPECT_EQ(runtime->failureDetail(), std::nullopt);
}

TEST_F(CheckTest, RefusesWhatTheCodesDoNotProduceBehindItsLabel) {
    // The same configuration pointing at another rules path counts as a mismatch, so only the
    // runtime's own path is accepted.
    const Bytes otherPath = profile.configurationData(true, "/tmp/elsewhere/software-rules.json");
    Bytes changed = profile.configurationData(false, std::nullopt);
    // One trailing newline already mismatches, so the comparison is on exact bytes.
    changed.push_back('\n');
    struct Refusal {
        const char* label;
        Bytes candidate;
        std::string sentence;
    };
    const Refusal cases[] = {
        {"not a record", bytesOf("{\"config\":1}"), "受保护的安装凭据无法读取。"},
        {"rule file elsewhere", test::recordOf(codes, otherPath), mismatch},
        {"changed configuration", test::recordOf(codes, changed), mismatch},
        {"private rule file missing",
         test::recordOf(codes, profile.configurationData(true, runtime->softwareRulesPath())), rulesMissing},
        {"demonstration", test::recordOf(test::codesFor("node.example", "198.18.0.1")),
         "这是演示接入码，不能用于实际连接。请联系服务方获取已开通的接入码。"},
        {"invalid certificate", test::recordOf(test::codesFor("node.talvo.net", "198.18.0.1", notACertificate)),
         "接入码中的安全信息无效，请联系服务方。"},
    };
    // Each refusal is logged under the check label. None reaches the core, and no check.json is
    // written.
    for (const Refusal& c : cases) {
        runtime->clearFailureDetail();
        EXPECT_EQ(checkRefusal(c.candidate), c.sentence) << c.label;
        EXPECT_EQ(runtime->failureDetail(), "检查配置：" + c.sentence) << c.label;
    }
    EXPECT_TRUE(system->checkedConfigurations.empty());
    EXPECT_EQ(file("check.json"), std::nullopt);
}

TEST_F(CheckTest, AnUnreadableRuleFileAndTheCoresRefusalStopTheCheck) {
    const Bytes software = test::recordOf(codes, profile.configurationData(true, runtime->softwareRulesPath()));
    // An existing rules file holding "{}" is treated as unreadable and refused before the core
    // sees anything.
    put(SoftwareRules::filename, "{}");
    EXPECT_EQ(checkRefusal(software), "软件选择记录无法读取，已保留原文件。请联系服务方核对；没有更改网络设置。");
    EXPECT_TRUE(system->checkedConfigurations.empty());

    // The core's own refusal sentence passes through unchanged.
    system->fail("checkConfiguration", std::make_exception_ptr(UserFacingError("连接配置未通过安全检查。")));
    EXPECT_EQ(checkRefusal(record), "连接配置未通过安全检查。");
}

TEST_F(CheckTest, InstallationCheckComesFirstAndCancellationRecordsNothing) {
    system->fail("verifyInstallation", std::make_exception_ptr(UserFacingError("安装包。")));
    // The installation check runs before the candidate is parsed, so its sentence wins over the
    // bad JSON.
    EXPECT_EQ(checkRefusal(bytesOf("not json")), "安装包。");

    runtime->clearFailureDetail();
    auto machine = std::make_shared<test::FakeMacSystem>();
    std::stop_source source;
    // With stop already requested, check throws TaskCancelled and logs no failure.
    source.request_stop();
    const MacRuntime fresh(files, SystemProxyProbe(proxySettings), CredentialStore("s", keychain), machine);
    MacRuntime& checking = const_cast<MacRuntime&>(fresh);
    EXPECT_THROW(checking.check(record, source.get_token()), TaskCancelled);
    EXPECT_EQ(checking.failureDetail(), std::nullopt);
}

// With its flag false, usesSoftwareChoices needs a route rule set tagged for software choices at
// the runtime's rules path. With the flag true, route.find_process must also be true. A non-object
// entry anywhere in rule_set makes the answer false.
TEST_F(CheckTest, SoftwareChoicesAreFoundOnlyInTheGeneratedShape) {
    const Bytes software = profile.configurationData(true, runtime->softwareRulesPath());
    struct ChoicesCase {
        const char* label;
        Bytes configuration;
        bool plain;
        bool withFindProcess;
    };
    const ChoicesCase cases[] = {
        {"software choices", software, true, true},
        {"plain", profile.configurationData(false, std::nullopt), false, false},
        {"software without rule file", profile.configurationData(true, std::nullopt), false, false},
        {"rule file elsewhere", profile.configurationData(true, "/x/software-rules.json"), false, false},
        {"not JSON", bytesOf("{"), false, false},
        {"no find_process",
         bytesOf(R"({"route":{"rule_set":[{"tag":"talvo-software-choices","path":")" + runtime->softwareRulesPath() +
                 "\"}]}}"),
         true, false},
        {"find_process not true",
         bytesOf(R"({"route":{"find_process":1,"rule_set":[{"tag":"talvo-software-choices","path":")" +
                 runtime->softwareRulesPath() + "\"}]}}"),
         true, false},
        {"a rule set that is no object",
         bytesOf(R"({"route":{"rule_set":[1,{"tag":"talvo-software-choices","path":")" + runtime->softwareRulesPath() +
                 "\"}]}}"),
         false, false},
        {"empty route", bytesOf(R"({"route":{}})"), false, false},
    };
    for (const ChoicesCase& c : cases) {
        EXPECT_EQ(runtime->usesSoftwareChoices(c.configuration, false), c.plain) << c.label;
        EXPECT_EQ(runtime->usesSoftwareChoices(c.configuration, true), c.withFindProcess) << c.label;
    }
}

class ApplyTest : public test::RuntimeTest {
protected:
    // Every apply case starts from an owned receipt, since apply refuses without one.
    ApplyTest() { writeOwnedReceipt(); }

    std::optional<std::string> applyRefusal(const Bytes& candidate) {
        return sentenceOf([&] { runtime->apply(candidate, {}); });
    }
    const std::string target = "system/com.talvo.ip.connection";
};

// Apply writes the candidate's configuration and records its SHA-256 hash in the receipt. It
// proves both listeners, restarts and reads the approval status, but leaves no active item. That
// last part is the "without committing".
TEST_F(ApplyTest, WritesTheCandidateRecordsItsHashAndRestartsWithoutCommitting) {
    std::vector<std::string> progress;
    runtime->setProgressHandler([&](const std::string& line) { progress.push_back(line); });
    EXPECT_EQ(applyRefusal(record), std::nullopt);

    EXPECT_EQ(file("config.json"), textOf(test::configOf(record)));
    EXPECT_EQ(runtime->readReceipt()->configurationHash, sha256Hex(test::configOf(record)));
    EXPECT_TRUE(runtime->readReceipt()->serviceOwned);
    EXPECT_EQ(activeItem(), std::nullopt);
    EXPECT_EQ(progress, std::vector<std::string>{"更新连接配置"});
    EXPECT_EQ(system->calls(), (std::vector<std::string>{
                                   "verifyInstallation",
                                   "assertCurrentUser",
                                   "daemonPropertyListExists",
                                   "registrationStatus agent com.talvo.ip.agent.plist",
                                   "registrationStatus daemon com.talvo.ip.connection.plist",
                                   "verifiedListener 7890 " + target + " 4",
                                   "verifiedListener 7891 " + target + " 4",
                                   "perform restart",
                                   "daemonApprovalStatus",
                               }));
}

// An owner failure and an unowned receipt both refuse before config.json is written or anything is
// performed, and the unowned refusal is logged under the update step.
TEST_F(ApplyTest, RefusesWithoutOwnerOrOwnedReceiptBeforeWritingAnything) {
    system->fail("assertCurrentUser", std::make_exception_ptr(std::runtime_error("owner.uid")));
    EXPECT_EQ(applyRefusal(record), otherUser);

    auto machine = std::make_shared<test::FakeMacSystem>();
    MacRuntime fresh(files, SystemProxyProbe(proxySettings), CredentialStore("s", keychain), machine);
    fresh.writeReceipt(MacReceipt{});
    EXPECT_EQ(sentenceOf([&] { fresh.apply(record, {}); }), noReceipt);
    EXPECT_EQ(fresh.failureDetail(), "更新连接配置：" + noReceipt);
    EXPECT_EQ(file("config.json"), std::nullopt);
    EXPECT_TRUE(machine->callsOf("perform").empty());
}

TEST_F(ApplyTest, RemembersADismissedPromptOnlyWithAPreviousConfigurationAndAListener) {
    struct PromptCase {
        const char* label;
        std::optional<std::string> before;  // "config.json" before the apply
        std::optional<std::string> listener;
        bool remembered;
    };
    // A cancelled restart is remembered only with a previous config.json and a non-empty listener
    // identity on 7890. What it remembers is the previous bytes together with that identity.
    const PromptCase cases[] = {
        {"replacement with the core running", "old", "42|Mon 1 Jan sing-box", true},
        {"first installation", std::nullopt, "42|Mon 1 Jan sing-box", false},
        {"nothing listening", "old", std::nullopt, false},
        {"empty identity", "old", "", false},
    };
    for (const PromptCase& c : cases) {
        // Each case gets its own directory, files and fake machine, so no state carries from case
        // to case.
        test::TempDir directory;
        const PrivateFiles own(directory / "data");
        own.prepareDirectory();
        auto machine = std::make_shared<test::FakeMacSystem>();
        MacRuntime apply(own, SystemProxyProbe(proxySettings), CredentialStore("s", keychain), machine);
        MacReceipt receipt;
        receipt.serviceOwned = true;
        if (c.before) {
            own.write(viewOf(*c.before), "config.json");
            receipt.configurationHash = sha256Hex(*c.before);
        }
        apply.writeReceipt(receipt);
        // The listener entry is optional, and nullopt stands for nothing listening.
        machine->listeners[7890] = {c.listener};
        machine->fail("perform", std::make_exception_ptr(LifecycleFailure(LifecycleError::cancelled)));

        EXPECT_THROW(apply.apply(record, {}), LifecycleFailure) << c.label;
        EXPECT_EQ(apply.failureDetail(), "更新连接配置：" + cancelledSentence) << c.label;
        const auto remembered = apply.cancelledActivation();
        EXPECT_EQ(remembered.has_value(), c.remembered) << c.label;
        if (remembered) {
            EXPECT_EQ(*remembered, (CancelledNativeActivation{bytesOf(*c.before), *c.listener}));
        }
        // The candidate stays written: undoing it is the rollback's.
        EXPECT_EQ(own.read("config.json"), test::configOf(record)) << c.label;

        // Any later apply forgets it, even one that fails early.
        machine->fail("verifyInstallation", std::make_exception_ptr(UserFacingError("安装包。")));
        // Failing at verifyInstallation, the very first call, still clears the remembered
        // activation.
        EXPECT_EQ(sentenceOf([&] { apply.apply(record, {}); }), "安装包。");
        EXPECT_EQ(apply.cancelledActivation(), std::nullopt) << c.label;
    }
}

TEST_F(ApplyTest, OtherRestartFailuresAndPendingApprovalRememberNothing) {
    put("config.json", "old");
    writeOwnedReceipt(bytesOf("old"));
    system->listeners[7890] = {"42|core"};
    // A restart failing with an ordinary user-facing error, not a cancelled prompt, remembers
    // nothing.
    system->fail("perform", std::make_exception_ptr(UserFacingError("后台操作未完成。")), 1);
    EXPECT_EQ(applyRefusal(record), "后台操作未完成。");
    EXPECT_EQ(runtime->cancelledActivation(), std::nullopt);

    put("config.json", "old");
    writeOwnedReceipt(bytesOf("old"));
    // Pending approval refuses with a sentence saying the original configuration will be restored,
    // and it remembers nothing either.
    system->approvalStatuses = {ServiceStatus::requiresApproval};
    EXPECT_EQ(applyRefusal(record), "后台权限尚未批准，请在系统设置中允许 Talvo IP 后重试；本次操作将恢复原配置。");
    EXPECT_EQ(runtime->cancelledActivation(), std::nullopt);
}

}  // namespace
}  // namespace talvo
