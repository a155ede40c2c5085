/*
 * Tests the routing helper by driving its request handling in a temporary world under the test's
 * own user. HelperWorld builds an applications folder with an app bundle, the helper and a proxy
 * core, plus a store directory and a console user whose uid tests can script. Its
 * HelperEnvironment uses a FakeCodeSignature keyed by path, and an execute callback that records
 * calls instead of running anything. Requests are built with requestBytes and run through
 * Listener::accept(peer)->handle, and replies are compared with what RootRoutingStore reports
 * itself. Other tests cover the request size limit, one-at-a-time handling of simultaneous
 * connections, the order of peer checks, staging checks, route mode and the choice of mode.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/RootRoutingStore.hpp"
#include "core/RoutingRequest.hpp"
#include "core/Sha256.hpp"
#include "core/SystemRoutingError.hpp"
#include "core/UniqueFd.hpp"
#include "platform/PropertyList.hpp"
#include "routing-helper/HelperEnvironment.hpp"
#include "routing-helper/Listener.hpp"
#include "routing-helper/RouteMode.hpp"
#include "tests/support/FakeCodeSignature.hpp"
#include "tests/support/SystemRoutingTesting.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::routing_helper {
namespace {

namespace fs = std::filesystem;
using Action = RoutingRequest::Action;
using test::systemRoutingErrorOf;

// The team appears in every signing requirement and in the developer ID signer the peer check
// expects.
constexpr std::string_view team = "ABCDE12345";
// Requests come from this uid by default, and it is the only uid makeEnvironment finds an account
// for.
constexpr uid_t consoleUid = 501;
// The bytes of the bundled core; their SHA-256 goes into the manifest.
constexpr std::string_view coreBytes = "pretend proxy core";

class ScriptedConsoleUser : public ConsoleUser {
public:
    // Atomic because handlers may read the uid on another thread while the test changes it.
    std::atomic<uid_t> value{consoleUid};
    std::function<void()> during;
    // during runs before the answer, so a test can count lookups or sleep inside a request being
    // handled.
    uid_t uid() noexcept override {
        if (during) {
            during();
        }
        return value;
    }
};

// The bundle paths are under the real /Applications, not under the world's folder. A stage request
// carrying this plan therefore names applications that are not on disk.
SystemRoutingPlan storePlan(uid_t owner) {
    return SystemRoutingPlan::defaultDesktopRouting(
        owner, {{"com.microsoft.edgemac", "/Applications/Microsoft Edge.app"},
                {"com.talvo.ip.prototype", "/Applications/Talvo IP.app"}});
}

// A signed app bundle with this helper and a proxy core under a temporary
// applications folder, a store directory owned by the test user and a
// console user who is 501.
struct HelperWorld {
    test::TempDir root;
    fs::path applications = root / "Applications";
    fs::path app = applications / "Talvo IP.app";
    fs::path helper = app / "Contents/MacOS/TalvoRouting";
    fs::path home = root / "home";
    fs::path store = root / "store";
    test::FakeCodeSignature signature;
    std::shared_ptr<ScriptedConsoleUser> console = std::make_shared<ScriptedConsoleUser>();
    std::vector<std::vector<std::string>> executed;
    // Initialised last, because makeEnvironment captures signature, console, helper, applications,
    // store and root, which are all declared above.
    HelperEnvironment environment = makeEnvironment();

    HelperWorld() {
        bundle(app, "com.talvo.ip.prototype", "Talvo IP");
        root.write("Applications/Talvo IP.app/Contents/MacOS/TalvoRouting", "helper", 0755);
        root.write("Applications/Talvo IP.app/Contents/Helpers/sing-box", coreBytes, 0755);
        // Version 1.13.18 with the lower-case hex digest of coreBytes is the manifest prepareCore
        // accepts; its refusal cases alter these.
        manifest("1.13.18", sha256Hex(coreBytes));
        bundle(applications / "Microsoft Edge.app", "com.microsoft.edgemac", "Microsoft Edge");
        fs::create_directories(home / "Applications");

        signature.self = helper;
        const auto requirement = [](std::string_view identifier) {
            return std::vector<std::string>{RoutingIdentity::requirement(identifier, team)};
        };
        // Only the helper entry has a first field filled in. The app and both core paths in the
        // store carry only the flag and their requirement.
        signature.codes[helper] = {{"com.talvo.ip.routing", std::string(team), 0}, true,
                                   requirement(RoutingIdentity::helperID)};
        signature.codes[app] = {{}, true, requirement(RoutingIdentity::appID)};
        // core.next is the staged copy and core the installed one, and both must carry the core's
        // requirement. Removing core.next is one of prepareCore's refusals.
        signature.codes[store / "core.next"] = {{}, true, requirement(RoutingIdentity::coreID)};
        signature.codes[store / "core"] = {{}, true, requirement(RoutingIdentity::coreID)};

        // Scripts with fixed output for RoutingPreflight, so no real routing table or interfaces
        // are read.
        root.write("netstat", "#!/bin/sh\necho 'Destination Gateway Flags Netif'\n", 0755);
        root.write("ifconfig", "#!/bin/sh\necho 'en0: inet 192.168.64.2'\n", 0755);
    }

    HelperEnvironment makeEnvironment() {
        return HelperEnvironment{
            &signature,
            console,
            [this](uid_t uid) -> std::optional<UserAccount> {
                // Every uid except consoleUid has no account.
                if (uid != consoleUid) {
                    return std::nullopt;
                }
                return UserAccount{"talvo", home.string(), 20};
            },
            helper,
            applications,
            store,
            ::getuid(),
            root / "run" / "channel",
            ::getuid(),
            RoutingPreflight((root / "netstat").string(), (root / "ifconfig").string()),
            [this](const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& variables) {
                executed.push_back({program});
                executed.push_back(arguments);
                executed.push_back(variables);
            },
        };
    }

    void bundle(const fs::path& path, const std::string& identifier, const std::string& executable,
                int mode = 0755) {
        const PropertyList info = PropertyList::Dictionary{{"CFBundleIdentifier", identifier},
                                                           {"CFBundleExecutable", executable}};
        fs::create_directories(path / "Contents/MacOS");
        // root.write takes paths relative to the root, hence fs::relative.
        root.write(fs::relative(path / "Contents/Info.plist", root.path()).string(),
                   textOf(info.serialize(PropertyListFormat::xml)), 0644);
        // mode sets the executable's permissions; 0644 gives a bundle whose executable cannot be
        // run.
        root.write(fs::relative(path / "Contents/MacOS" / executable, root.path()).string(), "program", mode);
    }

    void manifest(const std::string& version, const std::string& hash) {
        const PropertyList keys = PropertyList::Dictionary{{"version", version}, {"binarySHA256", hash}};
        root.write("Applications/Talvo IP.app/Contents/Resources/CoreManifest.plist",
                   textOf(keys.serialize(PropertyListFormat::xml)), 0644);
    }

    RootRoutingStore rootStore() const { return RootRoutingStore(store, ::getuid()); }

    // The request handled as the console user's connection would have it.
    ChannelReply handle(const Bytes& request, uid_t peer = consoleUid) const {
        // A fresh Listener for every call, so no state carries over between requests.
        const Listener listener(environment);
        std::optional<ChannelReply> reply;
        listener.accept(peer)->handle(request, [&](ChannelReply value) {
            // The reply callback must run exactly once and before handle returns; these checks
            // flag both a second reply and a missing one.
            EXPECT_FALSE(reply) << "answered twice";
            reply = std::move(value);
        });
        EXPECT_TRUE(reply) << "never answered";
        // -1 stands for no reply, so a missing reply also fails the code check.
        return reply.value_or(ChannelReply{-1, std::nullopt});
    }
};

Bytes requestBytes(Action action, std::optional<Uuid> transaction = std::nullopt) {
    RoutingRequest request;
    request.action = action;
    request.transaction = transaction;
    return request.data();
}

// The reply carries data only on code 0, and that data must equal the store's own status for the
// console user. Refusals give 1, a caller who is not the console user gives 2, and a conflict with
// a pending or committed plan gives 3.
TEST(RoutingHelperTest, EachActionAnswersWithItsCode) {
    struct Case {
        const char* name;
        std::function<Bytes(HelperWorld&)> arrange;
        std::int64_t code;
    };
    const Case cases[] = {
        {"status", [](HelperWorld&) { return requestBytes(Action::status); }, 0},
        {"prepareCore", [](HelperWorld&) { return requestBytes(Action::prepareCore); }, 0},
        {"discardCore on an empty store", [](HelperWorld&) { return requestBytes(Action::discardCore); }, 0},
        {"commit of the staged change",
         [](HelperWorld& world) {
             // stage returns the transaction id, and the commit request names that id.
             return requestBytes(Action::commit, world.rootStore().stage(storePlan(consoleUid), consoleUid, {}));
         },
         0},
        {"rollback of the staged change",
         [](HelperWorld& world) {
             return requestBytes(Action::rollback, world.rootStore().stage(storePlan(consoleUid), consoleUid, {}));
         },
         0},
        {"commit of another transaction",
         [](HelperWorld& world) {
             world.rootStore().stage(storePlan(consoleUid), consoleUid, {});
             // A random id that does not match the staged transaction.
             return requestBytes(Action::commit, Uuid::random());
         },
         1},
        {"a removal staged while a change is pending",
         [](HelperWorld& world) {
             world.rootStore().stage(storePlan(consoleUid), consoleUid, {});
             // A stage request with no plan is the removal the case name refers to.
             return requestBytes(Action::stage);
         },
         3},
        {"discardCore while a plan is committed",
         [](HelperWorld& world) {
             RootRoutingStore store = world.rootStore();
             store.commit(store.stage(storePlan(consoleUid), consoleUid, {}), consoleUid);
             return requestBytes(Action::discardCore);
         },
         3},
        {"status while another user's change is pending",
         [](HelperWorld& world) {
             // The pending change belongs to uid 502, not to the console user.
             world.rootStore().stage(storePlan(502), 502, {});
             return requestBytes(Action::status);
         },
         1},
        {"a stage whose applications are not on disk",
         [](HelperWorld&) {
             RoutingRequest stage;
             stage.action = Action::stage;
             stage.plan = storePlan(consoleUid);
             return stage.data();
         },
         1},
        {"undecodable", [](HelperWorld&) { return bytesOf(R"({"action":"Status"})"); }, 1},
        {"a request from a user not at the console",
         [](HelperWorld& world) {
             // The console reports 502 while the request comes from 501.
             world.console->value = 502;
             return requestBytes(Action::status);
         },
         2},
        {"no one at the console",
         [](HelperWorld& world) {
             world.console->value = 0;
             return requestBytes(Action::status);
         },
         2},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        HelperWorld world;
        const Bytes request = item.arrange(world);
        const ChannelReply reply = world.handle(request);
        EXPECT_EQ(reply.code, item.code);
        EXPECT_EQ(reply.data.has_value(), item.code == 0);
        if (item.code == 0) {
            // The store is read after handling, so changes made by a commit or rollback are part
            // of the expected status.
            EXPECT_EQ(RoutingStatus::decode(*reply.data), world.rootStore().status(consoleUid));
        }
    }
}

// Installing copies the bundle's core into store/core and writes its hex digest beside it. Every
// refusal below must leave neither core nor core.next behind.
TEST(RoutingHelperTest, PrepareCoreInstallsOnlyTheBundlesSoundCore) {
    HelperWorld world;
    ASSERT_EQ(world.handle(requestBytes(Action::prepareCore)).code, 0);
    EXPECT_EQ(test::readFile(world.store / "core"), coreBytes);
    EXPECT_EQ(test::readFile(world.store / "core.sha256"), sha256Hex(coreBytes));

    struct Case {
        const char* name;
        std::function<void(HelperWorld&)> arrange;
    };
    const Case refusals[] = {
        {"the core replaced by a link",
         [](HelperWorld& world) {
             const fs::path core = world.app / "Contents/Helpers/sing-box";
             // The link points at the original bytes, so the contents still match; only the link
             // itself is at fault.
             fs::rename(core, world.root / "sing-box");
             fs::create_symlink(world.root / "sing-box", core);
         }},
        {"another version", [](HelperWorld& world) { world.manifest("1.13.19", sha256Hex(coreBytes)); }},
        {"an upper-case checksum",
         [](HelperWorld& world) {
             // The same digest in upper case is refused, so checksums must match exactly as
             // lower-case text.
             std::string hash = sha256Hex(coreBytes);
             for (char& c : hash) {
                 c = char(std::toupper(c));
             }
             world.manifest("1.13.18", hash);
         }},
        {"the app outside the applications folder",
         [](HelperWorld& world) { world.environment.applicationsDirectory = world.root / "Other"; }},
        {"the staged copy not signed as the core",
         [](HelperWorld& world) { world.signature.codes.erase(world.store / "core.next"); }},
        {"the core missing", [](HelperWorld& world) { fs::remove(world.app / "Contents/Helpers/sing-box"); }},
    };
    for (const Case& item : refusals) {
        SCOPED_TRACE(item.name);
        HelperWorld refused;
        item.arrange(refused);
        EXPECT_EQ(refused.handle(requestBytes(Action::prepareCore)).code, 1);
        EXPECT_FALSE(fs::exists(refused.store / "core"));
        EXPECT_FALSE(fs::exists(refused.store / "core.next"));
    }
}

// A request one byte over maximumSize is answered with code 1 on the caller's thread and never
// reaches the console-user lookup. One of exactly maximumSize is handled normally.
TEST(RoutingHelperTest, OversizedRequestIsRefusedWithoutBeingQueued) {
    HelperWorld world;
    std::atomic<int> handled{0};
    // handled counts console-user lookups, which happen once for each request that is actually
    // handled.
    world.console->during = [&] { ++handled; };
    const Listener listener(world.environment);
    const std::shared_ptr<Client> client = listener.accept(consoleUid);

    std::optional<ChannelReply> oversized;
    client->perform(Bytes(RoutingRequest::maximumSize + 1, ' '), [&](ChannelReply reply) { oversized = reply; });
    ASSERT_TRUE(oversized);  // answered at once, on the caller's thread
    EXPECT_EQ(oversized->code, 1);

    std::promise<ChannelReply> answered;
    Bytes largest = requestBytes(Action::status);
    // The spaces go right after the opening brace, so the JSON still decodes while the request
    // grows to exactly maximumSize bytes.
    largest.insert(largest.begin() + 1, RoutingRequest::maximumSize - largest.size(), ' ');
    client->perform(largest, [&](ChannelReply reply) { answered.set_value(reply); });
    EXPECT_EQ(answered.get_future().get().code, 0);
    // Only the second request was looked at.
    EXPECT_EQ(handled.load(), 1);
}

TEST(RoutingHelperTest, SystemUsersGetNoClient) {
    HelperWorld world;
    const Listener listener(world.environment);
    // uids 0 and 500 get no client; 501 does.
    EXPECT_EQ(listener.accept(0), nullptr);
    EXPECT_EQ(listener.accept(500), nullptr);
    EXPECT_NE(listener.accept(501), nullptr);
}

TEST(RoutingHelperTest, TwoConnectionsAtOnceAreHandledOneAfterTheOther) {
    HelperWorld world;
    fs::create_directory(world.root / "run");
    ::chmod((world.root / "run").c_str(), 0755);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    // Each handler records how many handlers are inside at once and stays for 100 ms, long enough
    // for two overlapping requests to collide if handling were not one at a time.
    world.console->during = [&] {
        most = std::max(most.load(), ++inside);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --inside;
    };
    const Listener listener(world.environment);
    // Every peer passes the code check here; the message limit lets requests of up to maximumSize
    // + 1 bytes through.
    LocalChannelListener channel(world.environment.channelSocket, [](const LocalChannelPeerCode&) {},
                                 RoutingRequest::maximumSize + 1, ::getuid());
    channel.listen();
    // On leaving scope, the jthread requests stop, which ends serve, and joins. It is declared
    // after the channel and listener, so it is destroyed before them.
    std::jthread serving([&](std::stop_token stop) {
        channel.serve(
            [&](const LocalChannelPeer&) -> LocalChannelListener::Exported {
                const std::shared_ptr<Client> client = listener.accept(consoleUid);
                // Each connection gets its own client, yet requests must still be handled one
                // after the other.
                return [client](Bytes request, LocalChannelListener::Reply reply) {
                    client->perform(std::move(request), std::move(reply));
                };
            },
            stop);
    });

    const LocalChannelClient client(world.environment.channelSocket, ::getuid());
    std::vector<std::shared_ptr<LocalChannelConnection>> connections;
    std::vector<std::promise<ChannelReply>> replies(2);
    for (auto& reply : replies) {
        // Both connections send before any reply is awaited, so the two requests are in flight
        // together.
        connections.push_back(client.connection(RoutingRequest::maximumReplySize));
        connections.back()->resume(
            requestBytes(Action::status), [&reply](ChannelReply value) { reply.set_value(std::move(value)); },
            [&reply] { reply.set_value(ChannelReply{-1, std::nullopt}); });
    }
    for (auto& reply : replies) {
        const ChannelReply value = reply.get_future().get();
        EXPECT_EQ(value.code, 0);
        // The status of an empty store.
        EXPECT_EQ(value.data, bytesOf(R"({"running":false})"));
    }
    EXPECT_EQ(most.load(), 1);
    for (auto& connection : connections) {
        // Each connection is joined before the vector destroys it.
        connection->join();
    }
}

// The executable's owner and modes, then the process's code, and only then
// the signature, which hashes files: a peer that fails a check before it
// costs no hashing.
TEST(RoutingHelperTest, PeerCheckHashesNothingBeforeTheCheapChecksPass) {
    HelperWorld world;
    bool unchanged = true;
    int judged = 0;
    // Counts judgements of the process's code, and throws when the test marks the code as changed.
    world.environment.requireTrustedCode = [&](int, int) {
        ++judged;
        if (!unchanged) {
            throw PeerProcess::PeerProcessError("changed");
        }
    };
    const fs::path own = world.root.write("own-program", "program", 0755);
    if (::geteuid() == 0) {
        // As root the file would be root's, so it is handed to another owner to stay a user's own
        // file.
        ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    }
    const struct Case {
        std::string_view name;
        fs::path executable;
        bool unchanged;
        int judged;
        std::size_t hashed;
    } cases[] = {
        {"a user's own file", own, true, 0, 0},
        {"root's file, the process's code changed", "/bin/sh", false, 1, 0},
        {"root's file, the process's code as it came", "/bin/sh", true, 1, 1},
    };
    for (const Case& item : cases) {
        unchanged = item.unchanged;
        judged = 0;
        // validityCalls counts the hashing done by the signature check, so it is cleared for each
        // case.
        world.signature.validityCalls.clear();
        const UniqueFd executable(::open(item.executable.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(executable) << item.name;
        EXPECT_ANY_THROW(checkPeerCode(LocalChannelPeerCode{::getpid(), -1, executable.get(), item.executable},
                                       RoutingIdentity::Signer::developerID(std::string(team)), world.environment))
            << item.name;
        EXPECT_EQ(judged, item.judged) << item.name;
        EXPECT_EQ(world.signature.validityCalls.size(), item.hashed) << item.name;
    }
}

// A direct application must be a real bundle under the system or the user's applications folder,
// reached through no link. It must have the right identifier and an executable that is inside
// Contents and can be run. The app itself must be the signed bundle at its own path.
TEST(RoutingHelperTest, StageApplicationChecks) {
    struct Case {
        const char* name;
        // Arranges the world and returns the direct applications' JSON.
        std::function<std::string(HelperWorld&)> arrange;
        std::optional<SystemRoutingError> error;
    };
    // Builds the two-entry JSON list of direct applications, the browser first and the app second.
    const auto direct = [](const fs::path& edge, const fs::path& app) {
        return R"([{"bundleIdentifier":"com.microsoft.edgemac","bundlePath":")" + edge.string() +
               R"("},{"bundleIdentifier":"com.talvo.ip.prototype","bundlePath":")" + app.string() + R"("}])";
    };
    const Case cases[] = {
        {"both applications sound",
         [&](HelperWorld& world) { return direct(world.applications / "Microsoft Edge.app", world.app); },
         std::nullopt},
        {"one in the user's own applications folder",
         [&](HelperWorld& world) {
             world.bundle(world.home / "Applications/Edge.app", "com.microsoft.edgemac", "Edge");
             return direct(world.home / "Applications/Edge.app", world.app);
         },
         std::nullopt},
        {"a link on the path",
         [&](HelperWorld& world) {
             // A link named Edge.app pointing at the real bundle.
             fs::create_directory_symlink(world.applications / "Microsoft Edge.app", world.applications / "Edge.app");
             return direct(world.applications / "Edge.app", world.app);
         },
         SystemRoutingError::application},
        {"outside both applications folders",
         [&](HelperWorld& world) {
             world.bundle(world.root / "Other/Edge.app", "com.microsoft.edgemac", "Edge");
             return direct(world.root / "Other/Edge.app", world.app);
         },
         SystemRoutingError::application},
        {"another identifier",
         [&](HelperWorld& world) {
             world.bundle(world.applications / "Edge.app", "com.microsoft.edge", "Edge");
             return direct(world.applications / "Edge.app", world.app);
         },
         SystemRoutingError::application},
        {"an executable outside Contents",
         [&](HelperWorld& world) {
             const fs::path executable = world.applications / "Microsoft Edge.app/Contents/MacOS/Microsoft Edge";
             // The executable becomes a link to a file outside the bundle.
             fs::rename(executable, world.root / "edge");
             fs::create_symlink(world.root / "edge", executable);
             return direct(world.applications / "Microsoft Edge.app", world.app);
         },
         SystemRoutingError::application},
        {"an executable that is not executable",
         [&](HelperWorld& world) {
             world.bundle(world.applications / "Edge.app", "com.microsoft.edgemac", "Edge", 0644);
             return direct(world.applications / "Edge.app", world.app);
         },
         SystemRoutingError::application},
        {"the app listed at another path",
         [&](HelperWorld& world) {
             world.bundle(world.applications / "Copy.app", "com.talvo.ip.prototype", "Talvo IP");
             // The copy has the app's identifier but is not in the signature map, so it fails as a
             // signature error rather than as an application error.
             return direct(world.applications / "Microsoft Edge.app", world.applications / "Copy.app");
         },
         SystemRoutingError::signature},
        {"the helper not in the signed app",
         [&](HelperWorld& world) {
             world.signature.codes.erase(world.app);
             return direct(world.applications / "Microsoft Edge.app", world.app);
         },
         SystemRoutingError::signature},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        HelperWorld world;
        // A plan in schema 2, owned by 501, with no routed applications.
        const std::string json = R"({"schema":2,"ownerUID":501,"applications":[],"directApplications":)" +
                                 item.arrange(world) + "}";
        const SystemRoutingPlan plan = SystemRoutingPlan::decode(viewOf(json));
        EXPECT_EQ(systemRoutingErrorOf([&] { checkStageApplications(plan, consoleUid, world.environment); }),
                  item.error);
    }
    HelperWorld world;
    const SystemRoutingPlan plan = SystemRoutingPlan::decode(viewOf(
        R"({"schema":2,"ownerUID":502,"applications":[],"directApplications":[]})"));
    // A plan owned by 502, checked for 502, is refused as an ownership error; 502 is neither at
    // the console nor has an account here.
    EXPECT_EQ(systemRoutingErrorOf([&] { checkStageApplications(plan, 502, world.environment); }),
              SystemRoutingError::ownership);
}

TEST(RoutingHelperTest, RouteModeRunsTheCoreOnlyForTheConsoleUsersPlanUnderTheLease) {
    HelperWorld world;
    // An empty store gives 0 and runs nothing.
    EXPECT_EQ(routeMode(world.environment), 0);  // an empty store: nothing to run
    EXPECT_TRUE(world.executed.empty());

    RootRoutingStore store = world.rootStore();
    // The installation callback does nothing.
    store.installCore(viewOf(coreBytes), sha256Hex(coreBytes), [](const fs::path&) {});
    store.stage(storePlan(consoleUid), consoleUid, {});  // staged, not committed: it runs
    world.console->value = 0;
    // With no one at the console, the staged plan is not run.
    EXPECT_EQ(routeMode(world.environment), 0);
    EXPECT_TRUE(world.executed.empty());

    world.console->value = consoleUid;
    {
        const std::shared_ptr<RoutingLease> held = store.acquireLease();
        // While the test holds the lease, route mode gives 2 and runs nothing; executed below
        // shows only the next call.
        EXPECT_EQ(routeMode(world.environment), 2);
    }
    // The stand-in execute returns, as a failed execve would.
    EXPECT_EQ(routeMode(world.environment), 2);
    const std::string core = (world.store / "core").string();
    // Expected: the core's path as the program, argv starting with the core and naming the store's
    // configuration file, and a fixed minimal environment.
    const std::vector<std::vector<std::string>> expected = {
        {core},
        {core, "run", "-c", (world.store / "configuration.json").string()},
        {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "HOME=/var/root"},
    };
    EXPECT_EQ(world.executed, expected);
    EXPECT_FALSE(store.isRunning());  // the lease went with the failure

    world.executed.clear();
    world.environment.applicationsDirectory = world.root / "Other";
    // With the app outside the applications folder, route mode gives 2 and runs nothing.
    EXPECT_EQ(routeMode(world.environment), 2);
    EXPECT_TRUE(world.executed.empty());
}

TEST(RoutingHelperTest, ProgramEntryArgumentRule) {
    struct Case {
        uid_t user;
        std::vector<std::string> arguments;
        std::optional<HelperMode> mode;
    };
    // Only root may choose a mode: no arguments means listener and exactly "--route" means route.
    // Any other arguments, or any other user, give no mode.
    const Case cases[] = {
        {0, {}, HelperMode::listener},
        {0, {"--route"}, HelperMode::route},
        {0, {"--route", "--route"}, std::nullopt},
        {0, {"--route", "x"}, std::nullopt},
        {0, {"--listen"}, std::nullopt},
        {0, {""}, std::nullopt},
        {501, {}, std::nullopt},
        {501, {"--route"}, std::nullopt},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(helperMode(item.user, item.arguments), item.mode) << item.user << " " << item.arguments.size();
    }
    if (::getuid() == 0) {
        // The process check needs a user other than root, so this part is skipped when running as
        // root.
        GTEST_SKIP() << "the program's refusal of a user other than root needs a user other than root";
    }
    for (const std::string& command : {std::string(TALVO_ROUTING_HELPER), std::string(TALVO_ROUTING_HELPER) + " --route"}) {
        // std::system runs the command through the shell, and its result is a wait status, hence
        // WIFEXITED and WEXITSTATUS.
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << command;
    }
}

}  // namespace
}  // namespace talvo::routing_helper
