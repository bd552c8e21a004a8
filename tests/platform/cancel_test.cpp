#include "platform/cancel.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.hpp"

namespace talvoria::platform {
namespace {

using namespace std::chrono_literals;

CancelFlag registered(ChatCancels& cancels, const std::string& id) {
    auto flag = cancels.register_request(id);
    EXPECT_TRUE(flag.ok());
    return std::move(flag).value();
}

TEST(ChatCancels, CancelReachesARunningRequestAndWakesItsWaiter) {
    ManualClock clock;
    ChatCancels cancels(clock);
    auto flag = registered(cancels, "a");
    EXPECT_FALSE(flag.cancelled());

    std::atomic<bool> woke = false;
    std::thread waiter([flag, &woke]() mutable {
        // Generous: only a hang would reach it.
        woke = flag.wait_changed(30s) && flag.cancelled();
    });
    cancels.cancel("a");
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(flag.cancelled());
    EXPECT_FALSE(flag.closed());

    cancels.done("a", flag);
    EXPECT_TRUE(flag.closed());
}

TEST(ChatCancels, CancelBeforeRegisterStartsTheRequestCancelled) {
    ManualClock clock;
    ChatCancels cancels(clock);
    cancels.cancel("a");
    auto flag = registered(cancels, "a");
    EXPECT_TRUE(flag.cancelled());
    cancels.done("a", flag);
    // The early record was consumed by the registration.
    EXPECT_FALSE(registered(cancels, "a").cancelled());
}

TEST(ChatCancels, EarlyRecordsExpireOnlyWhenAnotherEarlyCancelArrives) {
    ManualClock clock;
    ChatCancels cancels(clock);

    cancels.cancel("young");
    clock.advance(59s);
    cancels.cancel("other");  // prunes records of 60 s or more: "young" is 59 s old
    auto young = registered(cancels, "young");
    EXPECT_TRUE(young.cancelled());
    cancels.done("young", young);

    cancels.cancel("unpruned");
    clock.advance(60s);
    // Nothing prunes without a cancel for an unregistered id, so the old record still counts.
    auto unpruned = registered(cancels, "unpruned");
    EXPECT_TRUE(unpruned.cancelled());
    cancels.done("unpruned", unpruned);

    cancels.cancel("stale");
    clock.advance(60s);
    cancels.cancel("trigger");  // prunes "stale", exactly 60 s old
    EXPECT_FALSE(registered(cancels, "stale").cancelled());
    EXPECT_TRUE(registered(cancels, "trigger").cancelled());
}

TEST(ChatCancels, ARepeatedEarlyCancelKeepsTheLaterInstant) {
    ManualClock clock;
    ChatCancels cancels(clock);
    cancels.cancel("a");
    clock.advance(50s);
    cancels.cancel("a");
    clock.advance(20s);       // 70 s after the first cancel, 20 s after the second
    cancels.cancel("other");  // would prune the first instant, not the second
    EXPECT_TRUE(registered(cancels, "a").cancelled());
}

TEST(ChatCancels, CancelOfARequestNobodyWatchesChangesNothing) {
    ManualClock clock;
    ChatCancels cancels(clock);
    { auto dropped = registered(cancels, "a"); }
    cancels.cancel("a");  // running, but no receiver left: no flag change, no early record
    // Registering again consumes an early record, had the cancel made one.
    EXPECT_FALSE(registered(cancels, "a").cancelled());
}

TEST(ChatCancels, RegisteringARunningIdClosesTheEarlierFlag) {
    ManualClock clock;
    ChatCancels cancels(clock);
    auto first = registered(cancels, "a");
    int first_wakes = 0;
    auto watch = first.on_change([&] { ++first_wakes; });

    auto second = registered(cancels, "a");
    EXPECT_TRUE(first.closed());
    EXPECT_EQ(first_wakes, 1);

    cancels.cancel("a");
    EXPECT_TRUE(second.cancelled());
    EXPECT_FALSE(first.cancelled());
    EXPECT_EQ(first_wakes, 1) << "a closed flag takes no further change";

    cancels.done("a", second);
    EXPECT_TRUE(second.closed());
}

TEST(ChatCancels, TheEarlierRequestsDoneLeavesTheNewerRegistrationOfItsId) {
    ManualClock clock;
    ChatCancels cancels(clock);
    auto first = registered(cancels, "a");
    auto second = registered(cancels, "a");

    // The earlier request winds down after the id was registered again.
    cancels.done("a", first);
    EXPECT_FALSE(second.closed());
    cancels.cancel("a");
    EXPECT_TRUE(second.cancelled()) << "the newer request must stay cancellable";

    // A copy of the flag stands for the same registration.
    CancelFlag copy = second;
    cancels.done("a", copy);
    EXPECT_TRUE(second.closed());
}

TEST(ChatCancels, DoneAndCancelAfterDone) {
    ManualClock clock;
    ChatCancels cancels(clock);
    auto flag = registered(cancels, "a");
    cancels.done("never-registered", flag);  // does nothing
    EXPECT_FALSE(flag.closed());
    cancels.done("a", flag);
    cancels.cancel("a");  // no longer running: recorded as an early cancel
    EXPECT_FALSE(flag.cancelled());
    EXPECT_TRUE(registered(cancels, "a").cancelled());
}

// A clock whose steady time can be made to fail, to break an operation half-way.
class FailingClock final : public Clock {
public:
    bool fails = false;

    std::int64_t now_ms() const override { return m_clock.now_ms(); }
    SteadyTime steady_now() const override {
        if (fails)
            throw std::runtime_error("clock broke");
        return m_clock.steady_now();
    }
    Task<void> sleep_until(SteadyTime deadline) override { return m_clock.sleep_until(deadline); }

private:
    ManualClock m_clock;
};

TEST(ChatCancels, AFailureInsideTheLockLeavesTheRegistryBusy) {
    FailingClock clock;
    ChatCancels cancels(clock);
    auto running = registered(cancels, "running");

    clock.fails = true;
    EXPECT_THROW(cancels.cancel("unregistered"), std::runtime_error);
    clock.fails = false;

    auto refused = cancels.register_request("b");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "busy");
    cancels.cancel("running");
    cancels.done("running", running);
    EXPECT_FALSE(running.cancelled());
    EXPECT_FALSE(running.closed());
}

}  // namespace
}  // namespace talvoria::platform
