// The app bundle as the build leaves it: the checks the app makes of its
// own installation before it changes anything must pass on it, and must
// still notice a changed file.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/RoutingIdentity.hpp"
#include "core/Sha256.hpp"
#include "platform/PropertyList.hpp"
#include "platform/StandInCodeSignature.hpp"
#include "tests/support/SystemRoutingTesting.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using RoutingIdentity::Signer;

// Both the bundle path and the signing team come from compile definitions set by the build.
const fs::path builtBundle = TALVO_APP_BUNDLE;
const Signer buildSigner = Signer::developerID(TALVO_SIGNING_TEAM);

// Returns the SystemRoutingError that verify raises, or std::nullopt when the code passes the
// check.
std::optional<SystemRoutingError> verifyFailure(const fs::path& code, std::string_view identifier) {
    return test::systemRoutingErrorOf(
        [&] { RoutingIdentity::verify(code, identifier, buildSigner, systemCodeSignature()); });
}

// The bundle and every program inside it must verify against the identifier listed for it and the
// build's team.
TEST(BuiltBundleTest, EveryProgramAndTheBundleCarryTheirIdentityFromTheBuildsTeam) {
    struct SignedCode {
        fs::path path;
        std::string_view identifier;
    };
    const SignedCode signedCode[] = {
        {builtBundle, RoutingIdentity::appID},
        {builtBundle / "Contents/MacOS/TalvoAgent", RoutingIdentity::connectionID},
        {builtBundle / "Contents/MacOS/TalvoRouting", RoutingIdentity::helperID},
        {builtBundle / "Contents/Helpers/sing-box", RoutingIdentity::coreID},
    };
    for (const SignedCode& code : signedCode) {
        EXPECT_EQ(verifyFailure(code.path, code.identifier), std::nullopt) << code.path;
    }
}

// The section names of a 64-bit ELF file's bytes; empty when they cannot be
// read.
std::vector<std::string> sectionNames(const std::string& bytes) {
    // The header is copied out with memcpy rather than cast in place; a file shorter than the
    // header gives no names.
    Elf64_Ehdr header{};
    if (bytes.size() < sizeof header) {
        return {};
    }
    std::memcpy(&header, bytes.data(), sizeof header);
    // An entry lying past the end of the bytes comes back zeroed instead of being read out of
    // range.
    const auto sectionAt = [&](std::size_t index) {
        Elf64_Shdr section{};
        const std::size_t at = header.e_shoff + index * sizeof section;
        if (at + sizeof section <= bytes.size()) {
            std::memcpy(&section, bytes.data() + at, sizeof section);
        }
        return section;
    };
    // e_shstrndx selects the section that holds the names; each sh_name is an offset into it, so
    // with sh_offset 0x1000 and sh_name 0x1b a name starts at byte 0x101b.
    const Elf64_Shdr names = sectionAt(header.e_shstrndx);
    std::vector<std::string> found;
    for (std::size_t index = 0; index < header.e_shnum; ++index) {
        const std::size_t at = names.sh_offset + sectionAt(index).sh_name;
        // Only names that start inside the bytes are taken; c_str's terminating null bounds the
        // read at the end.
        if (at < bytes.size()) {
            found.emplace_back(bytes.c_str() + at);
        }
    }
    return found;
}

// A stripped program has no .debug_* sections and no .symtab, but keeps a .gnu_debuglink. Its
// debug file sits at "<bundle>.debug/<program name>.debug".
TEST(BuiltBundleTest, ProgramsAreStrippedAndLinkTheirDebugInformationKeptBesideTheBundle) {
    for (const char* program : {"Contents/MacOS/Talvo IP", "Contents/MacOS/TalvoAgent", "Contents/MacOS/TalvoRouting",
                                "Contents/Helpers/sing-box"}) {
        const fs::path path = builtBundle / program;
        const std::vector<std::string> sections = sectionNames(test::readFile(path));
        ASSERT_FALSE(sections.empty()) << program;
        for (const std::string& section : sections) {
            EXPECT_FALSE(section.starts_with(".debug_") || section == ".symtab") << program << " keeps " << section;
        }
        EXPECT_NE(std::find(sections.begin(), sections.end(), ".gnu_debuglink"), sections.end()) << program;
        const fs::path debug = builtBundle.string() + ".debug/" + path.filename().string() + ".debug";
        EXPECT_TRUE(fs::is_regular_file(debug)) << debug;
    }
}

TEST(BuiltBundleTest, ManifestNamesTheCoreAsSigned) {
    // The manifest's binarySHA256 must equal the SHA-256 of the core helper that ships in the
    // bundle.
    const PropertyList manifest = PropertyList::readFile(builtBundle / "Contents/Resources/CoreManifest.plist");
    const PropertyList* digest = manifest.find("binarySHA256");
    ASSERT_NE(digest, nullptr);
    ASSERT_NE(digest->string(), nullptr);
    EXPECT_EQ(*digest->string(), sha256Hex(test::readFile(builtBundle / "Contents/Helpers/sing-box")));
}

TEST(BuiltBundleTest, OneChangedByteOfTheManagementScriptBreaksTheSeal) {
    const test::TempDir directory;
    const fs::path copy = directory / "Talvo IP.app";
    // copy_symlinks keeps the bundle's links as links, as the seal expects.
    fs::copy(builtBundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The seal names files relative to the bundle, so a faithful copy passes.
    ASSERT_EQ(verifyFailure(copy, RoutingIdentity::appID), std::nullopt);

    const fs::path script = copy / "Contents/Resources/manage-background.sh";
    std::string contents = test::readFile(script);
    ASSERT_FALSE(contents.empty());
    // Flipping the lowest bit of the middle byte changes one byte and keeps the file's size.
    contents[contents.size() / 2] ^= 0x01;
    std::ofstream(script, std::ios::binary | std::ios::trunc) << contents;

    // The single changed byte must be reported as a signature error.
    EXPECT_EQ(verifyFailure(copy, RoutingIdentity::appID), SystemRoutingError::signature);
}

}  // namespace
}  // namespace talvo
