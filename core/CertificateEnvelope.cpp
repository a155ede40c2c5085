#include "core/CertificateEnvelope.hpp"

#include <cstdint>

#include "core/AccessCodeError.hpp"
#include "core/Text.hpp"

namespace talvo::CertificateEnvelope {
namespace {

constexpr std::size_t maximumUnits = 8192;
constexpr std::string_view beginMarker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view endMarker = "-----END CERTIFICATE-----";

[[noreturn]] void refuse() {
    throw AccessCodeException(AccessCodeError::invalidCertificate);
}

// ASCII letter case is the only case the markers can differ in: no other
// character folds to one of their letters.
std::size_t findIgnoringCase(std::string_view text, std::string_view needle, std::size_t from = 0) {
    return asciiLowercase(text).find(asciiLowercase(needle), from);
}

// A SEQUENCE whose definite length accounts for every byte, in the shortest
// length form. Nothing inside is parsed.
bool isDerEnvelope(const Bytes& der) noexcept {
    if (der.size() < 2 || der[0] != 0x30) {
        return false;
    }
    if (der[1] < 0x80) {
        return der[1] != 0 && der.size() == std::size_t(der[1]) + 2;
    }
    const std::size_t lengthBytes = der[1] & 0x7F;
    if (lengthBytes < 1 || lengthBytes > 4 || der.size() <= lengthBytes + 2 || der[2] == 0) {
        return false;
    }
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) {
        length = length << 8 | der[2 + i];
    }
    return length >= 128 && der.size() == length + lengthBytes + 2;
}

Bytes decodeBody(std::string_view body) {
    // The strict decoder refuses every other character.
    std::string base64;
    for (const char c : body) {
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ') {
            base64 += c;
        }
    }
    const auto der = base64.empty() ? std::nullopt : base64Decode(base64);
    if (!der || !isDerEnvelope(*der)) {
        refuse();
    }
    return *der;
}

}  // namespace

std::vector<Bytes> derCertificates(std::string_view text) {
    std::string_view rest = trimWhitespace(text);
    if (rest.empty()) {
        return {};
    }
    if (utf16Length(text) > maximumUnits || findIgnoringCase(text, "PRIVATE KEY") != std::string_view::npos) {
        refuse();
    }
    std::vector<Bytes> certificates;
    while (!rest.empty()) {
        if (findIgnoringCase(rest, beginMarker) != 0) {
            refuse();
        }
        const std::size_t end = findIgnoringCase(rest, endMarker, beginMarker.size());
        if (end == std::string_view::npos) {
            refuse();
        }
        certificates.push_back(decodeBody(rest.substr(beginMarker.size(), end - beginMarker.size())));
        rest = trimWhitespace(rest.substr(end + endMarker.size()));
    }
    return certificates;
}

}  // namespace talvo::CertificateEnvelope
