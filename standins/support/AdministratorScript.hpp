#pragma once

#include <optional>
#include <string>
#include <string_view>

// The one AppleScript the app runs with administrator privileges: the
// management script of the installed bundle with one of five action words.
// The stand-in osascript runs nothing else.
namespace talvo::standin {

// The script text for `word`, byte for byte as the app builds it.
std::string administratorScript(std::string_view word);

// The action word when `script` is exactly the script of one of the five
// words ("start", "restart", "stop", "uninstall", "remove-app"); nothing for
// any other text.
std::optional<std::string> administratorAction(std::string_view script);

bool isAdministratorAction(std::string_view word) noexcept;

}  // namespace talvo::standin
