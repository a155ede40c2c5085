/*
 * Turns the configuration journal into compact JSON and back: version, operation UUID, Base64
 * candidate bytes, optional Base64 previous bytes and the phase name. decoded() parses with
 * nlohmann and throws std::invalid_argument with a prefixed reason. It reads version, operationID,
 * previous, candidate and phase in that order, so the first faulty member decides the message.
 * name() and phaseNamed() convert phases to and from text, and validateRemoval() decides whether
 * the journal may be dropped given the configuration now installed.
 */
#include "core/ConfigurationJournal.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/JsonWriter.hpp"
#include "core/LifecycleError.hpp"
#include "core/Text.hpp"

namespace talvo {
namespace {

using Phase = ConfigurationJournal::Phase;

// Every phase once, for phaseNamed() to scan.
constexpr Phase allPhases[] = {
    Phase::prepared, Phase::activating, Phase::checking, Phase::committing, Phase::committed, Phase::restoring,
};

[[noreturn]] void refuse(const char* why) {
    throw std::invalid_argument(std::string("configuration journal: ") + why);
}

// Only absence is refused here; a present null is returned, and the caller's type check refuses
// it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        refuse("a required key is missing");
    }
    return *found;
}

// nlohmann stores non-negative integer literals as unsigned and negative ones as signed, hence the
// two integer branches; 9223372036854775808 is refused as out of range.
std::int64_t integer(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            refuse("the version is out of range");
        }
        return std::int64_t(unsignedValue);
    }
    // A number written with a fraction or an exponent still names an integer
    // when it has no fractional part, as "1.0" does.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bounds -2^63 <= n < 2^63 keep the cast defined: 1.0 gives 1, while 1.5 and 1e19 are
        // refused.
        if (std::trunc(number) == number && number >= -0x1p63 && number < 0x1p63) {
            return std::int64_t(number);
        }
    }
    // Strings, booleans, nulls, arrays and objects all end here.
    refuse("the version is not an integer");
}

Bytes base64Member(const nlohmann::json& value) {
    if (!value.is_string()) {
        refuse("a record is not a string");
    }
    auto bytes = base64Decode(value.get_ref<const std::string&>());
    if (!bytes) {
        refuse("a record is not standard Base64");
    }
    return std::move(*bytes);
}

}  // namespace

std::string_view ConfigurationJournal::name(Phase phase) noexcept {
    switch (phase) {
        case Phase::prepared:
            return "prepared";
        case Phase::activating:
            return "activating";
        case Phase::checking:
            return "checking";
        case Phase::committing:
            return "committing";
        case Phase::committed:
            return "committed";
        case Phase::restoring:
            return "restoring";
    }
    // Reached only for a value outside the declared phases.
    return "";
}

std::optional<Phase> ConfigurationJournal::phaseNamed(std::string_view text) noexcept {
    for (const Phase phase : allPhases) {
        if (name(phase) == text) {
            return phase;
        }
    }
    return std::nullopt;
}

void ConfigurationJournal::validateRemoval(const std::optional<Bytes>& current, bool uninstalling) const {
    // Needs version 1, a non-empty candidate, and installed bytes equal to previous or candidate,
    // or nothing installed while uninstalling. Two empty optionals compare equal, so a journal
    // with no previous and nothing installed is removable even when not uninstalling.
    const bool removable = version == 1 && !candidate.empty() &&
                           (current == previous || current == candidate || (!current && uninstalling));
    if (!removable) {
        throw LifecycleFailure(LifecycleError::recoveryRequired);
    }
}

Bytes ConfigurationJournal::encoded() const {
    nlohmann::json object = {
        {"version", version},
        {"operationID", operationID.text()},
        {"candidate", base64Encode(candidate)},
        {"phase", std::string(name(phase))},
    };
    // Written only when present; decoded() reads both an absent and a null previous as none, so a
    // journal without one round-trips unchanged.
    if (previous) {
        object["previous"] = base64Encode(*previous);
    }
    return bytesOf(writeJson(object, JsonStyle::compact));
}

ConfigurationJournal ConfigurationJournal::decoded(BytesView json) {
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(json.begin(), json.end());
    } catch (const nlohmann::json::exception&) {
        refuse("not JSON");
    }
    if (!object.is_object()) {
        refuse("not a JSON object");
    }

    ConfigurationJournal journal;
    // Any integer is accepted here; only validateRemoval() insists on version 1.
    journal.version = integer(member(object, "version"));

    const auto& operationID = member(object, "operationID");
    // A non-string identifier falls into the same refusal as text that is not a UUID.
    const auto uuid = operationID.is_string() ? Uuid::parse(operationID.get_ref<const std::string&>()) : std::nullopt;
    if (!uuid) {
        refuse("the operation identifier is not a UUID");
    }
    journal.operationID = *uuid;

    if (const auto found = object.find("previous"); found != object.end() && !found->is_null()) {
        journal.previous = base64Member(*found);
    }
    journal.candidate = base64Member(member(object, "candidate"));

    const auto& phase = member(object, "phase");
    // The match against the phase names is exact and case-sensitive, so "Prepared" is refused.
    const auto named = phase.is_string() ? phaseNamed(phase.get_ref<const std::string&>()) : std::nullopt;
    if (!named) {
        refuse("the phase is not one of the six");
    }
    journal.phase = *named;
    return journal;
}

}  // namespace talvo
