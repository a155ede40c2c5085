#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "core/Bytes.hpp"

namespace talvo {

// The record of the account that installed the system: "owner.uid", a
// root-owned file the installer package leaves in a root-owned directory.
// Nothing in the system writes it; the desktop app checks it before every
// change and state read, and the connection launcher learns from it whom to
// run the proxy core as.
namespace InstallationOwner {

enum class Failure { ownership };

}  // namespace InstallationOwner

// Thrown for every problem with the record; it carries no sentence of its
// own, callers say what it means to them.
class InstallationOwnerException : public std::runtime_error {
public:
    InstallationOwnerException();
    InstallationOwner::Failure failure() const noexcept { return InstallationOwner::Failure::ownership; }
};

namespace InstallationOwner {

// The record's name inside the directory.
inline constexpr std::string_view recordFile = "owner.uid";

// "/Library/Application Support/TalvoIP".
const std::filesystem::path& directory();

// The installing user's ID, read from "owner.uid" in the directory, which
// together with the file must belong to the expected owner and be writable
// by nobody else.
std::uint32_t read(const std::filesystem::path& directory, std::uint32_t fileOwner);

// The user ID in its one accepted form: canonical decimal, 501 to
// 4294967294, and exactly one line feed.
std::uint32_t parse(BytesView bytes);

// Returns when the record under the directory (owned by root) names the
// process's real user.
void assertCurrentUser();
void assertCurrentUser(const std::filesystem::path& directory);

}  // namespace InstallationOwner

}  // namespace talvo
