#include "cloud/cloud.hpp"

#include <gtest/gtest.h>

#include "cloud/aws.hpp"
#include "cloud/gcp.hpp"
#include "support/provider_stand_in.hpp"
#include "support/run_task.hpp"
#include "support/saved_connection.hpp"
#include "support/test_keys.hpp"

namespace talvoria::cloud {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testing::ProviderStandIn;
using testing::ReceivedRequest;
using testing::ServerConnection;

class CloudSending : public ::testing::Test {
protected:
    // The Cloud works with the fixture's own clock, so advancing that clock in a test ages the
    // tokens this Cloud has cached.
    std::unique_ptr<Cloud> make_cloud(Endpoints endpoints = {}) {
        return std::make_unique<Cloud>(runtime, clock, std::move(endpoints), make_client().value(),
                                       std::nullopt);
    }

    // The presence of a body picks the method, so an empty string would still be a POST. Moving
    // from an optional leaves it engaged, so the method doesn't depend on the order in which the
    // arguments are evaluated.
    Result<http::Response> send(Cloud& cloud, const Connection& connection,
                                std::optional<std::string> body, std::optional<std::string> key,
                                std::string address) {
        return testing::run_task(runtime,
                                 cloud.send(connection, body ? "POST" : "GET", std::move(address),
                                            std::move(body), std::move(key)));
    }

    platform::Runtime runtime{2, 4};
    // Milliseconds since the Unix epoch, here 2026-01-02 03:04:05 UTC. The signing check below
    // uses the same instant in seconds.
    platform::ManualClock clock{1767323045000};
    ProviderStandIn provider{[](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(testing::http_reply(200, "{}"));
    }};
};

TEST_F(CloudSending, AddsEachKindsAuthentication) {
    // Holds the key's id but not its secret, which is passed to send() as the key.
    Settings access_key;
    access_key.region = "us-east-1";
    access_key.bedrock_auth = "accessKey";
    access_key.access_key_id = "AKIDEXAMPLE";
    Settings api_key;
    api_key.bedrock_auth = "apiKey";
    struct Case {
        Connection connection;
        std::optional<std::string> key;
        // Headers that must arrive with exactly these values; those in `absent` must not arrive at
        // all.
        std::vector<std::pair<std::string, std::string>> present;
        std::vector<std::string> absent;
    };
    // A missing key is treated differently by kind: openai still sends an authorization header
    // that reads just "Bearer", while a custom connection sends none. Bedrock with an API key uses
    // a bearer token and must not be signed, which the absent x-amz-date shows.
    const Case cases[] = {
        {*built_in("openai"), "sk-1", {{"authorization", "Bearer sk-1"}}, {"x-api-key"}},
        {*built_in("openai"), std::nullopt, {{"authorization", "Bearer"}}, {}},
        {*built_in("anthropic"),
         "ak-1",
         {{"x-api-key", "ak-1"}, {"anthropic-version", "2023-06-01"}},
         {"authorization"}},
        {*built_in("openrouter"),
         "or-1",
         {{"authorization", "Bearer or-1"}, {"x-title", "Talvoria"}},
         {}},
        {*built_in("gemini"), "g-1", {{"authorization", "Bearer g-1"}}, {}},
        {*built_in("hosted"), "device-1", {{"authorization", "Bearer device-1"}}, {}},
        {testing::saved_connection(Kind::Custom, "custom-1"), std::nullopt, {}, {"authorization"}},
        {testing::saved_connection(Kind::Custom, "custom-1"),
         "c-1",
         {{"authorization", "Bearer c-1"}},
         {}},
        {testing::saved_connection(Kind::Azure, "azure-1"),
         "az-1",
         {{"api-key", "az-1"}},
         {"authorization"}},
        {testing::saved_connection(Kind::Bedrock, "bedrock-1", api_key),
         "br-1",
         {{"authorization", "Bearer br-1"}},
         {"x-amz-date"}},
    };
    auto cloud = make_cloud();
    for (const Case& test : cases) {
        // Some connections appear twice, with and without a key, so the id alone wouldn't tell
        // which case failed.
        SCOPED_TRACE(test.connection.id + " " + test.key.value_or("(no key)"));
        // The provider is shared by all cases. Growth by exactly one shows that a single request
        // was sent and that the last entry belongs to this case.
        auto before = provider.requests().size();
        auto response = send(*cloud, test.connection, "{}", test.key, provider.url("/chat"));
        ASSERT_TRUE(response.ok()) << response.error().message;
        auto requests = provider.requests();
        ASSERT_EQ(requests.size(), before + 1);
        // Refers into the local list `requests`, which has to stay alive while the headers are
        // checked.
        const ReceivedRequest& request = requests.back();
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(request.header("user-agent"), "Talvoria (desktop assistant)");
        for (const auto& [name, value] : test.present)
            EXPECT_EQ(request.header(name), value) << name;
        for (const auto& name : test.absent)
            EXPECT_FALSE(request.has_header(name)) << name;
    }

    // An access key signs the request at the clock's time, over the address's host.
    const std::string address = provider.url("/model/m%3A1/converse-stream");
    auto response = send(*cloud, testing::saved_connection(Kind::Bedrock, "bedrock-2", access_key),
                         R"({"messages":[]})", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", address);
    ASSERT_TRUE(response.ok());
    const ReceivedRequest signed_request = provider.requests().back();
    const auto url = parse_address(address).value();
    // Signs the same method, address, body and region directly, with the clock's 1767323045000 ms
    // given as 1767323045 s. If Cloud signed with any other input, the headers would differ. The
    // escaped %3A in the path must go into the signature just as it is sent.
    const aws::SigningInput input{"POST",      url,       R"({"messages":[]})",
                                  "us-east-1", "bedrock", 1767323045};
    auto expected = aws::sign(input, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"});
    for (const auto& [name, value] : expected)
        EXPECT_EQ(signed_request.header(name), value) << name;
    EXPECT_EQ(signed_request.header("x-amz-date"), "20260102T030405Z");
}

TEST_F(CloudSending, ReturnsRedirectsAndTellsTransportFailures) {
    // Nothing is expected to answer at the Location, so a client that followed it would not come
    // back with the 302.
    ProviderStandIn moved([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(
            testing::http_reply(302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}));
    });
    auto cloud = make_cloud();
    auto response =
        send(*cloud, *built_in("openai"), std::nullopt, "sk-1", moved.url("/v1/models"));
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->status, 302) << "no redirect is followed";
    EXPECT_FALSE(moved.single_request().has_header("content-type")) << "a request without body";

    auto refused = send(*cloud, *built_in("openai"), std::nullopt, "sk-1",
                        "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "Couldn't reach the provider: the server refused the connection (is it running?).");
    EXPECT_EQ(send(*cloud, *built_in("openai"), std::nullopt, "k", "no address").error().message,
              "The connection's address is invalid.");
}

// ---- Vertex tokens ------------------------------------------------------------------------------

class VertexTokens : public CloudSending {
protected:
    // The id is what forget_token() is given later. The private key is not part of the settings
    // and is passed separately.
    Connection vertex_connection() {
        Settings settings;
        settings.region = "us-east5";
        settings.project_id = "proj";
        settings.client_email = "chat@proj.iam.gserviceaccount.com";
        settings.private_key_id = "kid-1";
        return testing::saved_connection(Kind::Vertex, "vertex-1", settings);
    }

    // Goes through the key file parser, so the tests hand over the key in the form the parser
    // yields and not the raw PEM text.
    std::string key() {
        const Json file = {{"type", "service_account"},
                           {"project_id", "proj"},
                           {"client_email", "chat@proj.iam.gserviceaccount.com"},
                           {"private_key", testing::rsa_private_key_pem()}};
        auto parsed = gcp::parse_key_file(file.dump()).value();
        return platform::to_string(parsed.key);
    }

    Result<std::string> token(Cloud& cloud) {
        return testing::run_task(runtime, cloud.vertex_token(vertex_connection(), key()));
    }

    Endpoints with_token_url(std::string url) {
        Endpoints endpoints;
        endpoints.google_token = std::move(url);
        return endpoints;
    }
};

TEST_F(VertexTokens, UsesACachedTokenUntilFiveMinutesBeforeItExpires) {
    testing::GoogleTokenStandIn google;
    auto cloud = make_cloud(with_token_url(google.url()));
    EXPECT_EQ(token(*cloud).value(), "token-1");
    clock.advance(10min);
    EXPECT_EQ(token(*cloud).value(), "token-1");
    clock.advance(46min);  // 56 minutes after the fetch: less than 300 s are left
    EXPECT_EQ(token(*cloud).value(), "token-2");
    EXPECT_EQ(google.tokens_issued(), 2);

    // The clock hasn't moved since token-2 was fetched, so without this call token-2 would be
    // returned again.
    cloud->forget_token("vertex-1");
    EXPECT_EQ(token(*cloud).value(), "token-3");
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(google.problems().empty()) << google.problems().front();

    // The request carries the token.
    auto response = testing::run_task(
        runtime, cloud->send(vertex_connection(), "POST", provider.url("/v1/x"), "{}", key()));
    ASSERT_TRUE(response.ok()) << response.error().message;
    // Token requests went to the other server, so this is the provider's only one. That it carries
    // token-3 shows that send() shares the cache with vertex_token().
    EXPECT_EQ(provider.single_request().header("authorization"), "Bearer token-3");
}

TEST_F(VertexTokens, AnswerWithoutLifetimeLivesAnHour) {
    // With -1 the answer names no lifetime, and an hour is assumed. After 54 minutes 360 s are
    // left, more than the 300 s margin, so the token is reused; after 56 minutes 240 s are left
    // and a new one is fetched.
    testing::GoogleTokenStandIn google(-1);
    auto cloud = make_cloud(with_token_url(google.url()));
    EXPECT_EQ(token(*cloud).value(), "token-1");
    clock.advance(54min);
    EXPECT_EQ(token(*cloud).value(), "token-1");
    clock.advance(2min);
    EXPECT_EQ(token(*cloud).value(), "token-2");
}

TEST_F(VertexTokens, RefusalsAndFailuresAreSentences) {
    struct Case {
        int status;
        std::string body;
        std::string sentence;
    };
    // The reason is the error_description, else the error code, else "no reason given". A 200
    // without a token counts as a refusal as well.
    const Case cases[] = {
        {400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})",
         "Google refused the service account key (HTTP 400): Invalid JWT Signature."},
        {401, R"({"error":"unauthorized_client"})",
         "Google refused the service account key (HTTP 401): unauthorized_client"},
        {500, "", "Google refused the service account key (HTTP 500): no reason given"},
        {200, R"({"token_type":"Bearer"})",
         "Google refused the service account key (HTTP 200): no reason given"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.status);
        ProviderStandIn google([&](const ReceivedRequest&, ServerConnection& connection) {
            connection.write(testing::http_reply(test.status, test.body));
        });
        auto cloud = make_cloud(with_token_url(google.url("/token")));
        EXPECT_EQ(token(*cloud).error().message, test.sentence);

        // Nothing is sent to the provider without a token.
        auto response = testing::run_task(
            runtime, cloud->send(vertex_connection(), "POST", provider.url("/x"), "{}", key()));
        EXPECT_EQ(response.error().message, test.sentence);
    }
    // Checked once after all cases: none of the failed sends reached the provider.
    EXPECT_TRUE(provider.requests().empty());

    auto unreachable = make_cloud(
        with_token_url("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/token"));
    EXPECT_EQ(token(*unreachable).error().message,
              "Couldn't reach the provider: the server refused the connection (is it running?).");
    // The token server is unreachable here too, yet the error is about the key, so the key is read
    // before any connection is tried.
    auto unusable = testing::run_task(runtime, unreachable->vertex_token(vertex_connection(), "x"));
    EXPECT_EQ(unusable.error().message,
              "The saved Google key can't be read; add the key file again.");
}

}  // namespace
}  // namespace talvoria::cloud
