/*
 * Reads the app's JSON records strictly. A parse error, a top level that is not an object, or a
 * member of the wrong type all become std::invalid_argument, whose message starts with the
 * record's name and a colon.
 */
#include "TalvoMac/base/RecordJson.hpp"

#include <stdexcept>

namespace talvo {
namespace {

[[noreturn]] void refuse(const char* record, const std::string& why) {
    throw std::invalid_argument(std::string(record) + ": " + why);
}

}  // namespace

nlohmann::json recordObject(BytesView json, const char* record) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(json.begin(), json.end());
    } catch (const nlohmann::json::exception&) {
        // The parser's exception is replaced by the common one, so callers catch a single type;
        // the parser's detail is dropped.
        refuse(record, "not JSON");
    }
    if (!value.is_object()) {
        refuse(record, "not a JSON object");
    }
    return value;
}

std::string recordString(const nlohmann::json& object, const char* key, const char* record) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        // A missing key and a non-string value get the same message.
        refuse(record, std::string(key) + " is not a string");
    }
    return found->get<std::string>();
}

const nlohmann::json* optionalMember(const nlohmann::json& object, const char* key,
                                     bool (nlohmann::json::*isType)() const noexcept, const char* record) {
    const auto found = object.find(key);
    // An explicit null counts as missing, so both give nullptr rather than a type error.
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    if (!((*found).*isType)()) {
        refuse(record, std::string(key) + " has the wrong type");
    }
    return &*found;
}

}  // namespace talvo
