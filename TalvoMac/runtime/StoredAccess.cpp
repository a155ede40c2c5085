/*
 * Turns a StoredAccess into compact JSON with its configuration as Base64, and reads that JSON
 * back through the shared record helpers. decodedRecord wraps decoding so that any failure,
 * whatever its kind, reaches the user as one message, and configurations decodes each record
 * through that wrapper.
 */
#include "TalvoMac/runtime/StoredAccess.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "TalvoMac/base/RecordJson.hpp"
#include "TalvoMac/base/UserFacingError.hpp"
#include "core/JsonWriter.hpp"
#include "core/Text.hpp"

namespace talvo {
namespace {

// Passed to every record helper and put in front of the Base64 error, so each failure names this
// record.
constexpr const char* record = "stored access";

}  // namespace

Bytes StoredAccess::encoded() const {
    // nlohmann::json keeps object keys in a std::map by default, so the output is sorted as
    // config, nodeCode, userCode whatever order the initializer lists them in.
    const nlohmann::json object = {
        {"config", base64Encode(config)},
        {"nodeCode", nodeCode},
        {"userCode", userCode},
    };
    return bytesOf(writeJson(object, JsonStyle::compact));
}

StoredAccess StoredAccess::decoded(BytesView json) {
    const nlohmann::json object = recordObject(json, record);
    StoredAccess access;
    access.nodeCode = recordString(object, "nodeCode", record);
    access.userCode = recordString(object, "userCode", record);
    // An empty optional here means the string was not valid Base64; the check below turns that
    // into std::invalid_argument.
    auto config = base64Decode(recordString(object, "config", record));
    if (!config) {
        throw std::invalid_argument(std::string(record) + ": config is not standard Base64");
    }
    access.config = std::move(*config);
    return access;
}

std::vector<Bytes> StoredAccess::configurations(const std::vector<Bytes>& records) {
    std::vector<Bytes> configs;
    configs.reserve(records.size());
    for (const Bytes& each : records) {
        // Decoding goes through decodedRecord, so the first bad record stops the loop with the
        // user-facing error and nothing is returned.
        configs.push_back(decodedRecord(each).config);
    }
    return configs;
}

StoredAccess decodedRecord(BytesView json) {
    try {
        return StoredAccess::decoded(json);
    } catch (...) {
        throw UserFacingError("受保护的安装凭据无法读取。");
    }
}

}  // namespace talvo
