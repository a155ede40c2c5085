/*
 * Builds the one administrator AppleScript for an action word and recognizes it again.
 * administratorAction rebuilds the script for each of the five words and compares the whole text,
 * so a script is accepted only when it matches one of them byte for byte.
 */
#include "standins/support/AdministratorScript.hpp"

#include <array>

namespace talvo::standin {

namespace {

constexpr std::array<std::string_view, 5> actionWords = {"start", "restart", "stop", "uninstall", "remove-app"};

}  // namespace

bool isAdministratorAction(std::string_view word) noexcept {
    for (auto candidate : actionWords)
        if (candidate == word)
            return true;
    return false;
}

std::string administratorScript(std::string_view word) {
    std::string script =
        "try\n"
        "    do shell script \"/bin/sh '/Applications/Talvo IP.app/Contents/Resources/manage-background.sh' ";
    script += word;
    // The script always answers with one of three marker strings: success, error number -128 as
    // cancelled, and every other error as failed.
    script +=
        "\" with administrator privileges\n"
        "    return \"TALVO_BACKGROUND_OK\"\n"
        "on error messageText number errorNumber\n"
        "    if errorNumber is -128 then return \"TALVO_BACKGROUND_CANCELLED\"\n"
        "    return \"TALVO_BACKGROUND_FAILED\"\n"
        "end try";
    return script;
}

std::optional<std::string> administratorAction(std::string_view script) {
    for (auto word : actionWords)
        if (script == administratorScript(word))
            return std::string(word);
    return std::nullopt;
}

}  // namespace talvo::standin
