// Throughput of the library's own SHA-256 against OpenSSL's over the same
// buffers. Not run by the tests: `build/bench/bench_sha256`.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/Sha256.hpp"

namespace {

double secondsFor(const std::function<void()>& work, int repetitions) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repetitions; ++i) {
        work();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* name, std::size_t size, int repetitions, double seconds) {
    const double mebibytes = double(size) * repetitions / (1024.0 * 1024.0);
    std::printf("%-8s %6zu MiB x %2d  %8.1f MiB/s\n", name, size / (1024 * 1024), repetitions, mebibytes / seconds);
}

}  // namespace

int main() {
    for (const auto& [size, repetitions] : {std::pair<std::size_t, int>{1 << 20, 32}, {64u << 20, 2}}) {
        std::vector<std::uint8_t> buffer(size);
        for (std::size_t i = 0; i < size; ++i) {
            buffer[i] = std::uint8_t(i * 131 + (i >> 11));
        }
        volatile std::uint8_t sink = 0;
        const double own = secondsFor([&] { sink = sink ^ talvo::sha256Digest(buffer)[0]; }, repetitions);
        const double openssl = secondsFor(
            [&] {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha256(), nullptr);
                sink = sink ^ digest[0];
            },
            repetitions);
        report("talvo", size, repetitions, own);
        report("openssl", size, repetitions, openssl);
    }
    return 0;
}
