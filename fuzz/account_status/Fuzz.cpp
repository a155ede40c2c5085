// The service's account status answer, each input signed as the payload of a
// valid envelope so that it reaches the document's reading and the freshness
// rules. What the answer says in time is also worked out here in the text's
// own milliseconds, which reach every year the text can write: a refusal as
// stale, or an accepted status, that disagrees with it is a finding even
// where no sanitizer looks.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/DesktopAccount.hpp"
#include "core/DesktopAccountError.hpp"
#include "core/DesktopUpdateError.hpp"
#include "fuzz/support/FuzzTarget.hpp"
#include "fuzz/support/SignedAnswers.hpp"

namespace {

using namespace std::chrono;
using Instant = sys_time<milliseconds>;

struct Times {
    Instant issued, valid, expires, verified, observed;
};

Times timesOf(const nlohmann::json& document) {
    const auto read = [](const nlohmann::json& object, const char* member) {
        return talvo::DesktopAccount::parseTimestamp(object.at(member).get<std::string>());
    };
    const nlohmann::json& service = document.at("service");
    return {read(document, "issued_at"), read(document, "valid_until"), read(document, "credential_expires_at"),
            read(service, "registration_verified_at"), read(service, "observed_at")};
}

bool isFresh(const Times& t, Instant now) {
    return t.issued <= now + 5s && t.valid > now && t.valid > t.issued && t.valid - t.issued <= 60s &&
           t.expires >= t.valid && t.observed >= t.verified && t.observed <= t.issued + 5s;
}

// Compared without converting the text's instant to the clock, which is what
// may not hold it.
bool holdsExactly(system_clock::time_point returned, Instant read) {
    return floor<milliseconds>(returned) == read && ceil<milliseconds>(returned) == read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const fuzz::SignedAnswers& signer = fuzz::SignedAnswers::shared();
    static constexpr std::string_view nonce = "0123456789abcdef0123456789abcdef";
    // The seeds' answers are fresh at this instant.
    static const system_clock::time_point now = fuzz::seedsNow();
    const std::string_view payload = fuzz::text(data, size);
    const std::string answer = signer.envelope(payload);
    fuzz::refusing<DesktopAccountFailure, DesktopUpdateFailure, nlohmann::json::exception>([&] {
        std::optional<DesktopAccountStatus> status;
        try {
            status = DesktopAccount::verify(viewOf(answer), signer.trust(), nonce, std::nullopt, now);
        } catch (const DesktopAccountFailure& failure) {
            if (failure.error() == DesktopAccountError::stale) {
                fuzz::require(!isFresh(timesOf(nlohmann::json::parse(payload)), floor<milliseconds>(now)),
                              "an answer refused as stale breaks a rule of its window");
            }
            throw;
        }
        const nlohmann::json document = nlohmann::json::parse(payload);
        const Times times = timesOf(document);
        fuzz::require(isFresh(times, floor<milliseconds>(now)), "an accepted answer's window holds now");
        fuzz::require(holdsExactly(status->validUntil, times.valid) &&
                          holdsExactly(status->credentialExpiresAt, times.expires) &&
                          holdsExactly(status->registrationVerifiedAt, times.verified),
                      "an accepted answer's dates are the instants its text names");
        const nlohmann::json& login = document.at("login_username");
        fuzz::require(status->binding.tokenID == document.at("token_id").get<std::string>() &&
                          status->binding.serviceID == document.at("service").at("service_id").get<std::string>() &&
                          status->loginUsername ==
                              (login.is_null() ? std::nullopt : std::optional(login.get<std::string>())),
                      "an accepted answer's identity and login name are the ones it names");
    });
    return 0;
}
