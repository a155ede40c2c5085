#include "platform/ConnectionSlots.hpp"

#include <gtest/gtest.h>

namespace talvo {
namespace {

// Connections arriving one after another, each taken or not, with what the
// slots offered it.
TEST(ConnectionSlots, NoUserTakesMoreThanItsShareAndTheReserveIsTheFavouredUsers) {
    using Offer = ConnectionSlots::Offer;
    ConnectionSlots slots(ConnectionShares{.total = 7, .perUser = 3, .reserved = 3, .favoured = {}});
    const struct Step {
        uid_t uid;
        bool favoured;
        Offer offered;
        bool taken;
    } steps[] = {
        {1001, false, Offer::slot, true},
        {1001, false, Offer::slot, true},
        {1001, false, Offer::slot, true},
        {1001, false, Offer::none, false},  // its share is full
        {1002, false, Offer::slot, true},   // the last shared slot
        {1003, false, Offer::ifFavoured, false},
        {1004, false, Offer::ifFavoured, false},  // however many users come
        {501, true, Offer::ifFavoured, true},
        {501, true, Offer::ifFavoured, true},
        {501, true, Offer::ifFavoured, true},
        {501, true, Offer::none, false},  // a share, even of the favoured
    };
    for (const Step& step : steps) {
        EXPECT_EQ(slots.offer(step.uid), step.offered) << step.uid;
        EXPECT_EQ(slots.take(step.uid, step.favoured), step.taken) << step.uid;
    }
    EXPECT_EQ(slots.held(), 7);
    // Slots given back are shared again once fewer than the reserve are left.
    slots.release(1001);
    slots.release(1001);
    slots.release(1002);
    EXPECT_EQ(slots.offer(1003), Offer::ifFavoured);
    slots.release(1001);
    EXPECT_EQ(slots.offer(1003), Offer::slot);
    EXPECT_TRUE(slots.take(1003, false));
    slots.release(4242);  // never held: nothing changes
    EXPECT_EQ(slots.held(), 4);
}

}  // namespace
}  // namespace talvo
