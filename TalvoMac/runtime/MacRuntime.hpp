#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "TalvoMac/routing/SystemProxyProbe.hpp"
#include "TalvoMac/runtime/CoreBinary.hpp"
#include "TalvoMac/runtime/CredentialStore.hpp"
#include "TalvoMac/runtime/ListenerChecks.hpp"
#include "TalvoMac/runtime/MacReceipt.hpp"
#include "TalvoMac/runtime/NativeBackground.hpp"
#include "TalvoMac/runtime/PrivateFiles.hpp"
#include "TalvoMac/runtime/StoredAccess.hpp"

namespace talvo {

// The one object through which the desktop app changes the connection
// service. It owns the handles on the user's private data directory and the
// app's keychain items; one lives for the window's model or for one support
// command. Not copyable: the state of a configuration change lives here.
class MacRuntime {
public:
    static constexpr std::string_view receiptFile = "receipt.json";
    static constexpr std::string_view configurationFile = "config.json";

    MacRuntime(PrivateFiles files, SystemProxyProbe proxyProbe, CredentialStore credentials = CredentialStore(),
               CoreBinary core = CoreBinary(), NativeBackground service = NativeBackground(),
               ListenerChecks listeners = ListenerChecks());

    MacRuntime(const MacRuntime&) = delete;
    MacRuntime& operator=(const MacRuntime&) = delete;

    const PrivateFiles files;
    const CredentialStore credentials;
    // The proxy core's checks, control of the connection daemon, and the
    // listener, port and exit-address checks.
    const CoreBinary core;
    const NativeBackground service;
    const ListenerChecks listeners;

    // Takes the progress line of the running step. The app model sets it
    // before an operation starts and clears it after the operation ended, so
    // it never changes while a step may call it.
    std::function<void(const std::string&)> onProgress;

    // The self-test's progress line for the readiness wait:
    // "网络自测 · 等待就绪 <seconds>/45 秒 · 不重启服务", to onProgress when set.
    void selfTestProgress(std::int64_t seconds) const;

    // The receipt, or none without a file. The file's errors pass on; one
    // that does not decode or has a schema other than 1: UserFacingError
    // "安装记录版本不符或损坏；不接管未知安装。".
    std::optional<MacReceipt> readReceipt() const;

    // Writes "receipt.json"; the previous file stays when this fails.
    void writeReceipt(const MacReceipt& receipt) const;

    // Stores the proxies active now as the receipt's routing findings,
    // starting from a fresh receipt when there is none.
    void recordRoutingFindings() const;

    // The committed access record of the keychain item "active", or none.
    // The keychain's errors pass on; a record that does not decode:
    // UserFacingError "受保护的安装凭据无法读取。".
    std::optional<StoredAccess> activeAccess() const;

    // The ownership guard every change runs first: returns only when
    // "config.json" is this app's own (it equals a configuration of the
    // journal in progress, or its hash is the receipt's), or is absent where
    // the recorded state allows it. Only reads. Refusals are UserFacingError:
    // "配置已被其他程序修改；未停止服务或覆盖文件，请检查恢复记录。" when the
    // receipt's hash does not match, "发现无本人安装记录的配置，不接管。" for a
    // configuration without any record of this app.
    void verifyOwnership() const;

private:
    const SystemProxyProbe proxyProbe_;
};

}  // namespace talvo
