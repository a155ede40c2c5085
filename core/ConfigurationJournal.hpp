#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/Bytes.hpp"
#include "core/Uuid.hpp"

namespace talvo {

// The record of one change of the committed configuration: written before
// the change touches anything lasting, advanced phase by phase, and deleted
// when the change is over. A journal left behind blocks every later change
// until it is recovered. The configuration records it carries are opaque
// bytes, compared byte for byte and handed to the runtime unchanged.
struct ConfigurationJournal {
    // How far the change has come; the names are the record's own text.
    enum class Phase {
        prepared,
        activating,
        checking,
        committing,
        committed,
        restoring,
    };

    std::int64_t version = 1;
    Uuid operationID;
    std::optional<Bytes> previous;
    Bytes candidate;
    Phase phase = Phase::prepared;

    friend bool operator==(const ConfigurationJournal&, const ConfigurationJournal&) = default;

    static std::string_view name(Phase phase) noexcept;
    static std::optional<Phase> phaseNamed(std::string_view text) noexcept;

    // Returns only when the journal may be removed with `current` as the
    // committed record now in force: a readable version-1 journal whose
    // candidate is not empty, and `current` equal to its previous record (two
    // absent records are equal) or to its candidate, or absent while
    // uninstalling. Throws LifecycleFailure(recoveryRequired) otherwise.
    void validateRemoval(const std::optional<Bytes>& current, bool uninstalling) const;

    // One compact JSON object: "version", "operationID" (upper-case UUID),
    // "previous" (left out when absent) and "candidate" as standard Base64,
    // and "phase"; every "/" is written as "\/".
    Bytes encoded() const;

    // Reads the JSON form. "previous" may be missing or null; other keys are
    // ignored; the UUID may be in either case; Base64 must be strict. Throws
    // std::invalid_argument for anything else.
    static ConfigurationJournal decoded(BytesView json);
};

}  // namespace talvo
