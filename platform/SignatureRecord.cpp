#include "platform/SignatureRecord.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
constexpr std::uint32_t largestText = 4096;
constexpr std::uint32_t mostCertificates = 8;
constexpr std::uint32_t largestCertificate = 65536;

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
        for (int index = 3; index >= 0; --index) {
            value = (value << 8) | bytes_[position_ + std::size_t(index)];
        }
        position_ += 4;
        return true;
    }
    bool blob(Bytes& value, std::uint32_t largest) {
        std::uint32_t size = 0;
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
        out.byte(file.symbolicLink ? 1 : 0);
        out.digest(file.digest);
    }
    out.digest(record.contentDigest);
}

// Opens a regular file without following a final link and without waiting
// on a FIFO put in its place.
UniqueFd openRegular(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
        throw SignatureFormatError("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw SignatureFormatError(path.string() + " is not a regular file");
    }
    return file;
}

}  // namespace

Bytes SignatureRecord::signedMessage() const {
    Writer out;
    for (char c : messagePrefix) {
        out.byte(std::uint8_t(c));
    }
    writeBody(out, *this);
    return out.take();
}

Bytes SignatureRecord::encode() const {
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
    record.certificates.resize(count);
    for (Bytes& certificate : record.certificates) {
        if (!in.blob(certificate, largestCertificate)) {
            return std::nullopt;
        }
    }
    if (!in.text(record.mainExecutable) || !in.number(count)) {
        return std::nullopt;
    }
    // Each sealed file takes at least 37 bytes, which bounds the count.
    if (count > in.left() / 37) {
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
    if (!in.digest(record.contentDigest) || !in.blob(record.signature, largestCertificate) || in.left() != 0) {
        return std::nullopt;
    }
    return record;
}

SignedFile readSignedFile(const std::filesystem::path& path) {
    const UniqueFd file = openRegular(path);
    SignedFile result;
    try {
        result.content = readToEnd(file.get(), path.string());
    } catch (const std::system_error& failure) {
        throw SignatureFormatError("cannot read " + path.string() + ": " + failure.code().message());
    }
    Bytes& content = result.content;
    constexpr std::size_t lengthSize = 8;
    if (content.size() < marker.size() + lengthSize ||
        !std::equal(marker.begin(), marker.end(), content.end() - std::ptrdiff_t(marker.size()))) {
        return result;
    }
    result.marked = true;
    const std::size_t lengthAt = content.size() - marker.size() - lengthSize;
    std::uint64_t length = 0;
    for (int index = int(lengthSize) - 1; index >= 0; --index) {
        length = (length << 8) | content[lengthAt + std::size_t(index)];
    }
    if (length > lengthAt) {
        return result;
    }
    const std::size_t recordAt = lengthAt - std::size_t(length);
    result.record = SignatureRecord::decode(BytesView(content).subspan(recordAt, std::size_t(length)));
    content.resize(recordAt);
    return result;
}

Bytes appendSignature(BytesView content, const SignatureRecord& record) {
    Bytes out(content.begin(), content.end());
    const Bytes encoded = record.encode();
    out.insert(out.end(), encoded.begin(), encoded.end());
    std::uint64_t length = encoded.size();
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
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        throw SignatureFormatError("the Info.plist of " + bundle.string() + " names no main executable");
    }
    return "Contents/MacOS/" + name;
}

std::vector<SealedFile> sealOf(const std::filesystem::path& bundle, std::string_view mainExecutable) {
    std::vector<SealedFile> seal;
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(bundle, error);
    for (; !error && entries != std::filesystem::recursive_directory_iterator(); entries.increment(error)) {
        const std::filesystem::directory_entry& entry = *entries;
        const std::string relative = entry.path().lexically_relative(bundle).generic_string();
        const auto status = entry.symlink_status(error);
        if (error) {
            break;
        }
        if (std::filesystem::is_directory(status)) {
            continue;
        }
        if (relative == mainExecutable) {
            continue;
        }
        SealedFile sealed;
        sealed.path = relative;
        if (std::filesystem::is_symlink(status)) {
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (error) {
                break;
            }
            sealed.symbolicLink = true;
            sealed.digest = sha256Digest(viewOf(target));
        } else if (std::filesystem::is_regular_file(status)) {
            const UniqueFd file = openRegular(entry.path());
            try {
                sealed.digest = sha256File(file.get());
            } catch (const std::system_error& failure) {
                throw SignatureFormatError("cannot read " + entry.path().string() + ": " + failure.what());
            }
        } else {
            throw SignatureFormatError(entry.path().string() + " cannot be sealed");
        }
        seal.push_back(std::move(sealed));
    }
    if (error) {
        throw SignatureFormatError("cannot walk " + bundle.string() + ": " + error.message());
    }
    std::sort(seal.begin(), seal.end(), [](const SealedFile& a, const SealedFile& b) { return a.path < b.path; });
    return seal;
}

}  // namespace talvo
