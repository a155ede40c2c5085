// The owner's receipt, as the connection launcher reads it before it runs
// the proxy core.
#include <variant>

#include "fuzz/support/FuzzTarget.hpp"
#include "launcher/Launcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const auto hash = launcher::receiptConfigurationHash(fuzz::text(data, size));
    if (const auto* refusal = std::get_if<launcher::Refusal>(&hash)) {
        using launcher::Refusal;
        fuzz::require(*refusal == Refusal::receipt || *refusal == Refusal::serviceOwnership ||
                          *refusal == Refusal::uninstalling || *refusal == Refusal::configurationHash,
                      "only the receipt's own refusals");
    }
    return 0;
}
