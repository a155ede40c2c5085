/*
 * Downloads an offered installer into an exclusively created temporary file beside the
 * destination, then moves it into place without replacing anything. save() first checks the offer
 * and the destination. It then streams the body through InstallerReceiver, which writes each chunk
 * under DownloadLimit's size guard. After the transfer it checks the response head, calls fsync,
 * re-examines the finished file with verifyFile, checks the destination again and renames the
 * file. TemporaryFile unlinks the temporary name on every way out, so a failure at any step leaves
 * no file behind.
 */
#include "core/DesktopUpdateDownload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/Cancellation.hpp"
#include "core/DescriptorIo.hpp"
#include "core/DesktopUpdateError.hpp"
#include "core/DesktopUpdateFeed.hpp"
#include "core/Sha256.hpp"
#include "core/UniqueFd.hpp"

namespace talvo::DesktopUpdateDownload {
namespace {

namespace fs = std::filesystem;

// The upper bound in seconds for save()'s timeout, which checkOffer enforces.
constexpr double longestTimeout = 300.0;
// mkostemp adds six characters to this prefix to form a new name in the destination's directory.
constexpr std::string_view temporaryPrefix = ".talvo-download-";

[[noreturn]] void fail(DesktopUpdateDownloadError error) {
    throw DesktopUpdateDownloadFailure(error);
}

// errno is read when the exception is built, so this must be called right after the failing call.
[[noreturn]] void failWithErrno(const char* operation) {
    throw std::system_error(errno, std::generic_category(), operation);
}

// Removes the temporary file on every way out of save().
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    // After a successful move the temporary name no longer exists, and the unlink fails quietly.
    ~TemporaryFile() { removeTemporaryFile(path_); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

// The symlink-free form of an existing directory. Throws std::system_error
// when it cannot be resolved.
std::string resolvedDirectory(const fs::path& directory) {
    // realpath with a null buffer allocates its result with malloc, which std::free releases. The
    // result has every symlink, "." and ".." resolved.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr), &std::free);
    if (!resolved) {
        failWithErrno("realpath");
    }
    return resolved.get();
}

void checkOffer(const DesktopUpdateOffer& offer, const Url& feedURL, const HttpsSessionConfiguration& configuration,
                double timeout) {
    // Every field the download relies on must be present and in range. For example, bytes of 0, a
    // timeout of 0.5, a feed URL that is not https or a download URL on another host or port all
    // give invalidOffer. A configuration with an identifier is refused as well.
    const bool fit = offer.state == DesktopUpdateOffer::State::available && offer.downloadURL &&
                     feedURL.scheme() == "https" && DesktopUpdate::isOnFeedHost(*offer.downloadURL, feedURL) &&
                     offer.bytes && *offer.bytes >= 1 && *offer.bytes <= DesktopUpdate::largestInstaller &&
                     offer.sha256 && isSha256Hex(*offer.sha256) && timeout >= 1.0 &&
                     timeout <= longestTimeout && !configuration.identifier;
    if (!fit) {
        fail(DesktopUpdateDownloadError::invalidOffer);
    }
}

// Writes the installer's bytes into the temporary file under the size
// guard.
class InstallerReceiver final : public HttpsResponseReceiver {
public:
    InstallerReceiver(int fd, std::int64_t size) : fd_(fd), limit_(size) {}

    // The head is only recorded and the body is always read; save() judges the status after send()
    // returns.
    HttpsBodyDecision head(const HttpsResponseHead& head) override {
        head_ = head;
        return HttpsBodyDecision::read;
    }

    void body(BytesView chunk) override {
        // The count is raised before anything is written. With a size of 1000 and 900 bytes
        // written, a chunk of 200 brings the count to 1100, and progress throws before any byte of
        // that chunk reaches the file.
        written_ += std::int64_t(chunk.size());
        limit_.progress(written_, head_ ? head_->declaredLength.value_or(-1) : -1);
        writeAll(fd_, chunk, "write");
    }

    const std::optional<HttpsResponseHead>& head() const noexcept { return head_; }

private:
    int fd_;
    DownloadLimit limit_;
    std::optional<HttpsResponseHead> head_;
    std::int64_t written_ = 0;
};

// Moves without ever replacing what is at `to`. Where the file system has
// no no-replace rename, a hard link, which refuses an existing name as well,
// takes its place.
void moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    // RENAME_NOREPLACE makes the call fail with EEXIST when the target exists.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    // Only these errors, which mean the flag is unsupported, lead to the link fallback. Any other
    // error, EEXIST included, throws.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        failWithErrno("rename");
    }
    // link() fails with EEXIST for an existing name. The unlink that follows has its result
    // ignored, and the TemporaryFile destructor tries once more.
    if (::link(from.c_str(), to.c_str()) != 0) {
        failWithErrno("link");
    }
    ::unlink(from.c_str());
}

}  // namespace

void DownloadLimit::progress(std::int64_t totalWritten, std::int64_t totalExpected) const {
    // With a size of 1000, a declared length of 1200 throws before any excess arrives. A declared
    // length of -1, meaning unknown, is checked only through the byte count.
    if (totalWritten > size_ || (totalExpected >= 0 && totalExpected != size_)) {
        throw HttpsFailure(HttpsError::cancelled);
    }
}

void checkDestination(const fs::path& destination) {
    if (!destination.is_absolute()) {
        fail(DesktopUpdateDownloadError::invalidPath);
    }
    // lexically_normal collapses "." and "..", so "/a/b/../c" becomes "/a/c", and a trailing slash
    // leaves an empty file name.
    const fs::path standard = destination.lexically_normal();
    const fs::path name = standard.filename();
    if (name.empty() || name == "." || name == "..") {
        fail(DesktopUpdateDownloadError::invalidPath);
    }
    const fs::path parent = standard.parent_path();
    bool resolved = false;
    try {
        // The parent counts as symlink-free only when realpath returns exactly its own text.
        resolved = resolvedDirectory(parent) == parent.string();
    } catch (const std::system_error&) {
        // A parent that does not resolve does not exist or cannot be reached.
    }
    struct stat status {};
    if (!resolved || ::stat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        fail(DesktopUpdateDownloadError::invalidPath);
    }
    // Nothing may stand at the name, whether links are followed or not: a
    // dangling link would let a write land elsewhere.
    if (::stat(standard.c_str(), &status) == 0 || errno != ENOENT || ::lstat(standard.c_str(), &status) == 0 ||
        errno != ENOENT) {
        fail(DesktopUpdateDownloadError::invalidPath);
    }
}

// Examines the file through lstat and then through the opened descriptor, and hashes only the
// opened descriptor.
void verifyFile(const fs::path& file, std::int64_t bytes, std::string_view sha256, std::stop_token stop) {
    if (!file.is_absolute()) {
        fail(DesktopUpdateDownloadError::invalidPath);
    }
    const fs::path standard = file.lexically_normal();
    const fs::path parent = standard.parent_path();
    if (resolvedDirectory(parent) != parent.string()) {
        fail(DesktopUpdateDownloadError::invalidPath);
    }
    struct stat listed {};
    // lstat does not follow a link, so a symbolic link at the path fails the S_ISREG check below.
    if (::lstat(standard.c_str(), &listed) != 0) {
        failWithErrno("lstat");
    }
    if (!S_ISREG(listed.st_mode) || listed.st_size != bytes) {
        fail(DesktopUpdateDownloadError::verificationFailed);
    }
    // O_NOFOLLOW makes the open fail when the last component has become a link since the lstat.
    const UniqueFd fd(::open(standard.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (fd.get() < 0) {
        failWithErrno("open");
    }
    // The file opened must be the one examined, not one swapped in since.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        failWithErrno("fstat");
    }
    if (opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino || !S_ISREG(opened.st_mode) ||
        opened.st_size != bytes) {
        fail(DesktopUpdateDownloadError::verificationFailed);
    }
    // The digest is compared byte for byte with the expected text, so the letter case must match
    // hexString's output.
    if (hexString(sha256File(fd.get(), stop)) != sha256) {
        fail(DesktopUpdateDownloadError::verificationFailed);
    }
}

void removeTemporaryFile(const fs::path& file) noexcept {
    ::unlink(file.c_str());
}

fs::path save(HttpsClient& client, const DesktopUpdateOffer& offer, const Url& feedURL, const fs::path& destination,
              const HttpsSessionConfiguration& configuration, double timeout, std::stop_token stop) {
    // All checks run before any network traffic.
    checkOffer(offer, feedURL, configuration, timeout);
    checkDestination(destination);
    throwIfCancelled(stop);
    // The normalized path is used both for the move and as the return value.
    const fs::path target = destination.lexically_normal();

    HttpsSessionConfiguration session = configuration;
    // Both timeouts take the caller's value.
    session.requestTimeout = session.resourceTimeout = std::chrono::duration<double>(timeout);
    HttpsRequest request;
    request.url = offer.downloadURL->text();
    // The bytes counted must be the file's own, never a compressed form.
    request.headers = {{"Accept-Encoding", "identity"}};

    // The temporary file sits beside the destination, so the final move is a
    // rename within one directory; created exclusively with mode 0600.
    std::string pattern = (target.parent_path() / temporaryPrefix).string() + "XXXXXX";
    const UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        failWithErrno("mkostemp");
    }
    const TemporaryFile temporary{fs::path(pattern)};

    InstallerReceiver receiver(fd.get(), *offer.bytes);
    // An HttpsFailure from the size guard or the client leaves through here, and the TemporaryFile
    // destructor removes the partial file.
    client.send(request, session, receiver, stop);
    const auto& head = receiver.head();
    // The head is judged only after the transfer ends. It needs status 200, the exact offered URL
    // and, if one is declared, the offered length.
    if (!head || head->status != 200 || head->url != offer.downloadURL->text() ||
        (head->declaredLength && *head->declaredLength != *offer.bytes)) {
        fail(DesktopUpdateDownloadError::invalidResponse);
    }
    // fsync flushes the written bytes to storage before the file is verified and moved.
    if (::fsync(fd.get()) != 0) {
        failWithErrno("fsync");
    }
    // verifyFile opens the file again by its path and hashes its contents.
    verifyFile(temporary.path(), *offer.bytes, *offer.sha256, stop);
    throwIfCancelled(stop);
    // Something may have appeared at the destination during the download. moveWithoutReplacing
    // would still refuse an existing name, but this check also catches a dangling link.
    checkDestination(target);
    moveWithoutReplacing(temporary.path(), target);
    return target;
}

}  // namespace talvo::DesktopUpdateDownload
