#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.hpp"
#include "platform/Keychain.hpp"

namespace talvo {

// The desktop app's secrets: generic-password items of one keychain service.
// The item "active" holds the committed StoredAccess, "desktop-account" the
// service account's device credential. A plain value; copies share the
// keychain. Every failure is a UserFacingError with a fixed sentence: no
// keychain status or system text reaches the user, and a failed change
// leaves the item (or its absence) as it was.
class CredentialStore {
public:
    static constexpr std::string_view appService = "com.talvo.ip.private-prototype";
    static constexpr std::string_view activeAccount = "active";
    static constexpr std::string_view deviceAccount = "desktop-account";

    explicit CredentialStore(std::string service = std::string(appService),
                             std::shared_ptr<Keychain> keychain = userKeychain());

    // The Linux keychain of the process's real user.
    static std::shared_ptr<Keychain> userKeychain();

    const std::string& service() const noexcept { return service_; }

    // The item's data, or none. Failure: "钥匙串读取未获允许或失败；没有显示凭据。".
    std::optional<Bytes> read(std::string_view account) const;

    // Replaces the data of the existing item, or adds one. Updating failed:
    // "钥匙串更新失败。"; adding failed: "钥匙串保存失败。".
    void write(BytesView data, std::string_view account) const;

    // Deletes the item; a missing one is no error. Failure:
    // "钥匙串删除失败；请保留恢复记录。".
    void remove(std::string_view account) const;

    // Adds a new item and never replaces one. Any failure, an existing item
    // included (which stays): "未能保存账户授权。已有记录会保留，请核对钥匙串权限后重试。".
    void addAuthorization(BytesView data, std::string_view account) const;

    // Deletes the item only while it holds exactly `expected`, then
    // confirms it is gone; a missing item is no error. Unreadable or
    // different: "已保存的账户记录无法核对，未删除。请刷新账户后重试。", nothing
    // deleted; deleting failed or the item is still there:
    // "本机账户记录尚未清除，请重试撤销。".
    void deleteAuthorization(BytesView expected, std::string_view account) const;

private:
    std::string service_;
    std::shared_ptr<Keychain> keychain_;
};

}  // namespace talvo
