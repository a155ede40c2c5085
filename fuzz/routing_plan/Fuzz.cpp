// The routing plan as the root routing store keeps it and the helper
// receives it: read, judged, and read back as written.
#include "core/JsonReader.hpp"
#include "core/SystemRoutingError.hpp"
#include "core/SystemRoutingPlan.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    fuzz::refusing<JsonReadError>([&] {
        const SystemRoutingPlan plan = SystemRoutingPlan::decode(fuzz::bytes(data, size));
        fuzz::require(SystemRoutingPlan::decode(plan.data()) == plan, "a written plan reads back equal");
        fuzz::refusing<SystemRoutingException>([&] { plan.configurationData(); });
    });
    return 0;
}
