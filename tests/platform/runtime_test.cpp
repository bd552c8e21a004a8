/*
 * Runs tasks, timers and blocking work on small runtimes and checks where they run, how failures
 * travel and what happens at shutdown. The test thread hands work in through spawn(), post(),
 * co_spawn() or run_task(), and gets answers back through promises, futures or the result of
 * run_task(). Queue, AsyncOnce and AsyncCondition are tested on top of that, with joins, queued
 * values and promises that fix the order of events between threads.
 */
#include "platform/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async.hpp"
#include "platform/result.hpp"
#include "support/run_task.hpp"

namespace talvoria::platform {
namespace {

using testing::run_task;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Runtime, RunsSpawnedTasksAndPostedWork) {
    Runtime runtime(2, 2);
    std::promise<int> from_task;
    // A coroutine lambda reads its captures from the closure, not from its own frame. The closure
    // is named so that it outlives the task, which spawn() starts without waiting for it.
    auto task = [&]() -> Task<void> {
        from_task.set_value(7);
        co_return;
    };
    runtime.spawn(task());
    EXPECT_EQ(from_task.get_future().get(), 7);

    std::promise<void> from_post;
    runtime.post([&] { from_post.set_value(); });
    from_post.get_future().get();
}

TEST(Runtime, SurvivesFailingTasksAndFailingWork) {
    // One worker thread: if a failure ended it, nothing would run afterwards.
    Runtime runtime(1, 1);
    runtime.spawn([]() -> Task<void> {
        throw std::runtime_error("task failure");
        // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself and never get into the runtime.
        co_return;
    }());
    runtime.post([] { throw std::runtime_error("posted failure"); });
    EXPECT_EQ(run_task(runtime, []() -> Task<int> { co_return 1; }()), 1);
}

TEST(Runtime, BlockingWorkRunsOnItsOwnPoolAndResumesOnTheRuntime) {
    Runtime runtime(2, 2);
    run_task(runtime, [&]() -> Task<void> {
        auto caller = std::this_thread::get_id();
        std::thread::id worker;
        int answer = co_await runtime.blocking([&] {
            worker = std::this_thread::get_id();
            return 42;
        });
        EXPECT_EQ(answer, 42);
        EXPECT_NE(worker, caller);
        // With two runtime threads the task may resume on another one than it started on, so the
        // executor is asked; comparing with caller could fail.
        EXPECT_TRUE(runtime.context().get_executor().running_in_this_thread());

        bool ran = false;
        co_await runtime.blocking([&] { ran = true; });
        EXPECT_TRUE(ran);

        // A Result has no empty state; it must still come back, value or error.
        Result<std::string> good =
            co_await runtime.blocking([] { return Result<std::string>("x"); });
        EXPECT_EQ(good.value(), "x");
        Result<std::string> bad = co_await runtime.blocking(
            []() -> Result<std::string> { return fail("No {}.", "luck"); });
        EXPECT_EQ(bad.error().message, "No luck.");
    }());
}

TEST(Runtime, ATaskFindsItsOwnRuntimeFromItsExecutor) {
    Runtime first(1, 1);
    Runtime second(1, 1);
    auto own_runtime = []() -> Task<Runtime*> {
        co_return &Runtime::of(co_await boost::asio::this_coro::executor);
    };
    EXPECT_EQ(run_task(first, own_runtime()), &first);
    EXPECT_EQ(run_task(second, own_runtime()), &second);

    // A plain io_context belongs to no Runtime, so there is nothing to return.
    boost::asio::io_context other;
    EXPECT_THROW(Runtime::of(other.get_executor()), std::logic_error);
}

TEST(Runtime, BlockingWorkPassesItsExceptionToTheCaller) {
    Runtime runtime(2, 2);
    std::string caught = run_task(runtime, [&]() -> Task<std::string> {
        try {
            // The return type is spelled out because the body only throws, which would make it
            // void. The exception crosses from the blocking pool and is thrown again at this
            // co_await.
            co_await runtime.blocking([]() -> int { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& error) {
            co_return error.what();
        }
        co_return "nothing thrown";
    }());
    EXPECT_EQ(caught, "disk on fire");
}

TEST(Runtime, TimersNeverFireEarlyAndCanBeCancelled) {
    Runtime runtime(2, 2);
    run_task(runtime, [&]() -> Task<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto start = std::chrono::steady_clock::now();
        boost::asio::steady_timer timer(executor, 30ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

        // The first of two to finish wins and the other is cancelled.
        boost::asio::steady_timer short_timer(executor, 1ms), long_timer(executor, 1h);
        // The || operator cancels the loser and waits for it to end, so a timer that could not be
        // cancelled would hold the test for an hour. The index is that of the winning operand.
        auto winner = co_await (short_timer.async_wait(boost::asio::use_awaitable) ||
                                long_timer.async_wait(boost::asio::use_awaitable));
        EXPECT_EQ(winner.index(), 0u);
    }());
}

TEST(Runtime, QueueDeliversAThousandValuesInOrder) {
    Runtime runtime(4, 2);
    Queue<int> queue;
    // Values come from a plain thread and from a task, one after the other, while the consumer
    // already waits.
    auto consume = [&]() -> Task<std::vector<int>> {
        std::vector<int> received;
        // pop() gives an empty optional once the queue is closed and drained, which ends the loop.
        while (auto value = co_await queue.pop())
            received.push_back(*value);
        co_return received;
    };
    auto consumer = boost::asio::co_spawn(runtime.executor(), consume(), boost::asio::use_future);
    std::thread producer([&] {
        for (int value = 0; value < 500; ++value)
            queue.push(value);
    });
    // Joining first means that 0 to 499 are all queued before the task adds 500 to 999. With the
    // two at work together the order would not be fixed.
    producer.join();
    run_task(runtime, [&]() -> Task<void> {
        for (int value = 500; value < 1000; ++value) {
            queue.push(value);
            // Gives way at 500, 550 and so on up to 950, ten times in all, so that the consumer
            // can run between pushes.
            if (value % 50 == 0)
                co_await boost::asio::post(boost::asio::use_awaitable);
        }
        queue.close();
    }());

    std::vector<int> received = consumer.get();
    ASSERT_EQ(received.size(), 1000u);
    for (int index = 0; index < 1000; ++index)
        ASSERT_EQ(received[index], index);
    EXPECT_FALSE(queue.push(1000));  // closed
}

TEST(Runtime, AWaitingPopCanBeCancelledWithoutLosingValues) {
    Runtime runtime(2, 2);
    Queue<std::string> queue;
    run_task(runtime, [&]() -> Task<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
        auto first = co_await (queue.pop() || timer.async_wait(boost::asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);  // the timer: the queue was empty
        // If the cancelled pop were still in line, it could take this value and leave the next pop
        // waiting.
        queue.push("kept");
        EXPECT_EQ(co_await queue.pop(), "kept");
    }());
}

TEST(Runtime, OnceComputesOnlyOnceForConcurrentCallers) {
    Runtime runtime(4, 2);
    AsyncOnce<std::optional<std::string>> cell;
    std::atomic<int> computations = 0;
    Queue<int> release;  // holds the first computation until every caller is waiting
    auto compute = [&]() -> Task<std::optional<std::string>> {
        ++computations;
        co_await release.pop();
        co_return std::nullopt;  // an empty answer is kept like any other
    };
    std::vector<std::future<std::optional<std::string>>> callers;
    for (int index = 0; index < 8; ++index) {
        callers.push_back(
            boost::asio::co_spawn(runtime.executor(), cell.get(compute), boost::asio::use_future));
    }
    // One value for one computation: a second one would find the queue empty and not finish.
    release.push(1);
    for (auto& caller : callers)
        EXPECT_EQ(caller.get(), std::nullopt);
    EXPECT_EQ(run_task(runtime, cell.get(compute)), std::nullopt);
    EXPECT_EQ(computations, 1);
}

TEST(Runtime, OnceComputesAgainAfterAFailure) {
    Runtime runtime(2, 2);
    AsyncOnce<int> cell;
    int attempts = 0;
    auto compute = [&]() -> Task<int> {
        if (++attempts == 1)
            throw std::runtime_error("first try fails");
        co_return 5;
    };
    // The first call throws and stores nothing, the second computes 5, and the third gets the
    // stored 5, which leaves attempts at 2.
    EXPECT_THROW(run_task(runtime, cell.get(compute)), std::runtime_error);
    EXPECT_EQ(run_task(runtime, cell.get(compute)), 5);
    EXPECT_EQ(run_task(runtime, cell.get(compute)), 5);
    EXPECT_EQ(attempts, 2);
}

// A task parked on a condition whose owner its own frame keeps alive: nothing but the runtime's end
// can free the two, and it must, or every such task leaks at exit.
TEST(Runtime, TasksStillParkedWhenTheRuntimeEndsAreEndedWithIt) {
    struct Owner {
        std::mutex mutex;
        AsyncCondition changed;
    };
    std::weak_ptr<Owner> left;
    {
        Runtime runtime(2, 2);
        auto owner = std::make_shared<Owner>();
        left = owner;
        std::promise<void> looked;
        // The owner is a parameter and not a capture, so it lives in the coroutine's frame. The
        // frame then holds the owner whose condition it is parked on.
        auto wait_forever = [](std::shared_ptr<Owner> owner,
                               std::promise<void>& looked) -> Task<void> {
            bool first = true;
            co_await owner->changed.wait(owner->mutex, [&] {
                // Only the first look sets the promise, as setting it twice would throw.
                if (std::exchange(first, false))
                    looked.set_value();
                return false;
            });
        };
        runtime.spawn(wait_forever(owner, looked));
        looked.get_future().wait();
        // The task parks under the mutex, right after its look.
        { std::lock_guard parked(owner->mutex); }
        owner.reset();
        EXPECT_FALSE(left.expired());
    }
    EXPECT_TRUE(left.expired());
}

TEST(Runtime, StopIsIdempotent) {
    Runtime runtime(2, 2);
    EXPECT_EQ(run_task(runtime, []() -> Task<int> { co_return 3; }()), 3);
    // The destructor follows these two calls, so it too meets a runtime that is already stopped.
    runtime.stop();
    runtime.stop();
}

}  // namespace
}  // namespace talvoria::platform
