// The routing helper's status reply, as the app reads it.
#include "core/JsonReader.hpp"
#include "core/RoutingStatus.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    fuzz::refusing<JsonReadError>([&] {
        const RoutingStatus status = RoutingStatus::decode(fuzz::bytes(data, size));
        fuzz::require(RoutingStatus::decode(status.data()) == status, "a written status reads back equal");
    });
    return 0;
}
