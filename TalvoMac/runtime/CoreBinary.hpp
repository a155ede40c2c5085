#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoMac/runtime/ProcessRunner.hpp"
#include "platform/Bundle.hpp"

namespace talvo {

// The proxy core the running bundle carries ("Contents/Helpers/sing-box")
// and its manifest ("Contents/Resources/CoreManifest.plist", keys "version"
// and "binarySHA256"). A plain value naming the bundle; it keeps no state.
class CoreBinary {
public:
    static constexpr std::string_view version = "1.13.18";

    explicit CoreBinary(std::filesystem::path bundle = Bundle::main().root(), ProcessRunner run = runProcess);

    const std::filesystem::path& bundle() const noexcept { return bundle_; }
    std::filesystem::path executable() const;

    // Returns when the manifest names version "1.13.18" and a "binarySHA256"
    // that equals, character for character, the SHA-256 of the whole core in
    // 64 lower-case hexadecimal digits. The core is hashed as it is read, never
    // held whole. A missing or unreadable manifest, another version, a hash
    // text that is not 64 characters (refused before the core is read) or
    // another hash: UserFacingError "连接组件缺失或安全校验未通过。请联系服务方获取完整安装包。".
    // A core that cannot be opened or read: that std::system_error, unchanged.
    void verify() const;

    // Runs the core with the arguments through the runner.
    CommandResult run(const std::vector<std::string>& arguments, bool captureOutput, double timeout,
                      std::stop_token stop) const;

private:
    std::filesystem::path bundle_;
    ProcessRunner run_;
};

}  // namespace talvo
