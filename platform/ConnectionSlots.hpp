#pragma once

#include <sys/types.h>

#include <functional>
#include <map>

// How a server's connection slots are shared by the users who connect, so
// that no one user, nor any number of users together, can take every slot
// from the one user the server is there for. Each user holds at most
// `perUser` at once; the last `reserved` of the `total` go only to the
// favoured user (for the routing helper, the user at the console). Not
// locked: its owner keeps it under its own lock.
namespace talvo {

struct ConnectionShares {
    int total = 16;
    int perUser = 4;
    int reserved = 4;
    // The favoured user; asked only when a connection would otherwise be
    // refused for want of a shared slot. None: no one is favoured.
    std::function<uid_t()> favoured;
};

class ConnectionSlots {
public:
    explicit ConnectionSlots(ConnectionShares shares);

    // What a connection of `uid` may have now.
    enum class Offer { slot, ifFavoured, none };
    Offer offer(uid_t uid) const;

    // Takes a slot for `uid` when there is one for it, reserved slots only
    // when `favoured`; whether it did.
    bool take(uid_t uid, bool favoured);
    void release(uid_t uid);

    int held() const noexcept { return held_; }

private:
    const ConnectionShares shares_;
    std::map<uid_t, int> byUser_;
    int held_ = 0;
};

}  // namespace talvo
