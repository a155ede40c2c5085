// The software rules file, which the user's own account may change under the
// app: read back exactly as written.
#include "core/JsonReader.hpp"
#include "core/SoftwareRules.hpp"
#include "core/SystemRoutingError.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    fuzz::refusing<SystemRoutingException, JsonReadError>([&] {
        const SoftwareRules rules(fuzz::bytes(data, size));
        const Bytes written = rules.data();
        fuzz::require(SoftwareRules(written) == rules, "written rules read back equal");
    });
    return 0;
}
