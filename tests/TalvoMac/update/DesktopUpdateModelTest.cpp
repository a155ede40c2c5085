// The update model on a Qt Core event loop, against the loopback HTTPS server
// serving a feed signed at test time and its installer, with a clock the
// tests set.

#include "TalvoMac/update/DesktopUpdateModel.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/Sha256.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/Gate.hpp"
#include "tests/support/SignedUpdateFeed.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using Server = test::TestHttpsServer;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace sentence {
// The model's detail texts are compared word for word, so a changed wording in the model must be
// changed here too; each test names the outcome it expects through these constants.
constexpr const char* noTrust = "在线更新尚未开通，请从官网下载页查看。当前连接不受影响。";
constexpr const char* downloaded = "新版已下载并通过校验。保存工作后，点击“打开安装包”继续。";
constexpr const char* opened = "已打开安装磁盘。双击其中的“安装 Talvo IP.pkg”，按提示更新；完成后可推出该磁盘。";
constexpr const char* cancelled = "已取消。当前连接保持不变，可重新检查更新。";
constexpr const char* failed = "本次更新未完成。请重新检查后再试，或从官网下载。当前连接保持不变。";
constexpr const char* current = "当前已是最新版本。";
constexpr const char* notPublished = "新版安装包尚未发布，请稍后再检查。";
}  // namespace sentence

using test::waitUntil;

using test::SignedUpdateFeed;
// Every model here is made with tenOClock as its start, and its first automatic check falls 60
// seconds later, as the first test's opening expectation shows.
constexpr sys_seconds tenOClock = SignedUpdateFeed::tenOClock;

// Each test gets its own server, trust, feed fields, reply hooks and atomic clock from
// SignedUpdateFeed, plus a fresh temporary directory and a model with the trust. Member order
// matters: the base is built first, so make() can read server and clock, and temporary comes
// before directory.
class DesktopUpdateModelTest : public ::testing::Test, protected SignedUpdateFeed {
protected:
    test::TempDir temporary;
    // fs::canonical needs the directory to exist, so this member must stay below temporary.
    const fs::path directory = fs::canonical(temporary.path());
    std::shared_ptr<DesktopUpdateModel> model = make(trust);

    // Waits for the model to go idle before the members and the base with its server are torn
    // down, so no running check or download outlives them.
    ~DesktopUpdateModelTest() override {
        EXPECT_TRUE(waitUntil([this] { return !model->busy(); }));
    }

    // The clock lambda reads the shared atomic clock on each call, so a test moves the model's
    // time by storing into clock. Passing std::nullopt makes a model without trust, which answers
    // a check with the noTrust sentence.
    std::shared_ptr<DesktopUpdateModel> make(std::optional<DesktopUpdateTrust> with,
                                             std::string currentVersion = "1.2.3") {
        return DesktopUpdateModel::make(std::move(with), std::move(currentVersion), "15.1.0", server.configuration(),
                                        tenOClock, [this] { return system_clock::time_point(clock.load()); });
    }

    // Asserting on settle() makes a hung operation fail the test instead of blocking it.
    bool settle() {
        return waitUntil([this] { return !model->busy(); });
    }

    void checkNow() {
        // A check by hand (automatic false) at the current test clock.
        model->check(false, clock.load());
        ASSERT_TRUE(settle());
    }

    void downloadTo(const fs::path& destination) {
        model->download(destination);
        ASSERT_TRUE(settle());
    }

    // Converted to std::string so it compares directly with the sentence constants.
    std::string detail() const { return model->detail().toStdString(); }
};

// Walk: at 10:00:59 the automatic check is one second early and sends nothing. At 10:01 it
// requests, and next becomes 10:01 plus 24h. At 12:00 it is skipped again. A check by hand at
// 11:00 requests despite that and, although it fails, moves next to 11:00 + 24h = tenOClock + 25h.
TEST_F(DesktopUpdateModelTest, AutomaticChecksWaitTheirTurn) {
    struct Step {
        const char* name;
        bool automatic;
        sys_seconds at;
        bool feedFails;
        bool requests;
        sys_seconds next;
    };
    const Step steps[] = {
        {"one second early", true, tenOClock + 59s, false, false, tenOClock + 60s},
        {"on time", true, tenOClock + 60s, false, true, tenOClock + 60s + 24h},
        {"again the same day", true, tenOClock + 2h, false, false, tenOClock + 60s + 24h},
        {"by hand, failing", false, tenOClock + 1h, true, true, tenOClock + 25h},
    };
    EXPECT_EQ(model->nextAutomaticCheck(), tenOClock + 60s);
    for (const Step& step : steps) {
        if (step.feedFails) {
            // The feed answers 500 from this step on, so the check by hand ends in the failed
            // sentence.
            feedReply = [] { return plain("", 500); };
        }
        const std::size_t before = server.requests().size();
        model->check(step.automatic, step.at);
        ASSERT_TRUE(settle()) << step.name;
        // The server's request count tells whether a check actually went out.
        EXPECT_EQ(server.requests().size(), before + (step.requests ? 1 : 0)) << step.name;
        EXPECT_EQ(model->nextAutomaticCheck(), step.next) << step.name;
    }
    EXPECT_EQ(detail(), sentence::failed);

    // Without trust, a check by hand returns at once without busy work and sends nothing. It still
    // moves the next automatic check to 1h + 24h.
    model = make(std::nullopt);
    const std::size_t before = server.requests().size();
    model->check(false, tenOClock + 1h);
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(detail(), sentence::noTrust);
    EXPECT_EQ(model->nextAutomaticCheck(), tenOClock + 25h);
    EXPECT_EQ(server.requests().size(), before);
}

// A download survives a later check only when the feed again offers the same version with the same
// hash. A newer version or another hash drops it but still offers the new release.
TEST_F(DesktopUpdateModelTest, ALaterCheckKeepsOnlyTheSameOffer) {
    struct Case {
        const char* name;
        std::function<void()> feedChange;
        bool keepsDownload;
        std::optional<std::string> reminder;
        std::string detail;
    };
    // The reminder is the expected reminderVersion after the second check; an empty detail means
    // the detail is not compared.
    const Case cases[] = {
        {"same offer", [] {}, true, "1.3.0", ""},
        {"newer version", [this] { version = "1.4.0"; }, false, "1.4.0", ""},
        {"same version, other hash", [this] { hash = std::string(64, 'a'); }, false, "1.3.0", ""},
        {"current", [this] { version = "1.2.3"; }, false, std::nullopt, sentence::current},
        {"failing feed", [this] { feedReply = [] { return plain("", 500); }; }, false, std::nullopt, sentence::failed},
    };
    for (const Case& c : cases) {
        // Cases change version, hash and feedReply, so each case restores them before building its
        // own model.
        version = "1.3.0";
        // The feed names the real installer's hash, so the downloaded file passes its check.
        hash = sha256Hex(installer);
        feedReply = [this] { return plain(signedFeed()); };
        model = make(trust);
        checkNow();
        ASSERT_EQ(model->reminderVersion(), "1.3.0") << c.name;
        // Each case downloads to a file named after itself, so no earlier case's file is already
        // at the destination.
        const fs::path destination = directory / c.name;
        downloadTo(destination);
        ASSERT_EQ(model->downloadedURL(), destination) << c.name;

        c.feedChange();
        checkNow();
        EXPECT_EQ(model->downloadedURL().has_value(), c.keepsDownload) << c.name;
        EXPECT_EQ(model->canOpenInstaller(), c.keepsDownload) << c.name;
        EXPECT_EQ(model->reminderVersion(), c.reminder) << c.name;
        // Only the failing feed leaves no offer at all; a feed naming the current version still
        // leaves an offer value.
        EXPECT_EQ(model->offer().has_value(), c.detail != sentence::failed) << c.name;
        if (!c.detail.empty()) {
            EXPECT_EQ(detail(), c.detail) << c.name;
        }
    }
}

// With a current version string the model cannot compare, a published release ends in the failed
// sentence and an unpublished one in notPublished. Downloading stays unavailable in both cases.
TEST_F(DesktopUpdateModelTest, UnknownVersionIsNeverOfferedARelease) {
    struct Case {
        bool published;
        const char* detail;
    };
    for (const Case& c : {Case{true, sentence::failed}, Case{false, sentence::notPublished}}) {
        // published is a SignedUpdateFeed field that decides whether the feed lists a release.
        published = c.published;
        model = make(trust, "版本未知");
        checkNow();
        EXPECT_EQ(detail(), c.detail) << c.published;
        EXPECT_FALSE(model->canDownload()) << c.published;
    }
}

TEST_F(DesktopUpdateModelTest, DownloadsChecksAndOpensTheInstaller) {
    checkNow();
    ASSERT_TRUE(model->canDownload());
    const fs::path destination = directory / "Talvo-IP-Mac-1.3.0.dmg";
    downloadTo(destination);
    EXPECT_EQ(detail(), sentence::downloaded);
    EXPECT_EQ(model->downloadedURL(), destination);
    // The file on disk holds exactly the installer bytes the server sent.
    EXPECT_EQ(test::readFile(destination), installer);
    // Once the installer is downloaded, downloading is no longer offered.
    EXPECT_FALSE(model->canDownload());

    std::vector<fs::path> opened;
    // Opening twice runs the opener each time with the same path, and the download is kept after
    // each opening.
    for (int time = 0; time < 2; ++time) {
        model->openInstaller([&opened](const fs::path& file) {
            opened.push_back(file);
            return true;
        });
        ASSERT_TRUE(settle());
        EXPECT_EQ(detail(), sentence::opened);
    }
    EXPECT_EQ(opened, (std::vector<fs::path>{destination, destination}));
    EXPECT_EQ(model->downloadedURL(), destination);
}

// Every failure, at download or at opening, leaves no offer, download or reminder; `left` says
// what, if anything, must remain in the destination.
TEST_F(DesktopUpdateModelTest, FailedDownloadsAndOpeningsForgetTheOffer) {
    // open(answer) builds an act that downloads and then opens with an opener that returns answer.
    const auto open = [this](bool answer) {
        return [this, answer](const fs::path& destination) {
            downloadTo(destination);
            model->openInstaller([answer](const fs::path&) { return answer; });
        };
    };
    struct Case {
        const char* name;
        // Runs after the check; `act` gets the destination.
        std::function<void()> prepare;
        std::function<void(const fs::path&)> act;
        // The destination's content afterwards, if any.
        std::optional<std::string> left;
        const char* detail;
    };
    const Case cases[] = {
        {"the feed moved on", [this] { version = "1.4.0"; }, [this](const fs::path& d) { model->download(d); },
         std::nullopt, sentence::failed},
        {"destination exists", [] {},
         [this](const fs::path& d) {
             // The destination already exists, so the download must fail and leave the user's
             // "mine" untouched.
             std::ofstream(d) << "mine";
             model->download(d);
         },
         "mine", sentence::failed},
        {"file changed before opening", [] {},
         [this](const fs::path& d) {
             downloadTo(d);
             // A byte appended after the verified download makes the file differ from the offered
             // hash, so opening must fail even though the opener would succeed.
             std::ofstream(d, std::ios::app) << "x";
             // Opening it would end in the opened sentence.
             model->openInstaller([](const fs::path&) { return true; });
         },
         installer + "x", sentence::failed},
        {"opener refuses", [] {}, open(false), installer, sentence::failed},
        {"size guard",
         [this] {
             // The served body is one byte longer than the installer and has no declared length,
             // so only the model's own limit can stop it. The expected result is the cancelled
             // sentence with no file left.
             installerReply = [this] {
                 Server::Reply reply = plain(installer + "x");
                 reply.declareLength = false;
                 return reply;
             };
         },
         [this](const fs::path& d) { model->download(d); }, std::nullopt, sentence::cancelled},
    };
    for (const Case& c : cases) {
        // Earlier cases change version and installerReply, so both are restored before each fresh
        // model.
        version = "1.3.0";
        installerReply = [this] { return plain(installer); };
        model = make(trust);
        checkNow();
        c.prepare();
        const fs::path destination = directory / c.name;
        c.act(destination);
        ASSERT_TRUE(settle()) << c.name;
        EXPECT_EQ(detail(), c.detail) << c.name;
        // None of offer, download or reminder may remain.
        EXPECT_FALSE(model->offer() || model->downloadedURL() || model->reminderVersion()) << c.name;
        // The destination's content, or its absence, must match `left`.
        EXPECT_EQ(fs::exists(destination) ? std::optional(test::readFile(destination)) : std::nullopt, c.left)
            << c.name;
    }
}

// A stalled download keeps the model busy. Checks during it, automatic or by hand and even
// overdue, send nothing and leave the next automatic check alone. Cancel then ends the download
// and removes its partial file.
TEST_F(DesktopUpdateModelTest, CancelStopsADownloadThatTicksLeaveAlone) {
    checkNow();
    installerReply = [this] { return stalledInstaller(); };
    const fs::path destination = directory / "installer.dmg";
    model->download(destination);
    // Three requests is the count the download reaches against the stalled installer.
    ASSERT_TRUE(waitUntil([this] { return server.requests().size() == 3; }));
    const auto next = model->nextAutomaticCheck();
    // 48h after the start is well past the next automatic check, so only the running download can
    // be what holds this check back.
    model->check(true, tenOClock + 48h);
    model->check(false, tenOClock + 48h);
    EXPECT_EQ(model->nextAutomaticCheck(), next);
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(server.requests().size(), 3u);

    model->cancel();
    ASSERT_TRUE(settle());
    EXPECT_EQ(detail(), sentence::cancelled);
    EXPECT_FALSE(model->offer() || model->downloadedURL());
    // The partial download is removed.
    EXPECT_FALSE(fs::exists(destination));
}

// The re-confirmation's answer is held while a cancel is queued on the GUI
// thread, then released: the cancel is handled before the opener's turn and
// wins.
TEST_F(DesktopUpdateModelTest, ACancelHandledBeforeTheOpenerWins) {
    checkNow();
    downloadTo(directory / "installer.dmg");
    test::Gate answer;
    // The feed's answer is held on the gate, so the re-confirmation that openInstaller makes is
    // stopped mid-request.
    feedReply = [this, &answer] {
        answer.wait();
        return plain(signedFeed());
    };
    bool opened = false;
    model->openInstaller([&opened](const fs::path&) { return opened = true; });
    // Waits until the re-confirmation's request has reached the server and is held.
    ASSERT_TRUE(waitUntil([&] { return answer.entered(); }));
    // The cancel is queued on the model's thread before the answer is released, so it runs ahead
    // of anything the flow queues afterwards.
    QMetaObject::invokeMethod(model.get(), [this] { model->cancel(); }, Qt::QueuedConnection);
    answer.open();
    // The flow has checked the file and waits for the GUI thread, behind
    // the cancel.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(settle());
    // The cancel was handled first, so the opener never ran.
    EXPECT_FALSE(opened);
    EXPECT_EQ(detail(), sentence::cancelled);
}

// The model's update trust is the built-in object itself, not a copy, on the stable channel.
TEST(DesktopUpdateModelTrust, IsTheBuiltInTrust) {
    EXPECT_EQ(&DesktopUpdateModel::updateTrust(), &DesktopUpdateTrust::builtIn());
    EXPECT_EQ(DesktopUpdateModel::updateTrust().channel, "stable");
}

}  // namespace
}  // namespace talvo
