// The account and update windows' roads against the service's stand-in: the
// road driver runs the account and update models as the windows do, as the
// owner, with the build's trust and the real HTTPS client, against the
// stand-in at the service host with a certificate of the sandbox's
// authority.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/DesktopUpdateFeed.hpp"
#include "standins/support/DeviceCodes.hpp"
#include "tests/e2e/DriverBundleTest.hpp"
#include "tests/e2e/VirtualDisplay.hpp"

namespace talvo::e2e {
namespace {

// Expected as the detail while no account is held: the first state before any check, the last
// state after a revoke, and a refresh after the refused codes, which shows nothing was saved.
constexpr std::string_view notLinked = "尚未连接账户。请从官网获取设备授权码。";
// Expected when the service answers and refuses a code: the revoked code, and each bad code below
// that carries the tlvph_ prefix.
constexpr std::string_view codeRefused = "设备授权码无效或已失效，请从官网重新获取。";

// The stand-in's key, which the sandbox hands it when the build trusts it.
constexpr const char* signingKey = "/usr/lib/talvo-standins/service-signing.key";

// A code the stand-in issued, as issue-device-code makes one.
std::string issuedCode() {
    // Binary mode keeps the key bytes unchanged. SetUp skips the test when this file is absent, so
    // the read only runs when the key exists.
    std::ifstream key(signingKey, std::ios::binary);
    // The two istreambuf_iterators read the stream to its end without skipping whitespace, so
    // every byte of the key reaches DeviceCodes.
    const Bytes bytes(std::istreambuf_iterator<char>(key), std::istreambuf_iterator<char>{});
    // Signed with the same key the service holds, so the service should take the code as one it
    // issued itself.
    return standin::DeviceCodes(bytes).issue();
}

class ServiceRoadTest : public DriverBundleTest {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(signingKey)) {
            // Skipping before the base SetUp means no driver bundle is prepared for a build that
            // trusts a different service.
            GTEST_SKIP() << "the build trusts a service of its own, not the sandbox's stand-in";
        }
        DriverBundleTest::SetUp();
    }

    // A missing "states" yields JSON null, whose size() is 0, so the size assertions fail and
    // print the dump instead of throwing.
    nlohmann::json states(const std::string& arguments) { return driver(arguments).value("states", nlohmann::json()); }
};

TEST_F(ServiceRoadTest, AnIssuedCodeIsLinkedRefreshedAndRevoked) {
    const std::string code = issuedCode();
    // Steps in order: open the account window, refresh, check the quoted code, confirm, refresh;
    // one state per step gives the four checked below. shellQuote keeps the "check:" argument as
    // one word.
    const nlohmann::json linked = states("account refresh " + shellQuote("check:" + code) + " confirm refresh");
    ASSERT_EQ(linked.size(), 4u) << linked.dump();
    EXPECT_EQ(linked[0].value("detail", ""), notLinked);
    EXPECT_EQ(linked[1].value("detail", ""), "请确认下方账户属于你，再保存到这台 Mac。") << linked[1].dump();
    EXPECT_EQ(linked[1].value("login", ""), "demo-" + code.substr(6, 6) + "@talvo.test");
    EXPECT_EQ(linked[1].value("serviceID", ""), "talvo.standin");
    // The default is the opposite of the expected value, so a missing field fails the check.
    EXPECT_EQ(linked[1].value("connected", true), false);
    EXPECT_EQ(linked[2].value("detail", ""), "账户已连接。设备授权码已保存在这台 Mac 的钥匙串中。") << linked[2].dump();
    EXPECT_EQ(linked[2].value("connected", false), true);
    EXPECT_EQ(linked[3].value("detail", ""), "账户已核对。") << linked[3].dump();
    EXPECT_EQ(linked[3].value("serviceID", ""), "talvo.standin");

    // A window opened later finds the account and revokes it.
    const nlohmann::json revoked = states("account refresh revoke refresh");
    ASSERT_EQ(revoked.size(), 3u) << revoked.dump();
    EXPECT_EQ(revoked[0].value("detail", ""), "账户已核对。") << revoked[0].dump();
    EXPECT_EQ(revoked[1].value("detail", ""), "此设备的账户授权已撤销，现有网络连接保持不变。") << revoked[1].dump();
    EXPECT_EQ(revoked[1].value("connected", true), false);
    EXPECT_EQ(revoked[2].value("detail", ""), notLinked);

    // The service no longer accepts the revoked code.
    const nlohmann::json again = states("account " + shellQuote("check:" + code));
    // at() rather than [] so an empty states array throws inside the test instead of reading out
    // of range.
    EXPECT_EQ(again.at(0).value("detail", ""), codeRefused) << again.dump();
    EXPECT_EQ(again.at(0).value("connected", true), false);
}

TEST_F(ServiceRoadTest, ACodeTheServiceNeverIssuedIsRefusedAndNothingIsSaved) {
    const std::string issued = issuedCode();
    std::string forged = issued;
    // Flips only the last character between '0' and '1' (any other character becomes '0'), so the
    // forged code keeps the issued length and prefix but no longer matches its signature.
    forged.back() = forged.back() == '0' ? '1' : '0';
    // Three bad forms: the forged code, the prefix followed by 48 'a's, and the issued code
    // without its first six characters.
    const std::string codes[] = {forged, "tlvph_" + std::string(48, 'a'), issued.substr(6)};
    for (const std::string& code : codes) {
        const nlohmann::json checked = states("account " + shellQuote("check:" + code));
        ASSERT_EQ(checked.size(), 1u) << code;
        const std::string expected =
            code.starts_with("tlvph_") ? std::string(codeRefused)
                                       : "未能连接账户，未保存新授权。请检查设备授权码和网络后重试；若系统询问钥匙串权限，请按提示处理。";
        EXPECT_EQ(checked[0].value("detail", ""), expected) << code;
        // The "?" default makes a missing login fail: the field must be present and empty.
        EXPECT_EQ(checked[0].value("login", "?"), "") << code;
    }
    // A refresh after all three shows no account, so none of the refused checks saved anything.
    EXPECT_EQ(states("account refresh").at(0).value("detail", ""), notLinked);
}

TEST_F(ServiceRoadTest, TheOfferedInstallerIsDownloadedCheckedAndOpenedAsADiskImage) {
    // The desktop's opener is the display's, as in scripts/run.
    const VirtualDisplay display;
    ASSERT_TRUE(display.up()) << "Xvfb did not start";
    const std::string downloads = std::string(ownerHome) + "/Downloads";
    // The download directory is created owned by uid and gid 501 so the driver, running as the
    // owner, can write into it.
    ASSERT_EQ(run("install -d -o 501 -g 501 " + shellQuote(downloads)).status, 0);
    // The display's environment is passed so that opening the downloaded image goes through the X
    // display's opener.
    const nlohmann::json result = driver("update " + shellQuote(downloads + "/Talvo-IP-Mac.dmg"),
                                         "QT_QPA_PLATFORM=xcb DISPLAY=" + display.name());
    const nlohmann::json& steps = result["states"];
    ASSERT_EQ(steps.size(), 3u) << result.dump();
    const std::string version = steps[0].value("offerVersion", "");
    // The offered version must parse as strictly greater than the running one.
    EXPECT_TRUE(DesktopUpdate::versionIsGreater(DesktopUpdate::parseVersion(version),
                                                DesktopUpdate::parseVersion(result.value("currentVersion", ""))))
        << version << " over " << result.value("currentVersion", "");
    EXPECT_EQ(steps[0].value("detail", ""), "发现新版本 " + version + "。下载完成并校验后，可打开安装包覆盖更新。")
        << steps[0].dump();
    // The menu's reminder.
    EXPECT_EQ(steps[0].value("reminderVersion", ""), version);

    EXPECT_EQ(steps[1].value("detail", ""), "新版已下载并通过校验。保存工作后，点击“打开安装包”继续。") << steps[1].dump();
    EXPECT_EQ(steps[1].value("downloaded", ""), downloads + "/Talvo-IP-Mac.dmg");
    struct stat saved {};
    ASSERT_EQ(::stat((downloads + "/Talvo-IP-Mac.dmg").c_str(), &saved), 0);
    // The downloaded file must belong to the owner, not to root.
    EXPECT_EQ(saved.st_uid, ownerUid);

    EXPECT_EQ(steps[2].value("detail", ""), "已打开安装磁盘。双击其中的“安装 Talvo IP.pkg”，按提示更新；完成后可推出该磁盘。")
        << steps[2].dump();
    const std::string package = "/Volumes/Talvo IP " + version + "/安装 Talvo IP.pkg";
    // The disk image is attached after the driver returns, so the package inside the versioned
    // volume is polled for, with a limit of 10.
    EXPECT_TRUE(pollFor(10, [&] { return std::filesystem::exists(package); })) << package;
    // Detaches every volume so later cases find /Volumes empty.
    run("rm -rf /Volumes/*");
}


// The stand-in macOS opens only a disk image, and attaches one only when
// everything in it lies inside its one volume.
TEST_F(ServiceRoadTest, TheDesktopsOpenerAttachesOnlyWellFormedDiskImages) {
    const std::string place = std::string(ownerHome) + "/opened";
    ASSERT_EQ(run("install -d -o 501 -g 501 " + place).status, 0);
    const auto asOwner = [&](const std::string& command) { return run("cd " + place + " && " + command, ownerUid); };
    ASSERT_EQ(asOwner("mkdir -p 'Vol A' 'Vol B' && echo x > 'Vol A/f' && echo y > 'Vol B/g' && echo z > loose").status, 0);
    // Builds the cases: two top-level volumes, an entry rewritten to "Vol A/../f" that points
    // outside its volume, a loose file with no volume, a plain text file, and a well-formed image
    // whose name holds a literal "%20".
    ASSERT_EQ(asOwner("tar -cf two.dmg 'Vol A' 'Vol B' && tar -cf escape.dmg 'Vol A' --transform='s,^Vol A/f,Vol A/../f,' "
                      "&& tar -cf flat.dmg loose && echo plain > text.dmg && cp loose notes.txt && tar -cf good%20one.dmg 'Vol A'")
                  .status,
              0);
    struct Case {
        std::string target;
        int status;
    };
    // Non-image targets expect exit status 3 and malformed or missing images status 2; after every
    // case /Volumes must still be empty.
    const Case cases[] = {
        {"https://service.talvo.test/talvo-ip.html", 3},
        {"file://" + place + "/notes.txt", 3},
        {"file://" + place + "/text.dmg", 2},
        {"file://" + place + "/flat.dmg", 2},
        {"file://" + place + "/two.dmg", 2},
        {"file://" + place + "/escape.dmg", 2},
        {"file://" + place + "/missing.dmg", 2},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(asOwner("xdg-open " + shellQuote(item.target) + " 2>/dev/null").status, item.status) << item.target;
        EXPECT_EQ(run("ls -A /Volumes").output, "") << item.target;
    }
    // Qt sends the path percent-encoded.
    EXPECT_EQ(asOwner("xdg-open " + shellQuote("file://" + place + "/good%2520one.dmg")).status, 0);
    // The volume is named after the image's one top-level directory.
    EXPECT_EQ(run("cat '/Volumes/Vol A/f'").output, "x\n");
    run("rm -rf /Volumes/* " + place);
}

}  // namespace
}  // namespace talvo::e2e
