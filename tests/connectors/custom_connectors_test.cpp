#include "connectors/custom_connectors.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <fmt/core.h>

#include "platform/runtime.hpp"
#include "platform/url.hpp"
#include "support/loopback_http.hpp"
#include "support/run_task.hpp"
#include "support/token_endpoint.hpp"

namespace talvoria::custom_connectors {
namespace {

using Json = nlohmann::json;
using testing::ServerConnection;

constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();

TEST(SignInRules, AllowedAddresses) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/mcp", true},
        {"https://10.0.0.1:8443/x", true},
        {"http://localhost:3000/mcp", true},
        {"HTTP://LOCALHOST/x", true},
        {"http://127.0.0.1/x", true},
        {"http://127.1/x", true},
        {"http://[::1]:8080", true},
        {"http://localhost./x", false},
        {"http://example.com/", false},
        {"http://192.168.1.2/", false},
        {"ftp://example.com/", false},
        {"https://user@example.com/", false},
        {"https://user:secret@example.com/", false},
        {"http://user@localhost/", false},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.url);
        auto url = platform::parse_web_url(test_case.url);
        ASSERT_TRUE(url.ok()) << url.error().message;
        EXPECT_EQ(allowed(url.value()), test_case.allowed);
    }
}

TEST(SignInRules, LifetimesAndExpiry) {
    struct Case {
        Json value;
        std::optional<std::int64_t> lifetime;
    };
    const Case cases[] = {
        {3600, 3600},
        {"3600", 3600},
        {"+42", 42},
        {"-5", -5},
        {-7, -7},
        {k_max, k_max},
        {"9223372036854775807", k_max},
        {"-9223372036854775808", k_min},
        {"9223372036854775808", std::nullopt},
        {Json(9223372036854775808ULL), std::nullopt},
        {3600.0, std::nullopt},
        {3600.5, std::nullopt},
        {"3600s", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 36", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({1}), std::nullopt},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.value.dump());
        EXPECT_EQ(lifetime(test_case.value), test_case.lifetime);
    }
    // The sum is held at the ends of the range instead of overflowing.
    EXPECT_EQ(expiry(1'700'000'000, 3600), 1'700'003'600);
    EXPECT_EQ(expiry(1'700'000'000, -10), 1'699'999'990);
    EXPECT_EQ(expiry(1'700'000'000, k_max), k_max);
    EXPECT_EQ(expiry(0, k_min), k_min);
}

TEST(SignInRules, TokenAnswersAreReadStrictly) {
    struct Case {
        const char* body;
        const char* granted;  // "access|refresh|expires|refresh expires", or "" when unreadable
    };
    auto shown = [](const Result<Granted>& read) -> std::string {
        if (!read.ok())
            return "";
        auto number = [](const std::optional<std::int64_t>& value) {
            return value ? std::to_string(*value) : std::string("-");
        };
        return fmt::format("{}|{}|{}|{}", read->access_token, read->refresh_token.value_or("-"),
                           number(read->expires_in), number(read->refresh_token_expires_in));
    };
    const Case cases[] = {
        {R"({"access_token":"a","token_type":"Bearer"})", "a|-|-|-"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":"60","refresh_token_expires_in":7})",
         "a|r|60|7"},
        {R"({"access_token":"a","refresh_token":null,"expires_in":60.5})", "a|-|-|-"},
        {R"({"access_token":"a","access_token":"b"})", ""},
        {R"({"access_token":"a","refresh_token":5})", ""},
        {R"({"refresh_token":"r"})", ""},
        {R"({"access_token":null})", ""},
        {R"(["access_token"])", ""},
        {"not json", ""},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.body);
        EXPECT_EQ(shown(read_granted(test_case.body)), test_case.granted);
    }

    auto refused = read_refused(R"({"error":"invalid_grant","error_description":"Spent."})");
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->error, "invalid_grant");
    EXPECT_EQ(refused->error_description, "Spent.");
    EXPECT_FALSE(read_refused(R"({"error_description":"no code"})").ok());
    EXPECT_FALSE(read_refused(R"({"error":"x","error":"y"})").ok());
}

// ---- the sign-in client over the wire -----------------------------------------------------------

class SignInClient : public ::testing::Test {
protected:
    template <typename T>
    T run(platform::Task<T> task) {
        return testing::run_task(runtime, std::move(task));
    }

    Result<platform::http::Response> get(std::string url) {
        platform::http::Request request;
        request.url = std::move(url);
        return run(read_limited(http().value(), std::move(request), "Couldn't reach the server"));
    }

    platform::Runtime runtime{2, 4};
};

TEST_F(SignInClient, FollowsFourAllowedRedirectsAndHandsBackTheRest) {
    // "/hop/N" sends the client on to "/hop/N+1"; "/away" to a plain-http address elsewhere.
    testing::LoopbackServer server([](ServerConnection& connection) {
        auto request = connection.read_request();
        if (!request)
            return;
        if (request->target == "/away") {
            connection.write(testing::http_reply(302, "", {{"Location", "http://example.com/"}}));
            return;
        }
        const int hop = std::stoi(request->target.substr(5));
        connection.write(
            testing::http_reply(307, "", {{"Location", fmt::format("/hop/{}", hop + 1)}}));
    });

    auto chained = get(server.url("/hop/0"));
    ASSERT_TRUE(chained.ok()) << chained.error().message;
    EXPECT_EQ(chained->status, 307);
    EXPECT_EQ(chained->url, server.url("/hop/4")) << "four redirects followed, the fifth not";

    auto away = get(server.url("/away"));
    ASSERT_TRUE(away.ok()) << away.error().message;
    EXPECT_EQ(away->status, 302);
    EXPECT_EQ(away->url, server.url("/away"));
}

TEST_F(SignInClient, GrantPostsItsFormAndWordsEveryAnswer) {
    testing::TokenEndpoint endpoint;
    Refresh refresh{endpoint.url(), "client-1", "secret 1", "https://mcp.example.com/"};
    platform::ManualClock clock(1'700'000'000'000);

    endpoint.answer(200, R"({"access_token":"new","expires_in":"3600","refresh_token":"r2"})");
    auto granted =
        run(grant(refresh, {{"grant_type", "refresh_token"}, {"refresh_token", "r1"}}, clock));
    ASSERT_TRUE(granted.ok()) << granted.error().message;
    EXPECT_EQ(
        connectors::tokens_json(*granted).dump(),
        R"({"access":"new","refresh":"r2","expiresAt":1700003600,"oauth":{"tokenEndpoint":")" +
            endpoint.url() +
            R"(","clientId":"client-1","clientSecret":"secret 1","resource":"https://mcp.example.com/"}})");
    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("user-agent"), "Talvoria/0.3.0");
    EXPECT_EQ(requests[0].body,
              "grant_type=refresh_token&refresh_token=r1&client_id=client-1&resource=https%3A%2F%2F"
              "mcp.example.com%2F&client_secret=secret+1");

    // The largest answer that is read at all, padded to the limit.
    std::string largest = R"({"access_token":"big","pad":")";
    largest += std::string(k_answer_limit - largest.size() - 2, 'x') + "\"}";
    ASSERT_EQ(largest.size(), k_answer_limit);

    struct Case {
        const char* what;
        std::string reply;  // raw
        std::string answer;
    };
    auto json = [](int status, std::string body) {
        return testing::http_reply(status, body, {{"Content-Type", "application/json"}});
    };
    const Case cases[] = {
        {"a refusal with a description",
         json(400,
              R"({"error":"invalid_grant","error_description":"The refresh token is spent."})"),
         "The server refused the sign-in: The refresh token is spent."},
        {"a refusal without one", json(401, R"({"error":"invalid_client"})"),
         "The server refused the sign-in: invalid_client"},
        {"an unreadable refusal", json(500, "<html>oops</html>"),
         "The server refused the sign-in (HTTP 500)."},
        {"a redirect, never followed",
         testing::http_reply(307, R"({"error":"moved"})",
                             {{"Location", endpoint.url() + "?again"}}),
         "The server refused the sign-in (HTTP 307)."},
        {"an unreadable success", json(200, R"({"token":"x"})"),
         "The server's sign-in answer is unreadable."},
        {"an answer of the largest size", json(200, largest), "access big"},
        {"one byte more", json(200, largest + " "), "The server's answer is too large."},
        {"an answer cut short",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"access_token\"",
         "The server's answer broke off: "},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        endpoint.clear();
        endpoint.answer_raw(test_case.reply);
        auto answered = run(grant(refresh, {{"grant_type", "refresh_token"}}, clock));
        const std::string shown =
            answered.ok() ? "access " + answered->access : answered.error().message;
        EXPECT_EQ(shown.substr(0, test_case.answer.size()), test_case.answer) << shown;
        EXPECT_EQ(endpoint.requests().size(), 1u);
    }

    refresh.token_endpoint = fmt::format("http://127.0.0.1:{}/token", testing::closed_port());
    auto unreachable = run(grant(refresh, {{"grant_type", "refresh_token"}}, clock));
    ASSERT_FALSE(unreachable.ok());
    EXPECT_TRUE(unreachable.error().message.starts_with("Couldn't reach the server's sign-in"))
        << unreachable.error().message;
}

}  // namespace
}  // namespace talvoria::custom_connectors
