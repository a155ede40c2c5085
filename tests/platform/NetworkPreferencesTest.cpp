/*
 * Tests a file-backed network preferences store through its sessions. A session lists the services
 * found in the stored file and reads or stages each one's proxy configuration. An authorized,
 * locked session writes staged changes to the stored file with commitChanges. applyChanges then
 * puts them into the applied file, which StoredSystemProxySettings reads as the settings in force.
 * Other cases cover the lock: it blocks a second holder, refuses unsafe lock-file modes and needs
 * write access to the directory. Unreadable or missing files yield no session or no list.
 */
#include "platform/NetworkPreferences.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/SystemProxySettings.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;
using Service = NetworkPreferencesSession::Service;

// Proxy configuration of the Wi-Fi service. Later tests copy it to the Ethernet service and look
// for it in the settings in force.
const Dictionary wifiProxies{{"HTTPEnable", 1}, {"HTTPProxy", "10.0.0.1"}, {"HTTPPort", 3128}};

// With no proxies the service still gets an empty Proxies protocol, only without a "Configuration"
// key. The listing then reports the protocol present but its configuration absent.
Dictionary service(const char* id, const char* type, const char* device, std::optional<Dictionary> proxies,
                   bool enabled = true) {
    Dictionary proxiesProtocol;
    if (proxies) {
        proxiesProtocol.emplace("Configuration", *proxies);
    }
    return {{"ServiceID", id},
            {"Enabled", enabled},
            {"Interface", Dictionary{{"Type", type}, {"DeviceName", device}}},
            {"Protocols", Dictionary{{"Proxies", proxiesProtocol}}}};
}

class NetworkPreferencesTest : public ::testing::Test {
protected:
    NetworkPreferencesTest() {
        std::filesystem::create_directories(directory);
        // The last entry has only a user-defined name. It is listed with no ID, type or device,
        // counts as enabled, and has both flags false.
        const Array services{
            service("wifi", "IEEE80211", "en0", wifiProxies),
            service("ethernet", "Ethernet", "en1", std::nullopt),
            service("off", "Ethernet", "en2", Dictionary{}, false),
            Dictionary{{"UserDefinedName", "no ID, interface or protocols"}},
        };
        store(FileNetworkPreferences::storedFile, services);
        store(FileNetworkPreferences::appliedFile, services);
    }

    // temp.write takes a path relative to the temporary root, hence lexically_relative. The
    // services are wrapped under "NetworkServices" and written as an XML property list with mode
    // 0644.
    void store(std::string_view file, const Array& services) {
        temp.write((directory / file).lexically_relative(temp.path()).string(),
                   textOf(PropertyList(Dictionary{{"NetworkServices", services}}).serialize(PropertyListFormat::xml)),
                   0644);
    }

    test::TempDir temp;
    const std::filesystem::path directory = temp / "SystemConfiguration";
    FileNetworkPreferences preferences{directory};
    const Authorization authorization;
};

// Services keep their file order. An absent configuration (index 1) and an empty dictionary (index
// 2) stay distinct, and an index past the end (7) gives nullopt.
TEST_F(NetworkPreferencesTest, ServicesAreListedWithTheirInterfacesAndProxies) {
    const auto session = preferences.open("Talvo IP");
    ASSERT_TRUE(session);
    const auto services = session->services();
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 4u);
    EXPECT_EQ((*services)[0], (Service{"wifi", true, true, "IEEE80211", "en0", true}));
    EXPECT_EQ((*services)[1], (Service{"ethernet", true, true, "Ethernet", "en1", true}));
    EXPECT_EQ((*services)[2], (Service{"off", false, true, "Ethernet", "en2", true}));
    EXPECT_EQ((*services)[3], (Service{std::nullopt, true, false, std::nullopt, std::nullopt, false}));
    EXPECT_EQ(session->proxiesConfiguration(0), PropertyList(wifiProxies));
    EXPECT_EQ(session->proxiesConfiguration(1), std::nullopt);
    EXPECT_EQ(session->proxiesConfiguration(2), PropertyList(Dictionary{}));
    EXPECT_EQ(session->proxiesConfiguration(7), std::nullopt);
}

// Index 3 has no Proxies protocol, so setting its configuration fails. Staged changes are seen
// only by the writer until commitChanges. After the commit the settings in force still show the
// old HTTPProxy, because only applyChanges rewrites the applied file.
TEST_F(NetworkPreferencesTest, ChangesAreStagedThenStoredThenPutIntoEffect) {
    StoredSystemProxySettings inEffect(directory);
    const auto writer = preferences.openAuthorized("Talvo IP", authorization);
    ASSERT_TRUE(writer->lock());
    ASSERT_TRUE(writer->setProxiesConfiguration(1, PropertyList(wifiProxies)));
    ASSERT_TRUE(writer->setProxiesConfiguration(0, std::nullopt));
    EXPECT_FALSE(writer->setProxiesConfiguration(3, PropertyList(Dictionary{})));
    EXPECT_EQ(writer->proxiesConfiguration(1), PropertyList(wifiProxies));
    EXPECT_EQ(preferences.open("reader")->proxiesConfiguration(1), std::nullopt);

    ASSERT_TRUE(writer->commitChanges());
    const auto reader = preferences.open("reader");
    EXPECT_EQ(reader->proxiesConfiguration(0), std::nullopt);
    // Clearing a configuration leaves the Proxies protocol itself in place, so hasProxies stays
    // true.
    EXPECT_TRUE((*reader->services())[0].hasProxies);
    EXPECT_EQ(reader->proxiesConfiguration(1), PropertyList(wifiProxies));
    EXPECT_EQ(inEffect.current()->find("HTTPProxy")->string()[0], "10.0.0.1");

    ASSERT_TRUE(writer->applyChanges());
    const auto settings = inEffect.current();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->find("HTTPProxy"), nullptr);
    // After apply the Wi-Fi service's cleared configuration leaves no top-level HTTPProxy.
    // __SCOPED__ holds one entry per enabled device: en0 empty and en1 with the copied proxies.
    // The disabled en2 is left out.
    EXPECT_EQ(*settings->find("__SCOPED__"), PropertyList(Dictionary{{"en0", Dictionary{}}, {"en1", wifiProxies}}));
    writer->unlock();
}

// An unauthorized session may stage changes but can neither lock nor store them. An authorized one
// that never locked cannot commit, and synchronize drops what it staged.
TEST_F(NetworkPreferencesTest, OnlyAuthorizedLockedPreferencesAreStored) {
    const auto reader = preferences.open("Talvo IP");
    EXPECT_FALSE(reader->lock());
    EXPECT_TRUE(reader->setProxiesConfiguration(1, PropertyList(wifiProxies)));
    EXPECT_FALSE(reader->commitChanges());
    EXPECT_FALSE(reader->applyChanges());

    const auto writer = preferences.openAuthorized("Talvo IP", authorization);
    EXPECT_TRUE(writer->setProxiesConfiguration(1, PropertyList(wifiProxies)));
    EXPECT_FALSE(writer->commitChanges());
    writer->synchronize();
    EXPECT_EQ(writer->proxiesConfiguration(1), std::nullopt);
    EXPECT_EQ(preferences.open("reader")->proxiesConfiguration(1), std::nullopt);
}

// A second lock call waits instead of failing. After 200 ms it has still not returned, and it
// succeeds once the holder unlocks.
TEST_F(NetworkPreferencesTest, TheLockWaitsForItsHolder) {
    const auto holder = preferences.openAuthorized("first", authorization);
    ASSERT_TRUE(holder->lock());
    std::atomic<bool> taken = false;
    std::thread waiter([&] {
        const auto second = preferences.openAuthorized("second", authorization);
        taken = second->lock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(taken);
    holder->unlock();
    waiter.join();
    EXPECT_TRUE(taken);
}

// The lock file is created 0660 with the directory's group. Each of the four other modes tried
// makes lock fail, 0600 included, and so does a directory at the lock path.
TEST_F(NetworkPreferencesTest, OnlyTheStoresGroupMayOpenTheLockFile) {
    ASSERT_TRUE(preferences.openAuthorized("first", authorization)->lock());
    const std::filesystem::path lock = directory / FileNetworkPreferences::lockFile;
    struct stat made {};
    struct stat store {};
    ASSERT_EQ(::stat(lock.c_str(), &made), 0);
    ASSERT_EQ(::stat(directory.c_str(), &store), 0);
    EXPECT_EQ(made.st_mode & 07777, 0660u);
    EXPECT_EQ(made.st_gid, store.st_gid);

    // A lock file others could open, or a directory in its place, is not
    // taken: holding it would let anyone make the changers wait.
    for (const mode_t mode : {0644, 0664, 0666, 0600}) {
        ASSERT_EQ(::chmod(lock.c_str(), mode), 0);
        EXPECT_FALSE(preferences.openAuthorized("Talvo IP", authorization)->lock()) << std::oct << mode;
    }
    std::filesystem::remove(lock);
    std::filesystem::create_directory(lock);
    EXPECT_FALSE(preferences.openAuthorized("Talvo IP", authorization)->lock());
}

// A missing directory gives no session at all. An unparsable file, or "NetworkServices" that is
// not an array, gives a session whose services() is nullopt. Removing the stored file instead
// gives an empty list.
TEST_F(NetworkPreferencesTest, WhatCannotBeReadIsNoList) {
    EXPECT_EQ(FileNetworkPreferences(temp / "missing").open("Talvo IP"), nullptr);
    EXPECT_EQ(FileNetworkPreferences(temp / "missing").openAuthorized("Talvo IP", authorization), nullptr);
    EXPECT_EQ(StoredSystemProxySettings(temp / "missing").current(), std::nullopt);

    temp.write("SystemConfiguration/preferences.plist", "not a property list");
    EXPECT_EQ(preferences.open("Talvo IP")->services(), std::nullopt);
    temp.write("SystemConfiguration/preferences.plist",
               textOf(PropertyList(Dictionary{{"NetworkServices", 1}}).serialize(PropertyListFormat::xml)));
    EXPECT_EQ(preferences.open("Talvo IP")->services(), std::nullopt);
    std::filesystem::remove(directory / FileNetworkPreferences::storedFile);
    EXPECT_EQ(preferences.open("Talvo IP")->services(), std::vector<Service>{});
}

// Root is skipped because it could still write the read-and-enter-only directory, and lock would
// then succeed.
TEST_F(NetworkPreferencesTest, WithoutTheRightToWriteTheStoreThereIsNoLock) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write any directory";
    }
    std::filesystem::permissions(directory, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(preferences.openAuthorized("Talvo IP", authorization)->lock());
}

// Here the disabled service comes first and carries SOCKSEnable. The expected top level equals the
// Wi-Fi proxies with no SOCKSEnable. __SCOPED__ lists only the enabled en0 and en1, with en1 empty
// because it has no configuration.
TEST_F(NetworkPreferencesTest, TheSettingsInForceComeFromThePrimaryService) {
    store(FileNetworkPreferences::appliedFile,
          {service("off", "Ethernet", "en2", Dictionary{{"SOCKSEnable", 1}}, false),
           service("wifi", "IEEE80211", "en0", wifiProxies), service("ethernet", "Ethernet", "en1", std::nullopt)});
    Dictionary expected = wifiProxies;
    expected.emplace("__SCOPED__", Dictionary{{"en0", wifiProxies}, {"en1", Dictionary{}}});
    EXPECT_EQ(StoredSystemProxySettings(directory).current(), PropertyList(expected));
}

}  // namespace
}  // namespace talvo
