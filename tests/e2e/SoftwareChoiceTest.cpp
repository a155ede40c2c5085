// The ordinary apps in the stand-in macOS's "/Applications": what a user of
// scripts/run can choose for the software connection, since the chooser
// refuses Chrome, Edge and Talvo IP itself. The chooser's checks pass each
// of them, and the app model, its dialog answering with one of them, saves
// a choice in either direction and lists it.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TalvoMac/routing/ApplicationPicker.hpp"
#include "TalvoMac/routing/SoftwareProxy.hpp"
#include "core/SoftwareRules.hpp"
#include "tests/e2e/OwnerActions.hpp"
#include "tests/e2e/RoadFixture.hpp"

namespace talvo::e2e {
namespace {

const std::vector<std::string> ordinaryApps = {
    "/Applications/Notebook.app",
    "/Applications/Sketchpad.app",
    "/Applications/Tide Clock.app",
};

class SoftwareChoiceTest : public RoadTest {
protected:
    void TearDown() override {
        if (::geteuid() == 0 && !IsSkipped()) {
            asOwner([](const PrivateFiles& files) { SoftwareProxy().disable(files); });
        }
        RoadTest::TearDown();
    }
};

TEST_F(SoftwareChoiceTest, TheChooserAcceptsEachOrdinaryApp) {
    for (const std::string& bundle : ordinaryApps) {
        SCOPED_TRACE(bundle);
        EXPECT_EQ(asOwner([&bundle](const PrivateFiles&) {
                      if (ApplicationPicker(nullptr).validate(bundle) != bundle) {
                          throw std::runtime_error("the chooser changed the path");
                      }
                  }),
                  0);
        const std::string executable = bundle + "/Contents/MacOS/" + std::filesystem::path(bundle).stem().string();
        EXPECT_EQ(run(shellQuote(executable), ownerUid).status, 0);
    }
}

TEST_F(SoftwareChoiceTest, AnOrdinaryAppIsSavedForEachDirectionAndListed) {
    const auto connected = driver("model-install", first);
    ASSERT_EQ(connected.value("phase", ""), "步骤 1 完成 · 待配置浏览器") << connected.dump();
    ASSERT_EQ(driver("enable-software").value("outcome", ""), "done");

    auto chosen = driver("model-choose " + shellQuote(ordinaryApps[0]) + " dedicated");
    EXPECT_EQ(chosen.value("phase", ""), "软件选择已保存") << chosen.dump();
    EXPECT_TRUE(chosen.value("message", "").starts_with("已保存：Notebook · 专属出口。")) << chosen.dump();
    EXPECT_EQ(chosen["applicationChoices"], (nlohmann::json{{ordinaryApps[0], false}}));

    chosen = driver("model-choose " + shellQuote(ordinaryApps[2]) + " direct");
    EXPECT_EQ(chosen.value("phase", ""), "软件选择已保存") << chosen.dump();
    EXPECT_TRUE(chosen.value("message", "").starts_with("已保存：Tide Clock · 本地网络。")) << chosen.dump();
    EXPECT_EQ(chosen["applicationChoices"], (nlohmann::json{{ordinaryApps[0], false}, {ordinaryApps[2], true}}));
    EXPECT_EQ(privateFile(std::string(SoftwareRules::filename)),
              textOf(SoftwareRules({ordinaryApps[2]}, {ordinaryApps[0]}).data()));
}

}  // namespace
}  // namespace talvo::e2e
