// The signed envelope around every answer of the service host, opened with
// the trust this build carries.
#include <nlohmann/json.hpp>

#include "core/DesktopUpdateError.hpp"
#include "core/DesktopUpdateTrust.hpp"
#include "core/SignedResponse.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const DesktopUpdateTrust& trust = DesktopUpdateTrust::builtIn();
    fuzz::refusing<DesktopUpdateFailure, nlohmann::json::exception>(
        [&] { DesktopUpdate::openSignedResponse(fuzz::bytes(data, size), trust.keyID, trust.publicKeyDER); });
    return 0;
}
