#include "platform/CertificateParser.hpp"

#include <openssl/x509.h>

#include <climits>

namespace talvo {

bool parsesAsCertificate(BytesView der) noexcept {
    if (der.empty() || der.size() > std::size_t(LONG_MAX)) {
        return false;
    }
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, long(der.size()));
    if (certificate == nullptr) {
        return false;
    }
    X509_free(certificate);
    // Trailing bytes would be a second object the parser never looked at.
    return cursor == der.data() + der.size();
}

}  // namespace talvo
