#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Bytes.hpp"

namespace talvo {

// The user's per-application choices: bundle paths of applications kept on
// the local network (direct) and of applications sent through the dedicated
// exit. Every value is normalised: at most 256 paths per list, each one
// passing the bundle-path rule, no path in both lists, each list free of
// duplicates and sorted by the scalar values of its composed form.
//
// The choices live in the file "software-rules.json" as a rule set of the
// proxy core (source format, version 3); only the proxy core and this type
// read it, and reading accepts exactly what data() writes.
class SoftwareRules {
public:
    static constexpr std::string_view filename = "software-rules.json";
    static constexpr std::size_t maximumEntries = 256;
    static constexpr std::size_t maximumFileBytes = 65536;

    // No choices at all.
    SoftwareRules() = default;

    // Normalises the two lists. Throws SystemRoutingError::policy for more
    // than 256 entries in a list (repeats included) or a path in both lists,
    // and ::application for the first path that breaks the bundle-path rule.
    SoftwareRules(std::vector<std::string> direct, std::vector<std::string> dedicated);

    // Reads the file's bytes. Throws SystemRoutingError::policy for more
    // than 65536 bytes or any document data() would not have written, what
    // the two-list constructor throws for its lists, and JsonReadError for
    // bytes that are not a JSON object or array.
    explicit SoftwareRules(BytesView data);

    const std::vector<std::string>& direct() const noexcept { return direct_; }
    const std::vector<std::string>& dedicated() const noexcept { return dedicated_; }

    // The choices with one application changed: true keeps it on the local
    // network, false sends it through the dedicated exit, nothing removes it
    // from both lists. Throws like the two-list constructor.
    SoftwareRules setting(std::string_view path, std::optional<bool> direct) const;

    // The file's bytes: pretty JSON with sorted keys and escaped "/". Throws
    // SystemRoutingError::policy when they would pass 65536 bytes.
    Bytes data() const;

    // The bundle path a process-path expression was made from. Accepts only
    // expressions that making one from the result gives back exactly;
    // throws SystemRoutingError::policy otherwise. The path itself is not
    // checked here.
    static std::string path(std::string_view fromExpression);

    // Equal lists, element by element, canonically equivalent paths equal.
    bool operator==(const SoftwareRules& other) const;

private:
    std::vector<std::string> direct_;
    std::vector<std::string> dedicated_;
};

}  // namespace talvo
