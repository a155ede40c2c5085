/*
 * Makes and checks device codes of the form token prefix, 24 lowercase hex digits, a dot and 64
 * hex digits of HMAC-SHA256 over those 24 digits. The constructor derives the HMAC key once. issue
 * and numberOf both go through digestOf, so a code passes only for a DeviceCodes built from the
 * same signing key file.
 */
#include "standins/support/DeviceCodes.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "core/DesktopAccountCredential.hpp"
#include "core/Sha256.hpp"

namespace talvo::standin {
namespace {

constexpr std::size_t numberBytes = 12;

// Lowercase, two digits per byte, high nibble first: the byte 0xa5 gives "a5".
std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

}  // namespace

DeviceCodes::DeviceCodes(BytesView signingKeyFile) {
    // A key of its own, so a code says nothing about the signing key.
    Bytes material = bytesOf("talvo stand-in device codes\n");
    // The key is SHA-256 of the fixed label followed by the file bytes, so it is always 32 bytes
    // whatever the file's size.
    material.insert(material.end(), signingKeyFile.begin(), signingKeyFile.end());
    const Sha256Digest digest = sha256Digest(material);
    key_.assign(digest.begin(), digest.end());
}

std::string DeviceCodes::issue() const {
    unsigned char random[numberBytes];
    if (RAND_bytes(random, sizeof random) != 1)
        throw std::runtime_error("no random bytes");
    const std::string number = hex(random, sizeof random);
    return std::string(DesktopAccount::tokenPrefix()) + number + "." + digestOf(number);
}

std::optional<std::string> DeviceCodes::numberOf(std::string_view code) const {
    const std::string_view prefix = DesktopAccount::tokenPrefix();
    if (!code.starts_with(prefix))
        return std::nullopt;
    code.remove_prefix(prefix.size());
    const std::size_t dot = code.find('.');
    // The dot must sit right after 24 characters, so a missing dot (npos) or a number of any other
    // length is refused here.
    if (dot != numberBytes * 2)
        return std::nullopt;
    const std::string number(code.substr(0, dot));
    // Only lowercase hex passes, matching what hex writes; the same number in uppercase is
    // refused.
    if (number.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    // Both digests are public text of one fixed length; comparing them in
    // constant time still costs nothing.
    const std::string expected = digestOf(number);
    const std::string_view given = code.substr(dot + 1);
    // The size check comes first because CRYPTO_memcmp compares a fixed count of bytes.
    if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0)
        return std::nullopt;
    return number;
}

std::string DeviceCodes::digestOf(std::string_view number) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_.data(), key_.size(),
                   reinterpret_cast<const unsigned char*>(number.data()), number.size(), mac, sizeof mac, &length))
        throw std::runtime_error("HMAC failed");
    // For SHA-256 the length is 32, giving 64 hex characters.
    return hex(mac, length);
}

}  // namespace talvo::standin
