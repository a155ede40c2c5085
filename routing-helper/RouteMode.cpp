/*
 * Checks that this helper sits inside a signed app under the applications directory, and uses that
 * check both to install the bundle's proxy core into the root routing store and to start that
 * core. verifiedBundleContents works out the app from the helper's own executable path. It is run
 * again after each check of the core's signature, so a bundle that has moved or changed still
 * causes a refusal. routeMode takes the store's lease and then calls runRoutingCore, which either
 * returns early or hands the process over to the core.
 */
#include "routing-helper/RouteMode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/DescriptorIo.hpp"
#include "core/SystemRoutingError.hpp"
#include "core/UniqueFd.hpp"
#include "platform/PropertyList.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo::routing_helper {
namespace {

namespace fs = std::filesystem;

// The manifest's "version" entry must equal this text exactly; any other value, newer or older, is
// refused as a signature error.
constexpr std::string_view coreVersion = "1.13.18";

[[noreturn]] void fail(SystemRoutingError error) { throw SystemRoutingException(error); }

const std::string* manifestText(const PropertyList& manifest, std::string_view key) {
    const PropertyList* value = manifest.find(key);
    return value == nullptr ? nullptr : value->string();
}

}  // namespace

// The executable is expected at <apps>/A.app/Contents/<dir>/<name>. Two parent steps give
// <apps>/A.app/Contents, and a third gives <apps>/A.app.
BundleContents verifiedBundleContents(const HelperEnvironment& environment) {
    const fs::path& executable = environment.ownExecutable;
    if (executable.empty()) {
        fail(SystemRoutingError::signature);
    }
    const fs::path contents = executable.parent_path().parent_path();
    const fs::path app = contents.parent_path();
    const CodeSignature& codeSignature = *environment.codeSignature;
    const RoutingIdentity::Signer signer = RoutingIdentity::currentSigner(codeSignature);
    // Appending an empty component adds a trailing separator, so a sibling folder whose name only
    // starts with the applications directory's name fails this test. rfind at position 0 works as
    // a starts-with test.
    const std::string prefix = (environment.applicationsDirectory / "").string();
    if (app.string().rfind(prefix, 0) != 0 || app.extension() != ".app") {
        fail(SystemRoutingError::signature);
    }
    // The app and this executable must each carry their own identifier under the signer taken from
    // this process's own signature.
    RoutingIdentity::verify(app, RoutingIdentity::appID, signer, codeSignature);
    RoutingIdentity::verify(executable, RoutingIdentity::helperID, signer, codeSignature);
    return BundleContents{contents, signer};
}

void installBundledCore(RootRoutingStore& store, const HelperEnvironment& environment) {
    const BundleContents bundle = verifiedBundleContents(environment);
    const fs::path source = bundle.contents / paths::coreInContents;

    // One descriptor, opened without following a link, is checked and read,
    // so the file judged is the file installed.
    UniqueFd core(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // With O_NOFOLLOW, a symbolic link as the last component makes open fail with ELOOP, and that
    // is refused as a signature error. Any other open error surfaces as a system error naming the
    // file.
    if (!core) {
        if (errno == ELOOP) {
            fail(SystemRoutingError::signature);
        }
        throw std::system_error(errno, std::generic_category(), "open " + source.string());
    }
    struct stat status {};
    if (::fstat(core.get(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "fstat " + source.string());
    }
    // Only a regular file no larger than the store's core cap goes on to be read.
    if (!S_ISREG(status.st_mode) || status.st_size < 0 || std::size_t(status.st_size) > RootRoutingStore::coreCap) {
        fail(SystemRoutingError::signature);
    }

    // Any failure to read or parse the manifest counts as a signature error, not a file error.
    PropertyList manifest;
    try {
        manifest = PropertyList::readFile(bundle.contents / paths::coreManifest);
    } catch (const std::exception&) {
        fail(SystemRoutingError::signature);
    }
    if (manifest.dictionary() == nullptr) {
        fail(SystemRoutingError::signature);
    }
    const std::string* version = manifestText(manifest, "version");
    if (version == nullptr || *version != coreVersion) {
        fail(SystemRoutingError::signature);
    }
    const std::string* expectedHash = manifestText(manifest, "binarySHA256");
    if (expectedHash == nullptr) {
        fail(SystemRoutingError::signature);
    }

    // The size is checked again because the file can grow between fstat and the read.
    const Bytes bytes = readToEnd(core.get(), "read " + source.string());
    if (bytes.size() > RootRoutingStore::coreCap) {
        fail(SystemRoutingError::signature);
    }
    // The store receives the bytes and the manifest's expected hash; the callback checks its
    // staged copy's signature and the bundle again.
    const fs::path installed = store.installCore(bytes, *expectedHash, [&](const fs::path& staged) {
        verifyStagedCore(staged, bundle.signer, environment);
    });
    RoutingIdentity::verify(installed, RoutingIdentity::coreID, bundle.signer, *environment.codeSignature);
    verifiedBundleContents(environment);
}

void verifyStagedCore(const fs::path& staged, const RoutingIdentity::Signer& signer,
                      const HelperEnvironment& environment) {
    RoutingIdentity::verify(staged, RoutingIdentity::coreID, signer, *environment.codeSignature);
    verifiedBundleContents(environment);
}

void runRoutingCore(RootRoutingStore& store, const RoutingIdentity::Signer& signer,
                    const HelperEnvironment& environment) {
    const uid_t console = environment.consoleUser->uid();
    // Each missing condition returns quietly: no console user above the system range, no current
    // plan for that user, or no active configuration. In all three cases routeMode exits with 0.
    if (console <= lastSystemUser) {
        return;
    }
    if (!store.status(console).current) {
        return;
    }
    if (!store.activeConfiguration()) {
        return;
    }
    // The core is verified again at launch, and the route tables are asserted against a fresh
    // preflight snapshot; either failure throws, and routeMode exits with 2.
    const fs::path core = store.verifiedCore();
    RoutingIdentity::verify(core, RoutingIdentity::coreID, signer, *environment.codeSignature);
    const RoutingPreflight::Snapshot snapshot = environment.preflight.snapshot();
    RoutingPreflight::assertRouteTables(snapshot.ipv4, snapshot.ipv6, snapshot.interfaces);

    // The core gets a fixed environment of only PATH, LANG and HOME, and reads configuration.json
    // from the store's root.
    environment.execute(core.string(), {core.string(), "run", "-c", (store.root() / "configuration.json").string()},
                        {"PATH=" + std::string(paths::childSearchPath), "LANG=C",
                         "HOME=" + std::string(paths::rootHome)});
    // Reaching this line means the process did not become the core, which is reported as
    // unavailable.
    fail(SystemRoutingError::unavailable);
}

int routeMode(const HelperEnvironment& environment) {
    RoutingIdentity::Signer signer;
    try {
        // Any exception, of any type, from the bundle check or the lease becomes status 2 before
        // anything runs.
        signer = verifiedBundleContents(environment).signer;
    } catch (...) {
        return 2;
    }
    RootRoutingStore store(environment.storeDirectory, environment.storeOwner);
    std::shared_ptr<RoutingLease> lease;
    try {
        lease = store.acquireLease();
    } catch (...) {
        return 2;
    }
    try {
        runRoutingCore(store, signer, environment);
        return 0;
    } catch (...) {
        lease.reset();
        return 2;
    }
}

}  // namespace talvo::routing_helper
