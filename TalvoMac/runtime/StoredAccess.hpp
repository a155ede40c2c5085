#pragma once

#include <string>
#include <vector>

#include "core/Bytes.hpp"

namespace talvo {

// The record of one committed access: the two pasted codes and the proxy
// core's configuration generated from them. The keychain item "active"
// holds it, and every configuration change moves its JSON bytes through the
// transaction, where records are compared byte for byte; so one value
// always encodes to the same bytes.
struct StoredAccess {
    std::string nodeCode;
    std::string userCode;
    Bytes config;

    friend bool operator==(const StoredAccess&, const StoredAccess&) = default;

    // {"config":"<standard Base64>","nodeCode":"...","userCode":"..."}: keys
    // sorted, no white space, every "/" written as "\/". Throws
    // std::invalid_argument for codes that are not UTF-8.
    Bytes encoded() const;

    // Reads the JSON form: the three keys in any order, "nodeCode" and
    // "userCode" strings, "config" strict standard Base64; other keys are
    // ignored. Throws std::invalid_argument for anything else.
    static StoredAccess decoded(BytesView json);

    // The `config` of each record, in order. A record that does not decode:
    // UserFacingError "受保护的安装凭据无法读取。".
    static std::vector<Bytes> configurations(const std::vector<Bytes>& records);
};

// The stored-access record a step works on. Anything that does not decode:
// UserFacingError "受保护的安装凭据无法读取。".
StoredAccess decodedRecord(BytesView record);

}  // namespace talvo
