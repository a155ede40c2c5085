#include "standins/support/AdministratorScript.hpp"

#include <gtest/gtest.h>

namespace talvo::standin {
namespace {

// The expected text is spelled out whole, so any change to the quoting, the indentation or the
// three returned markers fails here.
TEST(AdministratorScriptTest, TextIsTheAppsScriptByteForByte) {
    EXPECT_EQ(administratorScript("remove-app"),
              "try\n"
              "    do shell script \"/bin/sh '/Applications/Talvo IP.app/Contents/Resources/manage-background.sh' "
              "remove-app\" with administrator privileges\n"
              "    return \"TALVO_BACKGROUND_OK\"\n"
              "on error messageText number errorNumber\n"
              "    if errorNumber is -128 then return \"TALVO_BACKGROUND_CANCELLED\"\n"
              "    return \"TALVO_BACKGROUND_FAILED\"\n"
              "end try");
}

TEST(AdministratorScriptTest, AcceptsExactlyTheFiveActions) {
    for (const char* word : {"start", "restart", "stop", "uninstall", "remove-app"})
        EXPECT_EQ(administratorAction(administratorScript(word)), std::optional<std::string>(word));
    // "start start" and the word carrying a quote check that the action must be exactly one of the
    // five, not merely begin with one, and that text breaking out of the single quotes is refused.
    const std::string refused[] = {
        administratorScript("reload"),
        administratorScript("start start"),
        administratorScript("start' ; id '"),
        administratorScript(""),
        administratorScript("start") + "\n",
        " " + administratorScript("start"),
        "do shell script \"id\" with administrator privileges",
    };
    for (const auto& script : refused)
        EXPECT_EQ(administratorAction(script), std::nullopt) << script;
}

}  // namespace
}  // namespace talvo::standin
