/*
 * Maps each Action to and from its name, writes requests as compact JSON and reads them back, and
 * checks them against the rules for a given user. decode only parses, checking the action name and
 * the members' types, so a caller must still run validate, which throws SystemRoutingException
 * with ownership or policy. Both directions of the name lookup scan the one actionTexts table.
 */
#include "core/RoutingRequest.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/JsonWriter.hpp"
#include "core/RoutingJson.hpp"
#include "core/Sha256.hpp"
#include "core/SystemRoutingError.hpp"

namespace talvo {
namespace {

using Action = RoutingRequest::Action;

// Both lookups scan only this table. An Action without an entry gets an empty name from rawText,
// and decode cannot read it.
constexpr std::array<std::pair<Action, std::string_view>, 6> actionTexts = {{
    {Action::status, "status"},
    {Action::stage, "stage"},
    {Action::commit, "commit"},
    {Action::rollback, "rollback"},
    {Action::prepareCore, "prepareCore"},
    {Action::discardCore, "discardCore"},
}};

// Owners with a UID of 500 or less are refused; 501 is the lowest accepted.
constexpr std::uint32_t lastSystemUser = 500;

[[noreturn]] void fail(SystemRoutingError error) { throw SystemRoutingException(error); }

}  // namespace

std::string_view RoutingRequest::rawText(Action action) noexcept {
    for (const auto& [known, text] : actionTexts) {
        if (known == action) {
            return text;
        }
    }
    return {};
}

std::optional<RoutingRequest::Action> RoutingRequest::actionNamed(std::string_view text) noexcept {
    for (const auto& [action, known] : actionTexts) {
        if (known == text) {
            return action;
        }
    }
    return std::nullopt;
}

void RoutingRequest::validate(std::uint32_t ownerUID) const {
    // The owner is checked before the action, so a system user gets ownership even for a request
    // that also breaks the field rules.
    if (ownerUID <= lastSystemUser) {
        fail(SystemRoutingError::ownership);
    }
    switch (action) {
        case Action::status:
        case Action::prepareCore:
        case Action::discardCore:
            if (plan || expectedHash || transaction) {
                fail(SystemRoutingError::policy);
            }
            return;
        case Action::commit:
        case Action::rollback:
            if (!transaction || plan || expectedHash) {
                fail(SystemRoutingError::policy);
            }
            return;
        case Action::stage:
            if (transaction) {
                fail(SystemRoutingError::ownership);
            }
            if (plan) {
                if (plan->ownerUID != ownerUID) {
                    fail(SystemRoutingError::ownership);
                }
                plan->validate();
                // plan->validate runs first and throws its own errors, so only a valid plan of the
                // right owner reaches the policy check.
                if (!plan->usesDefaultDesktopRouting()) {
                    fail(SystemRoutingError::policy);
                }
            }
            if (expectedHash && !isSha256Hex(*expectedHash)) {
                fail(SystemRoutingError::policy);
            }
            return;
    }
    // Reached only for a value outside the enumerators, since every named case returns or throws.
    fail(SystemRoutingError::policy);
}

Bytes RoutingRequest::data() const {
    nlohmann::json value = {{"action", rawText(action)}};
    if (plan) {
        value["plan"] = plan->toJson();
    }
    if (expectedHash) {
        value["expectedHash"] = *expectedHash;
    }
    if (transaction) {
        value["transaction"] = transaction->text();
    }
    return bytesOf(writeJson(value, JsonStyle::compact));
}

RoutingRequest RoutingRequest::decode(BytesView bytes) {
    const JsonValue value = routing_json::parseObject(bytes);
    RoutingRequest request;
    // An unknown name throws JsonReadError like any other malformed body, not a
    // SystemRoutingException.
    const std::optional<Action> action = actionNamed(routing_json::text(routing_json::requiredMember(value, "action")));
    if (!action) {
        throw JsonReadError("unknown action");
    }
    request.action = *action;
    request.plan = routing_json::optional(value, "plan", SystemRoutingPlan::fromJson);
    // Any string is accepted here; the 64-digit form is checked only by validate.
    request.expectedHash = routing_json::optional(value, "expectedHash", routing_json::text);
    request.transaction = routing_json::optional(value, "transaction", routing_json::uuid);
    return request;
}

}  // namespace talvo
