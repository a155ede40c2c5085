// The browser profile's record inside the receipt, and the prepared profile
// bytes it carries.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "TalvoMac/routing/BrowserReceipt.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const nlohmann::json object = nlohmann::json::parse(data, data + size, nullptr, false);
    if (object.is_discarded()) {
        return 0;
    }
    fuzz::refusing<std::invalid_argument>([&] {
        const BrowserReceipt receipt = BrowserReceipt::fromJson(object);
        fuzz::require(BrowserReceipt::fromJson(receipt.json()) == receipt, "a written record reads back equal");
        receipt.preparedProfileMatches();
    });
    return 0;
}
