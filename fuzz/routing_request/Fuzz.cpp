// A request to the routing helper as it arrives over the channel from any
// local process.
#include "core/JsonReader.hpp"
#include "core/RoutingRequest.hpp"
#include "core/SystemRoutingError.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    fuzz::refusing<JsonReadError>([&] {
        const RoutingRequest request = RoutingRequest::decode(fuzz::bytes(data, size));
        fuzz::require(RoutingRequest::decode(request.data()) == request, "a written request reads back equal");
        fuzz::refusing<SystemRoutingException>([&] { request.validate(501); });
    });
    return 0;
}
