// The two access codes a user pastes: node code, NUL, user code.
#include "core/AccessCode.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const auto [node, user] = fuzz::pieces<2>(fuzz::text(data, size));
    fuzz::refusing<AccessCodeException>([&] { AccessCode::resolve(node, user); });
    return 0;
}
