#include "TalvoMac/runtime/ConfigurationCheck.hpp"

#include <string_view>

#include "TalvoMac/base/UserFacingError.hpp"

namespace talvo {
namespace {

constexpr double checkLimit = 15;

// Removes the check file when the check ends, however it ends.
class CheckFile {
public:
    explicit CheckFile(const PrivateFiles& files) : files_(files) {}
    ~CheckFile() {
        try {
            files_.remove(configurationCheckFile);
        } catch (...) {
            // A file left behind is overwritten by the next check; the
            // check's own outcome is what the caller needs to hear.
        }
    }
    CheckFile(const CheckFile&) = delete;
    CheckFile& operator=(const CheckFile&) = delete;

private:
    const PrivateFiles& files_;
};

}  // namespace

void checkConfiguration(BytesView candidate, const PrivateFiles& files, const CoreBinary& core, std::stop_token stop) {
    core.verify();
    files.write(candidate, configurationCheckFile);
    const CheckFile written(files);
    const CommandResult result =
        core.run({"check", "-c", (files.root() / configurationCheckFile).string()}, false, checkLimit, std::move(stop));
    if (result.status != 0) {
        throw UserFacingError("连接配置未通过安全检查。请核对两个接入码，或联系服务方。");
    }
}

}  // namespace talvo
