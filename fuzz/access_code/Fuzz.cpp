// The two access codes a user pastes: node code, NUL, user code.
#include "core/AccessCode.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    // Named pieces rather than a structured binding: clang before 16 cannot
    // capture one in a lambda.
    const auto codes = fuzz::pieces<2>(fuzz::text(data, size));
    fuzz::refusing<AccessCodeException>([&] { AccessCode::resolve(codes[0], codes[1]); });
    return 0;
}
