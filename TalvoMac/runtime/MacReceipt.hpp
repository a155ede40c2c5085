#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TalvoMac/routing/BrowserReceipt.hpp"
#include "core/Bytes.hpp"

namespace talvo {

// The desktop app's receipt, "receipt.json" in the private data directory:
// whether this installation owns the connection daemon, the SHA-256 of the
// "config.json" it last wrote, how far an uninstall has come, the browser
// profile's own record and the proxy findings of the last check. Every
// operation that changes it reads it, changes its own fields and writes it
// back whole. The connection launcher reads the same file by key.
struct MacReceipt {
    std::int64_t schema = 1;
    bool serviceOwned = false;
    std::optional<std::string> configurationHash;
    std::optional<bool> uninstalling;
    std::optional<bool> componentsRemoved;
    // The browser configuration profile's record.
    std::optional<BrowserReceipt> browser;
    std::optional<std::vector<std::string>> routingFindings;

    friend bool operator==(const MacReceipt&, const MacReceipt&) = default;

    // One compact JSON object; absent fields are left out, never null.
    // Throws std::invalid_argument for text that is not UTF-8.
    Bytes encoded() const;

    // Reads the JSON form: "schema" an integer and "serviceOwned" a Boolean
    // are required; the other keys may be missing or null and must otherwise
    // have their types ("browser" a browser record); unknown keys are ignored.
    // Throws std::invalid_argument for anything else. The schema's value is
    // the caller's to judge.
    static MacReceipt decoded(BytesView json);
};

// Whether a receipt is there and says an uninstall is under way.
inline bool isUninstalling(const std::optional<MacReceipt>& receipt) {
    return receipt && receipt->uninstalling.value_or(false);
}

}  // namespace talvo
