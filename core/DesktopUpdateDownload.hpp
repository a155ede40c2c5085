#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "core/DesktopUpdateOffer.hpp"
#include "core/HttpsClient.hpp"
#include "core/Url.hpp"

// Downloads the installer a verified feed offered and proves it is exactly
// the file the feed described: same host as the feed, exact size, exact
// SHA-256. Nothing here ever replaces an existing file or follows a symbolic
// link to one, and the temporary file never outlives the call.
namespace talvo::DesktopUpdateDownload {

// The size guard of one download: the transfer stops as soon as it has more
// bytes than the offer announced, or the server declares another size.
class DownloadLimit {
public:
    explicit DownloadLimit(std::int64_t size) noexcept : size_(size) {}
    std::int64_t size() const noexcept { return size_; }

    // One progress report: the bytes received so far and the total the
    // server declared (negative when unknown). Throws
    // HttpsFailure(cancelled) to stop the transfer.
    void progress(std::int64_t totalWritten, std::int64_t totalExpected) const;

private:
    std::int64_t size_;
};

// Downloads the offer's installer and moves it to `destination`, which must
// not exist yet; returns the destination's standardized path. `timeout` is
// in seconds, from 1 to 300. Throws DesktopUpdateDownloadFailure, the
// client's HttpsFailure unchanged (cancelled when the size guard stopped the
// transfer), std::system_error from the file system, and TaskCancelled.
std::filesystem::path save(HttpsClient& client, const DesktopUpdateOffer& offer, const Url& feedURL,
                           const std::filesystem::path& destination, const HttpsSessionConfiguration& configuration,
                           double timeout, std::stop_token stop);

// Returns when the file is a regular file, not a link, of exactly `bytes`
// bytes whose SHA-256 is `sha256`. Throws DesktopUpdateDownloadFailure
// (invalidPath, verificationFailed), std::system_error when the file cannot
// be examined, and TaskCancelled between chunks.
void verifyFile(const std::filesystem::path& file, std::int64_t bytes, std::string_view sha256,
                std::stop_token stop = {});

// Throws DesktopUpdateDownloadFailure(invalidPath) unless the destination is
// an absolute path without symbolic links in an existing directory, with
// nothing, not even a dangling link, at its name.
void checkDestination(const std::filesystem::path& destination);

// Removes the file and ignores every failure.
void removeTemporaryFile(const std::filesystem::path& file) noexcept;

}  // namespace talvo::DesktopUpdateDownload
