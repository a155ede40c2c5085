#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/UniqueFd.hpp"

namespace talvo {

// The running applications of the user, as far as the app asks about them:
// a second copy that finds the first one holding the instance lock asks that
// copy to come to the front. On Linux the running copy listens on a local
// channel of its user, a Unix socket named after the bundle identifier in
// the user's runtime directory: that directory is the user's own with mode
// 0700, so no other user can take the name first or connect to it, and
// nothing is left in the private data directory. No signal is sent (the
// support commands run the same executable and must never be disturbed).
// The receiving side belongs to the window.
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

    // "/run/user/<uid>".
    static std::filesystem::path runtimeDirectory(uid_t uid);

    // The socket address of the copies of `bundleIdentifier` that `uid`
    // runs, "<directory>/<bundleIdentifier>.activate"; none when the
    // directory is not a directory of `uid` with no group or other
    // permission (a link, another owner, a missing directory) or the path
    // does not fit.
    struct ChannelAddress {
        sockaddr_un address;
        socklen_t length;
    };
    static std::optional<ChannelAddress> channelAddress(const std::filesystem::path& directory,
                                                        std::string_view bundleIdentifier, uid_t uid);

    // The running copy's end of the channel: a listening socket bound to
    // the channel's name, which it removes when it goes (unless another
    // socket has taken the name since).
    class Listener {
    public:
        // Binds the name, replacing a socket that a copy which ended left
        // behind; none when the directory fails its checks, a copy answers
        // there already, or the socket cannot be made.
        static std::optional<Listener> bind(const std::filesystem::path& directory, std::string_view bundleIdentifier,
                                            uid_t uid);

        Listener(Listener&&) noexcept;
        Listener& operator=(Listener&&) noexcept;
        ~Listener();

        int fd() const noexcept { return socket_.get(); }

    private:
        Listener(UniqueFd socket, std::string path, dev_t device, ino_t inode);
        void release() noexcept;

        UniqueFd socket_;
        std::string path_;
        dev_t device_ = 0;
        ino_t inode_ = 0;
    };

    // `uid` is the user whose copies are asked: the process's real user;
    // `directory` the user's runtime directory outside tests.
    LocalRunningApplications(uid_t uid, std::filesystem::path directory);
    LocalRunningApplications();

    // Connects, and speaks only to a peer of the same user that is not this
    // process.
    void activateOthers(std::string_view bundleIdentifier) noexcept override;

private:
    const uid_t uid_;
    const std::filesystem::path directory_;
};

}  // namespace talvo
