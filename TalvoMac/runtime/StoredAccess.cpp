#include "TalvoMac/runtime/StoredAccess.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "TalvoMac/runtime/RecordJson.hpp"
#include "TalvoMac/runtime/UserFacingError.hpp"
#include "core/JsonWriter.hpp"
#include "core/Text.hpp"

namespace talvo {

Bytes StoredAccess::encoded() const {
    const nlohmann::json object = {
        {"config", base64Encode(config)},
        {"nodeCode", nodeCode},
        {"userCode", userCode},
    };
    return bytesOf(writeJson(object, JsonStyle::compact));
}

StoredAccess StoredAccess::decoded(BytesView json) {
    const nlohmann::json object = recordObject(json, "stored access");
    StoredAccess access;
    access.nodeCode = recordString(object, "nodeCode", "stored access");
    access.userCode = recordString(object, "userCode", "stored access");
    auto config = base64Decode(recordString(object, "config", "stored access"));
    if (!config) {
        throw std::invalid_argument("stored access: config is not standard Base64");
    }
    access.config = std::move(*config);
    return access;
}

std::vector<Bytes> StoredAccess::configurations(const std::vector<Bytes>& records) {
    std::vector<Bytes> configs;
    configs.reserve(records.size());
    for (const Bytes& record : records) {
        try {
            configs.push_back(decoded(record).config);
        } catch (const std::invalid_argument&) {
            throw UserFacingError("受保护的安装凭据无法读取。");
        }
    }
    return configs;
}

}  // namespace talvo
