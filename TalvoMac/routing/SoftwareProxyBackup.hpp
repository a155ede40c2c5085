#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoMac/base/PrivateFiles.hpp"
#include "core/Bytes.hpp"

namespace talvo {

// The software connection's recovery record, "software-proxy-backup.json" in
// the private data directory. For every network service the software
// connection ever took over it keeps the service's Proxies dictionary as
// first found (`before`), the dictionary this system sets on it (`applied`),
// whether the service had no Proxies configuration at all (`absent`), and for
// a record upgraded from the first version what that version set
// (`previousApplied`). Dictionaries are kept as binary property-list data.
// The software connection writes it before it changes any setting and
// removes it only once every service is verified back as it was.
struct SoftwareProxyBackup {
    // Service ID → property-list data of a Proxies dictionary.
    using ServiceData = std::map<std::string, Bytes>;

    static constexpr std::string_view filename = "software-proxy-backup.json";

    std::int64_t schema = 2;
    ServiceData before;
    ServiceData applied;
    // In the order the services were first recorded.
    std::vector<std::string> absent;
    std::optional<ServiceData> previousApplied;

    friend bool operator==(const SoftwareProxyBackup&, const SoftwareProxyBackup&) = default;

    // One compact JSON object, data as standard base64 text; no
    // "previousApplied" member when there is none.
    Bytes encoded() const;

    // Reads the JSON form: "schema" an integer, "before" and "applied"
    // objects of base64 text, "absent" an array of text, "previousApplied"
    // missing, null or like "before"; other members are ignored. Anything
    // else throws JsonReadError. Says nothing of whether the record is sound.
    static SoftwareProxyBackup decoded(BytesView json);

    // The validated record, or none when there is no file. The file's and the
    // JSON reader's errors pass on unchanged; so do those of the property-list
    // reader for stored data that is no property list. A record whose shape
    // or content does not hold together is refused with UserFacingError:
    // "软件连接的恢复记录不完整。" (shape), "恢复记录不完整。" (an absent
    // service recorded with settings), "软件连接的恢复记录无法读取。" (stored
    // data that is no dictionary), "软件连接的恢复记录与本应用不符。" (an
    // `applied` value this system would not set), "软件连接的旧版恢复记录与本应用不符。"
    // (the same for `previousApplied`), or the refusal of a `before` value
    // this system would never have taken over. Reads only.
    static std::optional<SoftwareProxyBackup> load(const PrivateFiles& files);
};

}  // namespace talvo
