/*
 * Checks CredentialStore against two keychains: a file-backed one under a temporary directory for
 * the normal road, and FakeKeychain, whose operations can be made to fail at a chosen step, for
 * the failure road. Every failure must come out as one fixed user-facing sentence, read back
 * through sentenceOf. The item is also compared before and after each call, to show that a failed
 * call leaves the keychain as it was unless the case says otherwise.
 */
#include "TalvoMac/runtime/CredentialStore.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/FakeKeychain.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

using test::FakeKeychain;
using test::sentenceOf;
using Operation = FakeKeychain::Operation;
using Step = KeychainError::Step;

// Both tests build their stores on the app's own service name, so the fake's items are looked up
// under it.
const std::string service(CredentialStore::appService);
// Sentences shared by more than one case below; each is compared exactly with what sentenceOf
// returns.
const std::string unverifiable = "已保存的账户记录无法核对，未删除。请刷新账户后重试。";
const std::string stillStored = "本机账户记录尚未清除，请重试撤销。";
const std::string addRefused = "未能保存账户授权。已有记录会保留，请核对钥匙串权限后重试。";

TEST(CredentialStore, KeepsItemsOfItsServiceInTheUsersKeychainStore) {
    test::TempDir temp;
    const CredentialStore store(service, std::make_shared<FileKeychain>(temp / "keychain"));

    // An empty keychain reads as nullopt, and removing or deleting an absent item is not an error.
    EXPECT_EQ(store.read("active"), std::nullopt);
    EXPECT_NO_THROW(store.remove("active"));
    EXPECT_NO_THROW(store.deleteAuthorization(viewOf("token"), "desktop-account"));

    // A second write replaces the first, so the read sees only the latest bytes.
    store.write(viewOf("first"), "active");
    store.write(viewOf("second"), "active");
    EXPECT_EQ(store.read("active"), bytesOf("second"));
    // Another service's store does not see the item.
    EXPECT_EQ(CredentialStore("other.service", std::make_shared<FileKeychain>(temp / "keychain")).read("active"),
              std::nullopt);
    store.remove("active");
    EXPECT_EQ(store.read("active"), std::nullopt);

    // addAuthorization only adds: a second add over the existing item is refused with addRefused.
    // deleteAuthorization removes only when the given bytes equal the stored ones, so "tokeN"
    // leaves "token" in place.
    store.addAuthorization(viewOf("token"), "desktop-account");
    EXPECT_EQ(sentenceOf([&] { store.addAuthorization(viewOf("other"), "desktop-account"); }), addRefused);
    EXPECT_EQ(sentenceOf([&] { store.deleteAuthorization(viewOf("tokeN"), "desktop-account"); }), unverifiable);
    EXPECT_EQ(store.read("desktop-account"), bytesOf("token"));
    store.deleteAuthorization(viewOf("token"), "desktop-account");
    EXPECT_EQ(store.read("desktop-account"), std::nullopt);
}

TEST(CredentialStore, EveryKeychainFailureBecomesItsFixedSentence) {
    struct FailureCase {
        const char* name;
        std::function<void(FakeKeychain&)> arrange;
        std::function<void(const CredentialStore&)> act;
        std::string sentence;
        // Only a deletion that took before its confirmation failed changes the item.
        bool itemKept = true;
    };
    // Puts "stored" under the account so the update and delete cases have an item to act on.
    const auto withItem = [](FakeKeychain& keychain) { keychain.setItem(service, "account", bytesOf("stored")); };
    const FailureCase cases[] = {
        {"read refused", [](auto& k) { k.fail(Operation::read, Step::read); },
         [](auto& s) { s.read("account"); }, "钥匙串读取未获允许或失败；没有显示凭据。"},
        {"update refused",
         [&](auto& k) {
             withItem(k);
             k.fail(Operation::update, Step::write);
         },
         [](auto& s) { s.write(viewOf("new"), "account"); }, "钥匙串更新失败。"},
        {"add after a missing update refused", [](auto& k) { k.fail(Operation::add, Step::write); },
         [](auto& s) { s.write(viewOf("new"), "account"); }, "钥匙串保存失败。"},
        {"delete refused",
         [&](auto& k) {
             withItem(k);
             k.fail(Operation::remove, Step::remove);
         },
         [](auto& s) { s.remove("account"); }, "钥匙串删除失败；请保留恢复记录。"},
        {"add-only refused", [](auto& k) { k.fail(Operation::add, Step::write); },
         [](auto& s) { s.addAuthorization(viewOf("new"), "account"); }, addRefused},
        {"verified delete cannot read the item",
         [&](auto& k) {
             withItem(k);
             k.fail(Operation::removeIfEqual, Step::read);
         },
         [](auto& s) { s.deleteAuthorization(viewOf("stored"), "account"); }, unverifiable},
        {"verified delete cannot delete",
         [&](auto& k) {
             withItem(k);
             k.fail(Operation::removeIfEqual, Step::remove);
         },
         [](auto& s) { s.deleteAuthorization(viewOf("stored"), "account"); }, stillStored},
        {"verified delete leaves the item behind",
         [&](auto& k) {
             withItem(k);
             // keepItemsOnRemoval makes removal report success while the item stays, which the
             // store's check after deleting must catch.
             k.keepItemsOnRemoval();
         },
         [](auto& s) { s.deleteAuthorization(viewOf("stored"), "account"); }, stillStored},
        {"verified delete cannot confirm",
         [&](auto& k) {
             // The delete itself works here; only the read that confirms it fails, so the item is
             // gone yet the call reports the read failure.
             withItem(k);
             k.fail(Operation::read, Step::read);
         },
         [](auto& s) { s.deleteAuthorization(viewOf("stored"), "account"); },
         "钥匙串读取未获允许或失败；没有显示凭据。", false},
    };
    // Each case gets a fresh fake, so a failure armed by one case cannot reach the next.
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        const auto keychain = std::make_shared<FakeKeychain>();
        failure.arrange(*keychain);
        // Snapshot taken after arrange and before the store acts; with itemKept the item must
        // still equal it, otherwise it must be gone.
        const auto before = keychain->item(service, "account");
        const CredentialStore store(service, keychain);
        EXPECT_EQ(sentenceOf([&] { failure.act(store); }), failure.sentence);
        EXPECT_EQ(keychain->item(service, "account"), failure.itemKept ? before : std::nullopt);
    }
}

}  // namespace
}  // namespace talvo
