/*
 * Tests the request layer between raw request bytes and the routing store. RoutingRequest::decode
 * turns JSON into an action plus an optional plan, expected hash and transaction. validate checks
 * that combination against the caller's user ID and throws a SystemRoutingError. RoutingStatus is
 * the JSON reply. The fixture runs RoutingControl::perform against a real RootRoutingStore in a
 * temporary directory, so the size limit, reading, validation and the store call are checked in
 * the order a caller meets them. Errors are observed through systemRoutingErrorOf, which gives the
 * error kind, or nullopt when the call returns.
 */
#include "core/RoutingRequest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/JsonReader.hpp"
#include "core/RoutingControl.hpp"
#include "core/Sha256.hpp"
#include "tests/support/SystemRoutingTesting.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

using test::systemRoutingErrorOf;

// A schema-2 plan with no routed applications and two direct ones. The first bundle path is
// written with escaped slashes, so reading must accept that form. The owner is a parameter so that
// a case can build a plan owned by someone other than the caller.
std::string desktopPlanJson(std::uint32_t owner) {
    return R"({"schema":2,"ownerUID":)" + std::to_string(owner) +
           R"(,"applications":[],"directApplications":[{"bundleIdentifier":"com.microsoft.edgemac",)"
           R"("bundlePath":"\/Applications\/Microsoft Edge.app"},{"bundleIdentifier":"com.talvo.ip.prototype",)"
           R"("bundlePath":"/Applications/Talvo IP.app"}]})";
}
// A schema-1 plan that lists a routed application. It decodes, but the validation table expects
// staging it to fail with a policy error.
const std::string routedPlanJson =
    R"({"schema":1,"ownerUID":501,"applications":[{"bundleIdentifier":"com.example.tool",)"
    R"("bundlePath":"/Applications/Tool.app"}]})";
// A member fragment spliced into request bodies; its UUID is written in upper case.
const std::string transaction = R"("transaction":"0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F")";
// Sixty-four lower-case hex digits, the only hash form the table accepts. validate checks only the
// form here, since no store is involved.
const std::string lowerHash = std::string(64, 'a');

RoutingRequest decode(const std::string& text) { return RoutingRequest::decode(viewOf(text)); }

// Each row pairs a request with the caller's UID and the error validate should throw. status,
// prepareCore and discardCore take no other member, and explicit nulls count as absent. commit and
// rollback need a transaction and nothing else. stage may carry a plan and a hash but never a
// transaction. Caller 500 is refused with an ownership error even for status, and so is a plan
// whose ownerUID differs from the caller.
TEST(RoutingRequest, ValidationTable) {
    struct Case {
        std::string json;
        std::uint32_t owner;
        std::optional<SystemRoutingError> error;
    };
    const std::string hash = R"("expectedHash":")" + lowerHash + R"(")";
    const std::string plan = R"("plan":)" + desktopPlanJson(501);
    // The last four rows show the hash rule: upper case, 63 or 65 digits, and the empty string are
    // all policy errors.
    const Case cases[] = {
        {R"({"action":"status"})", 501, std::nullopt},
        {R"({"action":"status"})", 500, SystemRoutingError::ownership},
        {R"({"action":"status","plan":null,"expectedHash":null,"transaction":null})", 501, std::nullopt},
        {R"({"action":"status",)" + transaction + "}", 501, SystemRoutingError::policy},
        {R"({"action":"prepareCore"})", 501, std::nullopt},
        {R"({"action":"prepareCore",)" + hash + "}", 501, SystemRoutingError::policy},
        {R"({"action":"discardCore"})", 501, std::nullopt},
        {R"({"action":"discardCore",)" + plan + "}", 501, SystemRoutingError::policy},
        {R"({"action":"commit",)" + transaction + "}", 501, std::nullopt},
        {R"({"action":"commit"})", 501, SystemRoutingError::policy},
        {R"({"action":"commit",)" + transaction + "," + hash + "}", 501, SystemRoutingError::policy},
        {R"({"action":"rollback",)" + transaction + "}", 501, std::nullopt},
        {R"({"action":"rollback",)" + transaction + "," + plan + "}", 501, SystemRoutingError::policy},
        {R"({"action":"rollback",)" + transaction + "}", 500, SystemRoutingError::ownership},
        {R"({"action":"stage"})", 501, std::nullopt},
        {R"({"action":"stage",)" + plan + "}", 501, std::nullopt},
        {R"({"action":"stage",)" + plan + "," + hash + "}", 501, std::nullopt},
        {R"({"action":"stage",)" + hash + "}", 501, std::nullopt},
        {R"({"action":"stage",)" + plan + "," + transaction + "}", 501, SystemRoutingError::ownership},
        {R"({"action":"stage",)" + plan + "}", 502, SystemRoutingError::ownership},
        {R"({"action":"stage","plan":)" + desktopPlanJson(500) + "}", 500, SystemRoutingError::ownership},
        {R"({"action":"stage","plan":)" + routedPlanJson + "}", 501, SystemRoutingError::policy},
        {R"({"action":"stage","plan":{"schema":2,"ownerUID":501,"applications":[]}})", 501, SystemRoutingError::policy},
        {R"({"action":"stage","expectedHash":")" + std::string(64, 'A') + R"("})", 501, SystemRoutingError::policy},
        {R"({"action":"stage","expectedHash":")" + std::string(63, 'a') + R"("})", 501, SystemRoutingError::policy},
        {R"({"action":"stage","expectedHash":")" + std::string(65, 'a') + R"("})", 501, SystemRoutingError::policy},
        {R"({"action":"stage","expectedHash":""})", 501, SystemRoutingError::policy},
    };
    // The request text and the caller are streamed on failure, so the failing row can be named.
    for (const auto& c : cases) {
        const RoutingRequest request = decode(c.json);
        EXPECT_EQ(systemRoutingErrorOf([&] { request.validate(c.owner); }), c.error) << c.json << " for " << c.owner;
    }
}

// decode throws JsonReadError on an unknown or differently cased action, a null or missing action,
// a malformed UUID, a hash of the wrong type, an incomplete plan, a non-object top level and text
// after the object.
TEST(RoutingRequest, Reading) {
    const char* const undecodable[] = {
        R"({"action":"prepare"})",
        R"({"action":"Status"})",
        R"({"action":null})",
        R"({})",
        R"({"action":"commit","transaction":"not a uuid"})",
        R"({"action":"stage","expectedHash":64})",
        R"({"action":"stage","plan":{"schema":2}})",
        R"(["status"])",
        R"({"action":"status"} x)",
    };
    for (const char* text : undecodable) {
        EXPECT_THROW(decode(text), JsonReadError) << text;
    }
    // Other members are ignored; the UUID reads in either case.
    EXPECT_EQ(decode(R"({"action":"status","extra":[1]})").action, RoutingRequest::Action::status);
    EXPECT_EQ(decode(R"({"action":"commit","transaction":"0b1c2d3e-4f50-4617-8829-3a4b5c6d7e8f"})").transaction,
              Uuid::parse("0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F"));

    const RoutingRequest stage = decode(R"({"action":"stage","plan":)" + desktopPlanJson(501) +
                                        R"(,"expectedHash":")" + lowerHash + R"("})");
    // Round trip: encoding and reading back a stage with both a plan and a hash gives an equal
    // request.
    EXPECT_EQ(RoutingRequest::decode(stage.data()), stage);
    const RoutingRequest commit = decode(R"({"action":"commit",)" + transaction + "}");
    // Absent members are left out rather than written as null, so a commit carries only action and
    // transaction.
    EXPECT_EQ(textOf(commit.data()),
              R"({"action":"commit","transaction":"0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F"})");
    // actionNamed inverts rawText for all six actions, so the two name tables stay in step.
    for (const auto action : {RoutingRequest::Action::status, RoutingRequest::Action::stage,
                              RoutingRequest::Action::commit, RoutingRequest::Action::rollback,
                              RoutingRequest::Action::prepareCore, RoutingRequest::Action::discardCore}) {
        EXPECT_EQ(RoutingRequest::actionNamed(RoutingRequest::rawText(action)), action);
    }
}

// A default status encodes as running false alone, and its optional members are omitted.
TEST(RoutingStatus, JsonForm) {
    const RoutingStatus empty;
    EXPECT_EQ(textOf(empty.data()), R"({"running":false})");
    EXPECT_EQ(RoutingStatus::decode(empty.data()), empty);

    // Built in positional order: plan, current hash, pending transaction, running. The hash here
    // is not the plan's digest, so encoding and reading do not check that they agree.
    const RoutingStatus full{SystemRoutingPlan::decode(viewOf(desktopPlanJson(501))), lowerHash,
                             Uuid::parse("0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F"), true};
    const std::string text = textOf(full.data());
    EXPECT_NE(text.find(R"("pending":"0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F")"), std::string::npos);
    // The writer escapes "/" itself: this path was given unescaped in desktopPlanJson yet comes
    // out escaped.
    EXPECT_NE(text.find(R"("bundlePath":"\/Applications\/Talvo IP.app")"), std::string::npos);
    EXPECT_EQ(RoutingStatus::decode(full.data()), full);

    EXPECT_EQ(RoutingStatus::decode(viewOf(R"({"running":true,"current":null,"pending":null})")).running, true);
    // running is required and must be a boolean; the other members accept an explicit null.
    EXPECT_THROW(RoutingStatus::decode(viewOf(R"({"current":null})")), JsonReadError);
    EXPECT_THROW(RoutingStatus::decode(viewOf(R"({"running":"false"})")), JsonReadError);
}

class RoutingControlOnStore : public ::testing::Test {
protected:
    // The parent directory is set to mode 0755 before any store call, so every test starts from
    // known permissions. The store's own directory is created inside it.
    RoutingControlOnStore() { ::chmod(parent.path().c_str(), 0755); }

    RoutingStatus perform(const std::string& request, std::uint32_t owner = 501) const {
        return RoutingStatus::decode(control.perform(viewOf(request), owner));
    }

    test::TempDir parent;
    // The store gets the test process's effective user ID. control below holds the same store
    // through the shared pointer.
    const std::shared_ptr<RootRoutingStore> store =
        std::make_shared<RootRoutingStore>(parent / "TalvoIPRouting", ::geteuid());
    const RoutingControl control{store};
};

// The store holds nothing, so status yields only running false. prepareCore passes validate in the
// table above, so its policy error here comes from perform after validation.
TEST_F(RoutingControlOnStore, StatusOfAnEmptyStore) {
    EXPECT_EQ(textOf(control.perform(viewOf(R"({"action":"status"})"), 501)), R"({"running":false})");
    EXPECT_EQ(systemRoutingErrorOf([&] { control.perform(viewOf(R"({"action":"status"})"), 500); }),
              SystemRoutingError::ownership);
    EXPECT_EQ(systemRoutingErrorOf([&] { control.perform(viewOf(R"({"action":"prepareCore"})"), 501); }),
              SystemRoutingError::policy);
}

// The request is padded with spaces to exactly maximumSize, which is 32768 bytes, and is accepted.
// One byte more gives a policy error instead of JsonReadError, which proves the size is checked
// before any reading. A request of exactly the limit that ends in "x" is read and fails as JSON.
TEST_F(RoutingControlOnStore, SizeLimitComesBeforeReading) {
    std::string exact = R"({"action":"status"})";
    exact.append(RoutingRequest::maximumSize - exact.size(), ' ');
    ASSERT_EQ(exact.size(), 32768u);
    EXPECT_FALSE(perform(exact).running);
    // One byte more is refused without being read: it is not even JSON.
    const std::string over = exact + "x";
    EXPECT_EQ(systemRoutingErrorOf([&] { control.perform(viewOf(over), 501); }), SystemRoutingError::policy);
    EXPECT_THROW(control.perform(viewOf(exact.substr(0, 32767) + "x"), 501), JsonReadError);
}

// Staging a first plan needs no hash, and the plan at once shows as current with a pending
// transaction. While the transaction is pending, discardCore is refused with a recovery error.
// Another caller is refused because the stored plan belongs to 501. Commit clears pending and
// keeps the hash. A stage with only expectedHash stages a removal, and rollback restores the
// committed plan. Once a plan exists, a stage with no hash is refused with an ownership error.
TEST_F(RoutingControlOnStore, StageCommitAndRemove) {
    const RoutingStatus staged = perform(R"({"action":"stage","plan":)" + desktopPlanJson(501) + "}");
    ASSERT_TRUE(staged.pending);
    ASSERT_TRUE(staged.current);
    EXPECT_EQ(staged.current->ownerUID, 501u);
    const std::string id = staged.pending->text();

    EXPECT_EQ(systemRoutingErrorOf([&] { perform(R"({"action":"discardCore"})"); }), SystemRoutingError::recovery);
    EXPECT_EQ(systemRoutingErrorOf([&] { perform(R"({"action":"status"})", 502); }), SystemRoutingError::ownership);
    const RoutingStatus committed = perform(R"({"action":"commit","transaction":")" + id + R"("})");
    EXPECT_FALSE(committed.pending);
    EXPECT_EQ(committed.currentHash, staged.currentHash);

    const RoutingStatus removing =
        perform(R"({"action":"stage","expectedHash":")" + *committed.currentHash + R"("})");
    EXPECT_FALSE(removing.current);
    ASSERT_TRUE(removing.pending);
    const RoutingStatus restored =
        perform(R"({"action":"rollback","transaction":")" + removing.pending->text() + R"("})");
    EXPECT_EQ(restored.current, committed.current);
    EXPECT_FALSE(restored.pending);

    EXPECT_EQ(systemRoutingErrorOf([&] { perform(R"({"action":"stage"})"); }), SystemRoutingError::ownership);
}

}  // namespace
}  // namespace talvo
