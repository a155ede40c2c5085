#pragma once

#include "TalvoMac/base/PrivateFiles.hpp"
#include "core/UniqueFd.hpp"

namespace talvo {

// The single-instance lock: an exclusive lock on "ui.lock" in the private
// data directory, held exactly as long as this object lives, by the
// window's model or a changing support command. A second holder, in this
// process or another, is refused. The lock file is opened close-on-exec, so
// no child process ever inherits the lock and keeps it after the app ends.
class InstanceLock {
public:
    static constexpr std::string_view fileName = "ui.lock";

    // Prepares the directory (its error passes on), then takes the lock.
    // Taken elsewhere, or the file cannot be opened (a link there included):
    // UserFacingError "已有安装或维护窗口正在运行，请切换到原窗口。".
    explicit InstanceLock(const PrivateFiles& root);

    // Unlocks and closes. The lock file stays.
    ~InstanceLock();

    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace talvo
