/*
 * Exercises RoutingHelperClient against fakes for code signing and for the registered daemons, and
 * against an in-process LocalChannelListener whose answers come from the swappable `respond`
 * function. Reply codes and sizes are mapped to routing errors, deadlines and cancellation end a
 * wait, and installation checks refuse misplaced or linked bundles. The data daemon's registration
 * poll is also covered. The `connections` counter counts every peer that reached the server, which
 * lets a test prove a request was refused before anything was sent. SimulatedHelper replaces the
 * channel with scripted Operations, so the stage, register, commit and removal flows can be
 * compared call by call.
 */
#include "TalvoMac/routing/RoutingHelperClient.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/Cancellation.hpp"
#include "core/JsonReader.hpp"
#include "core/RootRoutingStore.hpp"
#include "core/SystemRoutingError.hpp"
#include "tests/support/FakeCodeSignature.hpp"
#include "tests/support/FakeDaemons.hpp"
#include "tests/support/Gate.hpp"
#include "tests/support/SystemRoutingTesting.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using Action = RoutingRequest::Action;
using test::systemRoutingErrorOf;

// The team the fake signature gives the app and that every identity requirement built in
// signBundle names.
constexpr std::string_view team = "ABCDE12345";
// The owner every client is built for; a reply carrying a plan owned by another uid must fail as
// ownership.
constexpr uid_t appUser = 501;
const std::string control(RoutingHelperClient::controlDaemonPlist);
const std::string data(RoutingHelperClient::dataDaemonPlist);

// Swapping `app` gives a plan that differs from the default one but has the same owner.
// TransactionFlows relies on this to tell an older plan from the new one.
SystemRoutingPlan planOf(uid_t owner, const std::string& app = "/Applications/Talvo IP.app") {
    return SystemRoutingPlan::defaultDesktopRouting(
        owner, {{"com.microsoft.edgemac", "/Applications/Microsoft Edge.app"}, {"com.talvo.ip.prototype", app}});
}

RoutingRequest requestFor(Action action) {
    RoutingRequest request;
    request.action = action;
    return request;
}

// An absent body leaves the reply without data, which is a different case from an empty body: "no
// data" is unavailable, while "zero bytes" reaches the decoder.
ChannelReply answer(std::int64_t code, std::optional<std::string> body) {
    return {code, body ? std::optional<Bytes>(bytesOf(*body)) : std::nullopt};
}

// The app's bundle under a temporary applications folder, signed (as far as
// the fake knows) by one team, and an in-process server on a channel socket
// owned by the test user that answers with `respond`.
class RoutingHelperClientTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path applications = root / "Applications";
    fs::path bundle = applications / "Talvo IP.app";
    // The channel socket, placed in run/, whose mode SetUp fixes.
    fs::path socket = root / "run" / "channel";
    test::FakeCodeSignature signature;
    std::shared_ptr<test::FakeDaemons> daemons = std::make_shared<test::FakeDaemons>();
    // By default the server reports a core that is not running.
    std::function<ChannelReply(const Bytes&)> respond = [](const Bytes&) {
        return answer(0, R"({"running":false})");
    };
    // Incremented by the listener's peer callback once per accepted client.
    std::atomic<int> connections{0};
    // Incremented by the pause function the client is given, once per pause in a poll.
    std::atomic<int> pauses{0};
    // When true, the preflight snapshot shows routes through a tunnel interface; the registration
    // poll stops on this.
    bool interfaceUp = false;

    std::unique_ptr<LocalChannelListener> server;
    std::jthread serving;

    void SetUp() override {
        fs::create_directories(bundle / "Contents/MacOS");
        fs::create_directories(root / "run");
        ::chmod((root / "run").c_str(), 0755);
        signBundle(bundle);
        // The baseline every test starts from: the control daemon is enabled and the data daemon
        // is not registered.
        daemons->statuses[control] = ServiceStatus::enabled;
        daemons->statuses[data] = ServiceStatus::notRegistered;

        // The listener accepts messages up to one byte over RoutingRequest::maximumSize and is
        // bound to the current user's uid.
        server = std::make_unique<LocalChannelListener>(
            socket, [this](const LocalChannelPeerCode&) { ++connections; }, RoutingRequest::maximumSize + 1, ::getuid());
        server->listen();
        // Each accepted peer gets a handler that calls whatever `respond` holds at that moment, so
        // tests may replace `respond` between requests without restarting the server.
        serving = std::jthread([this](std::stop_token stop) {
            server->serve(
                [this](const LocalChannelPeer&) -> LocalChannelListener::Exported {
                    return [this](Bytes request, LocalChannelListener::Reply reply) { reply(respond(request)); };
                },
                stop);
        });
    }

    // The thread is stopped and joined before any member its lambdas capture is destroyed.
    void TearDown() override {
        serving.request_stop();
        serving.join();
    }

    // Tells the fake that this process runs the app's executable with the app identifier and team.
    // The bundle meets the app requirement and TalvoRouting inside it meets the helper
    // requirement. Each call overwrites `self`, so the last bundle signed is the one the client
    // runs as.
    void signBundle(const fs::path& app) {
        signature.self = app / "Contents/MacOS/Talvo IP";
        signature.codes[signature.self] = {{"com.talvo.ip.prototype", std::string(team), 0}, true, {}};
        signature.codes[app] = {{}, true, {RoutingIdentity::requirement(RoutingIdentity::appID, team)}};
        signature.codes[app / "Contents/MacOS/TalvoRouting"] = {
            {}, true, {RoutingIdentity::requirement(RoutingIdentity::helperID, team)}};
    }

    // `bundle` is read when the client is built, so a test that changes `bundle` must build a new
    // client. The default reply limit of 8 s keeps ordinary tests from timing out.
    RoutingHelperClient client(std::chrono::milliseconds replyLimit = std::chrono::seconds(8)) {
        return RoutingHelperClient(RoutingHelperClient::Environment{
            daemons, &signature, bundle, applications, LocalChannelClient(socket, ::getuid()), appUser, replyLimit,
            [this] {
                RoutingPreflight::Snapshot snapshot;
                if (interfaceUp) {
                    snapshot.ipv4 = "0/1 198.18.240.2 UGSc utun5\n128/1 198.18.240.2 UGSc utun5\n";
                    snapshot.ipv6 = "::/1 fd6e:7e76:656e::2 UGSc utun5\n8000::/1 fd6e:7e76:656e::2 UGSc utun5\n";
                    snapshot.interfaces = "utun5: inet 198.18.240.1 inet6 fd6e:7e76:656e::1";
                }
                return snapshot;
            },
            [this](std::chrono::milliseconds pause, std::stop_token stop) {
                // Every pause in the registration poll must be exactly 250 ms.
                EXPECT_EQ(pause, std::chrono::milliseconds(250));
                ++pauses;
                // A stop requested during a pause ends the poll with cancellation instead of
                // sleeping on.
                throwIfCancelled(stop);
            }});
    }
};

TEST_F(RoutingHelperClientTest, RepliesByCodeAndSize) {
    const std::string running = R"({"running":true})";
    std::string exactlyFull = running;
    // Spaces inserted after the opening brace keep the JSON valid while growing it to exactly
    // maximumReplySize. The 16-byte `{"running":true}` gets 65520 spaces to reach 65536, and the
    // next case adds one more byte, which must be refused.
    exactlyFull.insert(1, RoutingRequest::maximumReplySize - running.size(), ' ');
    struct Case {
        const char* name;
        ChannelReply reply;
        std::optional<SystemRoutingError> error;  // none: success, or the decoding failure when `decodes` is false
        bool decodes = true;
    };
    // A nonzero code other than 3 is unavailable even with a body, and code 3 means recovery. A
    // valid status whose plan belongs to uid 502 fails as ownership because the client was built
    // for uid 501.
    const Case cases[] = {
        {"status", answer(0, running), std::nullopt},
        {"65536 bytes", answer(0, exactlyFull), std::nullopt},
        {"65537 bytes", answer(0, exactlyFull + " "), SystemRoutingError::unavailable},
        {"no data", answer(0, std::nullopt), SystemRoutingError::unavailable},
        {"zero bytes", answer(0, ""), std::nullopt, false},
        {"code 1", answer(1, std::nullopt), SystemRoutingError::unavailable},
        {"code 2", answer(2, std::nullopt), SystemRoutingError::unavailable},
        {"code 3 with a status", answer(3, running), SystemRoutingError::recovery},
        {"code 7", answer(7, running), SystemRoutingError::unavailable},
        {"another owner's plan", answer(0, textOf(RoutingStatus{planOf(502), std::nullopt, std::nullopt, false}.data())),
         SystemRoutingError::ownership},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Each case gets a fresh client and its own reply, so nothing decoded in one case carries
        // into the next.
        respond = [&](const Bytes&) { return item.reply; };
        const RoutingHelperClient helper = client();
        // An empty body goes to the JSON reader and fails there with its own exception, not with a
        // routing error.
        if (!item.decodes) {
            EXPECT_THROW(helper.request(requestFor(Action::status), {}), JsonReadError);
            continue;
        }
        std::optional<RoutingStatus> status;
        EXPECT_EQ(systemRoutingErrorOf([&] { status = helper.request(requestFor(Action::status), {}); }), item.error);
        if (!item.error) {
            ASSERT_TRUE(status);
            EXPECT_TRUE(status->running);
        }
    }
    // Everything above reached the helper: none was refused before sending.
    EXPECT_EQ(connections.load(), int(std::size(cases)));
}

TEST_F(RoutingHelperClientTest, SendsTheRequestAndReturnsTheStatusOfItsOwnPlan) {
    Bytes received;
    const SystemRoutingPlan plan = planOf(appUser);
    // The server keeps the raw request so the test can check it decodes back to exactly what was
    // sent.
    respond = [&](const Bytes& request) {
        received = request;
        return ChannelReply{0, RoutingStatus{plan, "ab", std::nullopt, true}.data()};
    };
    RoutingRequest stage = requestFor(Action::stage);
    stage.plan = plan;
    const RoutingStatus status = client().request(stage, {});
    // Round-tripping shows the stage request reached the helper with its plan intact.
    EXPECT_EQ(RoutingRequest::decode(received), stage);
    EXPECT_EQ(status.current, plan);
}

TEST_F(RoutingHelperClientTest, ReplyAfterTheDeadlineOrAnEarlyCloseIsUnavailable) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // The handler blocks until released, so only the client's own deadline can end the request.
    respond = [&](const Bytes&) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return answer(0, R"({"running":false})");
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(systemRoutingErrorOf([&] { client(std::chrono::milliseconds(200)).request(requestFor(Action::status), {}); }),
              SystemRoutingError::unavailable);
    // With a 200 ms limit the client must give up long before the 3 s bound; the handler is still
    // blocked at that point.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    {
        // Releasing the handler afterwards lets it return, so the serving thread can be stopped
        // and joined below.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();

    // A server that closes without answering.
    serving.request_stop();
    serving.join();
    // Serving restarts with handlers that export nothing: connections are accepted but never
    // answered.
    serving = std::jthread([this](std::stop_token stop) {
        server->serve([](const LocalChannelPeer&) { return LocalChannelListener::Exported(); }, stop);
    });
    EXPECT_EQ(systemRoutingErrorOf([&] { client().request(requestFor(Action::status), {}); }),
              SystemRoutingError::unavailable);
}

TEST_F(RoutingHelperClientTest, CancellationBeforeSendingSendsNothingAndWhileWaitingEndsTheWait) {
    std::stop_source stopped;
    // The token is already stopped before the request starts, so cancellation must be found before
    // any connection is made.
    stopped.request_stop();
    EXPECT_THROW(client().request(requestFor(Action::status), stopped.get_token()), TaskCancelled);
    EXPECT_EQ(connections.load(), 0);
    // The checks before sending still run first.
    EXPECT_EQ(systemRoutingErrorOf([&] { client().request(requestFor(Action::commit), stopped.get_token()); }),
              SystemRoutingError::policy);

    std::stop_source waiting;
    std::atomic<bool> asked{false};
    // The answer is held until the request has ended: a client slow to be
    // scheduled would otherwise find it there, however long a fixed wait.
    test::Gate ended;
    // The stop is requested from inside the server, so the cancellation lands while the client is
    // waiting for the reply.
    respond = [&](const Bytes&) {
        asked = true;
        waiting.request_stop();
        ended.wait();
        return answer(0, R"({"running":false})");
    };
    EXPECT_THROW(client().request(requestFor(Action::status), waiting.get_token()), TaskCancelled);
    // The gate opens only after the request has thrown, letting the held handler finish so the
    // server can shut down.
    ended.open();
    EXPECT_TRUE(asked);
}

// Every control daemon status other than enabled must be refused before connecting, which the zero
// count at the end proves for all three.
TEST_F(RoutingHelperClientTest, ControlDaemonNotEnabledOpensNoConnection) {
    for (const ServiceStatus status :
         {ServiceStatus::notRegistered, ServiceStatus::requiresApproval, ServiceStatus::notFound}) {
        daemons->statuses[control] = status;
        EXPECT_EQ(systemRoutingErrorOf([&] { client().request(requestFor(Action::status), {}); }),
                  SystemRoutingError::unavailable);
    }
    EXPECT_EQ(connections.load(), 0);
}

TEST_F(RoutingHelperClientTest, InstallationOnlyUnderTheApplicationsFolderWithoutLinks) {
    // Correctly placed and signed, the bundle verifies as the team's Developer ID signer.
    EXPECT_EQ(client().verifyInstallation(), RoutingIdentity::Signer::developerID(std::string(team)));

    struct Case {
        const char* name;
        fs::path app;
    };
    fs::create_directories(root / "Elsewhere/Talvo IP.app/Contents/MacOS");
    fs::create_directories(applications / "Talvo IP.bundle/Contents/MacOS");
    // Linked.app points at the real signed bundle, and Sub points at Elsewhere. Both link cases
    // therefore reach a signed app and fail only because of the link.
    fs::create_directory_symlink(bundle, applications / "Linked.app");
    fs::create_directory_symlink(root / "Elsewhere", applications / "Sub");
    const Case cases[] = {
        {"outside the applications folder", root / "Elsewhere/Talvo IP.app"},
        {"another extension", applications / "Talvo IP.bundle"},
        {"a link as the bundle", applications / "Linked.app"},
        {"a link on the path", applications / "Sub/Talvo IP.app"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Every case is signed like the real bundle, so only its location differs.
        signBundle(item.app);
        // The client reads `bundle`, so it is swapped for each case and restored afterwards.
        const fs::path original = std::exchange(bundle, item.app);
        EXPECT_EQ(systemRoutingErrorOf([&] { client().verifyInstallation(); }), SystemRoutingError::signature);
        EXPECT_EQ(systemRoutingErrorOf([&] { client().request(requestFor(Action::status), {}); }),
                  SystemRoutingError::signature);
        bundle = original;
    }
    // The helper beside the app signed as something else.
    signBundle(bundle);
    // The helper keeps a valid signature but no longer meets the helper requirement.
    signature.codes[bundle / "Contents/MacOS/TalvoRouting"].satisfies.clear();
    EXPECT_EQ(systemRoutingErrorOf([&] { client().verifyInstallation(); }), SystemRoutingError::signature);
    // The request cases above failed on the signature check before connecting.
    EXPECT_EQ(connections.load(), 0);
}

TEST_F(RoutingHelperClientTest, RegistrationPollGivesUpAfterTwentyStatusRequests) {
    std::atomic<int> statuses{0};
    // The core always reports running, but the interface stays down, so no status ever ends the
    // poll.
    respond = [&](const Bytes&) {
        ++statuses;
        return answer(0, R"({"running":true})");
    };
    // Registration happens, then 20 status requests each follow a 250 ms pause before the client
    // gives up as unavailable.
    EXPECT_EQ(systemRoutingErrorOf([&] { client().registerDataDaemon({}); }), SystemRoutingError::unavailable);
    EXPECT_EQ(statuses.load(), 20);
    EXPECT_EQ(pauses.load(), 20);
    EXPECT_EQ(daemons->statuses[data], ServiceStatus::enabled);

    // Running with the interface up ends the poll at once.
    daemons->statuses[data] = ServiceStatus::notRegistered;
    // With the interface up, the first running status ends the poll after one request.
    interfaceUp = true;
    statuses = 0;
    client().registerDataDaemon({});
    EXPECT_EQ(statuses.load(), 1);

    // Registered already, or left awaiting approval: no poll.
    EXPECT_EQ(systemRoutingErrorOf([&] { client().registerDataDaemon({}); }), SystemRoutingError::recovery);
    daemons->statuses[data] = ServiceStatus::notRegistered;
    // After registering, the fake leaves the daemon awaiting approval. The client then reports
    // unavailable without a status request, which the unchanged count shows.
    daemons->afterRegister = ServiceStatus::requiresApproval;
    EXPECT_EQ(systemRoutingErrorOf([&] { client().registerDataDaemon({}); }), SystemRoutingError::unavailable);
    EXPECT_EQ(statuses.load(), 1);
}

TEST_F(RoutingHelperClientTest, UnregisteringWhileTheCoreStillRunsIsRecovery) {
    daemons->statuses[data] = ServiceStatus::enabled;
    respond = [](const Bytes&) { return answer(0, R"({"running":true})"); };
    // The daemon is unregistered, but a core still running afterwards is reported as recovery.
    EXPECT_EQ(systemRoutingErrorOf([&] { client().unregisterDataDaemon({}); }), SystemRoutingError::recovery);
    EXPECT_EQ(daemons->statuses[data], ServiceStatus::notRegistered);
    respond = [](const Bytes&) { return answer(0, R"({"running":false})"); };
    client().unregisterDataDaemon({});
    // Only one change is recorded across both calls, so the second call, finding the daemon
    // already unregistered, asked for no further unregister.
    EXPECT_EQ(daemons->changes, std::vector<std::string>{"unregister " + data});
}

TEST_F(RoutingHelperClientTest, RemovalWithBothDaemonsGoneSendsNothingEvenOutsideApplications) {
    // The bundle lies outside the applications folder, yet removal with both daemons gone must not
    // fail the installation check.
    bundle = root / "Elsewhere/Talvo IP.app";
    daemons->statuses[control] = ServiceStatus::notRegistered;
    daemons->statuses[data] = ServiceStatus::notFound;
    client().removeRouting();
    EXPECT_EQ(connections.load(), 0);
    EXPECT_TRUE(daemons->changes.empty());
}

// The routing helper's store as the flows see it, with scripted failures:
// each operation is recorded by name ("status", "stage", "register", ...).
struct SimulatedHelper {
    std::optional<SystemRoutingPlan> current;
    std::optional<SystemRoutingPlan> previous;
    std::optional<Uuid> pending;
    bool running = false;
    std::vector<std::string> calls;
    // The named operation fails with `unavailable`: before it takes effect,
    // or after when `failAfterEffect`. A stage may also change nothing and
    // answer without a transaction.
    std::string failing;
    bool failAfterEffect = false;
    bool stageWithoutPending = false;
    std::function<void(const std::string&)> onCall = [](const std::string&) {};

    // The hash is RootRoutingStore::hash of the plan's JSON, matching what the real store reports;
    // with no plan there is no hash.
    RoutingStatus status() const {
        std::optional<std::string> hash;
        if (current) {
            hash = RootRoutingStore::hash(bytesOf(current->toJson().dump()));
        }
        return RoutingStatus{current, hash, pending, running};
    }

    // The call is recorded and `onCall` runs before anything can fail, so a test can cancel at a
    // named step. `failAfterEffect` lets a change land while its reply is lost, which is how the
    // lost-commit cases are scripted.
    void effect(const std::string& name, const std::function<void()>& change) {
        calls.push_back(name);
        onCall(name);
        if (failing == name && !failAfterEffect) {
            throw SystemRoutingException(SystemRoutingError::unavailable);
        }
        change();
        if (failing == name) {
            throw SystemRoutingException(SystemRoutingError::unavailable);
        }
    }

    // Stage keeps the old plan as `previous`, installs the new one and opens a fresh transaction.
    // Commit clears the transaction, and rollback restores `previous`. Every other action, such as
    // status, prepareCore or discardCore, is only recorded. Each request answers with the
    // resulting status.
    RoutingHelperClient::Operations operations() {
        return {
            [this](const RoutingRequest& request, std::stop_token) {
                effect(std::string(RoutingRequest::rawText(request.action)), [&] {
                    switch (request.action) {
                        case Action::stage:
                            // The stage is recorded but the reply carries no transaction, which
                            // the client must treat as unknown state.
                            if (stageWithoutPending) {
                                break;
                            }
                            previous = current;
                            current = request.plan;
                            pending = Uuid::random();
                            break;
                        case Action::commit:
                            pending.reset();
                            break;
                        case Action::rollback:
                            current = previous;
                            pending.reset();
                            break;
                        default:
                            break;
                    }
                });
                return status();
            },
            [this](std::stop_token) { effect("unregister", [&] { running = false; }); },
            [this](std::stop_token) { effect("register", [&] { running = true; }); },
        };
    }
};

// Each case resets the daemons and uses a fresh SimulatedHelper. `arrange` then sets the scene,
// `act` runs one flow, and the exact helper calls and daemon changes are compared.
TEST_F(RoutingHelperClientTest, TransactionFlows) {
    using Calls = std::vector<std::string>;
    const SystemRoutingPlan plan = planOf(appUser);
    const SystemRoutingPlan older = planOf(appUser, "/Applications/Talvo IP Old.app");
    struct Case {
        const char* name;
        std::function<void(SimulatedHelper&, std::stop_source&)> arrange;
        // Runs the flow; returns the status it returned.
        std::function<RoutingStatus(RoutingHelperClient&, const RoutingHelperClient::Operations&, std::stop_token)> act;
        std::optional<SystemRoutingError> error;
        bool cancelled = false;
        Calls calls;
        std::vector<std::string> daemonChanges = {};
    };
    // The removal flow returns nothing, so an empty status stands in for the case's return value.
    const auto remove = [](RoutingHelperClient& helper, const RoutingHelperClient::Operations& operations,
                           std::stop_token token) {
        helper.removeRouting(operations, token);
        return RoutingStatus{};
    };
    const auto apply = [&](RoutingHelperClient&, const RoutingHelperClient::Operations& operations,
                           std::stop_token token) { return operations.applyPlan(plan, token); };
    const auto applyNone = [](RoutingHelperClient&, const RoutingHelperClient::Operations& operations,
                              std::stop_token token) { return operations.applyPlan(std::nullopt, token); };
    const Case cases[] = {
        {"removal with only the data daemon left",
         [&](SimulatedHelper&, std::stop_source&) {
             // With only the data daemon left awaiting approval, removal stops as recovery before
             // any helper call. The next case, with the control daemon awaiting approval, stops as
             // unavailable.
             daemons->statuses[control] = ServiceStatus::notFound;
             daemons->statuses[data] = ServiceStatus::requiresApproval;
         },
         remove, SystemRoutingError::recovery, false, {}},
        {"removal with the control daemon awaiting approval",
         [&](SimulatedHelper&, std::stop_source&) { daemons->statuses[control] = ServiceStatus::requiresApproval; },
         remove, SystemRoutingError::unavailable, false, {}},
        {"removal with a pending transaction",
         [&](SimulatedHelper& helper, std::stop_source&) {
             // A pending transaction over an older plan is rolled back first. Status and
             // unregister are then read again before the empty stage and commit, and the flow ends
             // by discarding the core and unregistering the control daemon.
             helper.previous = older;
             helper.current = plan;
             helper.pending = Uuid::random();
             helper.running = true;
         },
         remove, std::nullopt, false,
         {"status", "status", "unregister", "rollback", "status", "status", "unregister", "stage", "commit",
          "discardCore"},
         {"unregister " + control}},
        {"removal with nothing committed",
         [](SimulatedHelper&, std::stop_source&) {}, remove, std::nullopt, false,
         {"status", "unregister", "discardCore"}, {"unregister " + control}},
        {"applying while a transaction is pending",
         [](SimulatedHelper& helper, std::stop_source&) { helper.pending = Uuid::random(); }, apply,
         SystemRoutingError::recovery, false, {"status"}},
        {"applying no plan when none is committed", [](SimulatedHelper&, std::stop_source&) {}, applyNone,
         std::nullopt, false, {"status"}},
        {"applying a plan",
         [&](SimulatedHelper& helper, std::stop_source&) { helper.current = older; }, apply, std::nullopt, false,
         {"status", "unregister", "prepareCore", "stage", "register", "commit"}},
        {"a stage reply without a transaction over a plan",
         [&](SimulatedHelper& helper, std::stop_source&) {
             // A stage that answers without a transaction while a plan is committed leaves the
             // outcome unknown. The client reads status, restores the running core by
             // unregistering and registering, and reports recovery.
             helper.current = older;
             helper.running = true;
             helper.stageWithoutPending = true;
         },
         applyNone, SystemRoutingError::recovery, false,
         {"status", "unregister", "stage", "status", "unregister", "register"}},
        {"a lost commit reply that took effect",
         [&](SimulatedHelper& helper, std::stop_source&) {
             // Commit takes effect but its reply is lost. The follow-up status shows the plan
             // committed with nothing pending, so the flow succeeds.
             helper.failing = "commit";
             helper.failAfterEffect = true;
         },
         apply, std::nullopt, false,
         {"status", "unregister", "prepareCore", "stage", "register", "commit", "status"}},
        {"a lost commit reply that did not take effect",
         [&](SimulatedHelper& helper, std::stop_source&) {
             // Commit fails before taking effect, so the follow-up status still shows a pending
             // transaction. The client rolls back to the older plan, restarts the core that was
             // running, and reports unavailable.
             helper.current = older;
             helper.running = true;
             helper.failing = "commit";
         },
         apply, SystemRoutingError::unavailable, false,
         {"status", "unregister", "prepareCore", "stage", "register", "commit", "status", "unregister", "rollback",
          "register"}},
        {"cancelled before the first change",
         [](SimulatedHelper& helper, std::stop_source& source) {
             // The stop arrives during the first unregister, before any stage. The client reads
             // status and re-registers the core that was running before throwing.
             helper.running = true;
             helper.onCall = [&source](const std::string& name) {
                 if (name == "unregister") {
                     source.request_stop();
                 }
             };
         },
         apply, std::nullopt, true, {"status", "unregister", "status", "unregister", "register"}},
        {"cancelled before the commit",
         [](SimulatedHelper& helper, std::stop_source& source) {
             // The stop arrives at register, after the stage. The client rolls the transaction
             // back, but does not register again because the core was not running beforehand.
             helper.onCall = [&source](const std::string& name) {
                 if (name == "register") {
                     source.request_stop();
                 }
             };
         },
         apply, std::nullopt, true,
         {"status", "unregister", "prepareCore", "stage", "register", "status", "unregister", "rollback"}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        daemons->statuses[control] = ServiceStatus::enabled;
        daemons->statuses[data] = ServiceStatus::notRegistered;
        daemons->changes.clear();
        SimulatedHelper helper;
        std::stop_source source;
        // `arrange` may capture `source` by reference, so it must run before the token is taken.
        item.arrange(helper, source);
        RoutingHelperClient routing = client();
        const RoutingHelperClient::Operations operations = helper.operations();
        std::optional<RoutingStatus> returned;
        // Cancelled flows must end with TaskCancelled rather than a routing error.
        if (item.cancelled) {
            EXPECT_THROW(item.act(routing, operations, source.get_token()), TaskCancelled);
        } else {
            EXPECT_EQ(systemRoutingErrorOf([&] { returned = item.act(routing, operations, source.get_token()); }),
                      item.error);
        }
        EXPECT_EQ(helper.calls, item.calls);
        EXPECT_EQ(daemons->changes, item.daemonChanges);
        // Only this case checks the returned status. It must show the plan committed with nothing
        // pending, as read from the follow-up status.
        if (std::string_view(item.name) == "a lost commit reply that took effect") {
            ASSERT_TRUE(returned);
            EXPECT_EQ(returned->current, plan);
            EXPECT_FALSE(returned->pending);
        }
        if (item.cancelled) {
            // The rollback ran to its end although the caller was cancelled.
            EXPECT_FALSE(helper.pending);
        }
    }
    // The Operations replaced the channel throughout, so no case may open a connection.
    EXPECT_EQ(connections.load(), 0);
}

}  // namespace
}  // namespace talvo
