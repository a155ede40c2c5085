#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/DesktopUpdateTrust.hpp"
#include "core/Url.hpp"
#include "tests/support/TestSigningKey.hpp"

namespace talvo::fuzz {

// A signing key pair made for the run and the trust that believes it. A
// target signs each input as the payload of a valid envelope, so every input
// reaches the reading of the document behind the signature, as an answer
// from the real service would.
class SignedAnswers {
public:
    static const SignedAnswers& shared() {
        static const SignedAnswers answers;
        return answers;
    }

    const DesktopUpdateTrust& trust() const noexcept { return trust_; }

    std::string envelope(std::string_view payload) const { return key_.envelope(trust_.keyID, payload).dump(); }

private:
    SignedAnswers()
        : trust_{"macos-x86_64", "stable", *Url::parse("https://updates.example.com/v1/updates/macos-x86_64/stable"),
                 "talvo-fuzz-key", key_.publicKeyDER()} {}

    const test::TestSigningKey key_{2048};
    const DesktopUpdateTrust trust_;
};

// The instant at which the seeds' answers are current, in whole seconds: a
// target may compare it with times the clock's own units cannot hold.
inline std::chrono::sys_seconds seedsNow() {
    using namespace std::chrono;
    return sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
}

}  // namespace talvo::fuzz
