/*
 * Tests FileAppPreferences, which reads one domain's property list from a user folder and from a
 * managed folder. Managed keys override the user's and count as forced. Values load on first use
 * and stay until synchronize is called again. Synchronize fails, leaving no value and nothing
 * forced, when it cannot trust the managed side (others may write the file or folder, the file is
 * a link, or it belongs to another owner), when the user file is no dictionary, or when the domain
 * name holds a parent-directory step.
 */
#include "platform/AppPreferences.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using Dictionary = PropertyList::Dictionary;

// Domain both files are named after (name plus .plist), so lookups with it reach what the fixture
// writes.
constexpr std::string_view chrome = "com.google.Chrome";

std::string plist(const PropertyList& value) {
    return textOf(value.serialize(PropertyListFormat::xml));
}

// A user's preferences folder and managed folder, the managed one trusted
// when it is the test's own user's.
struct Places {
    // The managed folder is set to 0755 because a folder others may write makes synchronize fail,
    // as the perms::all case below shows.
    Places() {
        fs::create_directories(userDirectory);
        fs::create_directories(managedDirectory);
        fs::permissions(managedDirectory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    }

    void user(const Dictionary& values) { temp.write("user/com.google.Chrome.plist", plist(values), 0600); }
    // The default 0644 passes the trust check; the mode parameter lets a case make the file
    // writable by others.
    void managed(const Dictionary& values, int mode = 0644) {
        temp.write("managed/talvo/com.google.Chrome.plist", plist(values), mode);
    }

    test::TempDir temp;
    const fs::path userDirectory = temp / "user";
    const fs::path managedDirectory = temp / "managed" / "talvo";
    // Members initialize in declaration order, so temp and both paths exist before this is built;
    // trusting ::geteuid() makes the files this process writes count as the trusted owner's.
    FileAppPreferences preferences{userDirectory, managedDirectory, ::geteuid()};
};

// Inheriting Places lets each test reach preferences, user() and managed() directly.
class FileAppPreferencesTest : public ::testing::Test, protected Places {};

TEST_F(FileAppPreferencesTest, AForcedValueWinsOverTheUsersOwn) {
    // With neither file present, synchronize still succeeds and every lookup comes back empty.
    EXPECT_TRUE(preferences.synchronize(chrome));
    EXPECT_EQ(preferences.copyValue("ProxyMode", chrome), std::nullopt);
    EXPECT_EQ(preferences.copyKeyList(chrome), std::nullopt);

    user({{"ProxyMode", "direct"}, {"HomepageLocation", "https://example.com"}});
    managed({{"ProxyMode", "fixed_servers"}, {"ProxyServer", "127.0.0.1:7890"}});
    // Needed here: without it the empty state read above would still be served, as the next test
    // shows.
    ASSERT_TRUE(preferences.synchronize(chrome));
    EXPECT_EQ(preferences.copyValue("ProxyMode", chrome), PropertyList("fixed_servers"));
    EXPECT_EQ(preferences.copyValue("HomepageLocation", chrome), PropertyList("https://example.com"));
    EXPECT_TRUE(preferences.valueIsForced("ProxyMode", chrome));
    EXPECT_TRUE(preferences.valueIsForced("ProxyServer", chrome));
    EXPECT_FALSE(preferences.valueIsForced("HomepageLocation", chrome));
    // The key list is the user's own.
    EXPECT_EQ(preferences.copyKeyList(chrome), (std::vector<std::string>{"HomepageLocation", "ProxyMode"}));
}

// The first lookup loads the domain without an explicit synchronize; removing the file afterwards
// changes nothing until synchronize rereads it.
TEST_F(FileAppPreferencesTest, ValuesStayAsReadUntilTheDomainIsSynchronized) {
    managed({{"ProxyMode", "direct"}});
    EXPECT_EQ(preferences.copyValue("ProxyMode", chrome), PropertyList("direct"));
    fs::remove(managedDirectory / "com.google.Chrome.plist");
    EXPECT_TRUE(preferences.valueIsForced("ProxyMode", chrome));
    EXPECT_TRUE(preferences.synchronize(chrome));
    EXPECT_FALSE(preferences.valueIsForced("ProxyMode", chrome));
}

TEST_F(FileAppPreferencesTest, ADomainThatCannotBeTrustedOrReadFailsToSynchronize) {
    struct DomainCase {
        const char* name;
        void (*arrange)(Places&);
    };
    const DomainCase cases[] = {
        {"a managed file others may write",
         [](Places& t) {
             t.managed({{"ProxyMode", "direct"}}, 0666);
         }},
        {"a managed folder others may write", [](Places& t) { fs::permissions(t.managedDirectory, fs::perms::all); }},
        {"a managed file that is a link",
         [](Places& t) {
             // The link's target is a well-formed 0644 file, so the link itself is all that gets
             // refused.
             t.temp.write("elsewhere.plist", plist(Dictionary{{"ProxyMode", "direct"}}), 0644);
             fs::create_symlink(t.temp / "elsewhere.plist", t.managedDirectory / "com.google.Chrome.plist");
         }},
        {"a user file that is no property list", [](Places& t) { t.temp.write("user/com.google.Chrome.plist", "{"); }},
        {"a user file that is no dictionary",
         [](Places& t) { t.temp.write("user/com.google.Chrome.plist", plist(PropertyList::Array{})); }},
    };
    for (const DomainCase& domainCase : cases) {
        SCOPED_TRACE(domainCase.name);
        // A fresh Places per case keeps one case's files and loaded state out of the next.
        Places fresh;
        domainCase.arrange(fresh);
        EXPECT_FALSE(fresh.preferences.synchronize(chrome));
        EXPECT_EQ(fresh.preferences.copyValue("ProxyMode", chrome), std::nullopt);
        EXPECT_FALSE(fresh.preferences.valueIsForced("ProxyMode", chrome));
    }

    // Values forced by anyone but the trusted owner count for nothing.
    managed({{"ProxyMode", "direct"}});
    // Trusting uid + 1 means files owned by this process's user no longer count as the trusted
    // owner's.
    EXPECT_FALSE(FileAppPreferences(userDirectory, managedDirectory, ::geteuid() + 1).synchronize(chrome));
    // A domain holding a parent-directory step is refused outright.
    EXPECT_FALSE(preferences.synchronize("../com.google.Chrome"));
}

}  // namespace
}  // namespace talvo
