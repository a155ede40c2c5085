/*
 * Encodes, finds and hashes the signature record that trails a signed file, and seals the files of
 * a bundle. A signed file is its own bytes, the encoded record, an eight-byte little-endian record
 * length and the marker; readRecord works backwards from that trailer, so only the record is read,
 * and digestsOf then hashes the file once while splitting off the bytes before the record. Writer
 * and Reader share one little-endian, length-prefixed layout, and every Reader step is bounded by
 * SignatureLimits before it allocates. FileInspections remembers one check's reads by path and can
 * consult KeptInspections, which keeps inspections across checks by file identity.
 */
#include "platform/SignatureRecord.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "core/DescriptorIo.hpp"
#include "core/UniqueFd.hpp"
#include "platform/PropertyList.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {
namespace {

constexpr std::string_view marker = "TALVOSIGNATURE01";
constexpr std::string_view messagePrefix = "talvo stand-in code signature 1\n";
constexpr std::uint8_t recordVersion = 1;
using SignatureLimits::largestCertificate;
using SignatureLimits::largestText;
using SignatureLimits::mostCertificates;
using SignatureLimits::mostSealedFiles;
// Upper bound on the number of inspections KeptInspections holds at once.
constexpr std::size_t mostKept = 4096;

// Appends fields in the record layout: single bytes, 32-bit numbers least significant byte first,
// and blobs prefixed with their 32-bit length; digests go in raw because their size is fixed.
// Example: number(0x01020304) appends 04 03 02 01.
class Writer {
public:
    void byte(std::uint8_t value) { out_.push_back(value); }
    void number(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            out_.push_back(std::uint8_t(value >> shift));
        }
    }
    void blob(BytesView bytes) {
        number(std::uint32_t(bytes.size()));
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    void text(std::string_view value) { blob(viewOf(value)); }
    void digest(const Sha256Digest& value) { out_.insert(out_.end(), value.begin(), value.end()); }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

// Reads the layout Writer produces; every call returns false rather than reading past the end of
// `bytes`.
class Reader {
public:
    explicit Reader(BytesView bytes) : bytes_(bytes) {}
    bool byte(std::uint8_t& value) {
        if (left() < 1) {
            return false;
        }
        value = bytes_[position_++];
        return true;
    }
    bool number(std::uint32_t& value) {
        if (left() < 4) {
            return false;
        }
        value = 0;
        // Rebuilds the little-endian number from its highest byte down: bytes 04 03 02 01 give
        // 0x01020304.
        for (int index = 3; index >= 0; --index) {
            value = (value << 8) | bytes_[position_ + std::size_t(index)];
        }
        position_ += 4;
        return true;
    }
    bool blob(Bytes& value, std::uint32_t largest) {
        std::uint32_t size = 0;
        // The claimed size is checked against both the caller's limit and the bytes left before
        // anything is copied.
        if (!number(size) || size > largest || left() < size) {
            return false;
        }
        value.assign(bytes_.begin() + std::ptrdiff_t(position_), bytes_.begin() + std::ptrdiff_t(position_ + size));
        position_ += size;
        return true;
    }
    bool text(std::string& value) {
        Bytes bytes;
        if (!blob(bytes, largestText)) {
            return false;
        }
        value = textOf(bytes);
        return true;
    }
    bool digest(Sha256Digest& value) {
        if (left() < value.size()) {
            return false;
        }
        std::copy_n(bytes_.begin() + std::ptrdiff_t(position_), value.size(), value.begin());
        position_ += value.size();
        return true;
    }
    std::size_t left() const { return bytes_.size() - position_; }

private:
    BytesView bytes_;
    std::size_t position_ = 0;
};

// Lays out every field but the signature, in exactly the order decode reads them; signedMessage
// and encode both use it, so the signed bytes and the stored body match.
void writeBody(Writer& out, const SignatureRecord& record) {
    out.byte(recordVersion);
    out.text(record.identifier);
    out.number(record.flags);
    out.number(std::uint32_t(record.certificates.size()));
    for (const Bytes& certificate : record.certificates) {
        out.blob(certificate);
    }
    out.text(record.mainExecutable);
    out.number(std::uint32_t(record.seal.size()));
    for (const SealedFile& file : record.seal) {
        out.text(file.path);
        // A symbolic link is stored as kind 1 and a regular file as 0; decode rejects any other
        // value.
        out.byte(file.symbolicLink ? 1 : 0);
        out.digest(file.digest);
    }
    out.digest(record.contentDigest);
}

// Opens a regular file without following a final link and without waiting
// on a FIFO put in its place; `size` is its size when opened.
UniqueFd openRegular(const std::filesystem::path& path, std::uint64_t& size) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // A failed open and a failed fstat are reported the same way, with errno from whichever call
    // failed.
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
        throw SignatureFormatError("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    // Refuses non-regular files and files over SignatureLimits::largestFile before any byte is
    // read.
    requireSignableFile(status, path);
    size = std::uint64_t(status.st_size);
    return file;
}

[[noreturn]] void throwUnreadable(const std::filesystem::path& path, int error) {
    throw SignatureFormatError("cannot read " + path.string() + ": " + std::strerror(error));
}

// Fills `bytes` from `offset`; a file that ends first has changed since its
// size was read.
void readAt(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t count = ::pread(fd, bytes.data(), bytes.size(), off_t(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Reaching the end before `bytes` is full means the file shrank after its size was taken;
        // that is reported as EIO.
        if (count <= 0) {
            throwUnreadable(path, count < 0 ? errno : EIO);
        }
        bytes = bytes.subspan(std::size_t(count));
        offset += std::uint64_t(count);
    }
}

// Hashes the file's bytes from its start up to `size`: all of them, and
// those before the record when its offset is given.
void digestsOf(int fd, std::uint64_t size, std::optional<std::uint64_t> recordAt, const std::filesystem::path& name,
               FileInspection& result) {
    Sha256 whole;
    std::optional<Sha256> content;
    // Reads in 256 KiB pieces, so memory use stays the same whatever the file's size.
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::uint64_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), off_t(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throwUnreadable(name, errno);
        }
        if (count == 0) {
            break;
        }
        BytesView piece(buffer.data(), std::size_t(count));
        // In the piece that reaches the record's offset, the bytes before it are hashed, a copy of
        // the running hash becomes the content hash, and the rest is hashed as usual. Example:
        // with the record at 300000, a piece read at offset 262144 of 262144 bytes gives before =
        // 37856.
        if (recordAt && !content && offset + piece.size() >= *recordAt) {
            const std::size_t before = std::size_t(*recordAt - offset);
            whole.update(piece.first(before));
            content = whole;
            piece = piece.subspan(before);
        }
        whole.update(piece);
        offset += std::uint64_t(count);
        // Stops as soon as more than the opened size has been read; the comparison below then
        // reports a grown file, and a shorter total reports a shrunk one.
        if (offset > size) {
            break;
        }
    }
    if (offset != size) {
        throw SignatureFormatError(name.string() + " changed while it was read");
    }
    result.digest = whole.finish();
    if (content) {
        result.contentDigest = content->finish();
    }
}

}  // namespace

void requireSignableFile(const struct stat& status, const std::filesystem::path& path) {
    if (!S_ISREG(status.st_mode)) {
        throw SignatureFormatError(path.string() + " is not a regular file");
    }
    if (std::uint64_t(status.st_size) > SignatureLimits::largestFile) {
        throw SignatureFormatError(path.string() + " is too large to be signed code");
    }
}

RecordReading readRecord(int fd, std::uint64_t size, const std::filesystem::path& name) {
    RecordReading result;
    // The trailer is the eight length bytes followed by the marker, 24 bytes in all.
    constexpr std::size_t lengthSize = 8;
    std::array<std::uint8_t, lengthSize + marker.size()> trailer{};
    // A file too short to hold a trailer is simply unmarked, not an error.
    if (size < trailer.size()) {
        return result;
    }
    const std::uint64_t lengthAt = size - trailer.size();
    readAt(fd, trailer, lengthAt, name);
    if (!std::equal(marker.begin(), marker.end(), trailer.begin() + lengthSize)) {
        return result;
    }
    // From here on the file counts as marked, even when the length or the record turns out to be
    // bad.
    result.marked = true;
    std::uint64_t length = 0;
    // Little-endian, the same order appendSignature writes.
    for (int index = int(lengthSize) - 1; index >= 0; --index) {
        length = (length << 8) | trailer[std::size_t(index)];
    }
    // A length no record can have is refused before anything is allocated.
    if (length > lengthAt || length > SignatureLimits::largestRecord) {
        return result;
    }
    // Example: in a 1000-byte file lengthAt is 976, and a length of 200 puts the record at 776.
    const std::uint64_t recordAt = lengthAt - length;
    Bytes bytes(length);
    readAt(fd, bytes, recordAt, name);
    // `offset` is set even when decoding fails, so callers can still cut the record off or hash
    // the content before it.
    result.record = SignatureRecord::decode(bytes);
    result.offset = recordAt;
    return result;
}

Bytes SignatureRecord::signedMessage() const {
    Writer out;
    // The prefix is written byte by byte with no length in front of it, then the body.
    for (char c : messagePrefix) {
        out.byte(std::uint8_t(c));
    }
    writeBody(out, *this);
    return out.take();
}

Bytes SignatureRecord::encode() const {
    // These limits match the ones decode enforces, so any record encode accepts can be decoded
    // again.
    const auto tooLong = [](std::string_view text) { return text.size() > largestText; };
    bool fits = !tooLong(identifier) && !tooLong(mainExecutable) && certificates.size() <= mostCertificates &&
                seal.size() <= mostSealedFiles && signature.size() <= largestCertificate;
    for (const Bytes& certificate : certificates) {
        fits = fits && certificate.size() <= largestCertificate;
    }
    for (const SealedFile& file : seal) {
        fits = fits && !tooLong(file.path);
    }
    if (!fits) {
        throw SignatureFormatError("the signature would hold more than a signature record can");
    }
    Writer out;
    writeBody(out, *this);
    out.blob(signature);
    return out.take();
}

std::optional<SignatureRecord> SignatureRecord::decode(BytesView bytes) {
    Reader in(bytes);
    SignatureRecord record;
    std::uint8_t version = 0;
    std::uint32_t count = 0;
    if (!in.byte(version) || version != recordVersion || !in.text(record.identifier) || !in.number(record.flags) ||
        !in.number(count) || count > mostCertificates) {
        return std::nullopt;
    }
    // `count` was already checked against mostCertificates, so this resize is bounded.
    record.certificates.resize(count);
    for (Bytes& certificate : record.certificates) {
        if (!in.blob(certificate, largestCertificate)) {
            return std::nullopt;
        }
    }
    if (!in.text(record.mainExecutable) || !in.number(count)) {
        return std::nullopt;
    }
    // Each sealed file takes at least 37 bytes, which bounds the count too.
    if (count > mostSealedFiles || count > in.left() / 37) {
        return std::nullopt;
    }
    record.seal.resize(count);
    for (SealedFile& file : record.seal) {
        std::uint8_t kind = 0;
        if (!in.text(file.path) || !in.byte(kind) || kind > 1 || !in.digest(file.digest)) {
            return std::nullopt;
        }
        file.symbolicLink = kind == 1;
    }
    // The final left() check rejects trailing bytes: the record must fill `bytes` exactly.
    if (!in.digest(record.contentDigest) || !in.blob(record.signature, largestCertificate) || in.left() != 0) {
        return std::nullopt;
    }
    return record;
}

SignedFile readSignedFile(const std::filesystem::path& path) {
    std::uint64_t size = 0;
    const UniqueFd file = openRegular(path, size);
    SignedFile result;
    try {
        // The whole file is held in memory; a read failure is reported as SignatureFormatError,
        // like every other failure here.
        result.content = readToEnd(file.get(), path.string());
    } catch (const std::system_error& failure) {
        throw SignatureFormatError("cannot read " + path.string() + ": " + failure.code().message());
    }
    // The record is looked up within the bytes actually read, and the content is then cut at its
    // offset, so even a marked file whose record fails to decode loses the record bytes.
    RecordReading reading = readRecord(file.get(), result.content.size(), path);
    result.marked = reading.marked;
    result.record = std::move(reading.record);
    if (reading.offset) {
        result.content.resize(std::size_t(*reading.offset));
    }
    return result;
}

FileInspection inspectFile(const std::filesystem::path& path) {
    std::uint64_t size = 0;
    const UniqueFd file = openRegular(path, size);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throwUnreadable(path, errno);
    }
    return inspectDescriptor(file.get(), status, path);
}

FileInspection inspectDescriptor(int fd, const struct stat& status, const std::filesystem::path& name) {
    requireSignableFile(status, name);
    // The record is found first so that digestsOf knows where the content ends.
    const RecordReading reading = readRecord(fd, std::uint64_t(status.st_size), name);
    FileInspection result;
    result.marked = reading.marked;
    result.record = reading.record;
    digestsOf(fd, std::uint64_t(status.st_size), reading.offset, name, result);
    return result;
}

KeptInspections::Identity KeptInspections::identityOf(const struct stat& status) {
    // Size, modification and change times are all part of the identity, so a write or a change of
    // mode or owner makes a new key.
    return {std::int64_t(status.st_dev),        std::int64_t(status.st_ino),         std::int64_t(status.st_size),
            std::int64_t(status.st_mtim.tv_sec), std::int64_t(status.st_mtim.tv_nsec), std::int64_t(status.st_ctim.tv_sec),
            std::int64_t(status.st_ctim.tv_nsec)};
}

std::optional<FileInspection> KeptInspections::find(const struct stat& status) const {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(identityOf(status));
    if (found == kept_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void KeptInspections::keep(const struct stat& before, const struct stat& after, const FileInspection& inspection) {
    // Only files owned by root or by this process's effective user with no group or other write
    // bit are kept.
    const bool ownersOnly = (after.st_uid == 0 || after.st_uid == ::geteuid()) && (after.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    // A file whose identity changed while it was hashed is not kept, since the inspection may
    // match neither version.
    if (!ownersOnly || identityOf(before) != identityOf(after)) {
        return;
    }
    std::lock_guard lock(mutex_);
    // When full, the whole map is emptied rather than a single entry evicted; it refills as files
    // are inspected again.
    if (kept_.size() >= mostKept) {
        kept_.clear();
    }
    kept_.insert_or_assign(identityOf(after), inspection);
}

FileInspections::Entry& FileInspections::open(const std::filesystem::path& path) {
    const auto found = files_.find(path);
    if (found != files_.end()) {
        return found->second;
    }
    Entry entry;
    std::uint64_t size = 0;
    // The descriptor stays open in the entry so that of() later hashes the very file whose record
    // was read.
    entry.fd = openRegular(path, size);
    if (::fstat(entry.fd.get(), &entry.status) != 0) {
        throwUnreadable(path, errno);
    }
    if (kept_ != nullptr) {
        entry.inspection = kept_->find(entry.status);
    }
    // A kept inspection already answers everything, so the descriptor is closed at once;
    // `reading.offset` stays unset in this case.
    if (entry.inspection) {
        entry.fd.reset();
        entry.reading.marked = entry.inspection->marked;
        entry.reading.record = entry.inspection->record;
    } else {
        entry.reading = readRecord(entry.fd.get(), size, path);
    }
    // Entries are never removed, so returned references stay valid for the life of this object.
    return files_.emplace(path, std::move(entry)).first->second;
}

const RecordReading& FileInspections::recordOf(const std::filesystem::path& path) {
    return open(path).reading;
}

const FileInspection& FileInspections::of(const std::filesystem::path& path) {
    Entry& entry = open(path);
    // A path is hashed only on its first request when nothing was kept; the fstat afterwards lets
    // keep() refuse a file that changed while it was read, and the descriptor is closed once the
    // inspection is stored.
    if (!entry.inspection) {
        FileInspection inspection;
        inspection.marked = entry.reading.marked;
        inspection.record = entry.reading.record;
        digestsOf(entry.fd.get(), std::uint64_t(entry.status.st_size), entry.reading.offset, path, inspection);
        struct stat after {};
        if (kept_ != nullptr && ::fstat(entry.fd.get(), &after) == 0) {
            kept_->keep(entry.status, after, inspection);
        }
        entry.inspection = std::move(inspection);
        entry.fd.reset();
    }
    return *entry.inspection;
}

Bytes appendSignature(BytesView content, const SignatureRecord& record) {
    Bytes out(content.begin(), content.end());
    const Bytes encoded = record.encode();
    out.insert(out.end(), encoded.begin(), encoded.end());
    std::uint64_t length = encoded.size();
    // The record's length goes out as eight bytes, least significant first, the order readRecord
    // reads back.
    for (int index = 0; index < 8; ++index, length >>= 8) {
        out.push_back(std::uint8_t(length));
    }
    out.insert(out.end(), marker.begin(), marker.end());
    return out;
}

std::string bundleMainExecutable(const std::filesystem::path& bundle) {
    std::string name;
    try {
        const PropertyList info = PropertyList::readFile(bundle / paths::bundleInfoPlist);
        const PropertyList* executable = info.find("CFBundleExecutable");
        if (executable != nullptr && executable->string() != nullptr) {
            name = *executable->string();
        }
    } catch (const std::exception& error) {
        throw SignatureFormatError("cannot read the Info.plist of " + bundle.string() + ": " + error.what());
    }
    // Refuses a name that is empty, holds a slash or NUL, or is a dot entry, so the path always
    // names an entry directly inside Contents/MacOS.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." ||
        name == "..") {
        throw SignatureFormatError("the Info.plist of " + bundle.string() + " names no main executable");
    }
    return "Contents/MacOS/" + name;
}

std::vector<SealedFile> sealOf(const std::filesystem::path& bundle, std::string_view mainExecutable) {
    FileInspections files;
    return sealOf(bundle, mainExecutable, files);
}

std::vector<SealedFile> sealOf(const std::filesystem::path& bundle, std::string_view mainExecutable,
                               FileInspections& files) {
    std::vector<SealedFile> seal;
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(bundle, error);
    // Errors go through `error` instead of exceptions; any of them ends the walk and is reported
    // once, after the loop.
    for (; !error && entries != std::filesystem::recursive_directory_iterator(); entries.increment(error)) {
        const std::filesystem::directory_entry& entry = *entries;
        // generic_string uses '/' separators, so the relative path can be compared with
        // `mainExecutable` and used as a seal path.
        const std::string relative = entry.path().lexically_relative(bundle).generic_string();
        const auto status = entry.symlink_status(error);
        if (error) {
            break;
        }
        if (std::filesystem::is_directory(status)) {
            continue;
        }
        // The main executable is left out because its own record carries the seal.
        if (relative == mainExecutable) {
            continue;
        }
        SealedFile sealed;
        sealed.path = relative;
        // A link is sealed by the text of its target and never followed.
        if (std::filesystem::is_symlink(status)) {
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (error) {
                break;
            }
            sealed.symbolicLink = true;
            sealed.digest = sha256Digest(viewOf(target));
        } else if (std::filesystem::is_regular_file(status)) {
            sealed.digest = files.of(entry.path()).digest;
        } else {
            throw SignatureFormatError(entry.path().string() + " cannot be sealed");
        }
        seal.push_back(std::move(sealed));
    }
    if (error) {
        throw SignatureFormatError("cannot walk " + bundle.string() + ": " + error.message());
    }
    // Sorting by path makes the seal independent of the order in which the directory walk returns
    // entries.
    std::sort(seal.begin(), seal.end(), [](const SealedFile& a, const SealedFile& b) { return a.path < b.path; });
    return seal;
}

}  // namespace talvo
