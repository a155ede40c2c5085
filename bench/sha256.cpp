// Throughput of the library's own SHA-256 (each engine this machine has)
// against OpenSSL's over the same buffers, fed whole and in 64 KiB pieces as
// a file would be. Not run by the tests: `build/bench/bench_sha256`.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/Sha256.hpp"

namespace {

// Returns the seconds of the fastest pass, where each pass calls work repetitions times. The
// caller divides the bytes of all repetitions by this figure.
double secondsFor(const std::function<void()>& work, int repetitions) {
    double best = 1e300;
    // The best of three runs, since the machine is shared.
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repetitions; ++i) {
            work();
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Bytes of all repetitions divided by the elapsed seconds, in MiB/s. For example, 1 MiB hashed 32
// times in 0.016 s gives 32 / 0.016 = 2000 MiB/s.
double mebibytesPerSecond(std::size_t size, int repetitions, double seconds) {
    return double(size) * repetitions / (1024.0 * 1024.0) / seconds;
}

void opensslDigest(const std::vector<std::uint8_t>& buffer, volatile std::uint8_t& sink) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha256(), nullptr);
    // Folding the first digest byte into the volatile sink makes each digest a value that is read,
    // so the call is not dropped as unused.
    sink = sink ^ digest[0];
}

void digestInPieces(const std::vector<std::uint8_t>& buffer, talvo::Sha256::Engine engine,
                    volatile std::uint8_t& sink) {
    // The last piece is cut to what remains. The 64 MiB buffer makes 1024 full pieces and the 1
    // MiB buffer makes 16.
    constexpr std::size_t piece = 64 * 1024;
    talvo::Sha256 hasher(engine);
    for (std::size_t at = 0; at < buffer.size(); at += piece) {
        hasher.update(talvo::BytesView(buffer.data() + at, std::min(piece, buffer.size() - at)));
    }
    sink = sink ^ hasher.finish()[0];
}

}  // namespace

int main() {
    using talvo::Sha256;
    std::vector<std::pair<const char*, Sha256::Engine>> engines = {{"portable", Sha256::Engine::portable}};
    if (Sha256::shaExtensionsAvailable()) {
        engines.emplace_back("sha-ext", Sha256::Engine::shaExtensions);
    }
    // Two sizes are measured: 1 MiB hashed 32 times per pass and 64 MiB hashed 2 times per pass.
    for (const auto& [size, repetitions] : {std::pair<std::size_t, int>{1 << 20, 32}, {64u << 20, 2}}) {
        std::vector<std::uint8_t> buffer(size);
        for (std::size_t i = 0; i < size; ++i) {
            // A pattern computed from the index, so the input is the same on every run and for
            // every engine.
            buffer[i] = std::uint8_t(i * 131 + (i >> 11));
        }
        volatile std::uint8_t sink = 0;
        auto rate = [&](const std::function<void()>& work) {
            return mebibytesPerSecond(size, repetitions, secondsFor(work, repetitions));
        };
        const double openssl = rate([&] { opensslDigest(buffer, sink); });
        // size >> 20 prints the size in MiB, which is 1 or 64 here.
        std::printf("%4zu MiB  openssl             %8.1f MiB/s\n", size >> 20, openssl);
        const double whole = rate([&] { sink = sink ^ talvo::sha256Digest(buffer)[0]; });
        std::printf("%4zu MiB  sha256Digest        %8.1f MiB/s  %.2fx openssl\n", size >> 20, whole, whole / openssl);
        for (const auto& [name, engine] : engines) {
            // The engine is copied into an init-capture because a C++17 lambda cannot capture a
            // structured binding.
            const double pieces = rate([&, engine = engine] { digestInPieces(buffer, engine, sink); });
            std::printf("%4zu MiB  %-8s 64K pieces %8.1f MiB/s  %.2fx openssl\n", size >> 20, name, pieces,
                        pieces / openssl);
        }
    }
    return 0;
}
