/*
 * Tests the application object that runs without a window: where its folders lie, how it hands
 * work to its main thread, and what it records of events and channel messages. The thread that
 * creates the app owns it, here the test thread. Work from the owner runs at once, while work from
 * other threads waits until the owner calls run_main_queue.
 */
#include "shell/headless_app.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace talvoria::shell {
namespace {

using namespace std::chrono_literals;

TEST(HeadlessApp, KeepsItsFoldersUnderTheGivenRoot) {
    testing::TempFolder folder;
    HeadlessApp app(folder.path());
    for (const auto& path : {app.paths().app_data, app.paths().app_local_data, app.paths().app_log,
                             app.paths().app_cache, app.paths().resources}) {
        EXPECT_TRUE(path.string().starts_with(folder.path().string())) << path;
    }
}

TEST(HeadlessApp, MainThreadWorkRunsInlineOnTheOwnerAndQueuedFromOthers) {
    testing::TempFolder folder;
    HeadlessApp app(folder.path());
    std::vector<std::string> ran;

    app.run_on_main([&] { ran.push_back("inline"); });
    EXPECT_EQ(ran, (std::vector<std::string>{"inline"}));

    std::thread worker([&] {
        for (int index = 0; index < 3; ++index) {
            // The index is captured by value because the closure runs after the loop, and its
            // variable, are gone.
            app.run_on_main([&, index] {
                EXPECT_TRUE(app.on_main_thread());
                ran.push_back("queued " + std::to_string(index));
            });
        }
        app.emit("app-menu", "settings");
    });
    // Joining first means all three closures are queued before the checks, and that no other
    // thread is still running when the list is read.
    worker.join();
    EXPECT_EQ(ran.size(), 1u) << "queued work waits for the owner";
    EXPECT_EQ(app.run_main_queue(), 3u);
    EXPECT_EQ(ran, (std::vector<std::string>{"inline", "queued 0", "queued 1", "queued 2"}));

    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "app-menu");
    EXPECT_EQ(events[0].payload, Json("settings"));
}

TEST(HeadlessApp, ChannelMessagesFromManyThreadsKeepEachSendersOrder) {
    testing::TempFolder folder;
    HeadlessApp app(folder.path());
    std::vector<std::thread> senders;
    for (std::uint64_t channel = 1; channel <= 4; ++channel) {
        senders.emplace_back([&, channel] {
            for (int index = 0; index < 250; ++index)
                app.channel_send(channel, index);
        });
    }
    for (auto& sender : senders)
        sender.join();
    // Four senders with 250 messages each make 1000.
    ASSERT_TRUE(app.wait_for_channel_messages(1000, 60s));
    // Order is checked within one channel only; how the four senders interleave is left open.
    for (std::uint64_t channel = 1; channel <= 4; ++channel) {
        auto values = app.channel_values(channel);
        ASSERT_EQ(values.size(), 250u);
        for (int index = 0; index < 250; ++index)
            EXPECT_EQ(values[index], Json(index));
    }
}

}  // namespace
}  // namespace talvoria::shell
