#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The running applications of the user, as far as the app asks about them:
// a second copy that finds the first one holding the instance lock asks that
// copy to come to the front. On Linux the running copy listens on a local
// channel of its user, an abstract Unix socket named after the bundle
// identifier and the user id: no file is left in the private data directory,
// and no signal is sent (the support commands run the same executable and
// must never be disturbed). The receiving side belongs to the window.
class RunningApplications {
public:
    virtual ~RunningApplications() = default;

    // Asks the other running copies of the bundle, of this user, to come to
    // the front. Best effort: a copy that does not answer is left alone.
    virtual void activateOthers(std::string_view bundleIdentifier) noexcept = 0;
};

class LocalRunningApplications final : public RunningApplications {
public:
    // What the running copy receives: one line.
    static constexpr std::string_view activateRequest = "activate\n";

    // The abstract socket address (a NUL byte, then the name: no file
    // anywhere) of the copies of `bundleIdentifier` that `uid` runs; none
    // when the name does not fit.
    struct ChannelAddress {
        sockaddr_un address;
        socklen_t length;
    };
    static std::optional<ChannelAddress> channelAddress(std::string_view bundleIdentifier, uid_t uid);

    // `uid` is the user whose copies are asked: the process's real user.
    explicit LocalRunningApplications(uid_t uid);
    LocalRunningApplications();

    // Connects, and speaks only to a peer of the same user that is not this
    // process: anyone may bind an abstract name, so the peer's credentials
    // are what makes it a copy of ours.
    void activateOthers(std::string_view bundleIdentifier) noexcept override;

private:
    const uid_t uid_;
};

}  // namespace talvo
