#include "core/CertificateEnvelope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/AccessCodeError.hpp"
#include "core/Text.hpp"

namespace talvo {
namespace {

// A SEQUENCE with `length` content bytes in the shortest length form.
Bytes sequence(std::size_t length) {
    Bytes der{0x30};
    if (length < 0x80) {
        der.push_back(std::uint8_t(length));
    } else if (length < 0x100) {
        der.insert(der.end(), {0x81, std::uint8_t(length)});
    } else {
        der.insert(der.end(), {0x82, std::uint8_t(length >> 8), std::uint8_t(length)});
    }
    der.resize(der.size() + length, 0x5A);
    return der;
}

// A PEM block with the body wrapped at 64 characters.
std::string pem(const Bytes& der, std::string_view begin = "-----BEGIN CERTIFICATE-----",
                std::string_view end = "-----END CERTIFICATE-----") {
    const std::string body = base64Encode(der);
    std::string text(begin);
    for (std::size_t at = 0; at < body.size(); at += 64) {
        text += "\n" + body.substr(at, 64);
    }
    return text + "\n" + std::string(end);
}

std::optional<std::vector<Bytes>> read(std::string_view text) {
    try {
        return CertificateEnvelope::derCertificates(text);
    } catch (const AccessCodeException& e) {
        EXPECT_EQ(e.error(), AccessCodeError::invalidCertificate);
        return std::nullopt;
    }
}

TEST(CertificateEnvelope, Blocks) {
    const Bytes first = {0x30, 0x03, 0x02, 0x01, 0x01};
    const Bytes second = sequence(300);
    const std::string one = pem(first);
    const std::string two = pem(second);
    const std::string privateKey =
        pem(sequence(10), "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----");
    struct Case {
        std::string label;
        std::string text;
        std::optional<std::vector<Bytes>> certificates;
    };
    const Case cases[] = {
        {"empty", "", std::vector<Bytes>{}},
        {"white space only, past the length limit", std::string(9000, ' ') + "\n\u3000", std::vector<Bytes>{}},
        {"one block", one, std::vector<Bytes>{first}},
        {"one block with a trailing line break", one + "\n", std::vector<Bytes>{first}},
        {"two blocks and blank lines, in order", "\n" + two + "\n\n\r\n" + one + "\n",
         std::vector<Bytes>{second, first}},
        {"two blocks on one line", two + one, std::vector<Bytes>{second, first}},
        {"lower-case markers", pem(first, "-----begin certificate-----", "-----end Certificate-----"),
         std::vector<Bytes>{first}},
        {"body on one line with tabs and carriage returns",
         "-----BEGIN CERTIFICATE-----\r\n\tMAMC AQE=\r\n-----END CERTIFICATE-----", std::vector<Bytes>{first}},
        {"text before the first block", "Subject: node\n" + one, std::nullopt},
        {"text between blocks", one + "\nissuer\n" + two, std::nullopt},
        {"text after the last block", one + "\n.", std::nullopt},
        {"a private key after a valid block", one + "\n" + privateKey, std::nullopt},
        {"the words private key in any case", one + "\n# private key removed", std::nullopt},
        {"no end marker", "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n", std::nullopt},
        {"empty body", "-----BEGIN CERTIFICATE----------END CERTIFICATE-----", std::nullopt},
        {"body of white space", "-----BEGIN CERTIFICATE-----\n \n-----END CERTIFICATE-----", std::nullopt},
        {"vertical tab in the body", "-----BEGIN CERTIFICATE-----\nMAMC\vAQE=\n-----END CERTIFICATE-----",
         std::nullopt},
        {"base64url body", "-----BEGIN CERTIFICATE-----\nMAP___8=\n-----END CERTIFICATE-----", std::nullopt},
        {"body without padding", "-----BEGIN CERTIFICATE-----\nMAMCAQE\n-----END CERTIFICATE-----", std::nullopt},
        {"padding inside the body", "-----BEGIN CERTIFICATE-----\nMA==MCAQE=\n-----END CERTIFICATE-----", std::nullopt},
        {"another block type", pem(first, "-----BEGIN X509 CRL-----", "-----END X509 CRL-----"), std::nullopt},
        {"a block of 8193 units", pem(sequence(6000)) + std::string(8193 - pem(sequence(6000)).size(), '\n'),
         std::nullopt},
        {"not UTF-8 around a block", one + "\n\xFF", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.text), c.certificates) << c.label;
    }
    const std::string atLimit = pem(sequence(6000)) + std::string(8192 - pem(sequence(6000)).size(), '\n');
    EXPECT_EQ(read(atLimit), std::vector<Bytes>{sequence(6000)});
}

TEST(CertificateEnvelope, DerEnvelope) {
    const auto withContent = [](Bytes head, std::size_t content) {
        head.resize(head.size() + content, 0x01);
        return head;
    };
    struct Case {
        std::string label;
        Bytes der;
        bool valid;
    };
    const Case cases[] = {
        {"short form", {0x30, 0x01, 0x00}, true},
        {"short form, largest", withContent({0x30, 0x7F}, 127), true},
        {"zero length", {0x30, 0x00}, false},
        {"one byte", {0x30}, false},
        {"not a SEQUENCE", {0x31, 0x01, 0x00}, false},
        {"short form, one byte missing", {0x30, 0x02, 0x00}, false},
        {"short form, one byte extra", {0x30, 0x01, 0x00, 0x00}, false},
        {"long form 128", withContent({0x30, 0x81, 0x80}, 128), true},
        {"long form two bytes", withContent({0x30, 0x82, 0x01, 0x00}, 256), true},
        {"long form below 128", withContent({0x30, 0x81, 0x7F}, 127), false},
        {"long form with a leading zero byte", withContent({0x30, 0x82, 0x00, 0x80}, 128), false},
        {"long form, one byte missing", withContent({0x30, 0x81, 0x80}, 127), false},
        {"long form, one byte extra", withContent({0x30, 0x81, 0x80}, 129), false},
        {"indefinite length", withContent({0x30, 0x80}, 4), false},
        {"five length bytes", withContent({0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, 4), false},
        {"length bytes only", {0x30, 0x82, 0x01, 0x00}, false},
    };
    for (const Case& c : cases) {
        const auto certificates = read(pem(c.der));
        EXPECT_EQ(certificates.has_value(), c.valid) << c.label;
        if (certificates) {
            EXPECT_EQ(*certificates, std::vector<Bytes>{c.der}) << c.label;
        }
    }
}

}  // namespace
}  // namespace talvo
