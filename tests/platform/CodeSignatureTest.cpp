/*
 * Tests systemCodeSignature() and RoutingIdentity::verify on files signed by an external signing
 * tool; the tool's path, key directory and team come from build macros. run starts a program
 * without a shell and collects its standard output. tool, sign, signWith and signAdhoc drive the
 * signing tool through run, and verifies and verifiesOpen turn a check's outcome into a bool. The
 * fixture makes executables and app-shaped bundles in a temporary directory, signing inner code
 * before the bundle that seals it. The tests then tamper with files, vary identifiers, teams and
 * anchors, and probe requirement parsing, nested-code checks and the signer a running program
 * reports for itself.
 */
#include "platform/StandInCodeSignature.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "core/RoutingIdentity.hpp"
#include "core/UniqueFd.hpp"
#include "core/SystemRoutingError.hpp"
#include "platform/PropertyList.hpp"
#include "platform/SignatureRecord.hpp"
#include "tests/support/SystemRoutingTesting.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using RoutingIdentity::Signer;

// Team of the build's signing keys; verifies checks against it unless told otherwise.
const std::string team = TALVO_SIGNING_TEAM;

// status stays -1 when the pipe could not be made or the child did not exit normally.
struct Outcome {
    int status = -1;
    std::string output;
};

// Runs a program with its arguments (no shell) and waits at most a generous
// deadline for it.
Outcome run(const std::vector<std::string>& arguments) {
    // Both ends close on exec; the dup2 copy made as the child's stdout does not, so after exec
    // the child holds only that write end.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        // argv points into arguments, which outlive the exec; execv takes arguments[0] as the path
        // with no PATH search, and _exit(127) follows if it fails.
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    // The parent has closed its write end above, so read returns 0 once the child's stdout closes
    // instead of blocking forever.
    Outcome outcome;
    // One overall 60-second deadline for all reads, not one per read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    for (;;) {
        pollfd wait{pipeEnds[0], POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Out of time: the child is killed, and having died by a signal it ends with status -1.
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            break;
        }
        // A timeout or interrupted poll loops back and recomputes the time left.
        if (::poll(&wait, 1, int(left.count())) <= 0) {
            continue;
        }
        const ssize_t count = ::read(pipeEnds[0], buffer, sizeof buffer);
        // 0 means end of file, reached when every write end is closed; a read error also ends the
        // loop.
        if (count <= 0) {
            break;
        }
        outcome.output.append(buffer, std::size_t(count));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // WEXITSTATUS is read only when the child exited; a death by signal, such as the deadline
    // kill, maps to -1.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// An ASSERT inside a helper returns only from the helper; the calling test records the failure and
// carries on. arguments must not be empty, since front() names the command in the message.
void tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{TALVO_CODESIGN_TOOL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(run(command).status, 0) << "talvo-codesign " << arguments.front() << " failed";
}

// keys is a directory of signing keys, either the build's own or one made by the tool's init or
// identity commands.
void signWith(const fs::path& keys, std::string_view identifier, const fs::path& path) {
    tool({"sign", "--keys", keys.string(), "--identifier", std::string(identifier), path.string()});
}

void sign(std::string_view identifier, const fs::path& path) {
    signWith(TALVO_SIGNING_DIRECTORY, identifier, path);
}

// Ad hoc signing uses no keys, so the signature carries no team.
void signAdhoc(std::string_view identifier, const fs::path& path) {
    tool({"sign", "--adhoc", "--identifier", std::string(identifier), path.string()});
}

// Returns true when verify throws nothing. A throw other than SystemRoutingError::signature also
// fails the test, so every refusal must come as that error.
bool verifies(const fs::path& code, std::string_view identifier, const std::string& signingTeam = team) {
    const auto error = test::systemRoutingErrorOf(
        [&] { RoutingIdentity::verify(code, identifier, Signer::developerID(signingTeam), systemCodeSignature()); });
    EXPECT_TRUE(!error || *error == SystemRoutingError::signature) << *error;
    return !error;
}

// An open failure is recorded, but an empty UniqueFd is still returned, so the check that follows
// receives it.
UniqueFd openFile(const fs::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(file) << path;
    return file;
}

// The check of a running program's executable: the open `file`, which the
// system names `named`.
bool verifiesOpen(const UniqueFd& file, const fs::path& named, std::string_view identifier) {
    // The requirement is built for identifier under the fixed team; only CodeSignatureError counts
    // as a refusal, and any other exception escapes and fails the test.
    try {
        systemCodeSignature().checkOpenExecutable(file.get(), named, 0x11,
                                                  RoutingIdentity::requirement(identifier, team));
        return true;
    } catch (const CodeSignatureError&) {
        return false;
    }
}

// Flips the lowest bit of one byte in place and keeps the size: at offset 3 of the default
// executable, F (0x46) becomes G (0x47).
void changeByte(const fs::path& path, std::streamoff offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    const char byte = char(file.get() ^ 0x01);
    file.seekp(offset);
    file.put(byte);
}

// Each test gets its own temporary directory, removed with the fixture, so file names may repeat
// across tests.
class CodeSignatureTest : public ::testing::Test {
protected:
    test::TempDir directory;

    // Written with mode 0755; returns the full path for signing or checking.
    fs::path executable(std::string_view name, std::string_view contents =
                                                   "\x7F"
                                                   "ELF pretend program") {
        return directory.write(name, contents, 0755);
    }

    // "<name>/Contents/Info.plist" naming the bundle's main executable.
    void info(const std::string& name, const std::string& mainExecutable,
              PropertyListFormat format = PropertyListFormat::xml) {
        // Every bundle shares this CFBundleIdentifier; only CFBundleExecutable varies.
        const PropertyList keys = PropertyList::Dictionary{{"CFBundleExecutable", mainExecutable},
                                                           {"CFBundleIdentifier", "com.talvo.ip.prototype"}};
        directory.write(name + "/Contents/Info.plist", textOf(keys.serialize(format)), 0644);
    }

    // A bundle laid out as the app's: a main executable, the launcher and the
    // proxy core (each signed on its own first), a script and the manifest.
    fs::path bundle(std::string_view name = "Talvo IP.app") {
        // Inner code is signed first and the bundle last, so the bundle's seal covers the finished
        // inner signatures; the main executable is signed only as part of the bundle.
        const fs::path root = directory / name;
        info(std::string(name), "Talvo IP");
        directory.write(std::string(name) + "/Contents/MacOS/Talvo IP", "main program", 0755);
        directory.write(std::string(name) + "/Contents/MacOS/TalvoAgent", "launcher", 0755);
        directory.write(std::string(name) + "/Contents/Helpers/sing-box", "proxy core", 0755);
        directory.write(std::string(name) + "/Contents/Resources/manage-background.sh", "#!/bin/sh\n", 0755);
        directory.write(std::string(name) + "/Contents/Resources/CoreManifest.plist", "manifest", 0644);
        sign(RoutingIdentity::connectionID, root / "Contents/MacOS/TalvoAgent");
        sign(RoutingIdentity::coreID, root / "Contents/Helpers/sing-box");
        sign(RoutingIdentity::appID, root);
        return root;
    }
};

TEST_F(CodeSignatureTest, SignedExecutablePassesForItsIdentifierAndTeamOnly) {
    const fs::path core = executable("sing-box");
    sign(RoutingIdentity::coreID, core);
    EXPECT_TRUE(verifies(core, RoutingIdentity::coreID));
    // A different identifier, and below a different team, is each enough to fail.
    EXPECT_FALSE(verifies(core, RoutingIdentity::helperID)) << "another identifier";
    EXPECT_FALSE(verifies(core, RoutingIdentity::coreID, "ZZZZZZZZZ9")) << "another team";

    // signingInformation reports what the record names; for a signature made with keys the ad hoc
    // flag bit must be clear.
    const SigningInformation information = systemCodeSignature().signingInformation(core);
    EXPECT_EQ(information.identifier, "com.talvo.ip.core");
    EXPECT_EQ(information.teamIdentifier, team);
    EXPECT_EQ(information.flags & adhocSignatureFlag, 0u);
}

TEST_F(CodeSignatureTest, RefusesCodeThatIsNotExactlyWhatWasSigned) {
    struct Case {
        const char* name;
        std::function<fs::path()> make;
    };
    const Case cases[] = {
        {"one changed byte",
         [&] {
             const fs::path file = executable("changed");
             sign(RoutingIdentity::coreID, file);
             changeByte(file, 3);
             return file;
         }},
        {"one changed byte in the signature",
         [&] {
             const fs::path file = executable("changed-signature");
             sign(RoutingIdentity::coreID, file);
             // Counted back from the end of the file, so the changed byte falls in the signature
             // rather than in the code.
             changeByte(file, std::streamoff(fs::file_size(file) - 120));
             return file;
         }},
        {"bytes appended after signing",
         [&] {
             const fs::path file = executable("appended");
             sign(RoutingIdentity::coreID, file);
             // The code and its signature are left intact; only the tail added after them differs.
             std::ofstream(file, std::ios::app | std::ios::binary) << "tail";
             return file;
         }},
        {"unsigned", [&] { return executable("unsigned"); }},
        {"missing", [&] { return directory / "missing"; }},
        {"ad hoc",
         [&] {
             const fs::path file = executable("adhoc");
             signAdhoc(RoutingIdentity::coreID, file);
             return file;
         }},
        {"chain from a second anchor",
         [&] {
             const fs::path foreign = directory / "foreign-keys";
             // A fresh key set for the same team but with its own anchor: team and identifier
             // match, the chain does not.
             tool({"init", foreign.string(), "--team", team});
             const fs::path file = executable("foreign");
             signWith(foreign, RoutingIdentity::coreID, file);
             return file;
         }},
        {"a directory that is no bundle", [&] { return directory.path(); }},
    };
    for (const Case& c : cases) {
        const fs::path code = c.make();
        EXPECT_FALSE(verifies(code, RoutingIdentity::coreID)) << c.name;
    }
}

TEST_F(CodeSignatureTest, AnotherTeamUnderTheSameAnchorPassesOnlyForThatTeam) {
    const fs::path other = directory / "other-team";
    // Derives keys for team OTHERTEAM1 from the build's signing directory, so the chain ends at
    // the same anchor.
    tool({"identity", TALVO_SIGNING_DIRECTORY, "--team", "OTHERTEAM1", "--out", other.string()});
    const fs::path file = executable("other");
    signWith(other, RoutingIdentity::helperID, file);
    EXPECT_TRUE(verifies(file, RoutingIdentity::helperID, "OTHERTEAM1"));
    // Same file, default team: refused, so the team is compared and not only the anchor.
    EXPECT_FALSE(verifies(file, RoutingIdentity::helperID));
}

TEST_F(CodeSignatureTest, AdhocSignatureNamesItsIdentifierAndNoTeam) {
    const fs::path file = executable("adhoc");
    signAdhoc(RoutingIdentity::connectionID, file);
    // Ad hoc code reports its identifier but no team, and the ad hoc flag bit is set.
    const SigningInformation information = systemCodeSignature().signingInformation(file);
    EXPECT_EQ(information.identifier, "com.talvo.ip.connection");
    EXPECT_EQ(information.teamIdentifier, std::nullopt);
    EXPECT_NE(information.flags & adhocSignatureFlag, 0u);
    // With no requirement, only the signature's own integrity is judged, and the ad hoc signature
    // passes it.
    EXPECT_NO_THROW(systemCodeSignature().checkValidity(file, 0x19, std::nullopt));
    EXPECT_NO_THROW(systemCodeSignature().checkValidity(file, 0x11, "identifier \"com.talvo.ip.connection\""));
    // An anchor requirement fails, since ad hoc code has no certificate chain to meet it.
    EXPECT_THROW(systemCodeSignature().checkValidity(file, 0x11, "anchor apple generic"), CodeSignatureError);
    changeByte(file, 0);
    // After one byte changes, the check fails even with no requirement.
    EXPECT_THROW(systemCodeSignature().checkValidity(file, 0x11, std::nullopt), CodeSignatureError);
}

TEST_F(CodeSignatureTest, SigningAgainReplacesTheEarlierSignature) {
    const fs::path file = executable("resigned");
    signAdhoc(RoutingIdentity::coreID, file);
    sign(RoutingIdentity::coreID, file);
    EXPECT_TRUE(verifies(file, RoutingIdentity::coreID));
    // readSignedFile splits the code from its signature; the code equals the original bytes, so
    // the ad hoc signature was replaced rather than kept inside the code.
    const SignedFile split = readSignedFile(file);
    EXPECT_EQ(textOf(split.content),
              "\x7F"
              "ELF pretend program");
}

TEST_F(CodeSignatureTest, RequirementsOutsideTheGrammarAreRefused) {
    const fs::path file = executable("core");
    sign(RoutingIdentity::coreID, file);
    const CodeSignature& signing = systemCodeSignature();
    // Forms the parser takes, among them the one RoutingIdentity::requirement builds; each must
    // also hold for this file.
    const std::string accepted[] = {
        RoutingIdentity::requirement(RoutingIdentity::coreID, team),
        "anchor apple generic",
        "identifier \"com.talvo.ip.core\"",
        "certificate leaf[subject.OU] = \"" + team + "\" and anchor apple generic",
        "certificate 1[field.1.2.840.113635.100.6.2.6] exists",
    };
    for (const std::string& requirement : accepted) {
        EXPECT_NO_THROW(signing.checkValidity(file, 0x11, requirement)) << requirement;
    }
    // Some of these are malformed and some are well formed but false for this file, such as the
    // truncated identifier; both kinds end in CodeSignatureError.
    const std::string refused[] = {
        "",
        "anchor apple",
        "anchor apple generic and",
        "anchor apple generic or identifier \"com.talvo.ip.core\"",
        "anchor apple generic extra",
        "identifier com.talvo.ip.core",
        "identifier \"com.talvo.ip.core",
        "identifier \"com.talvo.ip.cor\"",
        "certificate leaf[subject.CN] = \"" + team + "\"",
        "certificate leaf[subject.OU] \"" + team + "\"",
        "certificate 2[field.1.2.840.113635.100.6.2.6] exists",
        "certificate 7[field.1.2.840.113635.100.6.2.6] exists",
        "certificate leaf[field.1.2.840.113635.100.6.2.6] exists",
        "certificate leaf[field.1..2] exists",
        "certificate root[field.1.2.840.113635.100.6.1.13] exists",
    };
    for (const std::string& requirement : refused) {
        EXPECT_THROW(signing.checkValidity(file, 0x11, requirement), CodeSignatureError) << requirement;
    }
}

TEST_F(CodeSignatureTest, BundleSignatureSealsEveryOtherFile) {
    const fs::path app = bundle();
    // Each piece verifies under its own identifier, and the main executable is judged together
    // with its bundle.
    EXPECT_TRUE(verifies(app, RoutingIdentity::appID));
    EXPECT_TRUE(verifies(app / "Contents/MacOS/Talvo IP", RoutingIdentity::appID)) << "main executable with its bundle";
    EXPECT_TRUE(verifies(app / "Contents/MacOS/TalvoAgent", RoutingIdentity::connectionID));
    EXPECT_TRUE(verifies(app / "Contents/Helpers/sing-box", RoutingIdentity::coreID));
    // The bundle's identifier is appID, so connectionID fails on it.
    EXPECT_FALSE(verifies(app, RoutingIdentity::connectionID));

    struct Change {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    // A valid fresh signature on the helper counts as a change too, since the bundle's seal covers
    // the helper as it was.
    const Change changes[] = {
        {"changed script",
         [](const fs::path& root) { changeByte(root / "Contents/Resources/manage-background.sh", 2); }},
        {"changed Info.plist",
         [](const fs::path& root) { std::ofstream(root / "Contents/Info.plist", std::ios::app) << " "; }},
        {"helper signed again",
         [](const fs::path& root) { sign(RoutingIdentity::coreID, root / "Contents/Helpers/sing-box"); }},
        {"added file", [&](const fs::path& root) { std::ofstream(root / "Contents/Resources/extra.sh") << "x"; }},
        {"removed file", [](const fs::path& root) { fs::remove(root / "Contents/Resources/CoreManifest.plist"); }},
        {"file replaced by a link",
         [](const fs::path& root) {
             const fs::path script = root / "Contents/Resources/manage-background.sh";
             fs::rename(script, root / "moved.sh");
             fs::create_symlink(root / "moved.sh", script);
         }},
    };
    int index = 0;
    // Each change gets a fresh copy, so no earlier change can be what breaks it; the ASSERT shows
    // the copy was valid before the change.
    for (const Change& change : changes) {
        const fs::path copy = bundle("Copy" + std::to_string(index++) + ".app");
        ASSERT_TRUE(verifies(copy, RoutingIdentity::appID)) << change.name;
        change.apply(copy);
        EXPECT_FALSE(verifies(copy, RoutingIdentity::appID)) << change.name;
        // The main executable fails along with its bundle.
        EXPECT_FALSE(verifies(copy / "Contents/MacOS/Talvo IP", RoutingIdentity::appID)) << change.name;
    }
}

TEST_F(CodeSignatureTest, RequirementIsJudgedOnTheRecordBeforeTheCodeIsRead) {
    // An ad-hoc bundle holding something no seal can be made of: a check
    // that walked the bundle first would fail there, not at the requirement.
    const fs::path app = bundle("Adhoc.app");
    signAdhoc(RoutingIdentity::appID, app);
    // Checked with ASSERT: without the FIFO in place, the test would show nothing about which
    // check runs first.
    ASSERT_EQ(::mkfifo((app / "Contents/Resources/pipe").c_str(), 0644), 0);
    // Any other exception type escapes this catch and fails the test.
    try {
        systemCodeSignature().checkValidity(app / "Contents/MacOS/Talvo IP", 0x11,
                                            RoutingIdentity::requirement(RoutingIdentity::appID, team));
        ADD_FAILURE() << "an ad-hoc bundle passed";
    } catch (const CodeSignatureError& error) {
        // The error text must mention the requirement, showing that this check, and not a walk of
        // the bundle, did the refusing.
        EXPECT_NE(std::string(error.what()).find("requirement"), std::string::npos) << error.what();
    }
}

TEST_F(CodeSignatureTest, OpenExecutableIsJudgedAsTheFileItIsWithTheBundleThatHoldsIt) {
    const fs::path app = bundle();
    const fs::path main = app / "Contents/MacOS/Talvo IP";
    EXPECT_TRUE(verifiesOpen(openFile(main), main, RoutingIdentity::appID));
    EXPECT_TRUE(verifiesOpen(openFile(main), main, RoutingIdentity::appID)) << "again, from what the first kept";
    // The right file under another identifier is refused.
    EXPECT_FALSE(verifiesOpen(openFile(main), main, RoutingIdentity::helperID));
    const fs::path core = app / "Contents/Helpers/sing-box";
    EXPECT_TRUE(verifiesOpen(openFile(core), core, RoutingIdentity::coreID)) << "a lone executable";

    struct Case {
        const char* name;
        // Returns the open executable and the path the system names for it.
        std::function<std::pair<UniqueFd, fs::path>()> arrange;
    };
    const Case refusals[] = {
        {"an unsigned program", [&] { return std::pair{openFile(executable("prog")), directory / "prog"}; }},
        {"an unlinked program named as deleted, with a copy of the bundle at that path",
         [&] {
             // The file stays open after its path is removed, and a valid bundle copy then sits at
             // the name given, so a pass could only come from trusting that name.
             const fs::path program = executable("unlinked");
             UniqueFd file = openFile(program);
             fs::remove(program);
             fs::copy(app, directory / "unlinked (deleted)", fs::copy_options::recursive);
             return std::pair{std::move(file), directory / "unlinked (deleted)"};
         }},
        {"the app's executable named inside another copy of the bundle",
         [&] {
             fs::copy(app, directory / "Copy.app", fs::copy_options::recursive);
             // Same bytes, opened from the original but named inside the copy: refused, so the
             // named path must lead to the very file that is open.
             return std::pair{openFile(main), directory / "Copy.app/Contents/MacOS/Talvo IP"};
         }},
        {"the app's executable named as deleted",
         [&] {
             const fs::path copy = bundle("Deleted.app");
             // A name with the (deleted) suffix points to nothing on disk.
             return std::pair{openFile(copy / "Contents/MacOS/Talvo IP"), copy / "Contents/MacOS/Talvo IP (deleted)"};
         }},
        {"a bundle changed around the executable",
         [&] {
             const fs::path copy = bundle("Changed.app");
             changeByte(copy / "Contents/Resources/manage-background.sh", 2);
             return std::pair{openFile(copy / "Contents/MacOS/Talvo IP"), copy / "Contents/MacOS/Talvo IP"};
         }},
        {"a changed executable",
         [&] {
             const fs::path copy = bundle("Patched.app");
             changeByte(copy / "Contents/MacOS/Talvo IP", 1);
             return std::pair{openFile(copy / "Contents/MacOS/Talvo IP"), copy / "Contents/MacOS/Talvo IP"};
         }},
        {"a directory", [&] { return std::pair{openFile(app), app}; }},
        {"a signed executable grown past any code's size",
         [&] {
             const fs::path copy = bundle("Grown.app");
             const fs::path grown = copy / "Contents/MacOS/Talvo IP";
             // resize_file pads the file with zero bytes to one past SignatureLimits::largestFile.
             fs::resize_file(grown, SignatureLimits::largestFile + 1);
             return std::pair{openFile(grown), grown};
         }},
    };
    for (const Case& item : refusals) {
        // The pair keeps the UniqueFd open until the check has run.
        const auto [file, named] = item.arrange();
        EXPECT_FALSE(verifiesOpen(file, named, RoutingIdentity::appID)) << item.name;
    }
}

TEST_F(CodeSignatureTest, MainExecutableCopiedOutOfItsBundleIsRefused) {
    const fs::path app = bundle();
    fs::copy_file(app / "Contents/MacOS/Talvo IP", directory / "Talvo IP");
    // Outside its bundle, the main executable does not verify for appID.
    EXPECT_FALSE(verifies(directory / "Talvo IP", RoutingIdentity::appID));
}

TEST_F(CodeSignatureTest, NestedCodeFlagChecksSealedSignatures) {
    const fs::path app = directory / "Nested.app";
    // Info.plist is binary here; the helper below is signed under a foreign anchor and the app
    // only ad hoc.
    info("Nested.app", "Main", PropertyListFormat::binary);
    directory.write("Nested.app/Contents/MacOS/Main", "main", 0755);
    const fs::path helper = directory.write("Nested.app/Contents/Helpers/sing-box", "core", 0755);
    const fs::path foreign = directory / "foreign-keys";
    tool({"init", foreign.string(), "--team", team});
    signWith(foreign, RoutingIdentity::coreID, helper);
    signAdhoc(RoutingIdentity::appID, app);

    // Under flags 0x11 the ad hoc bundle passes; under 0x19 it fails on the helper's signature,
    // which does not lead to the anchor.
    EXPECT_NO_THROW(systemCodeSignature().checkValidity(app, 0x11, std::nullopt));
    EXPECT_THROW(systemCodeSignature().checkValidity(app, 0x19, std::nullopt), CodeSignatureError)
        << "a nested signature that does not lead to the anchor";
    // The identifier reported equals the CFBundleIdentifier that info() writes.
    EXPECT_EQ(systemCodeSignature().signingInformation(app).identifier, "com.talvo.ip.prototype");
}

TEST_F(CodeSignatureTest, NestedCodeFlagRefusesWhatTheBundleSealedAsItIs) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    // Each change is sealed into the bundle afterwards, so only the nested
    // checks can see it.
    const Case cases[] = {
        {"nothing changed", nullptr},
        {"a signed helper changed after it was signed",
         [](const fs::path& root) { changeByte(root / "Contents/Helpers/sing-box", 1); }},
        {"a helper whose record is malformed",
         [](const fs::path& root) {
             std::ofstream(root / "Contents/Helpers/sing-box", std::ios::binary | std::ios::trunc)
                 << "core"
                 << "garbage!" << std::string("\x08\0\0\0\0\0\0\0", 8) << "TALVOSIGNATURE01";
         }},
        {"a file of a nested bundle",
         [](const fs::path& root) {
             changeByte(root / "Contents/Library/LoginItems/Helper.app/Contents/Resources/helper.sh", 0);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = "Nested" + std::to_string(index++) + ".app";
        // bundle() has already signed the app; the nested helper bundle is added next, and the app
        // is signed again last, so its seal covers any change.
        const fs::path app = bundle(name);
        const std::string helper = name + "/Contents/Library/LoginItems/Helper.app";
        info(helper, "Helper");
        directory.write(helper + "/Contents/MacOS/Helper", "helper", 0755);
        directory.write(helper + "/Contents/Resources/helper.sh", "#!/bin/sh\n", 0755);
        // The nested bundle is signed before the change, so the change breaks its own signature
        // while the outer seal, made later, still agrees.
        sign(RoutingIdentity::helperID, directory / helper);
        if (c.change) {
            c.change(app);
        }
        sign(RoutingIdentity::appID, app);

        // Flags 0x11 pass in every case because the outer seal matches; only 0x19 sees the nested
        // damage.
        EXPECT_NO_THROW(systemCodeSignature().checkValidity(app, 0x11, std::nullopt)) << c.name;
        if (c.change) {
            EXPECT_THROW(systemCodeSignature().checkValidity(app, 0x19, std::nullopt), CodeSignatureError) << c.name;
        } else {
            EXPECT_NO_THROW(systemCodeSignature().checkValidity(app, 0x19, std::nullopt)) << c.name;
        }
    }
}

TEST_F(CodeSignatureTest, CurrentSignerIsTheTeamOfASignedProgramOnly) {
    // The build's probe program prints the signer it finds for itself: "developerID" with the
    // team, or "signature" when it finds none.
    const std::string probe = TALVO_SIGNER_PROBE;
    const fs::path teamSigned = directory / "team-probe";
    fs::copy_file(probe, teamSigned);
    sign(RoutingIdentity::appID, teamSigned);
    // Run directly, with no shell; the team-signed copy exits 0 and reports its team.
    const Outcome signedOutcome = run({teamSigned.string()});
    EXPECT_EQ(signedOutcome.status, 0);
    EXPECT_EQ(signedOutcome.output, "developerID " + team + "\n");

    const fs::path adhoc = directory / "adhoc-probe";
    fs::copy_file(probe, adhoc);
    signAdhoc(RoutingIdentity::appID, adhoc);
    // The ad hoc copy reports signature, with no team.
    EXPECT_EQ(run({adhoc.string()}).output, "signature\n");

    const fs::path unsignedProbe = directory / "unsigned-probe";
    fs::copy_file(probe, unsignedProbe);
    // An unsigned copy gives the same answer as the ad hoc one.
    EXPECT_EQ(run({unsignedProbe.string()}).output, "signature\n");
}

TEST_F(CodeSignatureTest, CurrentSignerOfABundlesMainProgramChecksTheBundle) {
    const fs::path app = directory / "Probe.app";
    info("Probe.app", "Probe");
    directory.write("Probe.app/Contents/Resources/manage-background.sh", "#!/bin/sh\n", 0755);
    fs::create_directories(app / "Contents/MacOS");
    // Placed as a bundle's main executable, the probe's answer depends on the whole bundle's seal.
    fs::copy_file(TALVO_SIGNER_PROBE, app / "Contents/MacOS/Probe");
    sign(RoutingIdentity::appID, app);
    EXPECT_EQ(run({(app / "Contents/MacOS/Probe").string()}).output, "developerID " + team + "\n");

    // Changing one sealed script makes the same executable report signature.
    changeByte(app / "Contents/Resources/manage-background.sh", 0);
    EXPECT_EQ(run({(app / "Contents/MacOS/Probe").string()}).output, "signature\n");
}

TEST_F(CodeSignatureTest, OwnCodeIsThePathTheProgramStartedFromAfterAnUpdateReplacedIt) {
    const fs::path app = directory / "Probe.app";
    info("Probe.app", "Probe");
    fs::create_directories(app / "Contents/MacOS");
    fs::copy_file(TALVO_SIGNER_PROBE, app / "Contents/MacOS/Probe");
    sign(RoutingIdentity::appID, app);
    const fs::path go = directory / "go";
    // std::async runs the probe on another thread so the test can replace the bundle meanwhile;
    // the probe is given the go path and released once the test creates that file.
    auto outcome = std::async(std::launch::async, [&] {
        return run({(app / "Contents/MacOS/Probe").string(), "--after", go.string()});
    });
    // As an update does: the running bundle goes, a new one takes its path.
    // Only once the program runs, or it would start from the new copy or
    // from no file at all.
    const fs::path started = directory / "go.started";
    // The probe shows it is running by creating go.started; up to 30 seconds are allowed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fs::exists(started)) << "the program never started";
    // Renaming, copying back and removing the old copy leaves a new bundle with the same bytes at
    // the original path before go is written.
    fs::rename(app, directory / "Old.app");
    fs::copy(directory / "Old.app", app, fs::copy_options::recursive);
    fs::remove_all(directory / "Old.app");
    directory.write("go", "");
    // The probe still reports the team, judged by the path it started from, which now holds the
    // replacement.
    EXPECT_EQ(outcome.get().output, "developerID " + team + "\n");
}

}  // namespace
}  // namespace talvo
