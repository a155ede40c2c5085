/*
 * Reads small settings files from one directory, accepting only files a given owner controls.
 * Settings::read opens a name without following a final link, checks through fstat on that same
 * descriptor that it is a regular file of the trusted owner, not writable by group or others and
 * at most 64 KiB, reads exactly that many bytes and trims the whitespace. Each yes/no accessor
 * compares that text with one word, so a missing or rejected file gives the default. isTrustedFile
 * applies the same rules to a path and every directory above it, and parseUid is a strict decimal
 * parser.
 */
#include "standins/support/Settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/Text.hpp"
#include "core/UniqueFd.hpp"

namespace talvo::standin {

namespace {

// 64 KiB; larger settings files are rejected outright.
constexpr std::size_t maximumSetting = 65536;

bool trustedDirectory(const struct stat& info, uid_t owner) {
    // A directory passes when the owner or root owns it and neither group nor others can write to
    // it.
    return S_ISDIR(info.st_mode) && (info.st_uid == owner || info.st_uid == 0) && (info.st_mode & 022) == 0;
}

}  // namespace

bool isTrustedFile(const std::filesystem::path& path, uid_t owner) {
    if (!path.is_absolute())
        return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode) || info.st_uid != owner || (info.st_mode & 022) != 0)
        return false;
    // Each parent is checked up to and including the root, after which the loop stops.
    for (auto parent = path.parent_path();; parent = parent.parent_path()) {
        if (::lstat(parent.c_str(), &info) != 0 || !trustedDirectory(info, owner)) {
            // /tmp and the like are sticky and world-writable by design; a
            // trusted tree never lies below one.
            return false;
        }
        if (parent == parent.root_path())
            break;
    }
    return true;
}

std::optional<std::string> readTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return text.str();
}

std::optional<uid_t> parseUid(std::string_view text) {
    // At most 10 characters.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    // Leading zeros are refused: "007" fails, while "0" passes.
    if (text.size() > 1 && text.front() == '0')
        return std::nullopt;
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    // The largest uid_t value is refused as well.
    if (value >= std::numeric_limits<uid_t>::max())
        return std::nullopt;
    return static_cast<uid_t>(value);
}

Settings::Settings(std::filesystem::path directory, uid_t trustedOwner)
    : directory_(std::move(directory)), trustedOwner_(trustedOwner) {}

std::optional<std::string> Settings::read(std::string_view name) const {
    const auto path = directory_ / name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != trustedOwner_ ||
        (info.st_mode & 022) != 0 || info.st_size > static_cast<off_t>(maximumSetting))
        return std::nullopt;
    // The buffer is sized from fstat; if the file turns out shorter, read returns 0 and the whole
    // setting reads as none.
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    // Trimmed so that a file holding "allow\n" matches "allow".
    return std::string(trimWhitespace(text));
}

uid_t Settings::consoleUser() const {
    auto text = read(consoleUserName);
    // A missing or invalid file gives uid 0.
    if (!text)
        return 0;
    return parseUid(*text).value_or(0);
}

bool Settings::promptCancels() const {
    // Anything other than exactly "allow", including no file at all, counts as cancelling.
    return read(promptAnswerName) != std::optional<std::string>("allow");
}

bool Settings::approvalHeld() const {
    // True only for the exact word; a missing file means not held.
    return read(approvalName) == std::optional<std::string>("hold");
}

bool Settings::profilesApprovedOnOpen() const {
    return read(profileApprovalName) == std::optional<std::string>("automatic");
}

bool Settings::accountStatusHeld() const {
    return read(accountStatusName) == std::optional<std::string>("hold");
}

}  // namespace talvo::standin
