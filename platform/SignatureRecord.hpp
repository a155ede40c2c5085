#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Bytes.hpp"
#include "core/Sha256.hpp"
#include "core/UniqueFd.hpp"

namespace talvo {

// The stand-in code signature as it travels with a signed file: a record
// appended to the file's bytes, followed by its length and a fixed marker.
// The signing tool writes it; CodeSignature reads and checks it. This file
// holds only the format, so the build-time tool can share it without the
// anchor certificate the programs trust.

// The signature flag of code signed without a certificate.
inline constexpr std::uint32_t adhocSignatureFlag = 0x2;

// What a record can hold. A reader refuses a record that claims more before
// it allocates anything, and the signing tool refuses to write one.
namespace SignatureLimits {
inline constexpr std::uint32_t largestText = 4096;
inline constexpr std::uint32_t mostCertificates = 8;
inline constexpr std::uint32_t largestCertificate = 65536;
inline constexpr std::uint32_t mostSealedFiles = 1024;
inline constexpr std::uint64_t largestRecord =
    1 + (4 + largestText) + 4 + 4 + mostCertificates * std::uint64_t(4 + largestCertificate) + (4 + largestText) + 4 +
    mostSealedFiles * std::uint64_t(4 + largestText + 1 + 32) + 32 + (4 + largestCertificate);
// The largest file read as signed code or sealed: a larger one is refused
// before any of it is hashed.
inline constexpr std::uint64_t largestFile = std::uint64_t(256) << 20;
}  // namespace SignatureLimits

// Thrown for a record or a bundle that cannot be read or sealed.
class SignatureFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One file of a bundle, sealed by the signature of the bundle's main
// executable: its path relative to the bundle and the SHA-256 of its bytes
// (of the link text for a symbolic link).
struct SealedFile {
    std::string path;
    bool symbolicLink = false;
    Sha256Digest digest{};
    friend bool operator==(const SealedFile&, const SealedFile&) = default;
};

struct SignatureRecord {
    std::string identifier;
    std::uint32_t flags = 0;
    // DER certificates, the leaf first; none for an ad-hoc signature.
    std::vector<Bytes> certificates;
    // For the main executable of a bundle: its path relative to the bundle,
    // and the seal of every other file. Empty for a lone executable.
    std::string mainExecutable;
    std::vector<SealedFile> seal;
    // SHA-256 of the file's bytes without the record.
    Sha256Digest contentDigest{};
    // The leaf key's signature over signedMessage(); empty when ad hoc.
    Bytes signature;

    // The bytes the leaf key signs: every field but the signature.
    Bytes signedMessage() const;
    Bytes encode() const;
    // None for bytes that are not exactly one well-formed record.
    static std::optional<SignatureRecord> decode(BytesView bytes);
};

// A file split into its own bytes and its signature record, for the signing
// tool, which writes the bytes back with a new record.
struct SignedFile {
    Bytes content;
    // Set when the file ends with the marker; a record that then fails to
    // decode leaves `record` empty with `marked` true.
    bool marked = false;
    std::optional<SignatureRecord> record;
};

// Reads a file without following a final symbolic link. Throws
// SignatureFormatError when it cannot be opened or read, is no regular file
// or is larger than SignatureLimits::largestFile.
SignedFile readSignedFile(const std::filesystem::path& path);

// Where a file's record starts and what it says, read from the file's end
// alone: the trailer and at most SignatureLimits::largestRecord bytes.
// `marked` and `record` mean what they do in SignedFile; `offset` is set
// whenever the record's place is known.
struct RecordReading {
    bool marked = false;
    std::optional<SignatureRecord> record;
    std::optional<std::uint64_t> offset;
};

// The record of the open regular file `fd` of `size` bytes; `name` is for
// messages. Throws SignatureFormatError when it cannot be read.
RecordReading readRecord(int fd, std::uint64_t size, const std::filesystem::path& name);

// Throws SignatureFormatError unless a file whose fstat() gave `status` is
// a regular file of at most SignatureLimits::largestFile bytes.
void requireSignableFile(const struct stat& status, const std::filesystem::path& path);

// The file's own bytes followed by the record.
Bytes appendSignature(BytesView content, const SignatureRecord& record);

// What one read of a file shows: the SHA-256 of all its bytes (what a seal
// holds) and, when it ends with the marker, its record and the SHA-256 of the
// bytes before the record. `marked` and `record` mean what they do in
// SignedFile; `contentDigest` is set whenever the record's place is known.
struct FileInspection {
    Sha256Digest digest{};
    bool marked = false;
    std::optional<SignatureRecord> record;
    std::optional<Sha256Digest> contentDigest;
};

// Reads a regular file once, in pieces, without following a final symbolic
// link; the record is found from the file's end, so no more than a piece
// and the record are held at a time. Throws SignatureFormatError when it
// cannot be opened or read, is no regular file, is larger than
// SignatureLimits::largestFile, or changes size meanwhile.
FileInspection inspectFile(const std::filesystem::path& path);

// The same for an open regular file whose fstat() gave `status`; reads
// with pread, so the descriptor's offset does not matter.
FileInspection inspectDescriptor(int fd, const struct stat& status, const std::filesystem::path& name);

// Inspections kept across checks by file identity (device, inode, size,
// modification and change time), so unchanged code is hashed once, not once
// per check. Only files that no one but root or this process's own user can
// change are kept: a file others may write could change under the same
// identity. Bounded; safe to use from several threads.
class KeptInspections {
public:
    std::optional<FileInspection> find(const struct stat& status) const;
    // Keeps `inspection` of a file whose status was `before` when it was
    // opened and is `after` now; a file changed meanwhile is not kept.
    void keep(const struct stat& before, const struct stat& after, const FileInspection& inspection);

private:
    using Identity = std::array<std::int64_t, 7>;
    static Identity identityOf(const struct stat& status);

    mutable std::mutex mutex_;
    std::map<Identity, FileInspection> kept_;
};

// The files one check has read, by path: a file the check meets again (a
// nested signature inside a sealed bundle) is answered from its first read,
// so one check reads each file once. A file's record can be read first on
// its own (recordOf), so a check can judge the record before it hashes the
// file; the file then stays open and of() hashes that same file.
class FileInspections {
public:
    explicit FileInspections(KeptInspections* kept = nullptr) : kept_(kept) {}

    // The file's record alone (its digests are not yet known).
    const RecordReading& recordOf(const std::filesystem::path& path);
    const FileInspection& of(const std::filesystem::path& path);

private:
    struct Entry {
        UniqueFd fd;  // open between recordOf() and of()
        struct stat status {};
        RecordReading reading;
        std::optional<FileInspection> inspection;
    };
    Entry& open(const std::filesystem::path& path);

    KeptInspections* const kept_;
    std::map<std::filesystem::path, Entry> files_;
};

// The main executable of a bundle named by its Info.plist
// ("Contents/MacOS/" + CFBundleExecutable). Throws SignatureFormatError.
std::string bundleMainExecutable(const std::filesystem::path& bundle);

// The seal of every file of the bundle except the main executable, sorted
// by path. Throws SignatureFormatError for an entry that is neither a regular
// file, a directory nor a symbolic link, or a file that cannot be read.
std::vector<SealedFile> sealOf(const std::filesystem::path& bundle, std::string_view mainExecutable);
// The same, taking each file's digest from `files`.
std::vector<SealedFile> sealOf(const std::filesystem::path& bundle, std::string_view mainExecutable,
                               FileInspections& files);

}  // namespace talvo
