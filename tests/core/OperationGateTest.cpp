/*
 * Tests of the gate that admits one operation at a time: begin hands out a fresh identifier or
 * fails as busy, check accepts only the current identifier and reports a pending cancel, cancel
 * marks only a running operation, and finish clears the gate only for the current identifier.
 * Failures arrive as LifecycleFailure exceptions, which lifecycleErrorOf turns into an optional
 * error code.
 */
#include "core/OperationGate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LifecycleTesting.hpp"

namespace talvo {
namespace {

using test::lifecycleErrorOf;

TEST(OperationGate, AdmitsOneOperationAtATime) {
    OperationGate gate;
    const Uuid first = gate.begin();
    EXPECT_EQ(lifecycleErrorOf([&] { gate.begin(); }), LifecycleError::busy);
    EXPECT_EQ(lifecycleErrorOf([&] { gate.check(first); }), std::nullopt) << "a refused begin changes nothing";

    gate.finish(first);
    const Uuid second = gate.begin();
    EXPECT_NE(second, first);
    EXPECT_EQ(lifecycleErrorOf([&] { gate.check(second); }), std::nullopt);
}

TEST(OperationGate, CancelReachesOnlyTheCurrentOperation) {
    OperationGate gate;
    gate.cancel();  // idle: forgotten
    const Uuid first = gate.begin();
    EXPECT_EQ(lifecycleErrorOf([&] { gate.check(first); }), std::nullopt);

    gate.cancel();
    // The cancel of a running operation shows up at its next check.
    EXPECT_EQ(lifecycleErrorOf([&] { gate.check(first); }), LifecycleError::cancelled);
    gate.finish(first);

    const Uuid second = gate.begin();
    // A cancel aimed at the first operation does not carry over to the next one.
    EXPECT_EQ(lifecycleErrorOf([&] { gate.check(second); }), std::nullopt);
}

TEST(OperationGate, StaleIdentifierChangesNothingAndIsInvalid) {
    OperationGate gate;
    const Uuid stale = Uuid::random();
    EXPECT_EQ(lifecycleErrorOf([&] { gate.check(stale); }), LifecycleError::invalidOperation) << "idle";

    const Uuid current = gate.begin();
    gate.cancel();
    gate.finish(stale);
    EXPECT_EQ(lifecycleErrorOf([&] { gate.check(current); }), LifecycleError::cancelled)
        << "finish with a stale identifier keeps the operation and its flag";
    EXPECT_EQ(lifecycleErrorOf([&] { gate.check(stale); }), LifecycleError::invalidOperation)
        << "invalidOperation wins over cancelled";
    EXPECT_EQ(lifecycleErrorOf([&] { gate.begin(); }), LifecycleError::busy);
}

TEST(OperationGate, ConcurrentBeginsAdmitExactlyOne) {
    OperationGate gate;
    std::atomic<int> admitted = 0;
    std::atomic<int> refused = 0;
    std::vector<std::thread> threads;
    for (int index = 0; index < 8; ++index) {
        // Eight threads race on one gate that none of them finishes, so exactly one begin must win
        // and the other seven must see busy.
        threads.emplace_back([&] {
            if (lifecycleErrorOf([&] { gate.begin(); }) == LifecycleError::busy) {
                ++refused;
            } else {
                ++admitted;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(refused, 7);
}

TEST(LifecycleFailure, WhatIsTheCaseSentence) {
    const LifecycleFailure failure(LifecycleError::configurationRollbackFailed);
    EXPECT_EQ(failure.error(), LifecycleError::configurationRollbackFailed);
    // Each error carries a fixed sentence for the user, returned by what().
    EXPECT_STREQ(failure.what(), "新配置失败，且旧服务恢复未能验证；请保留恢复记录并处理。");
    EXPECT_STREQ(LifecycleFailure(LifecycleError::busy).what(), "另一个操作正在执行，请等待完成。");
}

}  // namespace
}  // namespace talvo
