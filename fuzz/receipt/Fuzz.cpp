// The desktop app's receipt in the private data directory.
#include <stdexcept>

#include "TalvoMac/runtime/MacReceipt.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    // invalid_argument ends decoding, re-decoding or the profile check quietly; any other
    // exception is a finding.
    fuzz::refusing<std::invalid_argument>([&] {
        const MacReceipt receipt = MacReceipt::decoded(fuzz::bytes(data, size));
        fuzz::require(MacReceipt::decoded(receipt.encoded()) == receipt, "a written receipt reads back equal");
        // The browser record is optional. Its profile check runs only when it is present, and the
        // check's result is ignored.
        if (receipt.browser) {
            receipt.browser->preparedProfileMatches();
        }
    });
    return 0;
}
