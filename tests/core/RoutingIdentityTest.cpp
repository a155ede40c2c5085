/*
 * Checks RoutingIdentity: its fixed names, the exact code-signing requirement text it builds for
 * an identifier and team, Signer equality, and two calls that go through a code-signature
 * interface. currentSigner reads the process's own signature and turns its team into a developerID
 * signer. verify checks a file against the requirement for an identifier and signer.
 * test::FakeCodeSignature records each validity call, so tests can see which code, flags and
 * requirement were checked.
 */
#include "core/RoutingIdentity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/SystemRoutingError.hpp"
#include "tests/support/FakeCodeSignature.hpp"
#include "tests/support/SystemRoutingTesting.hpp"

namespace talvo {
namespace {

using RoutingIdentity::Signer;

// True only for a throw of the signature kind; a call that returns, or one that fails with another
// kind, counts as not refused.
bool signatureRefused(const std::function<void()>& call) {
    return test::systemRoutingErrorOf(call) == SystemRoutingError::signature;
}

TEST(RoutingIdentity, ConstantsAreTheSystemsNames) {
    EXPECT_EQ(RoutingIdentity::appID, "com.talvo.ip.prototype");
    EXPECT_EQ(RoutingIdentity::helperID, "com.talvo.ip.routing");
    EXPECT_EQ(RoutingIdentity::serviceName, "com.talvo.ip.routing.control");
    EXPECT_EQ(RoutingIdentity::coreID, "com.talvo.ip.core");
    EXPECT_EQ(RoutingIdentity::connectionID, "com.talvo.ip.connection");
}

TEST(RoutingIdentity, RequirementTextIsExact) {
    // The whole string is compared, so any change to spacing, quoting or a certificate clause
    // fails here.
    EXPECT_EQ(RoutingIdentity::requirement(RoutingIdentity::helperID, "A1B2C3D4E5"),
              "anchor apple generic and identifier \"com.talvo.ip.routing\" and certificate leaf[subject.OU] = "
              "\"A1B2C3D4E5\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
              "leaf[field.1.2.840.113635.100.6.1.13] exists");
    // Every other allowed identifier lands in the same text, and a developerID signer yields
    // exactly the text that a bare team string does.
    for (std::string_view identifier :
         {RoutingIdentity::appID, RoutingIdentity::coreID, RoutingIdentity::connectionID}) {
        const std::string text = RoutingIdentity::requirement(identifier, "0123456789");
        EXPECT_NE(text.find("identifier \"" + std::string(identifier) + "\" and"), std::string::npos);
        EXPECT_EQ(RoutingIdentity::requirement(identifier, Signer::developerID("0123456789")), text);
    }
}

TEST(RoutingIdentity, RequirementRefusesOtherIdentifiersAndMalformedTeams) {
    struct Case {
        std::string identifier;
        std::string team;
    };
    // An identifier must equal an allowed name in case and spacing, and serviceName is not one of
    // them. A team must be ten uppercase ASCII letters or digits. Nine or eleven characters, a
    // lower-case letter, '-', a non-ASCII byte or a quote are each refused.
    const Case refused[] = {
        {std::string(RoutingIdentity::serviceName), "A1B2C3D4E5"},
        {"COM.TALVO.IP.ROUTING", "A1B2C3D4E5"},
        {"com.talvo.ip.Prototype", "A1B2C3D4E5"},
        {"com.talvo.ip.routing ", "A1B2C3D4E5"},
        {"", "A1B2C3D4E5"},
        {"com.talvo.ip.routing", "A1B2C3D4E"},
        {"com.talvo.ip.routing", "A1B2C3D4E56"},
        {"com.talvo.ip.routing", "a1B2C3D4E5"},
        {"com.talvo.ip.routing", "A1B2-3D4E5"},
        {"com.talvo.ip.routing", "A1B2C3D4E\xC3\x89"},
        {"com.talvo.ip.routing", "A1B2C3D4E\""},
        {"com.talvo.ip.routing", ""},
    };
    for (const Case& c : refused) {
        EXPECT_TRUE(signatureRefused([&] { RoutingIdentity::requirement(c.identifier, c.team); }))
            << c.identifier << " / " << c.team;
    }
    // A privateTest signer is refused even when its team is well formed.
    EXPECT_TRUE(signatureRefused(
        [] { RoutingIdentity::requirement(RoutingIdentity::appID, Signer::privateTest("A1B2C3D4E5")); }));
}

TEST(RoutingIdentity, SignersAreEqualByCaseAndText) {
    EXPECT_EQ(Signer::developerID("A1B2C3D4E5"), Signer::developerID("A1B2C3D4E5"));
    EXPECT_NE(Signer::developerID("A1B2C3D4E5"), Signer::developerID("A1B2C3D4E6"));
    EXPECT_NE(Signer::developerID("A1B2C3D4E5"), Signer::privateTest("A1B2C3D4E5"));
}

class RoutingIdentityWithFakeSigning : public ::testing::Test {
protected:
    test::FakeCodeSignature signing;

    // Replaces the entry for the process itself, under appID's text. Passing nullopt gives a
    // signature that names no team.
    void signSelf(std::optional<std::string> team, bool valid = true) {
        signing.codes[signing.self] = {{"com.talvo.ip.prototype", std::move(team), 0}, valid, {}};
    }
};

TEST_F(RoutingIdentityWithFakeSigning, CurrentSignerIsTheTeamOfTheOwnSignature) {
    signSelf("A1B2C3D4E5");
    EXPECT_EQ(RoutingIdentity::currentSigner(signing), Signer::developerID("A1B2C3D4E5"));
    // currentSigner makes exactly one validity check, on its own code, with flags 0x11 and no
    // requirement.
    ASSERT_EQ(signing.validityCalls.size(), 1u);
    EXPECT_EQ(signing.validityCalls[0].code, signing.self);
    EXPECT_EQ(signing.validityCalls[0].flags, 0x11u);
    EXPECT_EQ(signing.validityCalls[0].requirement, std::nullopt);
}

TEST_F(RoutingIdentityWithFakeSigning, CurrentSignerRefusesWhatNamesNoTeam) {
    signSelf(std::nullopt);  // ad hoc
    EXPECT_TRUE(signatureRefused([&] { RoutingIdentity::currentSigner(signing); }));
    signSelf("a1b2c3d4e5");
    EXPECT_TRUE(signatureRefused([&] { RoutingIdentity::currentSigner(signing); }));
    signSelf("A1B2C3D4E5", false);
    EXPECT_TRUE(signatureRefused([&] { RoutingIdentity::currentSigner(signing); }));
    // With no entry for self, reading the signature fails, and that too is reported as a signature
    // refusal.
    signing.codes.clear();
    EXPECT_TRUE(signatureRefused([&] { RoutingIdentity::currentSigner(signing); }));
}

TEST_F(RoutingIdentityWithFakeSigning, VerifyChecksTheRequirementOfIdentifierAndTeam) {
    const std::filesystem::path core = "/Applications/Talvo IP.app/Contents/Helpers/sing-box";
    const std::string requirement = RoutingIdentity::requirement(RoutingIdentity::coreID, "A1B2C3D4E5");
    // The entry carries the requirement built for coreID and this team, so the calls below vary
    // only the identifier, team or path given to verify.
    signing.codes[core] = {{"com.talvo.ip.core", "A1B2C3D4E5", 0}, true, {requirement}};

    RoutingIdentity::verify(core, RoutingIdentity::coreID, Signer::developerID("A1B2C3D4E5"), signing);
    ASSERT_EQ(signing.validityCalls.size(), 1u);
    EXPECT_EQ(signing.validityCalls[0].flags, 0x11u);
    EXPECT_EQ(signing.validityCalls[0].requirement, requirement);

    EXPECT_TRUE(signatureRefused(
        [&] { RoutingIdentity::verify(core, RoutingIdentity::coreID, Signer::developerID("ZZZZZZZZZZ"), signing); }));
    EXPECT_TRUE(signatureRefused(
        [&] { RoutingIdentity::verify(core, RoutingIdentity::helperID, Signer::developerID("A1B2C3D4E5"), signing); }));
    EXPECT_TRUE(signatureRefused([&] {
        RoutingIdentity::verify("/missing", RoutingIdentity::coreID, Signer::developerID("A1B2C3D4E5"), signing);
    }));
    // Counted here so the last call can be shown to make no validity check at all.
    const std::size_t callsBefore = signing.validityCalls.size();
    EXPECT_TRUE(signatureRefused(
        [&] { RoutingIdentity::verify(core, RoutingIdentity::coreID, Signer::privateTest("A1B2C3D4E5"), signing); }));
    EXPECT_EQ(signing.validityCalls.size(), callsBefore) << "a private test signer fails before any check";
}

}  // namespace
}  // namespace talvo
