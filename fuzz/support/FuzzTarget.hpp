#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "core/Bytes.hpp"

// What every fuzz target shares. A target feeds one parser of outside input;
// the parser's documented refusals are ordinary outcomes, and anything else
// (another exception, a broken promise the target checks, a sanitizer's
// report) is a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace talvo::fuzz {

// Runs `body`, letting exactly the listed exception types end it quietly.
template <typename Body>
void refusing(Body&& body) {
    body();
}
template <typename Refusal, typename... Others, typename Body>
void refusing(Body&& body) {
    try {
        refusing<Others...>(body);
    } catch (const Refusal&) {
    }
}

// A promise of the parser that the input broke: stops the run so the input
// is kept as a finding.
inline void require(bool promise, const char* what) {
    if (!promise) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

inline BytesView bytes(const std::uint8_t* data, std::size_t size) {
    return BytesView(data, size);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut in `Parts` pieces at its first NUL bytes; missing pieces are
// empty.
template <std::size_t Parts>
std::array<std::string_view, Parts> pieces(std::string_view input) {
    std::array<std::string_view, Parts> out{};
    for (std::size_t index = 0; index + 1 < Parts; ++index) {
        const std::size_t end = input.find('\0');
        out[index] = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    out[Parts - 1] = input;
    return out;
}

}  // namespace talvo::fuzz
