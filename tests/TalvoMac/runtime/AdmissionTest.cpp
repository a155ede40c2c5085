/*
 * Tests how MacRuntime admits a machine, installs its background job, retires earlier
 * registrations and restores an installation. The RuntimeTest fixture supplies a fake system that
 * records each call as a string and can be made to throw from a named call. The tests compare
 * those call sequences and the receipt kept in private files, and sentenceOf captures the
 * user-facing sentence a refusal throws. Because the checks run in a set order, a refusal must
 * leave every later call unmade, and several tests assert exactly that.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/LifecycleError.hpp"
#include "tests/TalvoMac/runtime/RuntimeFixture.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

using test::sentenceOf;

// Each refusal path below must produce these sentences word for word. The wrong-place sentence is
// expected when the app bundle is anywhere other than the one accepted location.
const std::string wrongPlace = "请先运行“安装 Talvo IP.pkg”，再从“应用程序”打开 Talvo IP。";
const std::string managed =
    "此 Mac 已受单位或其他管理者管理，或无法确认管理状态。本测试版不能继续安装；没有更改设备管理设置。请联系服务方。";
const std::string unknownRegistration = "发现未知后台注册；本 App 不接管。";
const std::string foreignReceipt = "旧后台的安装记录不符，未接管。";
const std::string brokenReceipt = "安装记录版本不符或损坏；不接管未知安装。";
const std::string unfinished = "请先完成原安装或恢复上次未完成的设置。";
// File names of the agent and daemon registrations, as they appear in the fake's registration
// table and in recorded calls.
const std::string agentPlist = "com.talvo.ip.agent.plist";
const std::string daemonPlist = "com.talvo.ip.connection.plist";

using AdmissionTest = test::RuntimeTest;

// With the fixture's defaults every check passes, in this order. The numbers after the port and
// the enrollment command are the extra arguments each call is recorded with.
TEST_F(AdmissionTest, ChecksEverythingInOrderAndWritesOnlyTheRoutingFindings) {
    runtime->admissionPreflight({});
    EXPECT_EQ(system->calls(), (std::vector<std::string>{
                                   "bundleLocation",
                                   "verifyInstallation",
                                   "assertCurrentUser",
                                   "checkBrowserPolicies",
                                   "checkLocalPort 7890 3",
                                   "run /usr/bin/profiles status -type enrollment 15",
                                   "verifyCore",
                               }));
    // The expected receipt is default-constructed apart from its findings. Here the only finding
    // is the marker the probe gives when the settings cannot be read as a dictionary, so admission
    // writes nothing but the routing findings.
    MacReceipt findings;
    findings.routingFindings = std::vector<std::string>{"SYSTEM_PROXY_READ_UNAVAILABLE"};
    EXPECT_EQ(runtime->readReceipt(), findings);
}

// The ".." path starts with the accepted location and is still refused, so the place check is more
// than a prefix match on the raw path. Each place is refused right after bundleLocation, before
// any other check.
TEST_F(AdmissionTest, AnyOtherPlaceStopsBeforeAnythingElse) {
    for (const char* place : {"/Users/talvo/Downloads/Talvo IP.app", "/Applications/Talvo IP.app/..",
                              "/private/var/folders/x/AppTranslocation/Talvo IP.app"}) {
        system->bundle = place;
        system->clearCalls();
        EXPECT_EQ(sentenceOf([&] { runtime->admissionPreflight({}); }), wrongPlace) << place;
        EXPECT_EQ(system->calls(), std::vector<std::string>{"bundleLocation"});
    }
    // Refusing at the first step leaves no receipt behind.
    EXPECT_EQ(runtime->readReceipt(), std::nullopt);
}

// The owner check's own exception text never reaches the user; the refusal names only the account
// to use.
TEST_F(AdmissionTest, TheOwnerCheckSpeaksOnlyOfTheAccount) {
    system->fail("assertCurrentUser", std::make_exception_ptr(std::runtime_error("owner.uid")));
    EXPECT_EQ(sentenceOf([&] { runtime->admissionPreflight({}); }),
              "请使用安装 Talvo IP 时的 Mac 账号。若尚未完成安装，请先运行安装包。");
}

// Admission needs exit status 0 and both enrollment lines reading "No". Invalid bytes around the
// lines do not matter, but a missing DEP line, a "Yes", a non-zero status or empty output all
// refuse with the managed sentence. verifyCore runs only after an admission.
TEST_F(AdmissionTest, DeviceManagementMustBeProvedAbsent) {
    struct EnrollmentCase {
        const char* label;
        CommandResult result;
        bool admitted;
    };
    const EnrollmentCase cases[] = {
        {"both lines", {0, bytesOf("Enrolled via DEP: No\nMDM enrollment: No\n")}, true},
        {"with invalid bytes", {0, bytesOf("\xff\xfeMDM enrollment: No\xc3\nEnrolled via DEP: No")}, true},
        {"no DEP line", {0, bytesOf("MDM enrollment: No\n")}, false},
        {"enrolled", {0, bytesOf("Enrolled via DEP: Yes\nMDM enrollment: Yes (User Approved)\n")}, false},
        {"non-zero status", {1, bytesOf("Enrolled via DEP: No\nMDM enrollment: No\n")}, false},
        {"empty", {0, {}}, false},
    };
    for (const EnrollmentCase& c : cases) {
        system->enrollment = c.result;
        system->clearCalls();
        const auto refusal = sentenceOf([&] { runtime->admissionPreflight({}); });
        // std::optional(managed) deduces optional<std::string>, so both sides compare as the same
        // type as the nullopt branch.
        EXPECT_EQ(refusal, c.admitted ? std::nullopt : std::optional(managed)) << c.label;
        EXPECT_EQ(system->callsOf("verifyCore").size(), c.admitted ? 1u : 0u) << c.label;
    }
}

// The port check comes after the probe, and refusing there still leaves a receipt: schema 1, not
// owned by the service, findings present. The findings are therefore written no later than the
// port check.
TEST_F(AdmissionTest, ARefusalAtThePortLeavesTheFindingsInANewUnownedReceipt) {
    system->fail("checkLocalPort", std::make_exception_ptr(UserFacingError("本机连接端口正在使用。")));
    EXPECT_EQ(sentenceOf([&] { runtime->admissionPreflight({}); }), "本机连接端口正在使用。");
    const auto receipt = runtime->readReceipt();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->schema, 1);
    EXPECT_FALSE(receipt->serviceOwned);
    EXPECT_TRUE(receipt->routingFindings);
}

using InstallBackgroundTest = test::RuntimeTest;

// On a first installation the runtime takes ownership of the receipt, performs one start and
// queries the registration status twice.
TEST_F(InstallBackgroundTest, AFirstInstallationOwnsTheReceiptRetiresAndStarts) {
    EXPECT_TRUE(runtime->installBackground({}));
    EXPECT_TRUE(runtime->readReceipt()->serviceOwned);
    EXPECT_EQ(system->callsOf("perform"), std::vector<std::string>{"perform start"});
    EXPECT_EQ(system->callsOf("registrationStatus").size(), 2u);

    // Once owned but still without a configuration, it starts again; the
    // status "not found" (a stopped job's list) counts as not registered.
    system->clearCalls();
    // A single notFound status, which the second run must treat like notRegistered so that it
    // starts again.
    system->approvalStatuses = {ServiceStatus::notFound};
    EXPECT_TRUE(runtime->installBackground({}));
    EXPECT_EQ(system->callsOf("perform"), std::vector<std::string>{"perform start"});
}

// The receipt a complete uninstall wrote last stayed, and the app was
// installed again: the new installation carries it on, its uninstall marks
// dropped, its schema and the findings kept, with or without an admission
// before it.
TEST_F(InstallBackgroundTest, AFirstInstallationOverAFinishedUninstallKeepsItsReceiptsFindings) {
    // Each pass uses a fresh bench. After an admission the findings are the new probe's marker.
    // Without one, the removed receipt's own findings carry over. In both passes the uninstall
    // flags are cleared and serviceOwned is set.
    for (const bool admitted : {true, false}) {
        SCOPED_TRACE(admitted ? "after the admission" : "alone");
        test::RuntimeBench bench;
        MacReceipt removed;
        removed.uninstalling = true;
        removed.componentsRemoved = true;
        removed.routingFindings = std::vector<std::string>{"HTTPProxy:en0"};
        // The receipt is written before reinstallApp, so the reinstalled app finds the finished
        // uninstall's receipt already present.
        bench.runtime->writeReceipt(removed);
        bench.reinstallApp();

        if (admitted) {
            bench.runtime->admissionPreflight({});
        }
        EXPECT_TRUE(bench.runtime->installBackground({}));
        MacReceipt expected;
        expected.serviceOwned = true;
        expected.routingFindings =
            std::vector<std::string>{admitted ? "SYSTEM_PROXY_READ_UNAVAILABLE" : "HTTPProxy:en0"};
        EXPECT_EQ(bench.runtime->readReceipt(), expected);
        EXPECT_EQ(bench.system->callsOf("perform"), std::vector<std::string>{"perform start"});
    }
}

// With a complete installation, installBackground returns true unless approval is pending, and it
// neither performs an action nor queries registration status.
TEST_F(InstallBackgroundTest, ACompleteInstallationOnlyReportsTheApprovalState) {
    install(record);
    for (const ServiceStatus status : {ServiceStatus::enabled, ServiceStatus::requiresApproval}) {
        system->approvalStatuses = {status};
        system->clearCalls();
        EXPECT_EQ(runtime->installBackground({}), status != ServiceStatus::requiresApproval);
        EXPECT_TRUE(system->callsOf("perform").empty());
        EXPECT_TRUE(system->callsOf("registrationStatus").empty());
    }
}

// Whether there is no receipt or only an unowned one, an existing registration is refused as
// unknown and the receipt file's bytes stay exactly as they were.
TEST_F(InstallBackgroundTest, ARegistrationNoOwnedReceiptAccountsForIsNotTakenOver) {
    for (const bool unownedReceipt : {false, true}) {
        if (unownedReceipt) {
            runtime->writeReceipt(MacReceipt{});
        }
        for (const ServiceStatus status : {ServiceStatus::enabled, ServiceStatus::requiresApproval}) {
            system->approvalStatuses = {status};
            // value_or("none") lets an absent file and a present one be compared the same way
            // before and after.
            const std::string before = file("receipt.json").value_or("none");
            EXPECT_EQ(sentenceOf([&] { runtime->installBackground({}); }), unknownRegistration);
            EXPECT_EQ(file("receipt.json").value_or("none"), before);
            EXPECT_TRUE(system->callsOf("perform").empty());
        }
    }
}

// An owned receipt with the daemon already registered but pending approval returns false without
// starting anything.
TEST_F(InstallBackgroundTest, AnOwnedReceiptWithARegisteredDaemonOnlyReportsTheApprovalState) {
    writeOwnedReceipt();
    system->approvalStatuses = {ServiceStatus::requiresApproval};
    EXPECT_FALSE(runtime->installBackground({}));
    EXPECT_TRUE(system->callsOf("perform").empty());
}

TEST_F(InstallBackgroundTest, AStartHeldForApprovalIsNoFailure) {
    // Not registered before the start, awaiting approval after it failed.
    system->approvalStatuses = {ServiceStatus::notRegistered, ServiceStatus::notRegistered,
                                ServiceStatus::requiresApproval};
    // The start throws, yet the status read afterwards is requiresApproval, so installBackground
    // returns false and keeps ownership. When the status stays notRegistered, the same error
    // passes on as the refusal.
    system->fail("perform", std::make_exception_ptr(UserFacingError("后台操作未完成。")));
    EXPECT_FALSE(runtime->installBackground({}));
    EXPECT_TRUE(runtime->readReceipt()->serviceOwned);

    system->approvalStatuses = {ServiceStatus::notRegistered};
    EXPECT_EQ(sentenceOf([&] { runtime->installBackground({}); }), "后台操作未完成。");
}

using RetireTest = test::RuntimeTest;

// With nothing enabled, retirement neither reads the unparseable receipt nor touches any
// registration.
TEST_F(RetireTest, WithNothingActiveReadsAndChangesNothing) {
    system->registrations = {{agentPlist, ServiceStatus::notFound}, {daemonPlist, ServiceStatus::notRegistered}};
    put("receipt.json", "not a receipt");
    EXPECT_NO_THROW(runtime->retireRegistrations({}));
    EXPECT_TRUE(system->callsOf("unregister").empty());
    EXPECT_TRUE(system->callsOf("verifiedListener").empty());
}

// Each enabled or pending earlier job is retired in turn, agent first and then daemon. Each
// retirement queries the status, proves the listener on 7890 belongs to that job's target,
// unregisters it and waits for the port to be released. The agent target is built from the current
// uid.
TEST_F(RetireTest, RetiresOwnedEarlierRegistrationsAfterProvingTheirListener) {
    writeOwnedReceipt();
    system->registrations = {{agentPlist, ServiceStatus::enabled}, {daemonPlist, ServiceStatus::requiresApproval}};
    runtime->retireRegistrations({});
    const std::string agentTarget = "gui/" + std::to_string(::getuid()) + "/com.talvo.ip.agent";
    EXPECT_EQ(system->calls(), (std::vector<std::string>{
                                   "daemonPropertyListExists",
                                   "registrationStatus agent " + agentPlist,
                                   "verifiedListener 7890 " + agentTarget + " 4",
                                   "unregister agent " + agentPlist,
                                   "waitForPortRelease",
                                   "registrationStatus daemon " + daemonPlist,
                                   "verifiedListener 7890 system/com.talvo.ip.connection 4",
                                   "unregister daemon " + daemonPlist,
                                   "waitForPortRelease",
                               }));
}

// Once the installed daemon property list exists, the daemon registration is not even queried, let
// alone unregistered.
TEST_F(RetireTest, TheInstalledDaemonListIsNeverTakenForAnEarlierRegistration) {
    writeOwnedReceipt();
    system->daemonPlist = true;
    system->registrations = {{daemonPlist, ServiceStatus::enabled}};
    runtime->retireRegistrations({});
    EXPECT_TRUE(system->callsOf("registrationStatus daemon").empty());
    EXPECT_TRUE(system->callsOf("unregister").empty());
}

// An absent or unowned receipt is refused as foreign, and a receipt of another schema or one that
// is not JSON is refused as broken. No case unregisters anything.
TEST_F(RetireTest, RefusesWhatTheReceiptDoesNotOwn) {
    struct ReceiptCase {
        const char* label;
        std::optional<std::string> receipt;
        std::string sentence;
    };
    const ReceiptCase cases[] = {
        {"no receipt", std::nullopt, foreignReceipt},
        {"not owned", R"({"schema":1,"serviceOwned":false})", foreignReceipt},
        {"other schema", R"({"schema":2,"serviceOwned":true})", brokenReceipt},
        {"not JSON", "{", brokenReceipt},
    };
    system->registrations = {{agentPlist, ServiceStatus::enabled}};
    for (const ReceiptCase& c : cases) {
        // The receipt is removed before each case so one case's file cannot leak into the next.
        files.remove("receipt.json");
        if (c.receipt) {
            put("receipt.json", *c.receipt);
        }
        EXPECT_EQ(sentenceOf([&] { runtime->retireRegistrations({}); }), c.sentence) << c.label;
    }
    EXPECT_TRUE(system->callsOf("unregister").empty());

    // A listener that is not that job's core stops the retirement too.
    writeOwnedReceipt();
    system->fail("verifiedListener", std::make_exception_ptr(UserFacingError("本机连接被其他程序占用。")));
    EXPECT_EQ(sentenceOf([&] { runtime->retireRegistrations({}); }), "本机连接被其他程序占用。");
    EXPECT_TRUE(system->callsOf("unregister").empty());
}

// An unregistration error is thrown as the same ServiceManagementError, not turned into a
// sentence.
TEST_F(RetireTest, AnUnregistrationErrorPassesOnUnchanged) {
    writeOwnedReceipt();
    system->registrations = {{agentPlist, ServiceStatus::enabled}};
    system->fail("unregister", std::make_exception_ptr(ServiceManagementError(1, "x")));
    EXPECT_THROW(runtime->retireRegistrations({}), ServiceManagementError);
}

using RestoreBackgroundTest = test::RuntimeTest;

// A restore proves both ports, 7890 and 7891, belong to the daemon target, then restarts once and
// verifies the core once.
TEST_F(RestoreBackgroundTest, RestartsACompleteOwnedInstallation) {
    install(record);
    EXPECT_TRUE(runtime->restoreBackground({}));
    EXPECT_EQ(system->callsOf("verifiedListener"),
              (std::vector<std::string>{"verifiedListener 7890 system/com.talvo.ip.connection 4",
                                        "verifiedListener 7891 system/com.talvo.ip.connection 4"}));
    EXPECT_EQ(system->callsOf("perform"), std::vector<std::string>{"perform restart"});
    EXPECT_EQ(system->callsOf("verifyCore").size(), 1u);
}

// Each arranged state counts as unfinished. It is refused after verifyInstallation alone, so
// neither the owner nor the core is checked.
TEST_F(RestoreBackgroundTest, RefusesAnUnfinishedInstallationBeforeCheckingOwnerOrCore) {
    struct UnfinishedCase {
        const char* label;
        std::function<void()> arrange;
    };
    const UnfinishedCase cases[] = {
        {"no receipt", [&] { files.remove("receipt.json"); }},
        {"not owned", [&] { runtime->writeReceipt(MacReceipt{}); }},
        {"uninstalling",
         [&] {
             MacReceipt receipt = *runtime->readReceipt();
             receipt.uninstalling = true;
             runtime->writeReceipt(receipt);
         }},
        {"journal left behind",
         [&] {
             // A journal saved in the checking phase marks an operation left halfway, which blocks
             // the restore.
             NativeJournalStore(files).save(ConfigurationJournal{.version = 1,
                                                                 .operationID = Uuid::random(),
                                                                 .previous = std::nullopt,
                                                                 .candidate = record,
                                                                 .phase = ConfigurationJournal::Phase::checking});
         }},
        {"no config.json", [&] { files.remove("config.json"); }},
    };
    for (const UnfinishedCase& c : cases) {
        install(record);
        files.remove("transaction.json");
        c.arrange();
        system->clearCalls();
        EXPECT_EQ(sentenceOf([&] { runtime->restoreBackground({}); }), unfinished) << c.label;
        EXPECT_EQ(system->calls(), std::vector<std::string>{"verifyInstallation"}) << c.label;
    }
}

// With approval pending, the restore still queries the registrations but proves no listener and
// performs no restart, returning false.
TEST_F(RestoreBackgroundTest, PendingApprovalReturnsFalseAfterRetiringWithoutRestarting) {
    install(record);
    system->approvalStatuses = {ServiceStatus::requiresApproval};
    EXPECT_FALSE(runtime->restoreBackground({}));
    EXPECT_FALSE(system->callsOf("registrationStatus").empty());
    EXPECT_TRUE(system->callsOf("verifiedListener").empty());
    EXPECT_TRUE(system->callsOf("perform").empty());
}

// With the default statuses a cancelled restart propagates. When the status after it is
// requiresApproval, the same failure yields false instead.
TEST_F(RestoreBackgroundTest, ARestartFailureCountsOnlyWhenNoApprovalIsPending) {
    install(record);
    system->fail("perform", std::make_exception_ptr(LifecycleFailure(LifecycleError::cancelled)));
    EXPECT_THROW(runtime->restoreBackground({}), LifecycleFailure);

    system->approvalStatuses = {ServiceStatus::enabled, ServiceStatus::requiresApproval};
    EXPECT_FALSE(runtime->restoreBackground({}));
}

}  // namespace
}  // namespace talvo
