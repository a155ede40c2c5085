/*
 * Counts slots per user and in total. take() asks offer() and then records the slot; release()
 * undoes one take. Each successful take needs exactly one release for the same uid, and a release
 * for a uid with no slots does nothing.
 */
#include "platform/ConnectionSlots.hpp"

namespace talvo {

ConnectionSlots::ConnectionSlots(ConnectionShares shares) : shares_(std::move(shares)) {}

ConnectionSlots::Offer ConnectionSlots::offer(uid_t uid) const {
    const auto user = byUser_.find(uid);
    if ((user != byUser_.end() && user->second >= shares_.perUser) || held_ >= shares_.total) {
        return Offer::none;
    }
    // With total 16 and reserved 4, held counts 0 to 11 get a slot and counts 12 to 15 only a
    // favoured one.
    return held_ < shares_.total - shares_.reserved ? Offer::slot : Offer::ifFavoured;
}

bool ConnectionSlots::take(uid_t uid, bool favoured) {
    const Offer offered = offer(uid);
    if (offered == Offer::none || (offered == Offer::ifFavoured && !favoured)) {
        return false;
    }
    ++byUser_[uid];
    ++held_;
    return true;
}

void ConnectionSlots::release(uid_t uid) {
    const auto user = byUser_.find(uid);
    if (user == byUser_.end()) {
        return;
    }
    if (--user->second == 0) {
        byUser_.erase(user);
    }
    --held_;
}

}  // namespace talvo
