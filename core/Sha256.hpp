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

// The library's own SHA-256 over a message held whole in memory.
Sha256Digest sha256Digest(BytesView message) noexcept;

// sha256Digest rendered as 64 lower-case hexadecimal digits.
std::string sha256Hex(BytesView message);
inline std::string sha256Hex(std::string_view message) { return sha256Hex(viewOf(message)); }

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
