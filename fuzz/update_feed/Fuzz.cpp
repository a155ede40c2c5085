// The update feed's document. Each input is signed as the payload of a valid
// envelope, so every input reaches the document's reading and the offer's
// decision, as a feed from the real service would.
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/DesktopUpdateError.hpp"
#include "core/DesktopUpdateFeed.hpp"
#include "fuzz/support/FuzzTarget.hpp"
#include "tests/support/TestSigningKey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    static const test::TestSigningKey key(2048);
    static constexpr std::string_view keyID = "talvo-update-fuzz-key";
    static const DesktopUpdateTrust trust{"macos-x86_64", "stable",
                                          *Url::parse("https://updates.example.com/v1/updates/macos-x86_64/stable"),
                                          std::string(keyID), key.publicKeyDER()};
    // The seeds' feeds are current at this instant.
    static const auto now = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(3) +
                            std::chrono::minutes(4) + std::chrono::seconds(5);
    const std::string_view payload = fuzz::text(data, size);
    const std::string feed = key.envelope(keyID, payload).dump();
    fuzz::refusing<DesktopUpdateFailure, nlohmann::json::exception>([&] {
        DesktopUpdate::verify(viewOf(feed), trust, "1.2.3", "15.1.0", now);
        // A feed that is not stale holds now in its window.
        const nlohmann::json document = nlohmann::json::parse(payload);
        const auto issued = DesktopUpdate::parseFeedTimestamp(document.at("issued_at").get<std::string>());
        const auto validUntil = DesktopUpdate::parseFeedTimestamp(document.at("valid_until").get<std::string>());
        fuzz::require(issued && validUntil && *issued - now <= std::chrono::seconds(300) && now < *validUntil,
                      "an accepted feed's window holds now");
    });
    return 0;
}
