#pragma once

#include <string_view>
#include <vector>

#include "core/Bytes.hpp"

namespace talvo::CertificateEnvelope {

// The DER certificates of PEM text, in the order of its blocks; none for
// text that is only white space. The text must be nothing but
// "-----BEGIN CERTIFICATE-----" blocks (markers in any letter case) with white
// space around them, at most 8192 UTF-16 units, and must not mention a
// private key anywhere. Each block must decode to one well-formed DER
// SEQUENCE envelope; what is inside is left to the certificate parser.
// Throws AccessCodeException(invalidCertificate) without saying which block
// failed.
std::vector<Bytes> derCertificates(std::string_view text);

}  // namespace talvo::CertificateEnvelope
