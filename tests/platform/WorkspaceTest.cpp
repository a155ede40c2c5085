/*
 * Tests LinuxWorkspace, which hands web addresses and files to the desktop through two callbacks,
 * sends settings addresses to the service manager, and launches application bundles itself.
 * WorkspaceBench wires both callbacks to vectors that record what reached the desktop. It points
 * the service-manager channel at a socket path where nobody listens, so every request sent there
 * fails. The tests check which addresses and files get through and how a bundle's main executable
 * is chosen. They also check that a launched program gets the address verbatim as its only
 * argument and leaves no child behind.
 */
#include "platform/Workspace.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ApplicationBundles.hpp"
#include "tests/support/ChildrenOfThisProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::test {
namespace {

// A workspace whose desktop records what it was handed and whose service
// manager socket is `socket` (nobody listens there unless a test does).
struct WorkspaceBench {
    // The channel expects the service manager to be owned by this process's real user.
    explicit WorkspaceBench(const std::filesystem::path& socket)
        : workspace({[this](const std::string& url) {
                         urls.push_back(url);
                         // Returning true reports that the desktop accepted the address.
                         return true;
                     },
                     [this](const std::filesystem::path& file) {
                         files.push_back(file.string());
                         return true;
                     }},
                    ServiceManagerChannel(socket, ::getuid())) {}

    std::vector<std::string> urls;
    std::vector<std::string> files;
    // Declared last so that urls and files, which the callbacks fill, are constructed before the
    // workspace that holds those callbacks.
    LinuxWorkspace workspace;
};

TEST(WorkspaceTest, OnlyWebPagesReachTheDesktopAndSettingsReachTheServiceManager) {
    TempDir temp;
    WorkspaceBench bench(temp / "no-manager.sock");
    // Only an https address reaches the desktop. The settings address goes to the absent service
    // manager, so it fails as well.
    const std::pair<std::string, bool> cases[] = {
        {"https://talvo.example/talvo-ip.html", true},
        {"http://talvo.example/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/usr/bin/xterm", false},
        // Goes to the service manager, which is not there.
        {"x-apple.systempreferences:com.apple.Profiles-Settings.extension", false},
    };
    for (const auto& [url, opened] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(bench.workspace.openURL(url), opened);
    }
    EXPECT_EQ(bench.urls, std::vector<std::string>{"https://talvo.example/talvo-ip.html"});

    // The mobileconfig file and the relative path are refused; only the absolute path to notes.txt
    // is handed over.
    EXPECT_FALSE(bench.workspace.openFile(temp / "TalvoIP-browser-prototype.mobileconfig"));
    EXPECT_FALSE(bench.workspace.openFile("relative.txt"));
    EXPECT_TRUE(bench.workspace.openFile(temp / "notes.txt"));
    // The desktop is handed the folder that contains the selected bundle, not the bundle itself.
    bench.workspace.activateFileViewerSelecting("/Applications/Talvo IP.app");
    EXPECT_EQ(bench.files, (std::vector<std::string>{(temp / "notes.txt").string(), "/Applications"}));
}

// The name must be a single path component inside Contents/MacOS. Traversal, "..", an empty name
// or no name at all must throw.
TEST(WorkspaceTest, TheMainExecutableMustBeOneNameInsideTheBundle) {
    TempDir temp;
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"Browser", true}, {"../../../../bin/sh", false}, {"..", false}, {"", false}, {std::nullopt, false}};
    int index = 0;
    for (const auto& [name, usable] : cases) {
        SCOPED_TRACE(name.value_or("(none)"));
        const std::filesystem::path app = temp / "Apps" / (std::to_string(++index) + ".app");
        // No executable file is written, so the outcome rests on the name alone.
        makeBundle(app, {.executable = name, .writeExecutable = false});
        if (usable) {
            EXPECT_EQ(LinuxWorkspace::mainExecutable(app), app / "Contents" / "MacOS" / *name);
        } else {
            EXPECT_THROW(LinuxWorkspace::mainExecutable(app), std::runtime_error);
        }
    }
}

TEST(WorkspaceTest, AnApplicationGetsTheAddressAsItsOneArgumentAndNoChildIsLeft) {
    TempDir temp;
    const std::filesystem::path app = temp / "Browser.app";
    makeBundle(app, {.executable = "Browser", .writeExecutable = false});
    const std::filesystem::path seen = temp / "seen";
    {
        std::ofstream script(app / "Contents" / "MacOS" / "Browser");
        // The script writes each argument followed by "|" to a temporary file, then renames it.
        // seen therefore appears only when complete, and the polling below never reads a partial
        // file.
        script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << seen.string() << ".tmp' && mv '" << seen.string()
               << ".tmp' '" << seen.string() << "'\n";
    }
    // owner_all makes the script executable by its owner.
    std::filesystem::permissions(app / "Contents" / "MacOS" / "Browser", std::filesystem::perms::owner_all);

    const std::set<pid_t> childrenBefore = childrenOfThisProcess();
    WorkspaceBench bench(temp / "no-manager.sock");
    // The application gets web pages only, as the desktop does.
    for (const std::string refused : {"http://ipecho.test/", "file:///etc/passwd", "--remote-debugging-port=9222",
                                      "x-apple.systempreferences:com.apple.Profiles-Settings.extension"}) {
        EXPECT_THROW(bench.workspace.openURL(refused, app), std::invalid_argument) << refused;
    }
    EXPECT_FALSE(std::filesystem::exists(seen));

    // The shell substitution and semicolon must arrive as literal text. No shell may run them, so
    // no file x may appear in the working directory.
    const std::string address = "https://ipecho.test/?a=$(touch x);b";
    bench.workspace.openURL(address, app);
    // The program runs detached, so the test polls for up to 20 seconds for its output.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(seen) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(seen);
    // Exactly one argument, the address, followed by a single separator.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), address + "|");
    EXPECT_FALSE(std::filesystem::exists("x"));
    // The program belongs to init; this process has no new child to reap.
    EXPECT_EQ(childrenSince(childrenBefore), std::set<pid_t>{});

    std::filesystem::remove(app / "Contents" / "MacOS" / "Browser");
    // With the executable gone, the launch fails with system_error, and it still must leave no
    // child behind.
    EXPECT_THROW(bench.workspace.openURL(address, app), std::system_error);
    EXPECT_EQ(childrenSince(childrenBefore), std::set<pid_t>{});
}

}  // namespace
}  // namespace talvo::test
