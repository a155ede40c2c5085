// Prints the running program's own signer, so tests can sign copies of this
// program and run them: "developerID <team>" and status 0, or "signature"
// and status 1 when the signature is refused.
#include <iostream>

#include "core/RoutingIdentity.hpp"
#include "core/SystemRoutingError.hpp"
#include "platform/StandInCodeSignature.hpp"

int main() {
    try {
        const talvo::RoutingIdentity::Signer signer =
            talvo::RoutingIdentity::currentSigner(talvo::systemCodeSignature());
        std::cout << (signer.kind == talvo::RoutingIdentity::Signer::Kind::developerID ? "developerID "
                                                                                       : "privateTest ")
                  << signer.text << '\n';
        return 0;
    } catch (const talvo::SystemRoutingException& error) {
        std::cout << (error.error() == talvo::SystemRoutingError::signature ? "signature" : "other") << '\n';
        return 1;
    }
}
