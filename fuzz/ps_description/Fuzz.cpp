// ps's "lstart= comm=" line, as the listener checks read it.
#include "TalvoMac/runtime/ListenerChecks.hpp"
#include "core/Text.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const std::string description = ListenerChecks::readProcessDescription(fuzz::bytes(data, size));
    // The result has no leading or trailing white space, as trimWhitespace judges it.
    fuzz::require(trimWhitespace(description) == description, "the description is trimmed");
    // Reading is idempotent: feeding the result back in yields the same string.
    fuzz::require(ListenerChecks::readProcessDescription(viewOf(description)) == description,
                  "reading a description again changes nothing");
    return 0;
}
