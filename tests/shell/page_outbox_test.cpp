#include "shell/page_outbox.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace talvoria::shell {
namespace {

using Json = platform::Json;

constexpr std::string_view k_call = "window.__talvoriaIpc.batch(";

// The batch a script hands the page library.
Json batch_of(const std::string& script) {
    EXPECT_TRUE(script.starts_with(k_call)) << script;
    EXPECT_TRUE(script.ends_with(")")) << script;
    auto inner = std::string_view(script).substr(k_call.size());
    inner.remove_suffix(1);
    return Json::parse(inner);
}

TEST(PageOutbox, PutsOneTurnInOneCallWithOneListPerChannelAndEventsInPlace) {
    PageOutbox outbox;
    EXPECT_TRUE(outbox.add_channel_message(7, "a"));
    EXPECT_FALSE(outbox.add_channel_message(9, "x"));
    EXPECT_FALSE(outbox.add_channel_message(7, "b"));
    EXPECT_FALSE(outbox.add_event("saved", Json{{"id", 1}}));
    EXPECT_FALSE(outbox.add_channel_message(9, "y"));
    EXPECT_FALSE(outbox.add_channel_message(7, "c"));

    EXPECT_EQ(batch_of(outbox.take_script()), Json::parse(R"([
        [7, 0, ["a", "b"]],
        [9, 0, ["x"]],
        ["saved", {"id": 1}],
        [9, 1, ["y"]],
        [7, 2, ["c"]]
    ])"));
    EXPECT_EQ(outbox.take_script(), "");

    // While the page is busy with that turn, what comes waits without asking for a flush; the
    // page's readiness then answers that it is there, and it goes on numbering where the last
    // turn ended.
    EXPECT_FALSE(outbox.add_channel_message(7, "d"));
    EXPECT_TRUE(outbox.page_ready());
    EXPECT_EQ(batch_of(outbox.take_script()), Json::parse(R"([[7, 3, ["d"]]])"));
    EXPECT_FALSE(outbox.page_ready());
    EXPECT_TRUE(outbox.add_event("idle", nullptr));
}

TEST(PageOutbox, ReplacesInvalidTextInsteadOfDroppingTheTurn) {
    PageOutbox outbox;
    outbox.add_channel_message(1, "before");
    outbox.add_channel_message(1, std::string("bad \xff byte"));
    outbox.add_event("after", nullptr);

    EXPECT_EQ(batch_of(outbox.take_script()),
              Json::parse(R"([[1, 0, ["before", "bad \ufffd byte"]], ["after", null]])"));
}

TEST(PageOutbox, LosesNothingWhileSendersRaceTheMainThreadAndCountsWhatEachChannelCarried) {
    constexpr std::uint64_t k_channels = 4;
    constexpr std::uint64_t k_messages = 3000;
    PageOutbox outbox;
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= k_channels; ++id)
        ids.push_back(id);
    outbox.start_counts(ids);

    // The main thread as the shell runs it: it takes a turn only when woken, by the message
    // that found the page idle or by the page's readiness finding more queued.
    std::atomic<int> wakes{0};
    std::atomic<std::uint64_t> senders_done{0};
    std::vector<std::thread> senders;
    for (auto id : ids) {
        senders.emplace_back([&, id] {
            for (std::uint64_t index = 0; index < k_messages; ++index) {
                if (outbox.add_channel_message(id, Json(index)))
                    ++wakes;
            }
            ++senders_done;
        });
    }
    // Every turn taken continues each channel exactly where the last one stopped.
    std::vector<std::uint64_t> next(k_channels + 1, 0);
    auto take = [&] {
        auto script = outbox.take_script();
        ASSERT_FALSE(script.empty()) << "woken for nothing";
        for (const auto& entry : batch_of(script)) {
            auto id = entry[0].get<std::uint64_t>();
            ASSERT_EQ(entry[1].get<std::uint64_t>(), next[id]);
            for (const auto& value : entry[2])
                ASSERT_EQ(value.get<std::uint64_t>(), next[id]++);
        }
    };
    while (senders_done.load() < k_channels || wakes.load() > 0) {
        if (wakes.load() == 0) {
            std::this_thread::yield();
            continue;
        }
        // Only one wake is ever outstanding: the page is busy from the take to its readiness.
        ASSERT_EQ(wakes.exchange(0), 1);
        take();
        if (outbox.page_ready())
            ++wakes;
    }
    for (auto& sender : senders)
        sender.join();

    for (auto id : ids)
        EXPECT_EQ(next[id], k_messages) << "channel " << id;
    EXPECT_EQ(outbox.finish_counts(ids), "1:3000,2:3000,3:3000,4:3000");
    // The counts are forgotten with the call: a new call starts again at zero.
    outbox.start_counts({1});
    outbox.add_channel_message(1, "again");
    EXPECT_EQ(batch_of(outbox.take_script()), Json::parse(R"([[1, 0, ["again"]]])"));
    EXPECT_EQ(outbox.finish_counts({1}), "1:1");
}

}  // namespace
}  // namespace talvoria::shell
