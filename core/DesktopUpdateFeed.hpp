#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/Bytes.hpp"
#include "core/DesktopUpdateOffer.hpp"
#include "core/DesktopUpdateTrust.hpp"
#include "core/HttpsClient.hpp"

// The signed update feed: whether a newer installer exists for this platform
// and channel and whether this installation may take it. Nothing is kept
// between calls.
namespace talvo::DesktopUpdate {

// The largest installer a feed may announce, in bytes (200 MiB).
inline constexpr std::int64_t largestInstaller = 209715200;

// True when an installer address may be fetched for this feed: "https" on
// the feed's host (letter case aside) and port (none counting as 443),
// without user, password or fragment.
bool isOnFeedHost(const Url& address, const Url& feedURL);

// Three decimal numbers, each at most 2147483647, compared from the left.
using Version = std::array<std::int32_t, 3>;

// Throws DesktopUpdateFailure(invalidRelease) unless the text is exactly
// three "."-separated parts of ASCII digits without leading zeros.
Version parseVersion(std::string_view text);
bool versionIsGreater(const Version& version, const Version& than) noexcept;

// A UTC time stamp in the one form the feed uses, 2026-01-02T03:04:05Z;
// none for any other text or for a date or time that does not exist.
std::optional<std::chrono::sys_seconds> parseFeedTimestamp(std::string_view text) noexcept;
// The same form of an instant.
std::string formatFeedTimestamp(std::chrono::sys_seconds instant);

// Opens the signed feed and decides the offer. Throws DesktopUpdateFailure,
// or nlohmann::json::exception when the envelope or the document is not
// readable as their records.
DesktopUpdateOffer verify(BytesView feed, const DesktopUpdateTrust& trust, std::string_view currentVersion,
                          std::string_view osVersion, std::chrono::system_clock::time_point now);

// Fetches the feed at the trust's address over HTTPS and verifies it.
// `timeout` is in seconds, from 1 to 12. Throws what verify() throws,
// DesktopUpdateFailure for an unusable address, timeout or configuration
// (before any request) and for a wrong HTTP answer, the client's HttpsFailure
// unchanged, and TaskCancelled.
DesktopUpdateOffer fetch(HttpsClient& client, const DesktopUpdateTrust& trust, std::string_view currentVersion,
                         std::string_view osVersion, const HttpsSessionConfiguration& configuration,
                         std::chrono::system_clock::time_point now, double timeout, std::stop_token stop);

}  // namespace talvo::DesktopUpdate
