/*
 * Checks how a streamed HTTP reply is passed on as text, first the UTF-8 joiner alone and then
 * `stream` against a loopback server. In the connection tests a server handler writes raw bytes,
 * `stream` hands decoded text to a sink, and `Pieces` collects it. Several handlers wait on those
 * same `Pieces` before they write on or hang up, which fixes the order of events without sleeps.
 * Each test registers a cancel flag under its own id before relaying, and reads the `Outcome`
 * after the task has ended.
 */
#include "cloud/relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/encoding.hpp"
#include "support/loopback_http.hpp"
#include "support/run_task.hpp"

namespace talvoria::relay {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using platform::ChatCancels;
using testing::LoopbackServer;
using testing::ServerConnection;

// Three bytes, so a push can end after the first or the second of them.
constexpr std::string_view k_euro = "\xE2\x82\xAC";
constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// ---- joining UTF-8 ------------------------------------------------------------------------------

TEST(Utf8Chunks, PassesOnWholeCharactersOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> pushes;
        std::vector<std::string> passed;  // one per push
        std::string finished;
    };
    const std::string grin = "\xF0\x9F\x98\x80";
    // What may be held depends on the second byte too. E2 82 can still become a character, so it
    // is kept back, and finish() turns the pair into one U+FFFD. E0 must be followed by A0 to BF
    // and ED by 80 to 9F, so E0 80 and ED A0 can never be completed: each of their bytes is
    // replaced at once, giving two U+FFFD.
    const Case cases[] = {
        {"plain text passes at once", {"abc", "de"}, {"abc", "de"}, ""},
        {"a three-byte character split one and two",
         {"a\xE2", "\x82\xAC b"},
         {"a", std::string(k_euro) + " b"},
         ""},
        {"a lone first byte sends nothing",
         {"\xE2", "\x82", "\xAC"},
         {"", "", std::string(k_euro)},
         ""},
        {"a four-byte character byte by byte",
         {grin.substr(0, 1), grin.substr(1, 1), grin.substr(2, 1), grin.substr(3, 1)},
         {"", "", "", grin},
         ""},
        {"a body that ends inside a character is flushed with U+FFFD",
         {"ok\xE2\x82"},
         {"ok"},
         std::string(k_replacement)},
        {"invalid bytes are replaced and the unfinished tail is still held",
         {"a\xFF"
          "b\xE2\x82",
          "\xAC"},
         {"a" + std::string(k_replacement) + "b", std::string(k_euro)},
         ""},
        {"a byte that cannot continue its lead is no tail",
         {"x\xE0\x80", "y"},
         {"x" + std::string(k_replacement) + std::string(k_replacement), "y"},
         ""},
        {"a surrogate start is invalid at once",
         {"\xED\xA0"},
         {std::string(k_replacement) + std::string(k_replacement)},
         ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new joiner for each case, because held bytes carry over from one push to the next.
        Utf8Chunks chunks;
        for (std::size_t index = 0; index < test.pushes.size(); ++index) {
            std::string text = chunks.push(test.pushes[index]);
            EXPECT_EQ(text, test.passed[index]) << "push " << index;
            EXPECT_TRUE(platform::is_valid_utf8(text));
        }
        EXPECT_EQ(chunks.finish(), test.finished);
        EXPECT_EQ(chunks.finish(), "") << "finish empties the buffer";
    }
}

// ---- the relay over a real connection -----------------------------------------------------------

// The pieces a relay sent, which the test and the stand-in server wait for.
class Pieces {
public:
    void add(std::string text) {
        std::lock_guard lock(m_mutex);
        m_pieces.push_back(std::move(text));
        m_changed.notify_all();
    }

    // Waits until `count` pieces have arrived; the limit only keeps a broken test from hanging.
    bool wait_for(std::size_t count) {
        // The count is checked under the lock before sleeping, so pieces that came before the call
        // are seen too. After ten seconds without enough of them the result is false.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_pieces.size() >= count; });
    }

    std::vector<std::string> all() {
        std::lock_guard lock(m_mutex);
        return m_pieces;
    }

    // The sink keeps a pointer to this object, which must therefore outlive any stream that uses
    // it.
    TextSink sink() {
        return [this](std::string text) { add(std::move(text)); };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_pieces;
};

// There is no Content-Length, so the body ends where the connection closes and a handler can write
// it in as many parts as it likes.
constexpr std::string_view k_stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

class Relay : public ::testing::Test {
protected:
    http::Client client() {
        http::ClientOptions options;
        options.connect_timeout = 5s;
        options.redirects = http::RedirectPolicy::none();
        return http::Client::create(options).value();
    }

    http::Request post(const LoopbackServer& server) {
        http::Request request;
        request.method = "POST";
        request.url = server.url("/v1/chat/completions");
        request.body = R"({"stream":true})";
        return request;
    }

    // Blocks the calling thread until the stream has ended. The decoder is new for each call, so
    // bytes left over from one reply can't reach the next.
    Outcome relay(const LoopbackServer& server, const platform::CancelFlag& flag) {
        TextDecoder decoder;
        return testing::run_task(
            runtime, stream(runtime, client(), post(server), flag, decoder, pieces.sink()));
    }

    platform::Runtime runtime{2, 4};
    ChatCancels cancels;
    Pieces pieces;
};

TEST_F(Relay, SendsEachPieceAsItArrivesWithoutSplittingACharacter) {
    LoopbackServer server([&](ServerConnection& connection) {
        connection.read_request();
        connection.write(k_stream_head);
        connection.write("data: a\xE2");
        // The lone E2 is held, so the first piece is "data: a". Without this wait both writes
        // could be read together and arrive as a single piece, and the split would go untested.
        pieces.wait_for(1);
        connection.write("\x82\xAC\n\n");
        pieces.wait_for(2);
        connection.write("data: [DONE]\n\n");
    });
    auto flag = cancels.register_request("r1").value();
    Outcome outcome = relay(server, flag);
    EXPECT_EQ(outcome.end, Outcome::End::Finished);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(pieces.all(), (std::vector<std::string>{"data: a", std::string(k_euro) + "\n\n",
                                                      "data: [DONE]\n\n"}));
}

TEST_F(Relay, CancelEndsTheWaitForTheNextPieceAtOnce) {
    // Declared before the server, whose handler refers to it, so that it is destroyed after the
    // server.
    std::promise<void> closed;
    LoopbackServer server([&](ServerConnection& connection) {
        connection.read_request();
        connection.write(k_stream_head);
        connection.write("data: one\n\n");
        // Nothing more comes until the client hangs up.
        connection.wait_until_closed();
        closed.set_value();
    });
    auto flag = cancels.register_request("r2").value();
    // relay() blocks the test's thread, so the cancel has to come from another one. Waiting for
    // the first piece makes it fall in the middle of the stream.
    std::thread canceller([&] {
        pieces.wait_for(1);
        cancels.cancel("r2");
    });
    Outcome outcome = relay(server, flag);
    canceller.join();
    EXPECT_EQ(outcome.end, Outcome::End::Cancelled);
    EXPECT_EQ(pieces.all(), std::vector<std::string>{"data: one\n\n"});
    // The server may notice the hang-up a little after relay() has returned, hence a wait instead
    // of an immediate check.
    EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready)
        << "the connection to the provider is dropped";
}

TEST_F(Relay, CancelBeforeTheReplyTakesEffectWhenItBegins) {
    LoopbackServer server([&](ServerConnection& connection) {
        connection.read_request();
        connection.write(testing::http_reply(200, "data: never\n\n"));
    });
    // The cancel comes before the id is registered and must still reach the flag handed out
    // afterwards.
    cancels.cancel("r3");
    auto flag = cancels.register_request("r3").value();
    Outcome outcome = relay(server, flag);
    EXPECT_EQ(outcome.end, Outcome::End::Cancelled);
    EXPECT_TRUE(pieces.all().empty());
}

TEST_F(Relay, RefusedReplyIsReadWholeAndNothingIsRelayed) {
    LoopbackServer server([&](ServerConnection& connection) {
        connection.read_request();
        connection.write(testing::http_reply(429, R"({"error":{"message":"slow down"}})"));
    });
    // Even a cancelled request reports the refusal: the cancel is only watched while streaming.
    cancels.cancel("r4");
    auto flag = cancels.register_request("r4").value();
    Outcome outcome = relay(server, flag);
    EXPECT_EQ(outcome.end, Outcome::End::Refused);
    EXPECT_EQ(outcome.status, 429);
    EXPECT_EQ(outcome.body, R"({"error":{"message":"slow down"}})");
    EXPECT_TRUE(pieces.all().empty());
}

TEST_F(Relay, BrokenBodyIsCutOffAfterThePiecesAlreadySent) {
    LoopbackServer server([&](ServerConnection& connection) {
        connection.read_request();
        // Promises 100 bytes, but the handler writes 12 and returns, so the body breaks off 88
        // bytes short.
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n");
        connection.write("data: part\xE2\x82");
        // Makes sure the whole characters were relayed before the connection breaks.
        pieces.wait_for(1);
    });
    auto flag = cancels.register_request("r5").value();
    Outcome outcome = relay(server, flag);
    EXPECT_EQ(outcome.end, Outcome::End::CutOff);
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(outcome.failure->kind, http::FailureKind::Body);
    // E2 82 was still waiting for its last byte. A broken body doesn't flush it as U+FFFD, as
    // finish() would.
    EXPECT_EQ(pieces.all(), std::vector<std::string>{"data: part"}) << "the held bytes are dropped";
}

TEST_F(Relay, EmptyBodyEndsWithoutPiecesAndUnreachableServerHasNoReply) {
    LoopbackServer server([&](ServerConnection& connection) {
        connection.read_request();
        connection.write(testing::http_reply(200, ""));
    });
    auto flag = cancels.register_request("r6").value();
    EXPECT_EQ(relay(server, flag).end, Outcome::End::Finished);
    EXPECT_TRUE(pieces.all().empty());

    // Built by hand because relay() needs a running server, and here nothing listens on the port.
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
    TextDecoder decoder;
    Outcome unreachable = testing::run_task(
        runtime, stream(runtime, client(), request, flag, decoder, pieces.sink()));
    EXPECT_EQ(unreachable.end, Outcome::End::NoReply);
    ASSERT_TRUE(unreachable.failure.has_value());
    EXPECT_TRUE(unreachable.failure->is_connect());
}

}  // namespace
}  // namespace talvoria::relay
