// The update feed's document. Each input is signed as the payload of a valid
// envelope, so every input reaches the document's reading and the offer's
// decision, as a feed from the real service would.
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/DesktopUpdateError.hpp"
#include "core/DesktopUpdateFeed.hpp"
#include "fuzz/support/FuzzTarget.hpp"
#include "fuzz/support/SignedAnswers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const fuzz::SignedAnswers& signer = fuzz::SignedAnswers::shared();
    // The seeds' feeds are current at this instant.
    static const auto now = fuzz::seedsNow();
    const std::string_view payload = fuzz::text(data, size);
    const std::string feed = signer.envelope(payload);
    fuzz::refusing<DesktopUpdateFailure, nlohmann::json::exception>([&] {
        DesktopUpdate::verify(viewOf(feed), signer.trust(), "1.2.3", "15.1.0", now);
        // A feed that is not stale holds now in its window.
        const nlohmann::json document = nlohmann::json::parse(payload);
        const auto issued = DesktopUpdate::parseFeedTimestamp(document.at("issued_at").get<std::string>());
        const auto validUntil = DesktopUpdate::parseFeedTimestamp(document.at("valid_until").get<std::string>());
        fuzz::require(issued && validUntil && *issued - now <= std::chrono::seconds(300) && now < *validUntil,
                      "an accepted feed's window holds now");
    });
    return 0;
}
