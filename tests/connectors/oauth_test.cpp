/*
 * Tests the browser's half of a sign-in, from single pieces of a request up to a loopback server
 * on a real port. The piece tests are plain calls: tokens, request lines, callback queries and the
 * result page. In the server tests a coroutine waits on the runtime's strand and reports through a
 * future, while the test thread plays the browser with raw exchanges. Targets the flow's
 * classifier refuses are answered 404 and the wait goes on; the first accepted one gets the flow's
 * answer and ends it. The waiter must be started before a request is sent, because the exchange
 * blocks until it is answered or closed.
 */
#include "connectors/oauth.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/app_id.hpp"
#include "platform/runtime.hpp"
#include "support/flood.hpp"
#include "support/oauth_stand_in.hpp"
#include "support/run_task.hpp"

namespace talvoria::oauth {
namespace {

using testing::answer_body;
using testing::answer_header;
using testing::raw_exchange;

// ---- pieces of a request ------------------------------------------------------------------------

TEST(OAuthPieces, RandomTokensAreFreshUrlSafeAndUnpadded) {
    // Collects the tokens so that a repeat shows up as a set smaller than 20.
    std::set<std::string> seen;
    for (int round = 0; round < 20; ++round) {
        std::string token = random_token();
        // 43 characters are what 32 bytes take in base64 without padding: 256 bits at 6 bits a
        // character, rounded up.
        EXPECT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_"),
                  std::string::npos)
            << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(OAuthPieces, RequestTargetTakesOnlyGetRequestsOfHttpOne) {
    struct Case {
        std::string_view head;
        std::optional<std::string> target;
    };
    // The request line needs single spaces, a target that starts with a slash and version 1.x. A
    // missing line end or a doubled carriage return is tolerated, so a result here doesn't mean
    // the head was complete; the server tests check that separately with a request cut off before
    // its blank line.
    const Case cases[] = {
        {"GET /callback?code=x HTTP/1.1\r\nHost: a\r\n\r\n", "/callback?code=x"},
        {"GET /favicon.ico HTTP/1.0\r\n\r\n", "/favicon.ico"},
        {"GET /only-a-line HTTP/1.1", "/only-a-line"},
        {"GET /a HTTP/1.1\r\r\n", "/a"},
        {"POST /callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"HEAD /callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET  /callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET /callback HTTP/2\r\n\r\n", std::nullopt},
        {"GET /callback\r\n\r\n", std::nullopt},
        {"GET /callback HTTP/1.1 extra\r\n\r\n", std::nullopt},
        {"GET /\xff HTTP/1.1\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(request_target(c.head), c.target) << c.head;
}

TEST(OAuthPieces, CallbackQueryDecodesThePairsOfExactlyTheCallbackPath) {
    using Pairs = platform::FormFields;
    struct Case {
        std::string_view target;
        std::optional<Pairs> pairs;
    };
    // No value means the target isn't the callback, while empty pairs mean a callback without a
    // query. Dot segments are resolved, so "/other/../callback" matches, but the path isn't
    // percent-decoded, so "/%63allback" doesn't. Names are decoded before duplicates are looked
    // for: "c%6Fde" becomes "code" and clashes with the second one. A broken escape like "%zz"
    // stays as it is, and the empty piece in "flag&&x=" is dropped.
    const Case cases[] = {
        {"/callback?state=a&code=b", Pairs{{"state", "a"}, {"code", "b"}}},
        {"/callback?code=a+b%21", Pairs{{"code", "a b!"}}},
        {"/callback", Pairs{}},
        {"/callback?", Pairs{}},
        {"/callback?flag&&x=", Pairs{{"flag", ""}, {"x", ""}}},
        {"/callback?bad=%zz", Pairs{{"bad", "%zz"}}},
        {"/other/../callback?code=1", Pairs{{"code", "1"}}},
        {"/callback?code=1&code=2", std::nullopt},
        {"/callback?c%6Fde=1&code=2", std::nullopt},
        {"/callback/x", std::nullopt},
        {"/callback/", std::nullopt},
        {"/Callback", std::nullopt},
        {"/callback#x", std::nullopt},
        {"/callback?code=1#x", std::nullopt},
        {"/other", std::nullopt},
        {"/%63allback", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(callback_query(c.target), c.pairs) << c.target;
}

// ---- the result page ----------------------------------------------------------------------------

TEST(OAuthPage, ShowsTextEscapedWithTheIconHintAndChipOfItsOutcome) {
    // The fields are title, text, the chip's name and whether the sign-in worked. Title and text
    // both hold characters that HTML would read as markup.
    std::string good = page_html({"Signed <in>", "Use \"it\" & enjoy 'now'", "ada", true});
    EXPECT_TRUE(good.starts_with("<!doctype html><html lang=en><meta charset=utf-8>"));
    EXPECT_NE(good.find("<title>Signed &lt;in&gt; · Talvoria</title>"), std::string::npos);
    EXPECT_NE(good.find("<h1>Signed &lt;in&gt;</h1>"), std::string::npos);
    // Double quotes and the ampersand are escaped, single quotes stay as they are.
    EXPECT_NE(good.find("<p>Use &quot;it&quot; &amp; enjoy 'now'</p>"), std::string::npos);
    EXPECT_NE(good.find("<p class=chip>@ada</p>"), std::string::npos);
    EXPECT_NE(good.find("<main class=ok>"), std::string::npos);
    EXPECT_NE(good.find(R"(<path d="m9 12 2 2 4-4" />)"), std::string::npos);
    EXPECT_EQ(good.find("class=hint"), std::string::npos);
    // The scheme is asked for, not written out, so the test follows whatever link_scheme returns.
    EXPECT_NE(good.find(fmt::format("<a class=button href=\"{}://open\">Back to Talvoria</a>",
                                    link_scheme())),
              std::string::npos);
    EXPECT_NE(good.find("<p class=close>You can close this tab.</p>"), std::string::npos);

    // The failed outcome has no name, so the chip must be missing, while the hint that the good
    // page lacks must appear.
    std::string bad = page_html({"Not signed in", "No.", std::nullopt, false});
    EXPECT_NE(bad.find("<main class=bad>"), std::string::npos);
    EXPECT_NE(bad.find(R"(<path d="M12 8v4M12 16h.01" />)"), std::string::npos);
    EXPECT_NE(bad.find("<p class=hint>Try again from Settings → Connectors in Talvoria.</p>"),
              std::string::npos);
    EXPECT_EQ(bad.find("class=chip"), std::string::npos);
    // The page has to work without scripts, since the policy it is served with allows nothing but
    // inline styles.
    EXPECT_EQ(bad.find("<script"), std::string::npos);
}

// ---- the loopback server ------------------------------------------------------------------------

// A flow of the tests: waits for "/callback" with the state "expected", answers the browser with
// a page, and hands back the code.
platform::Task<Result<std::string>> wait_for_code(Loopback& loopback) {
    // The classifier decides each request's fate: no value means "not ours, keep waiting", a value
    // ends the wait and becomes the callback's reply.
    auto classify = [](std::string_view target) -> std::optional<std::string> {
        auto pairs = callback_query(target);
        // The tests down the line rely on this order: exactly two pairs with the state first. The
        // size is checked before the pairs are indexed.
        if (!pairs || pairs->size() != 2 ||
            (*pairs)[0] != std::pair<std::string, std::string>("state", "expected"))
            return std::nullopt;
        return (*pairs)[1].second;
    };
    auto waiting = receive_callback<std::string>(loopback, classify);
    Result<Callback<std::string>> received = co_await std::move(waiting);
    // An error, such as a loopback closed during the wait, leaves the coroutine here, and no page
    // is written.
    Callback<std::string> callback = CO_TRY(std::move(received));
    // The dash and the tick take three bytes each in UTF-8, so this text is 9 characters but 13
    // bytes. A Content-Length counted in characters would come out too small.
    auto answering =
        respond_page(callback.connection, Page{"Signed in", "Ready — ✓", std::nullopt, true});
    // The page is sent before the code is handed back, so the browser has its answer by the time
    // the flow goes on.
    co_await std::move(answering);
    co_return std::move(callback.reply);
}

// Compared byte for byte, so the order of the headers counts too.
constexpr std::string_view k_not_found =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";

class OAuthLoopback : public ::testing::Test {
protected:
    // Declared before the loopback, which is bound on it: members are built in this order and
    // destroyed in reverse, so the runtime outlives the loopback.
    platform::Runtime runtime{2, 2};
    Loopback loopback = bind_loopback(runtime).value();

    // The coroutine keeps a reference to the fixture's loopback, so a test should see the future
    // ready before it ends. The outer optional is empty when the wait was cancelled, the inner
    // result carries the code or the error.
    std::future<std::optional<Result<std::string>>> start_waiting() {
        return boost::asio::co_spawn(runtime.strand(),
                                     testing::detail::in_optional(wait_for_code(loopback)),
                                     boost::asio::use_future);
    }

    // Returns the raw answer, head and body. An empty string means that nothing answered, which
    // the tests use to see that the listeners are gone.
    std::string get(std::string_view target) {
        return raw_exchange(loopback.port(),
                            fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target));
    }
};

TEST_F(OAuthLoopback, RedirectNamesTheIpv4ListenerEvenWithIpv6) {
    EXPECT_NE(loopback.port(), 0);
    EXPECT_EQ(loopback.redirect(), fmt::format("http://127.0.0.1:{}/callback", loopback.port()));
    if (!loopback.has_ipv6())
        GTEST_SKIP() << "this system offers no IPv6 loopback";
    // A browser that reaches the address over IPv6 finds the server as well.
    auto waiting = start_waiting();
    EXPECT_EQ(raw_exchange(loopback.port(), "GET /favicon.ico HTTP/1.1\r\n\r\n",
                           testing::SendSide::Shut, "::1"),
              k_not_found);
    // The answer is ignored here; that the code arrives through the future is what shows that both
    // address families feed the same wait.
    raw_exchange(loopback.port(), "GET /callback?state=expected&code=c HTTP/1.1\r\n\r\n",
                 testing::SendSide::Shut, "::1");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto code = waiting.get();
    ASSERT_TRUE(code && code->ok());
    EXPECT_EQ(code->value(), "c");
}

TEST_F(OAuthLoopback, StrayRequestsGetNotFoundAndTheWaitGoesOn) {
    auto waiting = start_waiting();
    // The requests fail for different reasons: path, state, method, version, a head that reaches
    // the size limit without ending, and a right callback that is cut off. They are sent one after
    // another to the same wait.
    const std::string stray[] = {
        fmt::format("GET /favicon.ico HTTP/1.1\r\n\r\n"),
        fmt::format("GET /callback?state=wrong&code=c HTTP/1.1\r\n\r\n"),
        fmt::format("POST /callback?state=expected&code=c HTTP/1.1\r\n\r\n"),
        fmt::format("GET /callback?state=expected&code=c HTTP/2\r\n\r\n"),
        std::string(k_head_limit, 'x'),
        "GET /callback?state=expected&code=c HTTP/1.1\r\n",  // closes before the blank line
    };
    for (const std::string& request : stray)
        EXPECT_EQ(raw_exchange(loopback.port(), request), k_not_found) << request.substr(0, 60);
    // Waiting for zero seconds just polls: the flow must still be pending after the six strays.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    std::string answer = get("/callback?state=expected&code=the-code");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto code = waiting.get();
    ASSERT_TRUE(code && code->ok()) << (code ? code->error().message : "cancelled");
    EXPECT_EQ(code->value(), "the-code");

    // The page: its length counted in bytes of UTF-8, and the headers that keep it to itself.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
    std::string body = answer_body(answer);
    EXPECT_EQ(answer_header(answer, "Content-Length"), std::to_string(body.size()));
    // The page is built again from the same fields as in wait_for_code; a change to one needs the
    // same change in the other.
    EXPECT_EQ(body, page_html({"Signed in", "Ready — ✓", std::nullopt, true}));
    EXPECT_EQ(answer_header(answer, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer_header(answer, "Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(answer_header(answer, "Cache-Control"), "no-store");
    EXPECT_EQ(answer_header(answer, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(answer_header(answer, "Connection"), "close");

    // The wait has ended, and its listeners with it.
    EXPECT_EQ(get("/callback?state=expected&code=late"), "");
}

TEST_F(OAuthLoopback, SilentBrowserIsAnsweredAfterTheHeadTimeLimit) {
    auto waiting = start_waiting();
    // Nothing is sent and the sending side stays open, so no end of input tells the server to give
    // up. Its own time limit has to end the exchange.
    EXPECT_EQ(raw_exchange(loopback.port(), "", testing::SendSide::KeepOpen), k_not_found);
    // The silent connection didn't end the wait, so the test closes the loopback itself and lets
    // the coroutine finish before the fixture goes away.
    loopback.close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(OAuthLoopback, ClosingTheLoopbackEndsTheWait) {
    auto waiting = start_waiting();
    // The closer is called from the test thread while the wait runs on the runtime's strand.
    std::function<void()> close = loopback.closer();
    close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto outcome = waiting.get();
    // Closing must give an error with a sentence, not an empty optional, which would stand for a
    // cancelled coroutine.
    ASSERT_TRUE(outcome && !outcome->ok());
    EXPECT_EQ(outcome->error().message, "Stopped waiting for the browser: the sign-in was stopped");
    EXPECT_EQ(get("/callback?state=expected&code=late"), "");
    // A closer outlives its loopback.
    loopback = bind_loopback(runtime).value();
    // This closer belongs to the first loopback, which the assignment has replaced, and it has
    // already been used once. The call passes if it simply returns.
    close();
}

TEST_F(OAuthLoopback, RespondWritesTheLocationBeforeAnEmptyBody) {
    auto answering = [](Loopback& listening) -> platform::Task<Status> {
        // Accepts whatever target comes, so the first complete request ends the wait, here
        // "/anything". The int shows that a reply can be of a type other than a string.
        auto classify = [](std::string_view) { return std::optional<int>(1); };
        auto waiting = receive_callback<int>(listening, classify);
        auto received = co_await std::move(waiting);
        auto callback = CO_TRY(std::move(received));
        co_await respond(callback.connection, "303 See Other", "talvoria://signed-in");
        co_return ok();
    };
    auto done =
        boost::asio::co_spawn(runtime.strand(), testing::detail::in_optional(answering(loopback)),
                              boost::asio::use_future);
    // The exact bytes fix the place of the Location header, right after the status line, and that
    // the address is passed on unchanged.
    EXPECT_EQ(
        get("/anything"),
        "HTTP/1.1 303 See Other\r\nLocation: talvoria://signed-in\r\nContent-Length: 0\r\n"
        "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(OAuthLoopbackBinding, EachSignInGetsAPortOfItsOwn) {
    // Both loopbacks are alive at the same time. Were the first gone before the second is bound,
    // the system could hand out the same port again.
    platform::Runtime runtime(1, 1);
    Loopback first = bind_loopback(runtime).value();
    Loopback second = bind_loopback(runtime).value();
    EXPECT_NE(first.port(), second.port());
}

TEST(OAuthLoopbackFlood, TheBrowserGetsThroughWhileAnotherProgramFloodsTheLoopback) {
    // A limit low enough that the idle floods below would use it up if the loopback took them
    // all; the loopbacks' caps come from it.
    constexpr std::size_t k_limit = 512;
    // Has to come before the loopbacks are bound, as their caps are taken from the limit in force.
    // Being declared first, it is also undone last.
    testing::LoweredDescriptorLimit lowered(k_limit);
    platform::Runtime runtime(2, 2);
    // Two idle floods and the one with a forged state ask for 612 connections against a limit of
    // 512. The callbacks cut short carry the right state but lack the blank line, so they must not
    // count as the sign-in. The stray requests number 100 and test repetition instead of sheer
    // count.
    const std::vector<testing::FloodCase> cases = {
        {"idle connections", {testing::Hold::Once, "", k_limit + 100}},
        {"callbacks cut short",
         {testing::Hold::Once, "GET /callback?state=expected&code=forged HTTP/1.1\r\n",
          k_limit + 100}},
        {"stray requests again and again",
         {testing::Hold::Unread, "GET /favicon.ico HTTP/1.1\r\n\r\n", 100}},
        // Complete callbacks without the sign-in's state prove nothing: they keep no seat.
        {"callbacks with a forged state",
         {testing::Hold::Unread, "GET /callback?state=forged&code=x HTTP/1.1\r\n\r\n",
          k_limit + 100}},
    };
    for (const testing::FloodCase& test : cases) {
        SCOPED_TRACE(test.what);
        // A new loopback for each case, so connections left from one flood can't weigh on the
        // next.
        Loopback loopback = bind_loopback(runtime).value();
        auto waiting = boost::asio::co_spawn(runtime.strand(),
                                             testing::detail::in_optional(wait_for_code(loopback)),
                                             boost::asio::use_future);
        testing::Flood flood(loopback.port(), test.plan);
        // Without this the real callback could slip in before the flood has built up, and the case
        // would pass without testing much.
        flood.wait_until_held();
        std::string answer = raw_exchange(
            loopback.port(), "GET /callback?state=expected&code=the-code HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto code = waiting.get();
        ASSERT_TRUE(code && code->ok()) << (code ? code->error().message : "cancelled");
        EXPECT_EQ(code->value(), "the-code");
        // The flood object is still alive here, so this measures what is left under pressure: the
        // process must be able to open 64 more descriptors.
        EXPECT_TRUE(testing::can_open_descriptors(64));
    }
}

}  // namespace
}  // namespace talvoria::oauth
