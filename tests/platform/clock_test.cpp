#include "platform/clock.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_task.hpp"

namespace talvoria::platform {
namespace {

using testing::run_task;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Clock, SystemClockTellsTheTimeAndSleeps) {
    Clock& clock = system_clock();
    auto wall_before = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(clock.now_ms(), wall_before);

    Runtime runtime(1, 1);
    auto start = clock.steady_now();
    run_task(runtime, clock.sleep_for(20ms));
    EXPECT_GE(clock.steady_now() - start, 20ms);
}

TEST(Clock, ManualClockWakesSleepersOnlyWhenTheirTimeComes) {
    ManualClock clock(1'000);
    // One worker: work posted later runs after anything a wake-up has already posted.
    Runtime runtime(1, 1);
    std::atomic<bool> woke = false;
    // Named, so that the coroutine's captures outlive this statement.
    auto sleep = [&]() -> Task<void> {
        co_await clock.sleep_for(5s);
        woke = true;
    };
    auto sleeper = boost::asio::co_spawn(runtime.executor(), sleep(), boost::asio::use_future);
    auto settle = [&] {
        run_task(runtime,
                 []() -> Task<void> { co_await boost::asio::post(boost::asio::use_awaitable); }());
    };

    settle();
    clock.advance(4999ms);
    settle();
    EXPECT_FALSE(woke);
    EXPECT_EQ(clock.now_ms(), 5'999);

    clock.advance(1ms);
    sleeper.get();
    EXPECT_TRUE(woke);
}

TEST(Clock, ManualClockSleepCanBeCancelled) {
    ManualClock clock;
    Runtime runtime(2, 1);
    auto before = clock.steady_now();
    auto winner = run_task(runtime, [&]() -> Task<std::size_t> {
        auto result = co_await (clock.sleep_for(1h) || system_clock().sleep_for(1ms));
        co_return result.index();
    }());
    EXPECT_EQ(winner, 1u);
    EXPECT_EQ(clock.steady_now(), before);
}

}  // namespace
}  // namespace talvoria::platform
