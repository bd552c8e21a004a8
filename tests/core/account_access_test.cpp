#include "core/account_access.hpp"
#include "store/secrets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/account_stand_in.hpp"
#include "support/private_keychain.hpp"

namespace talvoria::account {
namespace {

namespace http = platform::http;
namespace support = talvoria::testing;
using support::AccountStandIn;
using support::ReceivedRequest;
using support::ServerConnection;

const std::string k_https_sentence =
    "The account website must use HTTPS (or loopback HTTP for local development).";
const std::string k_shape_sentence =
    "TALVORIA_ACCOUNT_ORIGIN must be an origin without a path, query, or fragment.";
const std::string k_invalid_sentence = "The account website address is invalid.";
const std::string k_not_configured_start = "The account website is not configured.";
const std::string k_foreign_sentence =
    "An account website path must be relative to the account website.";

// Stands in for the keychain: answers the given outcome and remembers which item was asked for.
struct FakeKeychain {
    Result<std::optional<std::string>> outcome;
    std::vector<std::string> asked;

    KeychainRead reader() {
        return [this](std::string_view keychain_account) {
            asked.emplace_back(keychain_account);
            return outcome;
        };
    }
};

TEST(AccountEndpoint, ChecksTheOriginAndResolvesThePath) {
    struct Case {
        std::string origin;
        std::string path;
        std::string expected;  // the address, or the start of the error sentence
        bool fails;
    };
    const Case cases[] = {
        {"http://localhost:3000", "api/account/profile",
         "http://localhost:3000/api/account/profile", false},
        {"  https://account.example/\n", "api/config/me", "https://account.example/api/config/me",
         false},
        {"http://127.0.0.1:8080/", "api/hosted/status", "http://127.0.0.1:8080/api/hosted/status",
         false},
        {"http://[::1]:9000/", "auth/desktop", "http://[::1]:9000/auth/desktop", false},
        {"HTTPS://Account.Example/", "api/feedback", "HTTPS://Account.Example/api/feedback", false},
        // A leading "/" resolves from the root.
        {"https://account.example/", "/oauth/client.json",
         "https://account.example/oauth/client.json", false},
        // A path that is itself an address could send the device token to another site.
        {"https://account.example/", "https://elsewhere.example/x", k_foreign_sentence, true},
        {"https://account.example/", "//elsewhere.example/x", k_foreign_sentence, true},
        {"https://account.example/", "///elsewhere.example/x", k_foreign_sentence, true},
        {"https://account.example/", "https://account.example/x", k_foreign_sentence, true},
        {"http://localhost:3000/", "http://localhost:4000/x", k_foreign_sentence, true},
        {"https://account.example/", "javascript:alert(1)", k_foreign_sentence, true},
        {"http://account.example/", "api/x", k_https_sentence, true},
        {"http://localhost.example/", "api/x", k_https_sentence, true},
        {"https://user@account.example/", "api/x", k_https_sentence, true},
        {"https://user:secret@account.example/", "api/x", k_https_sentence, true},
        {"ftp://localhost/", "api/x", k_https_sentence, true},
        {"https:/account.example", "api/x", k_https_sentence, true},
        {"https://account.example/base/", "api/x", k_shape_sentence, true},
        {"https://account.example/?x=1", "api/x", k_shape_sentence, true},
        {"https://account.example/?", "api/x", k_shape_sentence, true},
        {"https://account.example/#top", "api/x", k_shape_sentence, true},
        {"", "api/x", k_not_configured_start, true},
        {" \t ", "api/x", k_not_configured_start, true},
        {"account.example", "api/x", k_invalid_sentence, true},
        {"https://account example/", "api/x", k_invalid_sentence, true},
        {"https://account.example/", "a path with spaces", k_invalid_sentence, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.origin + " + " + test.path);
        auto address = endpoint_at(Origin{test.origin, k_origin_setting}, test.path);
        if (test.fails) {
            ASSERT_FALSE(address.ok()) << address.value();
            EXPECT_TRUE(address.error().message.starts_with(test.expected))
                << address.error().message;
        } else {
            ASSERT_TRUE(address.ok()) << address.error().message;
            EXPECT_EQ(address.value(), test.expected);
        }
    }
}

TEST(AccountEndpoint, SentencesNameTheSettingThatHoldsTheOrigin) {
    auto empty = endpoint_at(Origin{"", k_origin_setting}, "api/x");
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.error().message.find("TALVORIA_ACCOUNT_ORIGIN"), std::string::npos);

    auto shaped = endpoint_at(Origin{"https://account.example/app", k_origin_variable}, "api/x");
    ASSERT_FALSE(shaped.ok());
    EXPECT_EQ(shaped.error().message,
              "TALVORIA_ACCOUNT_URL must be an origin without a path, query, or fragment.");
}

TEST(AccountEndpoint, TakesTheOriginFromTheEnvironment) {
    EXPECT_EQ(origin().setting, k_origin_variable);
    auto address = endpoint("api/account/profile");
    ASSERT_TRUE(address.ok()) << address.error().message;
    EXPECT_EQ(address.value(), AccountStandIn::instance().origin() + "/api/account/profile");
}

TEST(AccountToken, ReadsTheDeviceTokenFromTheKeychain) {
    struct Case {
        const char* name;
        Result<std::optional<std::string>> stored;
        std::optional<std::string> expected_token;
        std::string expected_error;
    };
    const Case cases[] = {
        {"saved", std::optional<std::string>("tok-1"), "tok-1", ""},
        {"saved empty", std::optional<std::string>(""), std::nullopt, ""},
        {"no item", std::optional<std::string>(), std::nullopt, ""},
        {"keychain refuses", Error("Couldn't access platform storage: locked"), std::nullopt,
         "Could not read the account token from the system keychain: Couldn't access platform "
         "storage: locked"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeKeychain keychain{test.stored, {}};
        auto token = saved_token(keychain.reader());
        EXPECT_EQ(keychain.asked, std::vector<std::string>{"account:device_token"});
        if (!test.expected_error.empty()) {
            ASSERT_FALSE(token.ok());
            EXPECT_EQ(token.error().message, test.expected_error);
        } else {
            ASSERT_TRUE(token.ok()) << token.error().message;
            EXPECT_EQ(token.value(), test.expected_token);
        }
    }
}

// Records what reaches the account service's stand-in and answers with `reply`.
struct StandInLog {
    std::mutex mutex;
    std::vector<ReceivedRequest> requests;

    explicit StandInLog(std::string reply) {
        AccountStandIn::instance().answer_with([this, reply](ServerConnection& connection) {
            auto request = connection.read_request();
            if (!request)
                return;
            {
                std::lock_guard lock(mutex);
                requests.push_back(*request);
            }
            connection.write(reply);
        });
    }
    ~StandInLog() {
        AccountStandIn::instance().answer_with([](ServerConnection& connection) {
            if (connection.read_request())
                connection.write(support::http_reply(404));
        });
    }
    std::vector<ReceivedRequest> all() {
        std::lock_guard lock(mutex);
        return requests;
    }
};

TEST(AccountDeviceRequest, NeedsASavedTokenBeforeAnyNetworkAccess) {
    StandInLog log(support::http_reply(200));
    struct Case {
        const char* name;
        Result<std::optional<std::string>> stored;
        std::string expected;
    };
    const Case cases[] = {
        {"no token", std::optional<std::string>(), "Not signed in."},
        {"empty token", std::optional<std::string>(""), "Not signed in."},
        {"keychain refuses", Error("Platform failure: denied"),
         "Could not read the account token from the system keychain: Platform failure: denied"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeKeychain keychain{test.stored, {}};
        auto request = device_request("GET", "api/account/profile", keychain.reader());
        ASSERT_FALSE(request.ok());
        EXPECT_EQ(request.error().message, test.expected);
    }
    EXPECT_TRUE(log.all().empty());
}

TEST(AccountDeviceRequest, ReachesTheServiceWithTheDeviceToken) {
    StandInLog log(
        support::http_reply(200, R"({"ok":true})", {{"Content-Type", "application/json"}}));
    FakeKeychain keychain{std::optional<std::string>("device-token-7"), {}};
    auto prepared = device_request("POST", "api/feedback", keychain.reader());
    ASSERT_TRUE(prepared.ok()) << prepared.error().message;
    EXPECT_EQ(prepared->request.url, AccountStandIn::instance().origin() + "/api/feedback");
    ASSERT_EQ(prepared->request.headers.size(), 1u);
    EXPECT_EQ(prepared->request.headers[0].sensitive, http::Sensitive::Yes);

    prepared->request.body = R"({"message":"hello"})";
    prepared->request.set_header("Content-Type", "application/json");
    auto response = prepared->client.send(prepared->request);
    ASSERT_TRUE(response.ok()) << response.error().describe();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"ok":true})");

    auto requests = log.all();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/feedback");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer device-token-7");
    EXPECT_EQ(requests[0].header("user-agent"), "Talvoria/0.3.0");
    EXPECT_EQ(requests[0].body, R"({"message":"hello"})");
}

TEST(AccountHttpClient, ReturnsRedirectsAndLimitsRequests) {
    StandInLog log(support::http_reply(302, "", {{"Location", "/elsewhere"}}));
    auto client = http_client();
    ASSERT_TRUE(client.ok()) << client.error().message;
    EXPECT_EQ(client->options().connect_timeout, std::chrono::seconds(5));
    EXPECT_EQ(client->options().total_timeout, std::chrono::seconds(12));

    http::Request request;
    request.url = endpoint("api/account/profile").value();
    auto response = client->send(request);
    ASSERT_TRUE(response.ok()) << response.error().describe();
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("location").value_or(""), "/elsewhere");
    EXPECT_EQ(log.all().size(), 1u);
}

}  // namespace
}  // namespace talvoria::account

namespace talvoria::account {
namespace {

TEST(AccountKeychain, SavedTokenComesFromTheKeychainAndAMissingOneIsNothing) {
    if (auto reason = support::private_keychain_missing())
        GTEST_SKIP() << *reason;
    ASSERT_TRUE(secrets::delete_entry("account:device_token").ok());
    auto missing = saved_token();
    ASSERT_TRUE(missing.ok()) << missing.error().message;
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(secrets::set_password("account:device_token", "device-123").ok());
    auto saved = saved_token();
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->value_or(""), "device-123");
    ASSERT_TRUE(secrets::delete_entry("account:device_token").ok());
}

}  // namespace
}  // namespace talvoria::account
