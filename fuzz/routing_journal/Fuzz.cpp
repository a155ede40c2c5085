// The root routing store's journal, read back after a crash.
#include "core/JsonReader.hpp"
#include "core/RoutingJournal.hpp"
#include "core/SystemRoutingError.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    // Only decoding's JSON refusal is ordinary at this level, and the round trip must hold for
    // every journal that decodes.
    fuzz::refusing<JsonReadError>([&] {
        const RoutingJournal journal = RoutingJournal::decode(fuzz::bytes(data, size));
        fuzz::require(RoutingJournal::decode(journal.data()) == journal, "a written journal reads back equal");
        // The soundness check may refuse with either exception type, and both are ordinary
        // outcomes.
        fuzz::refusing<SystemRoutingException, JsonReadError>([&] { journal.checkSound(); });
    });
    return 0;
}
