// The phone bridge's relay loop and answer tasks against the account website's stand-in serving
// the relay, with the device token in the private keychain and time moved by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/account.hpp"
#include "api/bridge.hpp"
#include "core/account_access.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/secrets.hpp"
#include "support/account_stand_in.hpp"
#include "support/dispatch_call.hpp"
#include "support/private_keychain.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::bridge {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testing::http_reply;
using testing::ServerConnection;

// Drives the bridge from both ends: the test plays the page through the bridge commands and the
// relay through a scripted website. SleepClock records each sleep the bridge begins and ends it on
// request, so back-off and gathering times are checked without waiting for them. Relay holds each
// poll open until answer_poll supplies an answer, and records each posted reply before answering
// it. A test usually enables the bridge, waits for a poll, answers it, then passes sleeps and
// compares events and replies. Commands, relay connections and bridge tasks overlap, so each step
// waits for the effect of the one before.
constexpr auto k_wait = 20s;  // only a broken test waits this long

// A manual clock that also tells how long each sleep was meant to last, so that a test can let the
// sleeps run out one by one.
class SleepClock final : public platform::Clock {
public:
    std::int64_t now_ms() const override { return m_inner.now_ms(); }
    platform::SteadyTime steady_now() const override { return m_inner.steady_now(); }
    platform::Task<void> sleep_until(platform::SteadyTime deadline) override {
        {
            // The lock covers only the record and is gone before the co_await: a mutex must not be
            // held across a suspension, and pass_next_sleep needs it while this task sleeps.
            std::lock_guard lock(m_mutex);
            m_sleeps.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_now()));
            m_began.notify_all();
        }
        co_await m_inner.sleep_until(deadline);
    }

    void advance(std::chrono::milliseconds duration) { m_inner.advance(duration); }

    // Counts every sleep begun so far, whether passed or not, so zero proves that the bridge never
    // waited.
    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return m_sleeps.size();
    }

    // Waits for the next sleep not passed yet to begin, and lets it run out.
    std::chrono::milliseconds pass_next_sleep() {
        // Returned when no sleep begins within k_wait, so the caller's comparison fails instead of
        // the test hanging.
        std::chrono::milliseconds slept{0};
        {
            std::unique_lock lock(m_mutex);
            if (!m_began.wait_for(lock, k_wait, [&] { return m_sleeps.size() > m_passed; }))
                return slept;
            // Sleeps stay in the list and m_passed marks the next one, so a sleep that began
            // before this call is found as well as one that begins during it.
            slept = m_sleeps[m_passed++];
        }
        // Done without the lock, since a task woken by this may begin its next sleep and needs the
        // same mutex to record it.
        advance(slept);
        return slept;
    }

private:
    platform::ManualClock m_inner;
    std::mutex m_mutex;
    std::condition_variable m_began;
    std::vector<std::chrono::milliseconds> m_sleeps;
    std::size_t m_passed = 0;
};

// The relay as the account website serves it. A poll waits until the test gives it an answer; a
// reply is recorded and answered from the script, by default 200 {"cancelled": false}, or held
// while replies are held.
struct Relay {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> poll_answers;
    std::deque<std::string> reply_answers;
    bool hold_replies = false;
    bool stopping = false;
    int polls = 0;
    // Goes up when an answer is queued, not when a poll takes it. With polls at 2 and given at 1,
    // the second poll is still waiting; at 2 and 2 it has its answer even if it has not picked it
    // up yet.
    int given = 0;  // poll answers handed out so far
    std::vector<Json> replies;
    std::vector<std::string> authorizations;

    void serve(ServerConnection& connection) {
        auto request = connection.read_request();
        if (!request)
            return;
        std::unique_lock lock(mutex);
        authorizations.push_back(request->header("authorization"));
        if (request->method == "GET" && request->target == "/api/relay/next") {
            ++polls;
            changed.notify_all();
            // This wait has no time limit of its own, as a long poll has to stay open as long as
            // the test likes; stop() is what ends it.
            changed.wait(lock, [&] { return stopping || !poll_answers.empty(); });
            if (stopping)
                return;
            std::string raw = std::move(poll_answers.front());
            poll_answers.pop_front();
            // The write happens without the lock, so other connections and the test can go on
            // meanwhile.
            lock.unlock();
            connection.write(raw);
            return;
        }
        if (request->method == "POST" && request->target == "/api/relay/reply") {
            // Recorded before any holding, so wait_replies can tell that a post is in flight while
            // its answer is still held back.
            replies.push_back(Json::parse(request->body));
            changed.notify_all();
            // A scripted answer gets through even while replies are held; only a post with nothing
            // scripted waits.
            changed.wait(lock, [&] { return stopping || !hold_replies || !reply_answers.empty(); });
            if (stopping)
                return;
            std::string raw = http_reply(200, R"({"cancelled":false})");
            if (!reply_answers.empty()) {
                raw = std::move(reply_answers.front());
                reply_answers.pop_front();
            }
            lock.unlock();
            connection.write(raw);
            return;
        }
        lock.unlock();
        connection.write(http_reply(404));
    }

    void answer_poll(std::string raw) {
        std::lock_guard lock(mutex);
        poll_answers.push_back(std::move(raw));
        ++given;
        changed.notify_all();
    }
    // Replaces whatever answers were left instead of adding to them. Releasing therefore also
    // empties the script, and a held post then gets the default answer.
    void script_replies(std::deque<std::string> answers, bool hold = false) {
        std::lock_guard lock(mutex);
        reply_answers = std::move(answers);
        hold_replies = hold;
        changed.notify_all();
    }
    void release_replies() { script_replies({}, false); }
    bool wait_polls(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, k_wait, [&] { return polls >= count; });
    }
    std::vector<Json> wait_replies(std::size_t count) {
        std::unique_lock lock(mutex);
        // The result of the wait is not looked at: after a timeout the caller gets a shorter list,
        // so it must check the size before it indexes.
        changed.wait_for(lock, k_wait, [&] { return replies.size() >= count; });
        return replies;
    }
    // Waits until a poll is waiting for its answer.
    bool wait_open_poll() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, k_wait, [&] { return polls > given; });
    }
    int poll_count() {
        std::lock_guard lock(mutex);
        return polls;
    }
    void stop() {
        std::lock_guard lock(mutex);
        stopping = true;
        changed.notify_all();
    }
};

std::string work(std::string_view body) {
    return http_reply(200, body, {{"Content-Type", "application/json"}});
}

// Builds the body a post should have. Lines is an array even when there are none, so a bare end is
// expected as "lines":[] and not as a missing member.
Json reply(bool done, std::string id, std::vector<std::string> lines) {
    Json value = Json::object();
    value["done"] = done;
    value["id"] = std::move(id);
    value["lines"] = std::move(lines);
    return value;
}

class BridgeRelay : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        ASSERT_TRUE(account::save_token("device-token-relay").ok());
        // The handler keeps its own share of the relay, so a connection still being served never
        // outlives the object it works on.
        auto shared_relay = relay;
        testing::AccountStandIn::instance().answer_with(
            [shared_relay](ServerConnection& connection) { shared_relay->serve(connection); });
        app.state().emplace<platform::Runtime>(2, 4);
        // The bridge gets the fixture's clock before the loop starts, so even its first sleep is
        // recorded.
        bridge = &app.state().emplace<Bridge>(clock);
        start(app);
    }

    void TearDown() override {
        // The relay lets go of its connections first, so that the runtime's transfers end; the
        // tasks still sleeping on the clock then go with it, before the runtime does.
        relay->stop();
        // After a skipped SetUp there is no runtime, and this finds none to stop.
        if (auto* runtime = app.state().try_get<platform::Runtime>())
            runtime->stop();
        testing::AccountStandIn::instance().reset();
        if (!testing::private_keychain_missing()) {
            EXPECT_TRUE(secrets::delete_entry(account::k_token_account).ok());
        }
    }

    Json call(std::string name, Json arguments) {
        return testing::answer_json(
            testing::dispatch_call(app, std::move(name), std::move(arguments)));
    }

    void enable(bool on) { EXPECT_EQ(call("bridge_enable", {{"on", on}}), Json(nullptr)); }
    void send(const std::string& id, const std::string& line) {
        EXPECT_EQ(call("bridge_send", {{"id", id}, {"line", line}}), Json(nullptr));
    }
    void end(const std::string& id) { EXPECT_EQ(call("bridge_end", {{"id", id}}), Json(nullptr)); }

    // Enables the bridge and hands the page one request with that id.
    void relay_request(const std::string& id) {
        enable(true);
        // Waits for a poll without an answer and not for a fixed number of polls, so the helper
        // also works for a second request in the same test.
        ASSERT_TRUE(relay->wait_open_poll());
        // Counted before the answer goes out; counted later, it might already include the new
        // event, and the wait would be for one too many.
        const std::size_t seen = app.events().size();
        relay->answer_poll(work(R"({"requests":[{"id":")" + id +
                                R"(","body":{"call":"chats"}}],"cancelled":[]})"));
        ASSERT_TRUE(app.wait_for_events(seen + 1, k_wait));
    }

    std::vector<std::string> cancels() {
        std::vector<std::string> ids;
        for (const auto& event : app.events()) {
            if (event.name == "bridge-cancel")
                ids.push_back(event.payload.get<std::string>());
        }
        return ids;
    }

    // Looks into the bridge's own map, to show that an answer that has ended or was refused is
    // forgotten.
    bool pending(const std::string& id) {
        return bridge->shared()->pending.with(
            [&](PendingMap& map) { return map.find(id) != map.end(); });
    }

    std::shared_ptr<Relay> relay = std::make_shared<Relay>();
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    // Declared after the app, so it is destroyed before it; TearDown relies on that order.
    SleepClock clock;
    Bridge* bridge = nullptr;
};

// ---- the loop -----------------------------------------------------------------------------------

TEST_F(BridgeRelay, HandsRequestsAndCancellationsToThePageInOrder) {
    enable(true);
    ASSERT_TRUE(relay->wait_polls(1));
    // The answer lists the requests first and carries a member the bridge does not know. The page
    // must still get the cancellation first, then r1 and r2 in their order.
    relay->answer_poll(work(R"({"requests":[{"id":"r1","body":{"call":"status"}},)"
                            R"({"id":"r2","body":null}],"cancelled":["r0"],"more":1})"));
    ASSERT_TRUE(app.wait_for_events(3, k_wait));
    const auto events = app.events();
    EXPECT_EQ(events[0].name, "bridge-cancel");
    EXPECT_EQ(events[0].payload, Json("r0"));
    EXPECT_EQ(events[1].name, "bridge-request");
    EXPECT_EQ(events[1].payload.dump(), R"({"body":{"call":"status"},"id":"r1"})");
    EXPECT_EQ(events[2].payload.dump(), R"({"body":null,"id":"r2"})");
    // A good poll is followed by the next one at once, and every poll carries the device token.
    ASSERT_TRUE(relay->wait_polls(2));
    EXPECT_EQ(clock.count(), 0u);
    // The second poll may still be served on another thread, so the list is read under the relay's
    // lock.
    std::lock_guard lock(relay->mutex);
    EXPECT_EQ(relay->authorizations.front(), "Bearer device-token-relay");
}

TEST_F(BridgeRelay, BacksOffAfterFailedPollsAndStartsAgainAfterAGoodOne) {
    enable(true);
    const std::string failures[] = {
        http_reply(500, "down"),
        work(R"({"requests":[]})"),  // a poll answer needs both members
        work(R"({"requests":[],"cancelled":[],"cancelled":[]})"),
        work("not json"),
        http_reply(404),
        http_reply(503),
    };
    std::vector<std::chrono::milliseconds> waits;
    for (const auto& failure : failures) {
        ASSERT_TRUE(relay->wait_polls(relay->poll_count() + 1));
        relay->answer_poll(failure);
        // Each bad answer must be followed by a sleep; passing it lets the next poll go out.
        waits.push_back(clock.pass_next_sleep());
    }
    // The wait doubles from 2 s and stops at 30 s: the fifth would be 32 s. Malformed answers with
    // status 200 count as failures just like error statuses.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s}));
    EXPECT_TRUE(app.events().empty());

    // A good poll resets the back-off: the next one follows at once, and a failure waits 2 s.
    ASSERT_TRUE(relay->wait_polls(static_cast<int>(std::size(failures)) + 1));
    relay->answer_poll(work(R"({"requests":[],"cancelled":[]})"));
    // Polls one to six failed and the seventh was good, so this is the eighth. The clock is not
    // moved in between, so a loop that slept here would never send it.
    ASSERT_TRUE(relay->wait_polls(static_cast<int>(std::size(failures)) + 2));
    relay->answer_poll(http_reply(502));
    EXPECT_EQ(clock.pass_next_sleep(), 2s);
}

TEST_F(BridgeRelay, WaitsQuietlyWithoutATokenOrWhenTheTokenIsRefused) {
    enable(true);
    ASSERT_TRUE(relay->wait_polls(1));
    relay->answer_poll(http_reply(500));
    EXPECT_EQ(clock.pass_next_sleep(), 2s);
    ASSERT_TRUE(relay->wait_polls(2));
    relay->answer_poll(http_reply(401, R"({"message":"Not signed in."})"));
    // A refused token means a fixed 15 s wait, outside the doubling.
    EXPECT_EQ(clock.pass_next_sleep(), 15s);

    // Without a token nobody is asked.
    ASSERT_TRUE(relay->wait_polls(3));
    // The third poll is already open and was sent with the token; the loop notices the missing
    // token only on its next round.
    ASSERT_TRUE(secrets::delete_entry(account::k_token_account).ok());
    relay->answer_poll(http_reply(500));
    // The earlier failure waited 2 s, so this one waits 4 s: the 15 s wait neither reset the
    // back-off to 2 s nor pushed it on to 8 s.
    EXPECT_EQ(clock.pass_next_sleep(), 4s) << "a quiet wait leaves the back-off alone";
    EXPECT_EQ(clock.pass_next_sleep(), 15s);
    EXPECT_EQ(clock.pass_next_sleep(), 15s);
    // Two more rounds have passed on the clock and the count is still 3, so neither sent a poll.
    EXPECT_EQ(relay->poll_count(), 3);
    EXPECT_TRUE(app.events().empty());
}

TEST_F(BridgeRelay, SwitchingOffLetsThePollInFlightDeliverAndSwitchingOnPollsAtOnce) {
    enable(true);
    ASSERT_TRUE(relay->wait_polls(1));
    // The poll is already open, so its answer may carry a request the relay has handed over;
    // dropping it would lose that request.
    enable(false);
    relay->answer_poll(work(R"({"requests":[{"id":"late","body":{}}],"cancelled":[]})"));
    ASSERT_TRUE(app.wait_for_events(1, k_wait));
    EXPECT_EQ(app.events()[0].name, "bridge-request");
    // A poll that must not come cannot be waited for, so this gives the loop some real time in
    // which to send one wrongly.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay->poll_count(), 1) << "switched off, the loop does not poll again";

    enable(true);
    // The clock is never moved in this test, so the second poll has to come from the switch
    // itself.
    EXPECT_TRUE(relay->wait_polls(2));
}

// ---- answering ----------------------------------------------------------------------------------

TEST_F(BridgeRelay, GathersLinesIntoPostsAndEndsWithADonePost) {
    relay_request("r1");
    send("r1", "a");
    send("r1", "b");
    // The lines of the first 100 ms go in one post; while it is in flight, more lines wait.
    relay->script_replies({}, true);
    EXPECT_EQ(clock.pass_next_sleep(), 100ms);
    // The first post has to be in flight before c and d are sent; otherwise they could still join
    // a and b.
    ASSERT_EQ(relay->wait_replies(1).size(), 1u);
    send("r1", "c");
    send("r1", "d");
    relay->release_replies();
    // The second 100 ms begin only once the first post is answered, so a slow relay gets fewer and
    // larger posts.
    EXPECT_EQ(clock.pass_next_sleep(), 100ms);
    ASSERT_EQ(relay->wait_replies(2).size(), 2u);

    // The end right after the last line travels with it.
    send("r1", "e");
    end("r1");
    EXPECT_EQ(clock.pass_next_sleep(), 100ms);
    const auto replies = relay->wait_replies(3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].dump(), reply(false, "r1", {"a", "b"}).dump());
    EXPECT_EQ(replies[1].dump(), reply(false, "r1", {"c", "d"}).dump());
    EXPECT_EQ(replies[2].dump(), reply(true, "r1", {"e"}).dump());
    EXPECT_FALSE(pending("r1"));

    // An end without lines still tells the relay; lines for an ended request go nowhere.
    relay_request("r2");
    end("r2");
    send("r2", "late");
    // The clock is not moved after this end: with no lines to gather, the post goes out without
    // the 100 ms wait.
    const auto after = relay->wait_replies(4);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].dump(), reply(true, "r2", {}).dump());
    EXPECT_TRUE(cancels().empty());
}

TEST_F(BridgeRelay, RetriesAFailedPostAndGivesUpWhenTheRelayRefusesIt) {
    relay_request("r1");
    relay->script_replies({http_reply(500), http_reply(500), http_reply(500),
                           http_reply(200, R"({"cancelled":false})")});
    // An end without lines skips the gathering wait, so the first sleep seen below is already the
    // first retry's.
    end("r1");
    std::vector<std::chrono::milliseconds> waits;
    for (int retry = 0; retry < 3; ++retry)
        waits.push_back(clock.pass_next_sleep());
    // Each wait is one second longer than the last, unlike the doubling between polls.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 3s}));
    EXPECT_EQ(relay->wait_replies(4).size(), 4u);
    EXPECT_TRUE(cancels().empty()) << "delivered at the fourth try";

    relay_request("r2");
    // A 403 is final where a 500 is not: one post, no retry, the page is told to stop and the
    // request is forgotten.
    relay->script_replies({http_reply(403)});
    send("r2", "a");
    EXPECT_EQ(clock.pass_next_sleep(), 100ms);
    EXPECT_EQ(relay->wait_replies(5).size(), 5u);
    // The three events are the two requests and the cancellation of r2.
    ASSERT_TRUE(app.wait_for_events(3, k_wait));
    EXPECT_EQ(cancels(), std::vector<std::string>{"r2"});
    EXPECT_FALSE(pending("r2"));
}

TEST_F(BridgeRelay, APhoneThatGaveUpIsToldOnceAndLaterPostsStillGoOut) {
    relay_request("r1");
    // Two posts in a row hear that the phone gave up, but the page must get a single cancellation.
    relay->script_replies(
        {http_reply(200, R"({"cancelled":true})"), http_reply(200, R"({"cancelled":true})")});
    send("r1", "a");
    EXPECT_EQ(clock.pass_next_sleep(), 100ms);
    ASSERT_EQ(relay->wait_replies(1).size(), 1u);
    ASSERT_TRUE(app.wait_for_events(2, k_wait));
    // The page may still send after a cancellation, and its lines are gathered and posted as
    // before.
    send("r1", "b");
    EXPECT_EQ(clock.pass_next_sleep(), 100ms);
    ASSERT_EQ(relay->wait_replies(2).size(), 2u);
    end("r1");
    const auto replies = relay->wait_replies(3);
    ASSERT_EQ(replies.size(), 3u);
    // The end goes out as well, so the relay learns that the request is finished.
    EXPECT_EQ(replies[2].dump(), reply(true, "r1", {}).dump());
    EXPECT_EQ(cancels(), std::vector<std::string>{"r1"});
}

}  // namespace
}  // namespace talvoria::bridge
