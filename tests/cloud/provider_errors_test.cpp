#include "cloud/provider_errors.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace talvoria::cloud {
namespace {

namespace http = platform::http;
using Json = talvoria::platform::Json;

TEST(ProviderErrors, StatusSentences) {
    struct Case {
        int status;
        std::string body;
        std::string sentence;
    };
    const Case cases[] = {
        {400, R"({"error":{"message":"Incorrect API key provided"}})",
         "The API key was refused (wrong, expired, or without access) (HTTP 400): Incorrect API "
         "key provided"},
        {400, R"({"error":{"message":"messages: field required"}})",
         "The provider rejected the request. Try again; if it happens again, start a new chat or "
         "choose another model (HTTP 400): messages: field required"},
        {401, "", "The API key was refused (wrong, expired, or without access) (HTTP 401)."},
        {403, R"({"message":"denied"})",
         "The API key was refused (wrong, expired, or without access) (HTTP 403): denied"},
        {402, R"({"error":{"message":"Insufficient credits"}})",
         "The account has no credit left (HTTP 402): Insufficient credits"},
        {404, "", "That model isn't available with this key (HTTP 404)."},
        {429, R"([{"error":{"message":"Quota exceeded"}}])",
         "Too many requests or quota used up; wait a moment or check your plan (HTTP 429): Quota "
         "exceeded"},
        {502, "<html><body>Bad gateway</body></html>",
         "The provider is having problems; try again shortly (HTTP 502)."},
        {302, "",
         "The server sent the request somewhere else; enter its final address (redirects aren't "
         "followed, so keys stay with the address they were saved for) (HTTP 302)."},
        {418, R"({"Message":"short and stout"})",
         "The provider returned an error (HTTP 418): short and stout"},
        {600, "", "The provider returned an error (HTTP 600)."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.status);
        auto checked = check_status(test.status, test.body);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().message, test.sentence);
    }
    EXPECT_TRUE(check_status(200, "anything").ok());
    EXPECT_TRUE(check_status(299, "").ok());
}

// A refusal of a request that carried no key asks for the key instead of calling it wrong; the
// statuses that are not about the key keep their sentences.
TEST(ProviderErrors, RefusalOfARequestWithoutAKeyAsksForTheKey) {
    const std::string missing =
        "The server asks for an API key, and none is saved for this connection (a reset keychain "
        "loses its keys). Enter the key again in Settings";
    struct Case {
        int status;
        std::string body;
        std::string sentence;
    };
    const Case cases[] = {
        {401, "", missing + " (HTTP 401)."},
        {403, R"({"message":"denied"})", missing + " (HTTP 403): denied"},
        {400, R"({"error":{"message":"Missing API key"}})",
         missing + " (HTTP 400): Missing API key"},
        {400, R"({"error":{"message":"messages: field required"}})",
         "The provider rejected the request. Try again; if it happens again, start a new chat or "
         "choose another model (HTTP 400): messages: field required"},
        {404, "", "That model isn't available with this key (HTTP 404)."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.status);
        auto checked = check_status(test.status, test.body, KeySent::No);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().message, test.sentence);
    }
}

TEST(ProviderErrors, MessagesIncludingOpenRoutersRawUpstreamBody) {
    struct Case {
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {R"({"error":{"message":"Provider returned error","metadata":{"raw":"{\"error\":{\"message\":\"model overloaded\"}}"}}})",
         "Provider returned error: model overloaded"},
        {R"({"error":{"message":"same","metadata":{"raw":"{\"message\":\"same\"}"}}})", "same"},
        {R"({"error":{"message":"Upstream","metadata":{"raw":"  plain text failure \n"}}})",
         "Upstream: plain text failure"},
        {R"({"error":{"metadata":{"raw":"only raw"}}})", "only raw"},
        {R"({"error":{"message":42},"message":"ignored"})", ""},
        {R"({"error":"a text","message":"top level"})", "top level"},
        {"[]", ""},
        {"not json", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.body);
        EXPECT_EQ(provider_message(test.body), test.message);
    }

    const std::string latin(1000, 'e');
    EXPECT_EQ(provider_message(Json{{"message", latin}}.dump()), std::string(300, 'e'));
    std::string greek;
    for (int index = 0; index < 400; ++index)
        greek += "λ";
    std::string cut;
    for (int index = 0; index < 300; ++index)
        cut += "λ";
    EXPECT_EQ(provider_message(Json{{"error", {{"message", greek}}}}.dump()), cut)
        << "300 characters, not 300 bytes";
}

TEST(ProviderErrors, HostedModelSentences) {
    EXPECT_EQ(hosted_error(401, R"({"message":"whatever"})"),
              "Your sign-in has ended. Sign in again on the Account page to use hosted models.");
    EXPECT_EQ(hosted_error(429, R"({"message":"Daily limit reached.","resetsAt":"at midnight"})"),
              "Daily limit reached. It resets at midnight.");
    EXPECT_EQ(hosted_error(429, R"({"message":"Daily limit reached.","resetsAt":""})"),
              "Daily limit reached.");
    EXPECT_EQ(hosted_error(503, ""), "Hosted models aren't available right now (HTTP 503).");

    http::Response response;
    response.status = 200;
    response.body = "[]";
    EXPECT_EQ(success_body(response).value(), "[]");
    response.status = 404;
    EXPECT_EQ(success_body(response).error().message,
              "That model isn't available with this key (HTTP 404).");
}

}  // namespace
}  // namespace talvoria::cloud
