#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SystemPaths.hpp"

// The stand-in macOS's own settings: small files in a directory that root
// writes (the sandbox, or a test acting for it). A setting counts only when
// its file is a regular file of the trusted owner that nobody else may
// write, so an ordinary user can never answer the administrator prompt or
// approve a registration by writing a file.
namespace talvo::standin {

class Settings {
public:
    explicit Settings(std::filesystem::path directory = std::filesystem::path(paths::standinSettingsDirectory),
                      uid_t trustedOwner = 0);

    // The setting's text, trimmed of white space at both ends; nothing when
    // the file is missing or fails the ownership rules.
    std::optional<std::string> read(std::string_view name) const;

    // The console user's id; 0 when no one is logged in.
    uid_t consoleUser() const;
    // True when the simulated administrator prompt is to be cancelled. A
    // missing answer cancels: nothing runs as root without a clear "allow".
    bool promptCancels() const;
    // True when new registrations wait for the user's approval.
    bool approvalHeld() const;
    // True in the sandbox's run mode only: a configuration profile handed to
    // System Settings is installed as soon as the Profiles pane opens, as if
    // the person at the screen approved it there.
    bool profilesApprovedOnOpen() const;
    // True while the service's stand-in is to hold its account status
    // answers, so a test can catch the app in the middle of its flow.
    bool accountStatusHeld() const;

    const std::filesystem::path& directory() const noexcept { return directory_; }
    uid_t trustedOwner() const noexcept { return trustedOwner_; }

    static constexpr std::string_view consoleUserName = "console-uid";
    static constexpr std::string_view promptAnswerName = "prompt-answer";
    static constexpr std::string_view approvalName = "approval";
    static constexpr std::string_view enrollmentName = "enrollment";
    static constexpr std::string_view profileApprovalName = "profile-approval";
    static constexpr std::string_view accountStatusName = "account-status";

private:
    const std::filesystem::path directory_;
    const uid_t trustedOwner_;
};

// True when `path` is a regular file (not a link) owned by `owner` with no
// group or other write bit, and every directory above it is owned by `owner`
// or root and writable by no one else. What root runs or trusts must pass this.
bool isTrustedFile(const std::filesystem::path& path, uid_t owner);

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> readTextFile(const std::filesystem::path& path);

// A user id in canonical decimal ("501"), or nothing.
std::optional<uid_t> parseUid(std::string_view text);

}  // namespace talvo::standin
