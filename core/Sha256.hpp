#pragma once

#include <array>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/Bytes.hpp"

namespace talvo {

// A SHA-256 digest in the byte order FIPS 180-4 defines.
using Sha256Digest = std::array<std::uint8_t, 32>;

// The library's own SHA-256, fed in pieces of any size. Whole blocks are
// hashed where the caller's bytes lie; only a short tail waits in the
// object, so the memory used is the same for any message length. A copy of
// the object carries on independently, which gives the digest of a prefix
// without hashing it twice. On x86-64 machines with the SHA extensions the
// blocks are hashed with them, chosen once at run time.
class Sha256 {
public:
    // Which compression function hashes the blocks.
    enum class Engine { portable, shaExtensions };

    Sha256() noexcept;
    // Forces one engine, for tests and benchmarks. Throws std::invalid_argument
    // for shaExtensions on a machine without them.
    explicit Sha256(Engine engine);

    // True when this machine can use Engine::shaExtensions.
    static bool shaExtensionsAvailable() noexcept;

    void update(BytesView bytes) noexcept;
    // The digest of everything fed so far; the object then starts afresh.
    Sha256Digest finish() noexcept;

private:
    using Compress = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept;

    Compress compress_;
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> tail_{};
    std::size_t tailSize_ = 0;
    std::uint64_t length_ = 0;
};

// SHA-256 of a message held in memory.
Sha256Digest sha256Digest(BytesView message) noexcept;

// sha256Digest rendered as 64 lower-case hexadecimal digits.
std::string sha256Hex(BytesView message);
inline std::string sha256Hex(std::string_view message) {
    return sha256Hex(viewOf(message));
}

// True for exactly the form sha256Hex writes: 64 characters "0" to "9" and
// "a" to "f".
bool isSha256Hex(std::string_view text) noexcept;

// One "%02x" piece per digest byte, in digest order; callers join them.
std::vector<std::string> hexDigits(const Sha256Digest& digest);

// Joins hexDigits into the 64-digit form.
std::string hexString(const Sha256Digest& digest);

// SHA-256 of an already opened file, read from its current offset to its end
// through OpenSSL. The caller opens the file under its own checks. Throws
// std::system_error when a read fails, and TaskCancelled when `stop` is
// requested before a chunk is hashed.
Sha256Digest sha256File(int fd, const std::stop_token& stop = {});

}  // namespace talvo
