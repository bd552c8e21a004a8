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

// The text values a script carries for `channel`, in order, checking that their numbers follow on
// from `next`.
std::vector<std::string> texts_of(const std::string& script, std::uint64_t channel,
                                  std::uint64_t& next) {
    std::vector<std::string> texts;
    for (const auto& entry : batch_of(script)) {
        if (!entry[0].is_number() || entry[0].get<std::uint64_t>() != channel)
            continue;
        EXPECT_EQ(entry[1].get<std::uint64_t>(), next);
        for (const auto& value : entry[2]) {
            texts.push_back(value.get<std::string>());
            ++next;
        }
    }
    return texts;
}

TEST(PageOutbox, SenderThatWaitsHoldsNoMoreThanTheBacklogAndLosesNothing) {
    constexpr std::size_t k_piece = 64 * 1024;
    constexpr std::size_t k_pieces = 64;  // 4 MiB, four times the backlog
    PageOutbox outbox;
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        for (std::size_t index = 0; index < k_pieces; ++index) {
            outbox.add_channel_message(3,
                                       std::string(k_piece, static_cast<char>('a' + index % 26)));
            ++sent;
        }
    });
    // A slow page: each turn it takes what waits, then lets time pass before the next.
    std::uint64_t next = 0;
    std::size_t received = 0;
    while (received < k_pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto script = outbox.take_script();
        outbox.page_ready();
        if (script.empty())
            continue;
        EXPECT_LE(script.size(), k_channel_backlog + 2 * k_piece);
        for (const auto& text : texts_of(script, 3, next)) {
            ASSERT_EQ(text, std::string(k_piece, static_cast<char>('a' + received % 26)));
            ++received;
        }
        // The sender is never far ahead of what the page took: what it took, and one backlog
        // more since.
        EXPECT_LE((sent.load() - received) * k_piece, 2 * k_channel_backlog + k_piece);
    }
    sender.join();
}

TEST(PageOutbox, WaitEndsWhenTheSenderStopsOrTheOutboxClosesAndOtherChannelsNeverWait) {
    PageOutbox outbox;
    const std::string full(k_channel_backlog, 'f');
    outbox.add_channel_message(1, full);
    // Another channel has a backlog of its own.
    outbox.add_channel_message(2, "free");

    std::atomic<bool> stop{false};
    std::atomic<bool> returned{false};
    std::thread cancelled([&] {
        outbox.add_channel_message(1, "after the cancel", Backlog::Wait,
                                   [&] { return stop.load(); });
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()) << "the sender waits for the page";
    stop = true;
    cancelled.join();

    std::thread closing([&] { outbox.add_channel_message(1, "at exit"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    outbox.close();
    closing.join();

    // Nothing was dropped by ending the waits: it is all still there, in order.
    std::uint64_t next = 0;
    auto script = outbox.take_script();
    EXPECT_EQ(texts_of(script, 1, next),
              (std::vector<std::string>{full, "after the cancel", "at exit"}));
    std::uint64_t other = 0;
    EXPECT_EQ(texts_of(script, 2, other), std::vector<std::string>{"free"});
}

TEST(PageOutbox, CutBacklogKeepsItsHeadAndLatestTailAroundTheCountOfWhatWasLeftOut) {
    constexpr std::size_t k_piece = 8192;
    constexpr std::size_t k_pieces = 1280;  // 10 MiB while the page is busy
    PageOutbox outbox;
    outbox.start_counts({5});
    outbox.add_event("before", nullptr);
    EXPECT_EQ(outbox.take_script().empty(), false);  // the page is busy from here on
    for (std::size_t index = 0; index < k_pieces; ++index) {
        auto piece = std::to_string(index);
        piece.resize(k_piece, '.');
        outbox.add_channel_message(5, std::move(piece), Backlog::Cut);
    }
    outbox.add_event("after", nullptr);
    ASSERT_TRUE(outbox.page_ready());
    auto script = outbox.take_script();
    EXPECT_LT(script.size(), k_channel_backlog + 4096);

    std::uint64_t next = 0;
    auto texts = texts_of(script, 5, next);
    const std::size_t head = k_cut_head / k_piece;
    const std::size_t tail = k_cut_tail / k_piece;
    ASSERT_EQ(texts.size(), head + 1 + tail);
    for (std::size_t index = 0; index < head; ++index)
        EXPECT_TRUE(texts[index].starts_with(std::to_string(index) + ".")) << index;
    const std::uint64_t left_out = (k_pieces - head - tail) * k_piece;
    EXPECT_EQ(texts[head], left_out_marker(left_out));
    EXPECT_NE(texts[head].find("[\u2026 " + std::to_string(left_out) +
                               " bytes of output left out \u2026]"),
              std::string::npos);
    for (std::size_t index = 0; index < tail; ++index) {
        EXPECT_TRUE(
            texts[head + 1 + index].starts_with(std::to_string(k_pieces - tail + index) + "."));
    }
    // The event sent after the output still comes after it; the count is of what was delivered.
    EXPECT_EQ(batch_of(script).back(), Json::parse(R"(["after", null])"));
    EXPECT_EQ(outbox.finish_counts({5}), "5:" + std::to_string(texts.size()));

    // Once the page has taken it, the channel starts again whole.
    outbox.page_ready();
    outbox.start_counts({5});
    outbox.add_channel_message(5, "next run", Backlog::Cut);
    std::uint64_t again = 0;
    EXPECT_EQ(texts_of(outbox.take_script(), 5, again), std::vector<std::string>{"next run"});
}

}  // namespace
}  // namespace talvoria::shell
