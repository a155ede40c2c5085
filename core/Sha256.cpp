/*
 * Computes SHA-256 in two ways. The Sha256 class buffers input into 64-byte blocks, and finish
 * pads them and appends the bit length. It hands whole blocks to a compression function chosen
 * once per object: a portable one, or one built on the x86 SHA instructions when cpuid reports
 * them. The free functions wrap it for one-shot digests and lower-case hexadecimal text.
 * sha256File instead reads a descriptor to its end through OpenSSL's EVP interface, checking for
 * cancellation between reads.
 */
#include "core/Sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/Cancellation.hpp"

namespace talvo {
namespace {

constexpr std::array<std::uint32_t, 64> roundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> initialHash = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Callers pass only shift counts from 1 to 31. A count of 0 would shift left by 32, which is
// undefined for a 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, unsigned n) noexcept {
    return (x >> n) | (x << (32 - n));
}

// Folds count consecutive 64-byte blocks into the eight state words in place; a count of 0 leaves
// them unchanged. compressShaExtensions has the same contract, so either can sit behind compress_.
void compressPortable(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count) noexcept {
    for (; count > 0; --count, blocks += 64) {
        std::array<std::uint32_t, 64> w{};
        for (int t = 0; t < 16; ++t) {
            // Message words are read big-endian, so the result is the same on any host byte order.
            w[t] = std::uint32_t(blocks[4 * t]) << 24 | std::uint32_t(blocks[4 * t + 1]) << 16 |
                   std::uint32_t(blocks[4 * t + 2]) << 8 | std::uint32_t(blocks[4 * t + 3]);
        }
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];
        std::uint32_t e = hash[4], f = hash[5], g = hash[6], h = hash[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t choose = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choose + roundConstants[t] + w[t];
            const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + majority;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        hash[0] += a;
        hash[1] += b;
        hash[2] += c;
        hash[3] += d;
        hash[4] += e;
        hash[5] += f;
        hash[6] += g;
        hash[7] += h;
    }
}

#if defined(__x86_64__)

// __get_cpuid returns 0 when the leaf is not supported, and that counts as no support.
bool cpuHasShaExtensions() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 1: SSSE3 (ECX bit 9) and SSE4.1 (ECX bit 19) for the shuffles
    // around the rounds; leaf 7: SHA (EBX bit 29).
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1u << 9)) == 0 || (ecx & (1u << 19)) == 0) {
        return false;
    }
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ebx & (1u << 29)) != 0;
}

// The same compression with the SHA instructions. They keep the eight
// working variables as two vectors, {A, B, E, F} and {C, D, G, H} (highest
// lane first), do two rounds per instruction from the sums of message word
// and round constant in the low half of a third vector, and extend the
// message schedule four words at a time. Only this function is compiled for
// those instructions; the caller makes sure the processor has them.
__attribute__((target("sha,sse4.1,ssse3"))) void compressShaExtensions(std::uint32_t* hash, const std::uint8_t* blocks,
                                                                       std::size_t count) noexcept {
    // Turns each big-endian message word into a lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // The state is stored as A to H in memory order. These shuffles, with the blend and alignr
    // below, reorder it into the two-vector lane layout the instructions expect, and the stores
    // after the loop undo that.
    const __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hash)), 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hash + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(abcd, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, abcd, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        // words[g % 4] holds message words 4g to 4g + 3 while group g runs.
        __m128i words[4];
        for (int i = 0; i < 4; ++i) {
            words[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
        }
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            if (group >= 4) {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16] for
                // t = 4g .. 4g+3, from the four groups before.
                __m128i partial = _mm_sha256msg1_epu32(words[group % 4], words[(group + 1) % 4]);
                // words[group % 4] still holds W[t-16..t-13] when it is overwritten. msg1 adds s0
                // of the words after those, this alignr picks W[t-7..t-4] out of the two newest
                // groups, and msg2 adds s1 from W[t-2] on, including the words it produces itself.
                partial = _mm_add_epi32(partial, _mm_alignr_epi8(words[(group + 3) % 4], words[(group + 2) % 4], 4));
                words[group % 4] = _mm_sha256msg2_epu32(partial, words[(group + 3) % 4]);
            }
            __m128i sums = _mm_add_epi32(
                words[group % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundConstants.data() + 4 * group)));
            // After two rounds the old {A, B, E, F} is the new {C, D, G, H}.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sums);
            // Each rnds2 uses only the low two sums, so the upper two move down for the second
            // pair of rounds.
            sums = _mm_shuffle_epi32(sums, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, sums);
        }
        // Adds the state from before the block, as the portable version does with hash[0] to
        // hash[7].
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hash), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hash + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

bool shaExtensionsPresent() noexcept {
#if defined(__x86_64__)
    // A function-local static is initialised once, and safely across threads, so cpuid runs at
    // most once per process.
    static const bool present = cpuHasShaExtensions();
    return present;
#else
    return false;
#endif
}

}  // namespace

bool Sha256::shaExtensionsAvailable() noexcept {
    return shaExtensionsPresent();
}

// Chosen once here; every update and finish of this object then goes through compress_.
Sha256::Sha256() noexcept : compress_(&compressPortable), state_(initialHash) {
#if defined(__x86_64__)
    if (shaExtensionsPresent()) {
        compress_ = &compressShaExtensions;
    }
#endif
}

// Asking for Engine::shaExtensions throws where the processor lacks them, which includes every
// build outside x86-64. Any other engine keeps the portable function.
Sha256::Sha256(Engine engine) : compress_(&compressPortable), state_(initialHash) {
    if (engine == Engine::shaExtensions) {
        if (!shaExtensionsPresent()) {
            throw std::invalid_argument("this processor has no SHA extensions");
        }
#if defined(__x86_64__)
        compress_ = &compressShaExtensions;
#endif
    }
}

// Keeps tailSize_ below the tail's size between calls. Bytes that do not fill a block wait in
// tail_ until more arrive or finish pads them.
void Sha256::update(BytesView bytes) noexcept {
    length_ += bytes.size();
    const std::uint8_t* next = bytes.data();
    std::size_t left = bytes.size();
    if (tailSize_ > 0) {
        // For example, with 10 bytes waiting and 100 new ones, 54 complete the tail, which is
        // compressed. The remaining 46, less than a block, become the new tail.
        const std::size_t taken = std::min(left, tail_.size() - tailSize_);
        std::copy_n(next, taken, tail_.begin() + std::ptrdiff_t(tailSize_));
        tailSize_ += taken;
        next += taken;
        left -= taken;
        if (tailSize_ < tail_.size()) {
            return;
        }
        compress_(state_.data(), tail_.data(), 1);
        tailSize_ = 0;
    }
    // Whole blocks are hashed straight from the caller's buffer without copying.
    if (left >= 64) {
        compress_(state_.data(), next, left / 64);
        next += left - left % 64;
        left %= 64;
    }
    std::copy_n(next, left, tail_.begin());
    tailSize_ = left;
}

Sha256Digest Sha256::finish() noexcept {
    // 0x80, zeros up to 56 modulo 64, then the length in bits, big-endian.
    const std::uint64_t bitLength = length_ * 8;
    // The 0x80 always fits, since tailSize_ is below 64 here. If it leaves more than 56 bytes, the
    // length has no room: a 56-byte tail becomes 57, so one zero-filled block is compressed and
    // the length goes into a second.
    tail_[tailSize_++] = 0x80;
    if (tailSize_ > 56) {
        std::fill(tail_.begin() + std::ptrdiff_t(tailSize_), tail_.end(), 0);
        compress_(state_.data(), tail_.data(), 1);
        tailSize_ = 0;
    }
    std::fill(tail_.begin() + std::ptrdiff_t(tailSize_), tail_.begin() + 56, 0);
    for (int index = 0; index < 8; ++index) {
        tail_[56 + std::size_t(index)] = std::uint8_t(bitLength >> (56 - 8 * index));
    }
    compress_(state_.data(), tail_.data(), 1);

    Sha256Digest digest{};
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = std::uint8_t(state_[i] >> 24);
        digest[4 * i + 1] = std::uint8_t(state_[i] >> 16);
        digest[4 * i + 2] = std::uint8_t(state_[i] >> 8);
        digest[4 * i + 3] = std::uint8_t(state_[i]);
    }
    // Resetting readies the object for a new message without constructing another.
    state_ = initialHash;
    tailSize_ = 0;
    length_ = 0;
    return digest;
}

Sha256Digest sha256Digest(BytesView message) noexcept {
    Sha256 hasher;
    hasher.update(message);
    return hasher.finish();
}

// Two characters per byte, high nibble first and in lower case, the only form isSha256Hex accepts.
std::vector<std::string> hexDigits(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<std::string> pieces;
    pieces.reserve(digest.size());
    for (const std::uint8_t byte : digest) {
        pieces.push_back({digits[byte >> 4], digits[byte & 0x0f]});
    }
    return pieces;
}

std::string hexString(const Sha256Digest& digest) {
    std::string text;
    text.reserve(64);
    for (const std::string& piece : hexDigits(digest)) {
        text += piece;
    }
    return text;
}

std::string sha256Hex(BytesView message) {
    return hexString(sha256Digest(message));
}

bool isSha256Hex(std::string_view text) noexcept {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Sha256Digest sha256File(int fd, const std::stop_token& stop) {
    // The context is freed on every path out, including the throws below.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 context unavailable");
    }
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (count == 0) {
            break;
        }
        // Checked after each non-empty read, so a cancellation takes effect within one 64 KiB
        // read.
        throwIfCancelled(stop);
        if (EVP_DigestUpdate(context.get(), buffer.data(), std::size_t(count)) != 1) {
            throw std::runtime_error("SHA-256 update failed");
        }
    }
    Sha256Digest digest{};
    unsigned int length = 0;
    // A length other than the digest's size would leave part of it unset, so that is treated as a
    // failure too.
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return digest;
}

}  // namespace talvo
