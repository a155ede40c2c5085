#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.hpp"

namespace talvo {

// One browser policy as read from the preferences: the domain
// ("com.google.Chrome"), the key ("ProxySettings"), the value as a binary
// property list (none when the policy has no value) and whether an
// administrator forces it. The derived equality compares bytes; the policy
// checks compare values after decoding them.
struct PolicySnapshot {
    std::string domain;
    std::string key;
    std::optional<Bytes> value;
    bool forced = false;

    friend bool operator==(const PolicySnapshot&, const PolicySnapshot&) = default;
};

// The record of the browser configuration profile this app made, kept as
// the receipt's "browser" member: the profile's identifier and UUID, the
// browsers' proxy policies before the first profile was prepared, the hash of
// the bytes the profile file must hold, whether the user confirmed the
// settings pages, the exact prepared bytes, and during a conversion the hash
// of the file bytes being replaced.
struct BrowserReceipt {
    std::string identifier;
    std::string uuid;
    std::vector<PolicySnapshot> before;
    std::string profileHash;
    bool pagesConfirmed = false;
    std::optional<Bytes> preparedProfile;
    std::optional<std::string> replacingProfileHash;

    friend bool operator==(const BrowserReceipt&, const BrowserReceipt&) = default;

    // True exactly when the prepared bytes are present, hash to
    // `profileHash`, and are a property list whose root dictionary carries
    // `identifier` and `uuid` as its "PayloadIdentifier" and "PayloadUUID".
    // Never throws.
    bool preparedProfileMatches() const noexcept;

    // The JSON object: bytes as standard base64 text, absent optional fields
    // left out.
    nlohmann::json json() const;

    // Reads the JSON object: "identifier", "uuid", "profileHash" text,
    // "before" an array of snapshots with "domain", "key" text and "forced" a
    // Boolean, "pagesConfirmed" a Boolean; the optional members may be
    // missing or null; unknown keys are ignored. Throws
    // std::invalid_argument for anything else.
    static BrowserReceipt fromJson(const nlohmann::json& object);
};

// SHA-256 of the exact profile bytes as 64 lower-case hexadecimal digits.
std::string profileHashOf(BytesView profile);

}  // namespace talvo
