#include "connectors/custom_connectors.hpp"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "connectors/connectors.hpp"
#include "connectors/custom_connectors_sign_in.hpp"
#include "platform/runtime.hpp"
#include "platform/web_url.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/loopback_http.hpp"
#include "support/mcp_stand_in.hpp"
#include "support/metadata_stand_in.hpp"
#include "support/net_namespace.hpp"
#include "support/private_keychain.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"
#include "support/token_endpoint.hpp"

namespace talvoria::custom_connectors {
namespace {

using platform::Json;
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

using platform::WebUrl;

WebUrl url_of(std::string_view text) {
    return platform::parse_web_url(text).value();
}

// ---- the sign-in client over the wire -----------------------------------------------------------

class SignInClient : public ::testing::Test {
protected:
    template <typename T>
    T run(platform::Task<T> task) {
        return testing::run_task(runtime, std::move(task));
    }

    // A GET by the sign-in client of the server at `server` (the address asked, by default).
    Result<platform::http::Response> get(std::string url, std::optional<std::string> server = {}) {
        platform::http::Request request;
        request.url = std::move(url);
        auto client = http(url_of(server.value_or(request.url))).value();
        return run(
            read_limited(std::move(client), std::move(request), "Couldn't reach the server"));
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

    // For a server elsewhere, a hop to this computer is never taken, however it is written.
    for (const char* start : {"/hop/0", "/hop/3"}) {
        SCOPED_TRACE(start);
        auto steered = get(server.url(start), "https://mcp.example.com/mcp");
        ASSERT_TRUE(steered.ok()) << steered.error().message;
        EXPECT_EQ(steered->status, 307);
        EXPECT_EQ(steered->url, server.url(start)) << "the redirect is handed back unfollowed";
    }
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

std::string href_or_none(const std::optional<WebUrl>& url) {
    return url ? url->href() : "(none)";
}

// ---- addresses ----------------------------------------------------------------------------------

TEST(CustomConnectorAddress, TypedAddressesBecomeOneCanonicalTextOrASentence) {
    const std::string not_web = "That isn't a web address.";
    const std::string refused =
        "The address must start with https:// (or http://localhost for a server on this "
        "computer), without a user name or password.";
    struct Case {
        std::string_view typed;
        std::string expected;  // the address, or the sentence
    };
    const Case cases[] = {
        {"example.com/mcp", "https://example.com/mcp"},
        {"  https://Example.COM \n", "https://example.com/"},
        {"https://example.com:443/x", "https://example.com/x"},
        {"https://example.com/mcp#part", "https://example.com/mcp"},
        {"http://localhost:3000/mcp", "http://localhost:3000/mcp"},
        {"HTTP://LOCALHOST", "http://localhost/"},
        {"http://127.0.0.1/x", "http://127.0.0.1/x"},
        {"http://127.1:8080", "http://127.0.0.1:8080/"},
        {"http://[::1]:8080", "http://[::1]:8080/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"localhost:3000", "https://localhost:3000/"},
        {"https://Bücher.example/", "https://xn--bcher-kva.example/"},
        {"http://example.com", refused},
        {"http://192.168.1.2", refused},
        {"http://localhost./", refused},
        {"http://my.localhost/", refused},
        {"ftp://example.com", refused},
        {"https://user@example.com", refused},
        {"https://user:secret@example.com", refused},
        {"example.com/?next=https://x", not_web},
        {"", not_web},
        {"https://exa mple.com", not_web},
    };
    for (const Case& test : cases) {
        auto checked = checked_url(test.typed);
        EXPECT_EQ(checked ? checked->href() : checked.error().message, test.expected) << test.typed;
    }
}

TEST(CustomConnectorAddress, AccountsNameTheHostAndAnyPortBesideTheDefault) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://example.com:443/x", "example.com"},
        {"https://example.com:8443/x", "example.com:8443"},
        {"http://example.com:443/", "example.com:443"},
        {"http://[::1]:8080/", "[::1]:8080"},
        {"HTTP://LOCALHOST/", "localhost"},
        {"file:///tmp/x", "server"},
    };
    for (const auto& [address, account] : cases)
        EXPECT_EQ(account_of(url_of(address)), account) << address;
}

TEST(CustomConnectorAddress, NamesAreTrimmedCharactersCountedAndControlsRefused) {
    const std::string sentence = "Give the connector a name of up to 40 characters.";
    const std::string forty_accents(40 * std::string("é").size(), ' ');
    std::string accents;
    for (int index = 0; index < 40; ++index)
        accents += index % 2 == 0 ? "é" : "😀";
    const std::pair<std::string, std::string> cases[] = {
        {"  Notes  ", "Notes"},    {accents, accents},
        {accents + "x", sentence}, {"", sentence},
        {"   ", sentence},         {"Two\twords", sentence},
        {"Two\nlines", sentence},  {"Odd\xc2\x85one", sentence},
    };
    for (const auto& [name, expected] : cases) {
        auto checked = checked_name(name);
        EXPECT_EQ(checked ? *checked : checked.error().message, expected) << name;
    }
    EXPECT_NE(new_id(), new_id());
    EXPECT_TRUE(std::ranges::all_of(new_id().substr(2), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
    EXPECT_EQ(new_id().size(), 12u);
}

// A server elsewhere may not send discovery to this computer; a server here may.
TEST(CustomConnectorAddress, DiscoveryForAServerElsewhereNeverVisitsThisComputer) {
    struct Case {
        std::string_view server;
        std::string_view address;
        bool here;  // whether the address names this computer
        bool visit;
    };
    const Case cases[] = {
        {"https://mcp.example.com/mcp", "https://auth.example.com/", false, true},
        {"https://mcp.example.com/mcp", "http://localhost:8080/", true, false},
        {"https://mcp.example.com/mcp", "https://127.0.0.1/", true, false},
        {"https://mcp.example.com/mcp", "https://127.9.9.9/", true, false},
        {"https://mcp.example.com/mcp", "https://0x7f.1/", true, false},
        {"https://mcp.example.com/mcp", "https://[::1]/", true, false},
        {"https://mcp.example.com/mcp", "https://[::ffff:127.0.0.1]/", true, false},
        {"https://mcp.example.com/mcp", "https://0.0.0.0/", true, false},
        {"https://mcp.example.com/mcp", "https://Tools.LocalHost./", true, false},
        {"https://mcp.example.com/mcp", "https://localhost.example.com/", false, true},
        {"https://mcp.example.com/mcp", "https://[::2]/", false, true},
        {"https://mcp.example.com/mcp", "http://auth.example.com/", false, false},
        {"http://localhost:3000/mcp", "http://127.0.0.1:9000/", true, true},
        {"https://127.0.0.1/mcp", "https://localhost/", true, true},
        {"http://[::1]/mcp", "https://auth.example.com/", false, true},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(on_this_computer(url_of(test.address)), test.here) << test.address;
        EXPECT_EQ(may_visit(url_of(test.server), url_of(test.address)), test.visit)
            << test.server << " to " << test.address;
    }
}

// ---- sign-in helpers ----------------------------------------------------------------------------

TEST(CustomConnectorSignIn, MetadataAddressesAreFormedOnTheOrigin) {
    const WebUrl tenant = url_of("https://as.example.com/tenant/?x=1#y");
    EXPECT_EQ(href_or_none(well_known(tenant, "oauth-authorization-server", true)),
              "https://as.example.com/.well-known/oauth-authorization-server/tenant");
    EXPECT_EQ(href_or_none(well_known(tenant, "oauth-authorization-server", false)),
              "https://as.example.com/.well-known/oauth-authorization-server");
    EXPECT_EQ(href_or_none(well_known(url_of("mailto:someone@example.com"), "x", true)), "(none)");

    struct Case {
        std::string_view issuer;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"https://as.example.com",
         {"https://as.example.com/.well-known/oauth-authorization-server",
          "https://as.example.com/.well-known/openid-configuration"}},
        {"https://as.example.com/t/",
         {"https://as.example.com/.well-known/oauth-authorization-server/t",
          "https://as.example.com/.well-known/openid-configuration/t",
          "https://as.example.com/t/.well-known/openid-configuration"}},
        {"https://as.example.com:8443/a/b",
         {"https://as.example.com:8443/.well-known/oauth-authorization-server/a/b",
          "https://as.example.com:8443/.well-known/openid-configuration/a/b",
          "https://as.example.com:8443/a/b/.well-known/openid-configuration"}},
    };
    for (const Case& test : cases) {
        std::vector<std::string> urls;
        for (const WebUrl& url : server_metadata_urls(url_of(test.issuer)))
            urls.push_back(url.href());
        EXPECT_EQ(urls, test.urls) << test.issuer;
    }
}

TEST(CustomConnectorSignIn, ChallengeParametersAreFoundWhereTheyStart) {
    struct Case {
        std::string_view header;
        std::string_view name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {R"(Bearer resource_metadata="https://x.example/m", scope="read Write")",
         "resource_metadata", "https://x.example/m"},
        {R"(Bearer resource_metadata="https://x.example/m", scope="read Write")", "scope",
         "read Write"},
        {"Bearer realm=x,scope=files:read other=1", "scope", "files:read"},
        {R"(Bearer xscope="no", scope="yes")", "scope", "yes"},
        {R"(Bearer Scope="Keeps Case")", "scope", "Keeps Case"},
        {"scope=first", "scope", "first"},
        {R"(Bearer scope="", scope="later")", "scope", std::nullopt},
        {R"(Bearer scope="unclosed, scope="later")", "scope", "unclosed, scope="},
        {R"(Bearer scope="unclosed)", "scope", std::nullopt},
        {"Bearer scope=, scope=later", "scope", std::nullopt},
        {"Bearer error=invalid_token", "scope", std::nullopt},
        {"", "scope", std::nullopt},
    };
    for (const Case& test : cases)
        EXPECT_EQ(auth_param(test.header, test.name), test.value) << test.header;
}

TEST(CustomConnectorSignIn, AResourceCoversItsOwnPathAndWhatLiesBelow) {
    struct Case {
        std::string_view resource;
        std::string_view server;
        bool same;
    };
    const Case cases[] = {
        {"https://mcp.example.com", "https://mcp.example.com/mcp", true},
        {"https://mcp.example.com/mcp/", "https://mcp.example.com/mcp", true},
        {"https://mcp.example.com/mcp", "https://mcp.example.com/mcp/", true},
        {"https://MCP.example.com:443/mcp", "https://mcp.example.com/mcp", true},
        {"https://mcp.example.com/a", "https://mcp.example.com/a/b/c", true},
        {"https://mcp.example.com/mc", "https://mcp.example.com/mcp", false},
        {"https://mcp.example.com/mcp/deeper", "https://mcp.example.com/mcp", false},
        {"http://mcp.example.com", "https://mcp.example.com/mcp", false},
        {"https://mcp.example.com:8443", "https://mcp.example.com/mcp", false},
        {"https://other.example.com", "https://mcp.example.com/mcp", false},
        {"/mcp", "https://mcp.example.com/mcp", false},
    };
    for (const Case& test : cases)
        EXPECT_EQ(same_resource(test.resource, url_of(test.server)), test.same)
            << test.resource << " for " << test.server;
}

TEST(CustomConnectorSignIn, TheClientDocumentIsOnlyAnHttpsAddress) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://account.example.com", "https://account.example.com/oauth/client.json"},
        {"http://127.0.0.1:9000", std::nullopt},
        {"not an origin", std::nullopt},
    };
    for (const auto& [origin, document] : cases)
        EXPECT_EQ(client_document(account::Origin{origin, "TEST_ORIGIN"}), document) << origin;
}

TEST(CustomConnectorSignIn, TheBrowserAddressAppendsItsPairsInOrder) {
    AuthServer server{url_of("https://as.example.com/authorize"),
                      url_of("https://as.example.com/token")};
    server.resource = "https://mcp.example.com/mcp";
    const std::string pairs =
        "response_type=code&client_id=app+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback"
        "&state=st&code_challenge=ch-_&code_challenge_method=S256"
        "&resource=https%3A%2F%2Fmcp.example.com%2Fmcp";
    auto address = [&] {
        return authorize_url(server, "app 1", "st", "ch-_", "http://127.0.0.1:5000/callback");
    };
    EXPECT_EQ(address(), "https://as.example.com/authorize?" + pairs);

    server.scope = "read write:all";
    EXPECT_EQ(address(), "https://as.example.com/authorize?" + pairs + "&scope=read+write%3Aall");

    server.scope.reset();
    server.authorization_endpoint = url_of("https://as.example.com/authorize?tenant=a%20b");
    EXPECT_EQ(address(), "https://as.example.com/authorize?tenant=a%20b&" + pairs);
    server.authorization_endpoint = url_of("https://as.example.com/authorize?");
    EXPECT_EQ(address(), "https://as.example.com/authorize?" + pairs);
}

TEST(CustomConnectorSignIn, OnlyThisSignInsCallbackIsAnAnswer) {
    const std::optional<std::string> issuer = "https://as.example.com";
    const std::string long_code(4096, 'c');
    const Reply different{Reply::Kind::Error, "The sign-in answer came from a different server"};
    struct Case {
        std::string target;
        std::optional<std::string> issuer;
        std::optional<Reply> reply;
    };
    const Case cases[] = {
        {"/callback?code=abc&state=st", issuer, Reply{Reply::Kind::Code, "abc"}},
        {"/callback?state=st&error=denied&code=abc", issuer, Reply{Reply::Kind::Code, "abc"}},
        {"/callback?state=st&error=access_denied&error_description=No+thanks", issuer,
         Reply{Reply::Kind::Error, "No thanks"}},
        {"/callback?state=st&error=access_denied", issuer,
         Reply{Reply::Kind::Error, "access_denied"}},
        {"/callback?state=st&code=abc&iss=https%3A%2F%2Fas.example.com", issuer,
         Reply{Reply::Kind::Code, "abc"}},
        {"/callback?state=st&code=abc&iss=https%3A%2F%2Fevil.example", issuer, different},
        {"/callback?state=st&error=x&iss=https%3A%2F%2Fevil.example", issuer, different},
        {"/callback?state=st&code=abc&iss=https%3A%2F%2Fevil.example", std::nullopt,
         Reply{Reply::Kind::Code, "abc"}},
        {"/callback?state=st&code=" + long_code, issuer, Reply{Reply::Kind::Code, long_code}},
        {"/callback?state=st&code=" + long_code + "c", issuer, std::nullopt},
        {"/callback?state=st&code=", issuer, std::nullopt},
        {"/callback?state=st&code=a+b", issuer, std::nullopt},
        {"/callback?state=st&code=a%0Ab", issuer, std::nullopt},
        {"/callback?state=other&code=abc", issuer, std::nullopt},
        {"/callback?code=abc", issuer, std::nullopt},
        {"/callback?state=st", issuer, std::nullopt},
        {"/favicon.ico?state=st&code=abc", issuer, std::nullopt},
        {"/callback?state=st&state=st&code=abc", issuer, std::nullopt},
    };
    for (const Case& test : cases)
        EXPECT_EQ(reply(test.target, "st", test.issuer), test.reply) << test.target;
}

TEST(CustomConnectorSignIn, ASignInNeedsAClientIdOnlyWhenTheAppCannotNameItself) {
    AuthServer server{url_of("https://as.example.com/a"), url_of("https://as.example.com/t")};
    const std::optional<std::string> document = "https://account.example.com/oauth/client.json";
    struct Case {
        bool supported;
        bool registration;
        std::optional<std::string> document;
        std::string_view needs;
    };
    const Case cases[] = {
        {true, false, document, "signIn"},    {true, false, std::nullopt, "clientId"},
        {true, true, std::nullopt, "signIn"}, {false, true, document, "signIn"},
        {false, false, document, "clientId"},
    };
    for (const Case& test : cases) {
        server.client_document_supported = test.supported;
        server.registration_endpoint.reset();
        if (test.registration)
            server.registration_endpoint = url_of("https://as.example.com/register");
        EXPECT_EQ(sign_in_needs(server, test.document), test.needs)
            << test.supported << test.registration << test.document.has_value();
    }
}

TEST(CustomConnectorSignIn, PastedTokensLoseTheirBlanksAndBearerWord) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  abc \n", "abc"},          {"Bearer abc", "abc"},  {"Bearer Bearer  abc ", "abc"},
        {"bearer abc", "bearer abc"}, {" Bearer ", "Bearer"}, {"   ", ""},
    };
    for (const auto& [pasted, token] : cases)
        EXPECT_EQ(cleaned_token(pasted), token) << pasted;
}

// ---- metadata documents -------------------------------------------------------------------------

template <typename T>
std::string read_as(std::string_view text) {
    auto parsed = platform::parse_strict(text);
    if (!parsed.ok())
        return "unreadable";
    auto read = platform::read_json<T>(*parsed);
    return read ? "read" : "unreadable";
}

TEST(CustomConnectorSignIn, MetadataDocumentsAreReadWholeOrNotAtAll) {
    auto resource = platform::read_json<ResourceMetadata>(
        Json::parse(R"({"resource":null,"scopes_supported":["a"],"other":1})"));
    ASSERT_TRUE(resource.ok());
    EXPECT_FALSE(resource->resource);
    EXPECT_TRUE(resource->authorization_servers.empty());
    EXPECT_EQ(resource->scopes_supported, std::vector<std::string>{"a"});

    auto server = platform::read_json<ServerMetadata>(Json::parse(
        R"({"authorization_endpoint":"a","token_endpoint":"t","code_challenge_methods_supported":[]})"));
    ASSERT_TRUE(server.ok());
    EXPECT_FALSE(server->client_id_metadata_document_supported);
    ASSERT_TRUE(server->code_challenge_methods_supported);
    EXPECT_TRUE(server->code_challenge_methods_supported->empty());
    auto without = platform::read_json<ServerMetadata>(
        Json::parse(R"({"authorization_endpoint":"a","token_endpoint":"t"})"));
    ASSERT_TRUE(without.ok());
    EXPECT_FALSE(without->code_challenge_methods_supported);

    struct Case {
        std::string_view text;
        std::string (*read)(std::string_view);
        std::string_view outcome;
    };
    const Case cases[] = {
        {R"({"resource":"r","resource":"r"})", read_as<ResourceMetadata>, "unreadable"},
        {R"({"authorization_servers":null})", read_as<ResourceMetadata>, "unreadable"},
        {R"({"authorization_servers":"https://as"})", read_as<ResourceMetadata>, "unreadable"},
        {R"({"scopes_supported":[1]})", read_as<ResourceMetadata>, "unreadable"},
        {R"([])", read_as<ResourceMetadata>, "unreadable"},
        {R"({"nested":{"a":1,"a":2}})", read_as<ResourceMetadata>, "unreadable"},
        {R"({})", read_as<ResourceMetadata>, "read"},
        {R"({"token_endpoint":"t"})", read_as<ServerMetadata>, "unreadable"},
        {R"({"authorization_endpoint":"a","token_endpoint":null})", read_as<ServerMetadata>,
         "unreadable"},
        {R"({"authorization_endpoint":"a","token_endpoint":"t","issuer":null,
             "registration_endpoint":null,"code_challenge_methods_supported":null})",
         read_as<ServerMetadata>, "read"},
        {R"({"authorization_endpoint":"a","token_endpoint":"t",
             "client_id_metadata_document_supported":null})",
         read_as<ServerMetadata>, "unreadable"},
        {R"({"authorization_endpoint":"a","token_endpoint":"t",
             "client_id_metadata_document_supported":"true"})",
         read_as<ServerMetadata>, "unreadable"},
        {R"({"client_id":"c","client_secret":null})", read_as<Registered>, "read"},
        {R"({"client_secret":"s"})", read_as<Registered>, "unreadable"},
        {R"({"client_id":7})", read_as<Registered>, "unreadable"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(test.read(test.text), test.outcome) << test.text;
}

// ---- discovery against real servers -------------------------------------------------------------

// Our SDK server asking for a token, and a metadata server of ours that its challenge points at.
class DiscoveryTest : public ::testing::Test {
protected:
    // Our SDK server, taking only `token`, answering others with `challenge` (when given).
    testing::McpHttpStandIn server_asking(std::optional<std::string> challenge,
                                          std::string token = "secret-1") {
        std::vector<std::string> modes{"--json", "--bearer", token};
        if (challenge) {
            modes.push_back("--challenge");
            modes.push_back(*challenge);
        }
        return testing::McpHttpStandIn::ours(runtime, modes);
    }
    std::string challenge_to(const std::string& path) {
        return fmt::format(R"(Bearer resource_metadata="{}")", metadata.url(path));
    }

    Result<std::optional<AuthServer>> discovered(const std::string& url) {
        return testing::run_task(runtime, discover(http(url_of(url)).value(), url_of(url)));
    }

    platform::Runtime runtime{2, 4};
    testing::MetadataStandIn metadata;
};

using ConnectorCustomDiscovery = DiscoveryTest;

TEST_F(ConnectorCustomDiscovery, TheChallengesAddressComesFirstAndItsScopeWins) {
    auto asking = server_asking(fmt::format(R"(Bearer error="invalid_token", scope="files:read",)"
                                            R"( resource_metadata="{}")",
                                            metadata.url("/resource")));
    const std::string server = asking.url();
    Json resource = testing::resource_document(server, metadata.url("/"));
    resource["scopes_supported"] = {"ignored"};
    metadata.serve("/resource", resource);
    Json document = testing::server_document(metadata.origin());
    document["registration_endpoint"] = "http://example.com/register";
    metadata.serve("/.well-known/oauth-authorization-server", document);

    auto found = discovered(server);
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_TRUE(*found);
    const AuthServer& auth = **found;
    EXPECT_EQ(auth.authorization_endpoint.href(), metadata.url("/authorize"));
    EXPECT_EQ(auth.token_endpoint.href(), metadata.url("/token"));
    EXPECT_FALSE(auth.registration_endpoint);  // plain http elsewhere is dropped, not refused
    EXPECT_EQ(auth.scope, "files:read");
    EXPECT_EQ(auth.resource, server);
    EXPECT_EQ(auth.issuer, metadata.origin());
    EXPECT_EQ(metadata.requested(),
              (std::vector<std::string>{"/resource", "/.well-known/oauth-authorization-server"}));

    // Discovery asked the server once, without a token, to hear its challenge.
    const Json requests = asking.stats()["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "initialize");
    EXPECT_EQ(requests[0]["authorization"], nullptr);
}

TEST_F(ConnectorCustomDiscovery, ScopesFallBackFromResourceToServerToNone) {
    auto asking = server_asking(challenge_to("/resource"));
    const std::string server = asking.url();
    const std::string issuer = metadata.url("/as");
    Json document = testing::server_document("https://as.example.com");
    document["scopes_supported"] = {"server", "wide"};
    metadata.serve("/.well-known/oauth-authorization-server/as", document);
    struct Case {
        Json resource_scopes;
        Json server_scopes;
        std::optional<std::string> scope;
    };
    const Case cases[] = {
        {Json{"mcp", "files"}, Json{"server", "wide"}, "mcp files"},
        {Json::array(), Json{"server", "wide"}, "server wide"},
        {Json::array(), Json::array(), std::nullopt},
    };
    for (const Case& test : cases) {
        Json resource = testing::resource_document(server, issuer);
        resource["scopes_supported"] = test.resource_scopes;
        metadata.serve("/resource", resource);
        document["scopes_supported"] = test.server_scopes;
        metadata.serve("/.well-known/oauth-authorization-server/as", document);
        auto found = discovered(server);
        ASSERT_TRUE(found.ok() && *found) << (found.ok() ? "none" : found.error().message);
        EXPECT_EQ((*found)->scope, test.scope) << test.resource_scopes.dump();
        EXPECT_EQ((*found)->authorization_endpoint.href(), "https://as.example.com/authorize");
    }
}

TEST_F(ConnectorCustomDiscovery, UnsafeSignInsAreRefusedWithTheirSentences) {
    auto asking = server_asking(challenge_to("/resource"));
    const std::string server = asking.url();
    const std::string issuer = metadata.url("/as");
    const std::string as_path = "/.well-known/oauth-authorization-server/as";
    struct Case {
        std::string name;
        Json resource;
        Json server_metadata;
        std::string outcome;
    };
    Json plain_pkce = testing::server_document("https://as.example.com");
    plain_pkce["code_challenge_methods_supported"] = {"plain"};
    Json no_pkce = testing::server_document("https://as.example.com");
    no_pkce["code_challenge_methods_supported"] = Json::array();
    Json any_pkce = testing::server_document("https://as.example.com");
    any_pkce.erase("code_challenge_methods_supported");
    Json plain_http = testing::server_document("https://as.example.com");
    plain_http["token_endpoint"] = "http://as.example.com/token";
    Json relative = testing::server_document("https://as.example.com");
    relative["authorization_endpoint"] = "/authorize";
    const std::string pkce =
        "This server's sign-in doesn't support PKCE, which the app requires. Paste an access "
        "token instead.";
    const std::string not_https =
        "This server's sign-in addresses aren't HTTPS. Paste an access token instead.";
    const Case cases[] = {
        {"resource for another path", testing::resource_document(server + "-other", issuer),
         any_pkce,
         fmt::format("This server's sign-in details are for another address ({}), so the app "
                     "won't sign in to it.",
                     server + "-other")},
        {"issuer not an address", testing::resource_document(server, "as.example.com"), any_pkce,
         "The server names an authorization server that isn't a web address."},
        {"only plain PKCE", testing::resource_document(server, issuer), plain_pkce, pkce},
        {"an empty PKCE list", testing::resource_document(server, issuer), no_pkce, pkce},
        {"no PKCE list", testing::resource_document(server, issuer), any_pkce, "found"},
        {"plain http elsewhere", testing::resource_document(server, issuer), plain_http, not_https},
        {"relative endpoint", testing::resource_document(server, issuer), relative, not_https},
    };
    for (const Case& test : cases) {
        metadata.serve("/resource", test.resource);
        metadata.serve(as_path, test.server_metadata);
        auto found = discovered(server);
        std::string outcome = !found.ok() ? found.error().message : *found ? "found" : "none";
        EXPECT_EQ(outcome, test.outcome) << test.name;
    }
}

TEST_F(ConnectorCustomDiscovery, OversizedOrUnreadableMetadataIsSkipped) {
    auto asking = server_asking(challenge_to("/resource"));
    const std::string server = asking.url();
    const std::string issuer = metadata.url("/as");
    metadata.serve("/.well-known/oauth-authorization-server/as",
                   testing::server_document("https://as.example.com"));
    // A document padded with blanks to exactly `size` bytes.
    auto padded = [&](std::size_t size) {
        std::string text = testing::resource_document(server, issuer).dump();
        text.insert(1, size - text.size(), ' ');
        return text;
    };
    struct Case {
        int status;
        std::string body;
        std::string outcome;
    };
    const Case cases[] = {
        {200, padded(65536), "found"},
        {200, padded(65537), "none"},
        {500, testing::resource_document(server, issuer).dump(), "none"},
        {200, R"({"resource":1})", "none"},
        {200, "not json", "none"},
    };
    for (const Case& test : cases) {
        metadata.serve("/resource", test.status, test.body);
        auto found = discovered(server);
        std::string outcome = !found.ok() ? found.error().message : *found ? "found" : "none";
        EXPECT_EQ(outcome, test.outcome) << test.status << " " << test.body.size();
    }
}

TEST_F(ConnectorCustomDiscovery, WellKnownAddressesAreAskedWhenTheChallengeNamesNone) {
    auto asking = server_asking(std::nullopt);
    const std::string server = asking.url();
    auto found = discovered(server);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_FALSE(*found);

    auto unreachable = discovered("http://127.0.0.1:" + std::to_string(testing::closed_port()));
    ASSERT_FALSE(unreachable.ok());
    EXPECT_TRUE(unreachable.error().message.starts_with("Couldn't reach the server"))
        << unreachable.error().message;
}

// ---- discovery of a server elsewhere, in the test network namespace ----------------------------

// "public.test" is an MCP server elsewhere and "other.test" its authorization server, both over
// TLS with a test authority trusted as a public one. "loop.test" is a name that looks as public
// but whose address is this computer, where a service of ours answers as a sign-in server would;
// "twice.test" has the authorization server's address and this computer's. "private.test" is a
// site on a private network (10.0.0.5), where a public server's documents must not lead either,
// though a server the user added there signs in as any other.
TEST(ConnectorCustomDiscoveryElsewhere, NamesThatLeadToThisComputerAreNeverAsked) {
    const std::string hosts = std::string(testing::k_test_hosts) +
                              "127.0.0.1 loop.test\n192.0.2.11 twice.test\n127.0.0.1 twice.test\n";
    TALVORIA_IN_NET_NAMESPACE(hosts);
    testing::TempFolder folder;
    const auto certificates = testing::make_test_certificates(
        folder.path(),
        "DNS:public.test,DNS:other.test,DNS:loop.test,DNS:twice.test,DNS:private.test,"
        "IP:10.0.0.5,IP:169.254.169.254");
    const std::filesystem::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    {
        std::ofstream bundle(folder / "bundle.pem");
        bundle << std::ifstream(system_bundle).rdbuf() << "\n"
               << std::ifstream(certificates.authority_file).rdbuf();
    }
    ASSERT_EQ(
        ::mount((folder / "bundle.pem").c_str(), system_bundle.c_str(), nullptr, MS_BIND, nullptr),
        0);

    testing::MetadataStandIn mcp(certificates.server, {"192.0.2.10", 443});
    testing::MetadataStandIn authority(certificates.server, {"192.0.2.11", 443});
    testing::MetadataStandIn here(certificates.server);
    testing::MetadataStandIn lan(certificates.server, {"10.0.0.5", 443});
    const std::string loop = fmt::format("https://loop.test:{}", *url_of(here.origin()).port);
    const std::string server = "https://public.test/mcp";
    for (testing::MetadataStandIn* site : {&authority, &here, &lan}) {
        site->serve("/.well-known/oauth-authorization-server",
                    testing::server_document("https://other.test"));
        site->serve("/resource", testing::resource_document(server, "https://other.test/"));
    }
    auto challenge = [&](const std::string& resource) {
        mcp.serve(
            "/mcp", 401, "{}",
            {{"WWW-Authenticate", fmt::format(R"(Bearer resource_metadata="{}")", resource)}});
    };
    auto redirect = [&](const std::string& to) {
        mcp.serve("/resource", 302, "{}", {{"Location", to}});
    };

    platform::Runtime runtime{2, 4};
    auto discovered = [&](const std::string& address) -> std::string {
        auto found =
            testing::run_task(runtime, discover(http(url_of(address)).value(), url_of(address)));
        if (!found.ok())
            return found.error().message;
        return *found ? (*found)->authorization_endpoint.href() : "none";
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string outcome;
    };
    const Case cases[] = {
        {"its own document",
         [&] { mcp.serve("/resource", testing::resource_document(server, "https://other.test/")); },
         "https://other.test/authorize"},
        {"a redirect to a site elsewhere", [&] { redirect("https://other.test/resource"); },
         "https://other.test/authorize"},
        {"a redirect to a name of this computer", [&] { redirect(loop + "/resource"); }, "none"},
        {"a challenge naming such a name", [&] { challenge(loop + "/resource"); }, "none"},
        {"a name with a public address too", [&] { challenge("https://twice.test/resource"); },
         "none"},
        {"an authorization server by such a name",
         [&] { mcp.serve("/resource", testing::resource_document(server, loop + "/")); }, "none"},
        {"a redirect to a private address", [&] { redirect("https://10.0.0.5/resource"); }, "none"},
        {"a redirect to a private name", [&] { redirect("https://private.test/resource"); },
         "none"},
        {"a challenge naming a private address in an IPv6 form",
         [&] { challenge("https://[::ffff:10.0.0.5]/resource"); }, "none"},
        {"a challenge naming the link-local metadata address",
         [&] { challenge("https://169.254.169.254/resource"); }, "none"},
        {"an authorization server on a private network",
         [&] {
             mcp.serve("/resource", testing::resource_document(server, "https://private.test/"));
         },
         "none"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        challenge("https://public.test/resource");
        test.arrange();
        EXPECT_EQ(discovered(server), test.outcome);
        EXPECT_EQ(here.requested(), std::vector<std::string>());
        EXPECT_EQ(lan.requested(), std::vector<std::string>());
    }

    // A server whose own name leads here is asked nothing either.
    EXPECT_EQ(discovered(loop + "/mcp"), "none");
    EXPECT_EQ(here.requested(), std::vector<std::string>());

    // A server the user added on their own network leads where it likes on that network.
    const std::string own = "https://private.test/mcp";
    lan.serve("/mcp", 401, "{}",
              {{"WWW-Authenticate", R"(Bearer resource_metadata="https://10.0.0.5/resource")"}});
    lan.serve("/resource", testing::resource_document(own, "https://private.test/"));
    lan.serve("/.well-known/oauth-authorization-server",
              testing::server_document("https://private.test"));
    EXPECT_EQ(discovered(own), "https://private.test/authorize");

    // Signing in answers as it does for a server that says nothing of its sign-in.
    redirect(loop + "/resource");
    shell::HeadlessApp app{folder / "app"};
    auto& connectors = app.state().emplace<connectors::Connectors>();
    auto signing = testing::run_task(
        runtime, sign_in(app, connectors, server, std::nullopt, std::nullopt, SignInOptions{}));
    ASSERT_FALSE(signing.ok());
    EXPECT_EQ(signing.error().message,
              "This server doesn't say how to sign in. Paste an access token instead.");
    EXPECT_EQ(here.requested(), std::vector<std::string>());
}

}  // namespace
}  // namespace talvoria::custom_connectors
