/*
 * Takes the single-instance lock in the constructor with a non-blocking exclusive flock on a file
 * opened without following links. On failure it resets the descriptor before throwing. The
 * destructor unlocks before UniqueFd closes the file.
 */
#include "TalvoMac/runtime/InstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "TalvoMac/base/UserFacingError.hpp"

namespace talvo {

InstanceLock::InstanceLock(const PrivateFiles& root) {
    root.prepareDirectory();
    const auto path = root.root() / fileName;
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_ || ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        fd_.reset();
        throw UserFacingError("已有安装或维护窗口正在运行，请切换到原窗口。");
    }
}

InstanceLock::~InstanceLock() {
    if (fd_) {
        ::flock(fd_.get(), LOCK_UN);
    }
}

}  // namespace talvo
