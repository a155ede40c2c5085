#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Bytes.hpp"
#include "core/Sha256.hpp"

namespace talvo {

// The stand-in code signature as it travels with a signed file: a record
// appended to the file's bytes, followed by its length and a fixed marker.
// The signing tool writes it; CodeSignature reads and checks it. This file
// holds only the format, so the build-time tool can share it without the
// anchor certificate the programs trust.

// The signature flag of code signed without a certificate.
inline constexpr std::uint32_t adhocSignatureFlag = 0x2;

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
// SignatureFormatError when it cannot be opened or read, or is no regular file.
SignedFile readSignedFile(const std::filesystem::path& path);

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
// cannot be opened or read, is no regular file, or changes size meanwhile.
FileInspection inspectFile(const std::filesystem::path& path);

// The files one check has read, by path: a file the check meets again (a
// nested signature inside a sealed bundle) is answered from its first read,
// so one check reads each file once.
class FileInspections {
public:
    const FileInspection& of(const std::filesystem::path& path);

private:
    std::map<std::filesystem::path, FileInspection> files_;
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
