/*
 * Wraps a keychain under one fixed service name and turns every KeychainError into a fixed user
 * sentence. write tries update first and falls back to add only when update reports no item, so an
 * existing item is replaced and a missing one created. addAuthorization calls add alone, so an
 * existing item is kept and the call fails. deleteAuthorization removes only on an exact match,
 * then reads the item back, so a removal that reported success but left the item still fails.
 */
#include "TalvoMac/runtime/CredentialStore.hpp"

#include <utility>

#include "TalvoMac/base/UserFacingError.hpp"

namespace talvo {
namespace {

constexpr const char* unverifiableSentence = "已保存的账户记录无法核对，未删除。请刷新账户后重试。";
constexpr const char* stillStoredSentence = "本机账户记录尚未清除，请重试撤销。";

}  // namespace

CredentialStore::CredentialStore(std::string service, std::shared_ptr<Keychain> keychain)
    : service_(std::move(service)), keychain_(std::move(keychain)) {}

std::shared_ptr<Keychain> CredentialStore::userKeychain() {
    return std::make_shared<FileKeychain>(FileKeychain::userDirectory());
}

std::optional<Bytes> CredentialStore::read(std::string_view account) const {
    try {
        // Any keychain error, a denial included, ends here without the data or the keychain
        // status.
        return keychain_->read(service_, account);
    } catch (const KeychainError&) {
        throw UserFacingError("钥匙串读取未获允许或失败；没有显示凭据。");
    }
}

void CredentialStore::write(BytesView data, std::string_view account) const {
    bool updated = false;
    try {
        updated = keychain_->update(service_, account, data);
    } catch (const KeychainError&) {
        throw UserFacingError("钥匙串更新失败。");
    }
    // true means the item existed and now holds the data; false means no item, so the add below
    // runs.
    if (updated) {
        return;
    }
    bool added = false;
    try {
        added = keychain_->add(service_, account, data);
    } catch (const KeychainError&) {
    }
    // An item that appeared between the update and the add is a failed add
    // as well: nothing of it is overwritten.
    if (!added) {
        throw UserFacingError("钥匙串保存失败。");
    }
}

void CredentialStore::remove(std::string_view account) const {
    try {
        keychain_->remove(service_, account);
    } catch (const KeychainError&) {
        throw UserFacingError("钥匙串删除失败；请保留恢复记录。");
    }
}

void CredentialStore::addAuthorization(BytesView data, std::string_view account) const {
    bool added = false;
    try {
        added = keychain_->add(service_, account, data);
    } catch (const KeychainError&) {
    }
    if (!added) {
        throw UserFacingError("未能保存账户授权。已有记录会保留，请核对钥匙串权限后重试。");
    }
}

void CredentialStore::deleteAuthorization(BytesView expected, std::string_view account) const {
    Keychain::Comparison outcome{};
    try {
        outcome = keychain_->removeIfEqual(service_, account, expected);
    } catch (const KeychainError& error) {
        // The failing step picks the sentence: a failure while removing means the item may still
        // be there; any other step means it could not be compared, and nothing was deleted.
        throw UserFacingError(error.step() == KeychainError::Step::remove ? stillStoredSentence
                                                                          : unverifiableSentence);
    }
    switch (outcome) {
        case Keychain::Comparison::absent:
            return;
        case Keychain::Comparison::different:
            throw UserFacingError(unverifiableSentence);
        case Keychain::Comparison::removed:
            break;
    }
    // The read-back catches an item still present after a reported removal; a failing read throws
    // read's own sentence instead.
    if (read(account)) {
        throw UserFacingError(stillStoredSentence);
    }
}

}  // namespace talvo
