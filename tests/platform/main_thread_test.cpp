#include "platform/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvoria::platform {
namespace {

// Runs the default main context on this (the main) thread until `done` holds.
void run_main_loop_until(const std::function<bool()>& done) {
    while (!done())
        g_main_context_iteration(g_main_context_default(), TRUE);
}

TEST(MainThread, WorkFromOtherThreadsRunsOnTheMainThreadInOrder) {
    ASSERT_TRUE(is_main_thread());
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> off_main = 0;

    // Everything is posted while the loop is not running: it must still wait for the loop
    // rather than run on the posting thread.
    std::thread poster([&] {
        EXPECT_FALSE(is_main_thread());
        for (int index = 0; index < 200; ++index) {
            post_to_main([&, index] {
                if (!is_main_thread())
                    ++off_main;
                std::lock_guard lock(mutex);
                order.push_back(index);
            });
        }
    });
    poster.join();
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty());
    }

    run_main_loop_until([&] {
        std::lock_guard lock(mutex);
        return order.size() == 200;
    });
    EXPECT_EQ(off_main, 0);
    for (int index = 0; index < 200; ++index)
        EXPECT_EQ(order[index], index);
}

TEST(MainThread, WorkPostedOnTheMainThreadWaitsItsTurn) {
    std::vector<std::string> order;
    post_to_main([&] {
        order.push_back("first");
        post_to_main([&] { order.push_back("third"); });
        order.push_back("second");
    });
    EXPECT_TRUE(order.empty());
    post_to_main([&] { throw std::runtime_error("a failing piece of work"); });
    run_main_loop_until([&] { return order.size() == 3; });
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
}  // namespace talvoria::platform
