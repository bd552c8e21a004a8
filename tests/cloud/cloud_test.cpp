#include "cloud/cloud.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/aws.hpp"
#include "cloud/gcp.hpp"
#include "cloud/provider_errors.hpp"
#include "support/account_stand_in.hpp"
#include "support/provider_stand_in.hpp"
#include "support/run_task.hpp"
#include "support/test_keys.hpp"

namespace talvoria::cloud {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testing::ProviderStandIn;
using testing::ReceivedRequest;
using testing::ServerConnection;

Connection saved(Kind kind, std::string id, Settings settings = {}) {
    return Connection{std::move(id), kind, "My " + std::string(kind_name(kind)),
                      std::move(settings)};
}

// ---- records ------------------------------------------------------------------------------------

TEST(CloudRecords, KindsHaveTheirWireNamesAndLabels) {
    EXPECT_EQ(kind_name(Kind::OpenRouter), "openrouter");
    EXPECT_EQ(label(Kind::Custom), "OpenAI-compatible");
    EXPECT_EQ(label(Kind::Hosted), "Hosted models");
    EXPECT_EQ(kind_from_name("vertex"), Kind::Vertex);
    EXPECT_EQ(kind_from_name("Vertex"), std::nullopt);
}

TEST(CloudRecords, ConnectionsReadWithDefaultsAndRefuseWrongTypes) {
    auto read = [](std::string_view text) {
        return platform::read_json<Connection>(Json::parse(text));
    };
    auto full = read(R"({"id":"bedrock-0a1b2c3d","kind":"bedrock","name":"Work",
        "settings":{"region":"eu-west-1","bedrockAuth":"accessKey","accessKeyId":"AKID",
                    "models":["anthropic.claude-v2"],"later":true},"extra":1})");
    ASSERT_TRUE(full.ok()) << full.error().message;
    EXPECT_EQ(full->id, "bedrock-0a1b2c3d");
    EXPECT_EQ(full->kind, Kind::Bedrock);
    EXPECT_EQ(full->settings.region, "eu-west-1");
    EXPECT_EQ(full->settings.access_key_id, "AKID");
    EXPECT_EQ(full->settings.models, std::vector<std::string>{"anthropic.claude-v2"});

    auto bare = read(R"({"kind":"custom"})");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->id, "");
    EXPECT_EQ(bare->name, "");
    EXPECT_TRUE(bare->settings.models.empty());

    for (const char* unreadable :
         {R"({"id":"x"})", R"({"kind":"mistral"})", R"({"kind":7})",
          R"({"kind":"custom","id":null})", R"({"kind":"custom","settings":{"models":"gpt"}})",
          R"(["custom"])"}) {
        EXPECT_FALSE(read(unreadable).ok()) << unreadable;
    }
}

TEST(CloudState, LoadsSavedConnectionsAndHoldsWhatItCannotRead) {
    platform::Runtime runtime(1, 1);
    const std::string stored = R"([
        {"id":"custom-11111111","kind":"custom","name":"Local","settings":{"baseUrl":"http://127.0.0.1:1/v1"}},
        {"id":"openai","kind":"openai","name":"Stray"},
        {"id":"x","kind":"mistral"},
        {"id":"azure-22222222","kind":"azure","name":"A","name":"B"},
        "not an object",
        {"id":"vertex-33333333","kind":"vertex","name":"V","settings":{"region":"us","region":"eu"}},
        {"id":"hosted","kind":"hosted","name":"Hosted models"}
    ])";
    Cloud cloud(runtime, platform::system_clock(), Endpoints(), make_client().value(), stored);

    auto saved = cloud.saved();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].id, "custom-11111111");
    EXPECT_EQ(saved[1].id, "hosted");
    auto unreadable = cloud.unreadable();
    ASSERT_EQ(unreadable.size(), 4u) << "unknown kind, two repeated keys, a text";
    EXPECT_EQ(unreadable[0]["kind"], "mistral");
    EXPECT_EQ(unreadable[1]["id"], "azure-22222222");
    EXPECT_EQ(unreadable[2], "not an object");
    EXPECT_EQ(unreadable[3]["id"], "vertex-33333333");

    auto found = cloud.get("custom-11111111");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->settings.base_url, "http://127.0.0.1:1/v1");
    auto built = cloud.get("anthropic");
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->kind, Kind::Anthropic);
    EXPECT_EQ(built->name, "Anthropic");
    EXPECT_EQ(cloud.get("openai")->name, "OpenAI") << "the built-in, not the stray stored one";
    EXPECT_EQ(cloud.get("custom-99").error().message, "That cloud connection no longer exists.");

    for (const std::optional<std::string>& nothing :
         {std::optional<std::string>(), std::optional<std::string>("{\"a\":1}"),
          std::optional<std::string>("not json")}) {
        Cloud empty(runtime, platform::system_clock(), Endpoints(), make_client().value(), nothing);
        EXPECT_TRUE(empty.saved().empty());
        EXPECT_TRUE(empty.unreadable().empty());
    }
}

TEST(CloudRecords, ModelNamesTheAppCanUse) {
    struct Case {
        Kind kind;
        std::string name;
        bool usable;
    };
    const Case cases[] = {
        {Kind::OpenAi, "gpt-4o-mini", true},
        {Kind::OpenRouter, "anthropic/claude-3.5-sonnet", true},
        {Kind::Bedrock, "anthropic.claude-3-haiku-20240307-v1:0", true},
        {Kind::Vertex, "claude-3-5-sonnet@20240620", true},
        {Kind::Custom, "модель", true},
        {Kind::OpenAi, "", false},
        {Kind::OpenAi, std::string(201, 'a'), false},
        {Kind::OpenAi, "gpt 4", false},
        {Kind::OpenAi,
         "gpt\xC2\xA0"
         "4",
         false},  // no-break space
        {Kind::OpenAi,
         "gpt\xE3\x80\x80"
         "4",
         false},  // ideographic space
        {Kind::OpenAi, "gpt\x7F", false},
        {Kind::OpenAi, "gpt\xC2\x85", false},  // a C1 control (next line)
        {Kind::Bedrock, "a/b", false},
        {Kind::Vertex, "a..b", false},
        {Kind::Custom, "a/b..c", true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(check_model(test.kind, test.name).ok(), test.usable);
    }
    const std::string long_name = "x " + std::string(70, 'y');
    EXPECT_EQ(check_model(Kind::OpenAi, long_name).error().message,
              "\"x " + std::string(58, 'y') + "\" isn't a model name the app can use.");
    const std::string cyrillic = "я " + std::string(30, 'z') + "яяяяяяяяяяяяяяяяяяяяяяяяяяяяяяяя";
    EXPECT_EQ(check_model(Kind::OpenAi, cyrillic).error().message,
              "\"я " + std::string(30, 'z') +
                  "яяяяяяяяяяяяяяяяяяяяяяяяяяяя\" isn't a model name "
                  "the app can use.");
}

// ---- addresses ----------------------------------------------------------------------------------

TEST(CloudAddresses, ChatAddressByKind) {
    Endpoints endpoints;
    Settings custom;
    custom.base_url = "https://llm.example.com/v1";
    Settings azure;
    azure.base_url = "https://work.openai.azure.com";
    Settings bedrock;
    bedrock.region = "eu-central-1";
    auto vertex = [](std::string region) {
        Settings settings;
        settings.region = std::move(region);
        settings.project_id = "proj-1";
        return settings;
    };
    struct Case {
        Connection connection;
        std::string model;
        std::string address;
    };
    const Case cases[] = {
        {*built_in("openai"), "gpt-4o", "https://api.openai.com/v1/chat/completions"},
        {*built_in("anthropic"), "claude-3-5-haiku", "https://api.anthropic.com/v1/messages"},
        {*built_in("gemini"), "gemini-2.0-flash",
         "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions"},
        {*built_in("openrouter"), "x/y", "https://openrouter.ai/api/v1/chat/completions"},
        {saved(Kind::Custom, "custom-1", custom), "m",
         "https://llm.example.com/v1/chat/completions"},
        {saved(Kind::Azure, "azure-1", azure), "gpt-4o",
         "https://work.openai.azure.com/openai/v1/chat/completions"},
        {saved(Kind::Bedrock, "bedrock-1", bedrock), "anthropic.claude-3-haiku-20240307-v1:0",
         "https://bedrock-runtime.eu-central-1.amazonaws.com/model/"
         "anthropic.claude-3-haiku-20240307-v1%3A0/converse-stream"},
        {saved(Kind::Vertex, "vertex-1", vertex("us-east5")), "claude-3-5-sonnet-v2@20241022:x",
         "https://us-east5-aiplatform.googleapis.com/v1/projects/proj-1/locations/us-east5/"
         "publishers/anthropic/models/claude-3-5-sonnet-v2@20241022%3Ax:streamRawPredict"},
        {saved(Kind::Vertex, "vertex-2", vertex("global")), "gemini-2.0-flash",
         "https://aiplatform.googleapis.com/v1/projects/proj-1/locations/global/endpoints/"
         "openapi/chat/completions"},
        {saved(Kind::Vertex, "vertex-3", vertex("us")), "gemini-2.0-flash",
         "https://aiplatform.us.rep.googleapis.com/v1/projects/proj-1/locations/us/endpoints/"
         "openapi/chat/completions"},
        {saved(Kind::Vertex, "vertex-4", vertex("eu")), "claude-3@1",
         "https://aiplatform.eu.rep.googleapis.com/v1/projects/proj-1/locations/eu/publishers/"
         "anthropic/models/claude-3@1:streamRawPredict"},
        {*built_in("hosted"), "any",
         testing::AccountStandIn::instance().origin() + "/api/hosted/v1/chat/completions"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.connection.id);
        auto address = chat_url(endpoints, test.connection, test.model);
        ASSERT_TRUE(address.ok()) << address.error().message;
        EXPECT_EQ(address.value(), test.address);
    }

    Settings broken;
    broken.base_url = "not an address";
    EXPECT_EQ(chat_url(endpoints, saved(Kind::Custom, "custom-2", broken), "m").error().message,
              "The connection's address is invalid.");
}

TEST(CloudAddresses, StandInsReplaceTheProvidersHosts) {
    Endpoints endpoints;
    endpoints.openai = "http://127.0.0.1:1001";
    endpoints.bedrock = "http://127.0.0.1:1002";
    endpoints.vertex = "http://127.0.0.1:1003";
    Settings bedrock;
    bedrock.region = "us-west-2";
    Settings vertex;
    vertex.region = "europe-west4";
    vertex.project_id = "p";
    EXPECT_EQ(chat_url(endpoints, *built_in("openai"), "m").value(),
              "http://127.0.0.1:1001/v1/chat/completions");
    EXPECT_EQ(chat_url(endpoints, saved(Kind::Bedrock, "b", bedrock), "m:1").value(),
              "http://127.0.0.1:1002/model/m%3A1/converse-stream");
    EXPECT_EQ(chat_url(endpoints, saved(Kind::Vertex, "v", vertex), "gemini").value(),
              "http://127.0.0.1:1003/v1/projects/p/locations/europe-west4/endpoints/openapi/chat/"
              "completions");

    const char* names[] = {"TALVORIA_OPENAI_URL",      "TALVORIA_ANTHROPIC_URL",
                           "TALVORIA_GEMINI_URL",      "TALVORIA_OPENROUTER_URL",
                           "TALVORIA_BEDROCK_URL",     "TALVORIA_VERTEX_URL",
                           "TALVORIA_GOOGLE_TOKEN_URL"};
    for (const char* name : names)
        ::setenv(name, (std::string("http://127.0.0.1:9/") + name + "/").c_str(), 1);
    Endpoints configured = Endpoints::from_environment();
    for (const char* name : names)
        ::unsetenv(name);
    EXPECT_EQ(configured.openai, "http://127.0.0.1:9/TALVORIA_OPENAI_URL");
    EXPECT_EQ(configured.openrouter, "http://127.0.0.1:9/TALVORIA_OPENROUTER_URL");
    EXPECT_EQ(configured.bedrock, "http://127.0.0.1:9/TALVORIA_BEDROCK_URL");
    EXPECT_EQ(configured.vertex, "http://127.0.0.1:9/TALVORIA_VERTEX_URL");
    EXPECT_EQ(configured.google_token, "http://127.0.0.1:9/TALVORIA_GOOGLE_TOKEN_URL/");
    Endpoints defaults = Endpoints::from_environment();
    EXPECT_EQ(defaults.anthropic, "https://api.anthropic.com");
    EXPECT_EQ(defaults.bedrock, std::nullopt);
    EXPECT_EQ(defaults.google_token, "https://oauth2.googleapis.com/token");
}

TEST(CloudAddresses, OllamaChatAddressBelowTheBase) {
    EXPECT_EQ(ollama_chat_url("http://127.0.0.1:11434/v1/"), "http://127.0.0.1:11434/api/chat");
    EXPECT_EQ(ollama_chat_url("http://127.0.0.1:11434/v1//"), "http://127.0.0.1:11434/api/chat");
    EXPECT_EQ(ollama_chat_url("http://127.0.0.1:11434"), "http://127.0.0.1:11434/api/chat");
    EXPECT_EQ(ollama_chat_url("http://h/v1/v1"), "http://h/v1/api/chat");
}

// ---- provider errors ----------------------------------------------------------------------------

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
    EXPECT_EQ(text_of(response).value(), "[]");
    response.status = 404;
    EXPECT_EQ(text_of(response).error().message,
              "That model isn't available with this key (HTTP 404).");
}

// ---- sending ------------------------------------------------------------------------------------

class CloudSending : public ::testing::Test {
protected:
    std::unique_ptr<Cloud> make_cloud(Endpoints endpoints = {}) {
        return std::make_unique<Cloud>(runtime, clock, std::move(endpoints), make_client().value(),
                                       std::nullopt);
    }

    Result<http::Response> send(Cloud& cloud, const Connection& connection,
                                std::optional<std::string> body, std::optional<std::string> key,
                                std::string address) {
        return testing::run_task(runtime,
                                 cloud.send(connection, body ? "POST" : "GET", std::move(address),
                                            std::move(body), std::move(key)));
    }

    platform::Runtime runtime{2, 4};
    platform::ManualClock clock{1767323045000};
    ProviderStandIn provider{[](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(testing::http_reply(200, "{}"));
    }};
};

TEST_F(CloudSending, AddsEachKindsAuthentication) {
    Settings access_key;
    access_key.region = "us-east-1";
    access_key.bedrock_auth = "accessKey";
    access_key.access_key_id = "AKIDEXAMPLE";
    Settings api_key;
    api_key.bedrock_auth = "apiKey";
    struct Case {
        Connection connection;
        std::optional<std::string> key;
        std::vector<std::pair<std::string, std::string>> present;
        std::vector<std::string> absent;
    };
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
        {saved(Kind::Custom, "custom-1"), std::nullopt, {}, {"authorization"}},
        {saved(Kind::Custom, "custom-1"), "c-1", {{"authorization", "Bearer c-1"}}, {}},
        {saved(Kind::Azure, "azure-1"), "az-1", {{"api-key", "az-1"}}, {"authorization"}},
        {saved(Kind::Bedrock, "bedrock-1", api_key),
         "br-1",
         {{"authorization", "Bearer br-1"}},
         {"x-amz-date"}},
    };
    auto cloud = make_cloud();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.connection.id + " " + test.key.value_or("(no key)"));
        auto before = provider.requests().size();
        auto response = send(*cloud, test.connection, "{}", test.key, provider.url("/chat"));
        ASSERT_TRUE(response.ok()) << response.error().message;
        auto requests = provider.requests();
        ASSERT_EQ(requests.size(), before + 1);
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
    auto response = send(*cloud, saved(Kind::Bedrock, "bedrock-2", access_key),
                         R"({"messages":[]})", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", address);
    ASSERT_TRUE(response.ok());
    const ReceivedRequest signed_request = provider.requests().back();
    const auto url = parse(address).value();
    const aws::SigningInput input{"POST",      url,       R"({"messages":[]})",
                                  "us-east-1", "bedrock", 1767323045};
    auto expected = aws::sign(input, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"});
    for (const auto& [name, value] : expected)
        EXPECT_EQ(signed_request.header(name), value) << name;
    EXPECT_EQ(signed_request.header("x-amz-date"), "20260102T030405Z");
}

TEST_F(CloudSending, ReturnsRedirectsAndTellsTransportFailures) {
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
    Connection vertex_connection() {
        Settings settings;
        settings.region = "us-east5";
        settings.project_id = "proj";
        settings.client_email = "chat@proj.iam.gserviceaccount.com";
        settings.private_key_id = "kid-1";
        return saved(Kind::Vertex, "vertex-1", settings);
    }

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

    cloud->forget_token("vertex-1");
    EXPECT_EQ(token(*cloud).value(), "token-3");
    EXPECT_TRUE(google.problems().empty()) << google.problems().front();

    // The request carries the token.
    auto response = testing::run_task(
        runtime, cloud->send(vertex_connection(), "POST", provider.url("/v1/x"), "{}", key()));
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(provider.single_request().header("authorization"), "Bearer token-3");
}

TEST_F(VertexTokens, AnswerWithoutLifetimeLivesAnHour) {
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
    EXPECT_TRUE(provider.requests().empty());

    auto unreachable = make_cloud(
        with_token_url("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/token"));
    EXPECT_EQ(token(*unreachable).error().message,
              "Couldn't reach the provider: the server refused the connection (is it running?).");
    auto unusable = testing::run_task(runtime, unreachable->vertex_token(vertex_connection(), "x"));
    EXPECT_EQ(unusable.error().message,
              "The saved Google key can't be read; add the key file again.");
}

}  // namespace
}  // namespace talvoria::cloud

namespace talvoria::cloud {
namespace {

// ---- saving checks ------------------------------------------------------------------------------

TEST(CloudSaving, SettingsAreCheckedAndCleanedPerKind) {
    struct Case {
        Kind kind;
        Settings given;
        std::string expected;  // the stored baseUrl or region, or the refusal sentence
    };
    const std::string https_only =
        "Use an https:// address (plain http is only allowed on this computer or your local "
        "network).";
    const std::string base_only =
        "Enter only the base address, without a name, password or ?query.";
    const std::string resource =
        "Enter the resource's address, such as "
        "https://my-resource.openai.azure.com";
    const std::string region = "Choose an AWS region, such as us-east-1.";
    const std::string location =
        "Choose a Vertex location: global, us, eu, or a region such as europe-west4.";
    auto custom = [](std::string address) {
        Settings settings;
        settings.base_url = std::move(address);
        settings.region = "ignored";
        return settings;
    };
    auto azure = [](std::string address) {
        Settings settings;
        settings.base_url = std::move(address);
        settings.models = {"gpt-4o"};
        return settings;
    };
    auto bedrock = [](std::string region_text, std::string auth = "apiKey",
                      std::string key_id = "") {
        Settings settings;
        settings.region = std::move(region_text);
        settings.bedrock_auth = std::move(auth);
        settings.access_key_id = std::move(key_id);
        return settings;
    };
    auto vertex = [](std::string region_text, std::string project = "my-project") {
        Settings settings;
        settings.region = std::move(region_text);
        settings.project_id = std::move(project);
        return settings;
    };
    const Case cases[] = {
        {Kind::Custom, custom(" HTTPS://Example.COM:443/Open/v1/ "), "https://example.com/Open/v1"},
        {Kind::Custom, custom("http://192.168.1.20:11434/v1"), "http://192.168.1.20:11434/v1"},
        {Kind::Custom, custom("http://localhost:8080"), "http://localhost:8080"},
        {Kind::Custom, custom("http://box.local/v1"), "http://box.local/v1"},
        {Kind::Custom, custom("http://[fd12::1]:80/v1"), "http://[fd12::1]/v1"},
        {Kind::Custom, custom("http://172.32.0.1/v1"), https_only},
        {Kind::Custom, custom("http://api.example.com/v1"), https_only},
        {Kind::Custom, custom("ftp://example.com"), "The address must start with https://"},
        {Kind::Custom, custom("https://example.com/v1?x=1"), base_only},
        {Kind::Custom, custom("https://user:pass@example.com/v1"), base_only},
        {Kind::Custom, custom("example.com"),
         "Enter the server's address, such as https://api.groq.com/openai/v1"},
        {Kind::Azure, azure("My-Res.OpenAI.Azure.com/openai/deployments"),
         "https://my-res.openai.azure.com"},
        {Kind::Azure, azure("https://x.services.ai.azure.com"), "https://x.services.ai.azure.com"},
        {Kind::Azure, azure("https://x.openai.azure.com:8443"), resource},
        {Kind::Azure, azure("http://x.openai.azure.com"), resource},
        {Kind::Azure, azure("https://openai.azure.com"), resource},
        {Kind::Azure, azure("https://x.example.com"), resource},
        {Kind::Azure, custom("https://x.openai.azure.com"),
         "Add the name of at least one deployment (Azure AI Foundry → Deployments)."},
        {Kind::Bedrock, bedrock(" us-east-1 "), "us-east-1"},
        {Kind::Bedrock, bedrock("us-gov-west-1"), "us-gov-west-1"},
        {Kind::Bedrock, bedrock("useast1"), region},
        {Kind::Bedrock, bedrock("us-east"), region},
        {Kind::Bedrock, bedrock("use-east-1"), region},
        {Kind::Bedrock, bedrock("US-east-1"), region},
        {Kind::Bedrock, bedrock("us-east-1a"), region},
        {Kind::Bedrock, bedrock("us-east-1", "password"), "Choose how to sign in to AWS."},
        {Kind::Bedrock, bedrock("us-east-1", "accessKey", "AKIA-short"),
         "That doesn't look like an AWS access key ID (it begins with AKIA…)."},
        {Kind::Vertex, vertex(""), "global"},
        {Kind::Vertex, vertex("us"), "us"},
        {Kind::Vertex, vertex("europe-west4"), "europe-west4"},
        {Kind::Vertex, vertex("europe-west"), location},
        {Kind::Vertex, vertex("global", "1project"),
         "That doesn't look like a Google Cloud project ID."},
    };
    for (const Case& test : cases) {
        auto cleaned = validate(test.kind, test.given);
        std::string got;
        if (!cleaned.ok())
            got = cleaned.error().message;
        else if (test.kind == Kind::Custom || test.kind == Kind::Azure)
            got = cleaned->base_url;
        else
            got = cleaned->region;
        EXPECT_EQ(got, test.expected)
            << kind_name(test.kind) << " " << test.given.base_url << test.given.region;
        if (cleaned.ok() && test.kind == Kind::Custom) {
            EXPECT_EQ(cleaned->region, "") << "fields the kind does not use are cleared";
        }
    }

    auto access_key =
        validate(Kind::Bedrock, bedrock("us-east-1", "accessKey", " AKIAABCDEFGHIJKLMNOP "));
    ASSERT_TRUE(access_key.ok()) << access_key.error().message;
    EXPECT_EQ(access_key->access_key_id, "AKIAABCDEFGHIJKLMNOP");
    auto api_key = validate(Kind::Bedrock, bedrock("us-east-1", "apiKey", "AKIAABCDEFGHIJKLMNOP"));
    EXPECT_EQ(api_key->access_key_id, "") << "an API key needs no access key id";
}

TEST(CloudSaving, ModelNamesAreTrimmedDeduplicatedAndLimited) {
    Settings settings;
    settings.base_url = "https://example.com/v1";
    for (int index = 0; index < 50; ++index)
        settings.models.push_back(fmt::format(" model-{} ", index));
    settings.models.push_back("model-3");
    settings.models.push_back("");
    auto cleaned = validate(Kind::Custom, settings);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().message;
    EXPECT_EQ(cleaned->models.size(), 50u);
    EXPECT_EQ(cleaned->models[0], "model-0");

    settings.models.push_back("model-50");
    EXPECT_EQ(validate(Kind::Custom, settings).error().message,
              "That's too many model names (50 at most).");

    Settings vertex;
    vertex.project_id = "my-project";
    for (std::string name : {"publishers/google/gemini", "a..b"}) {
        vertex.models = {name};
        EXPECT_EQ(validate(Kind::Vertex, vertex).error().message,
                  fmt::format("\"{}\" isn't a model name the app can use.", name));
    }
    Settings bedrock;
    bedrock.region = "us-east-1";
    bedrock.bedrock_auth = "apiKey";
    bedrock.models = {"arn:aws:bedrock:us-east-1:1:inference-profile/us.anthropic.claude"};
    EXPECT_FALSE(validate(Kind::Bedrock, bedrock).ok());
}

TEST(CloudSaving, KeyTextAndDestinations) {
    EXPECT_TRUE(check_key_text("sk-12345", 400).ok());
    for (const std::string& key : std::vector<std::string>{"sk-1234", "sk-12 345678",
                                                           "sk-1234567\x01", std::string(401, 'k')})
        EXPECT_EQ(check_key_text(key, 400).error().message, "That doesn't look like an API key.");
    EXPECT_TRUE(check_key_text(std::string(2000, 'k'), 2000).ok());

    Connection stored{"bedrock-1", Kind::Bedrock, "B", {}};
    stored.settings.region = "us-east-1";
    stored.settings.bedrock_auth = "accessKey";
    stored.settings.access_key_id = "AKIAABCDEFGHIJKLMNOP";
    Connection changed = stored;
    changed.settings.models = {"x"};
    changed.name = "Other";
    EXPECT_TRUE(same_destination(stored, changed));
    changed.settings.access_key_id = "AKIAZZZZZZZZZZZZZZZZ";
    EXPECT_FALSE(same_destination(stored, changed));
    Connection custom{"custom-1", Kind::Custom, "C", {}};
    custom.settings.base_url = "https://a.example.com/v1";
    Connection moved = custom;
    moved.settings.base_url = "https://b.example.com/v1";
    EXPECT_FALSE(same_destination(custom, moved));
}

// ---- model lists --------------------------------------------------------------------------------

TEST(CloudModelLists, ChatCompletionsStyleListsAreSortedWithPrices) {
    const auto models = parse_models(R"({"data":[
        {"id":"models/gemini-2.0-flash","display_name":"Gemini 2.0 Flash"},
        {"id":"models/embedding-001","name":"Embedding"},
        {"id":"anthropic/claude","pricing":{"prompt":"0.000003","completion":"0.000015",
         "input_cache_read":"0.0000003"},"context_length":200000},
        {"id":"cheap","pricing":{"prompt":"-1","completion":"0"}},
        {"id":"numbers","pricing":{"prompt":0.1,"completion":"0"}},
        {"id":"embedding-001","name":"Duplicate"},
        {"name":"no id"}
    ]})");
    ASSERT_EQ(models.size(), 5u);
    EXPECT_EQ(models[0].id, "anthropic/claude");
    ASSERT_TRUE(models[0].price);
    EXPECT_EQ(models[0].price->input, 3);
    EXPECT_EQ(models[0].price->output, 15);
    EXPECT_EQ(models[0].price->cached_input, 0.3);
    EXPECT_FALSE(models[0].price->cache_write);
    EXPECT_EQ(models[0].context, 200000u);
    EXPECT_EQ(models[2].id, "embedding-001");
    EXPECT_EQ(models[2].name, "Embedding") << "of two with the same id the first remains";
    EXPECT_EQ(models[3].id, "gemini-2.0-flash");
    EXPECT_EQ(models[3].name, "Gemini 2.0 Flash");
    EXPECT_FALSE(models[1].price) << "a negative price";
    EXPECT_FALSE(models[4].price) << "a price that is not text";
    EXPECT_TRUE(parse_models("not json").empty());
    EXPECT_EQ(Json(models[0]).dump(),
              R"({"context":200000,"id":"anthropic/claude","name":"anthropic/claude",)"
              R"("price":{"cachedInput":0.3,"input":3.0,"output":15.0}})");
}

TEST(CloudModelLists, BedrockKeepsActiveProfilesThenCurrentTextModels) {
    const auto models = parse_bedrock(
        R"({"modelSummaries":[
            {"modelId":"a.text","providerName":"Anthropic","modelName":"Claude",
             "outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"]},
            {"modelId":"old","outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"],
             "modelLifecycle":{"status":"LEGACY"}},
            {"modelId":"image","outputModalities":["IMAGE"],"inferenceTypesSupported":["ON_DEMAND"]},
            {"modelId":"provisioned","outputModalities":["TEXT"],
             "inferenceTypesSupported":["PROVISIONED"]},
            {"modelId":"nostream","outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"],
             "responseStreamingSupported":false},
            {"modelId":"bare","outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"]}
        ]})",
        R"({"inferenceProfileSummaries":[
            {"inferenceProfileId":"us.a.text","inferenceProfileName":"US Claude"},
            {"inferenceProfileId":"gone","status":"INACTIVE"},
            {"inferenceProfileId":"eu.unnamed"}
        ]})");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& model : models)
        got.emplace_back(model.id, model.name);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"us.a.text", "US Claude"},
                                                                     {"eu.unnamed", ""},
                                                                     {"a.text", "Anthropic Claude"},
                                                                     {"bare", "bare"}}));
}

TEST(CloudModelLists, OllamaAnswersAreRead) {
    EXPECT_TRUE(is_ollama_version(R"({"version":"0.5.1"})"));
    EXPECT_FALSE(is_ollama_version(R"({"version":"0.5.1","name":"x"})"));
    EXPECT_FALSE(is_ollama_version(R"({"version":5})"));
    EXPECT_EQ(ollama_origin("http://127.0.0.1:11434/v1/"), "http://127.0.0.1:11434");
    EXPECT_EQ(ollama_origin("http://127.0.0.1:11434/v1/v1"), "http://127.0.0.1:11434/v1");
    EXPECT_EQ(ollama_tags(R"({"models":[{"name":"a"},{"model":"b"},{"size":1}]})"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ollama_context(R"({"parameters":"stop x\n  num_ctx    +32768  \n",
                                 "model_info":{"llama.context_length":8192}})"),
              32768u);
    EXPECT_EQ(ollama_context(R"({"parameters":"num_ctx big","model_info":
                                 {"a.block_count":3,"llama.context_length":8192}})"),
              8192u);
    EXPECT_EQ(ollama_context(R"({"model_info":{"llama.context_length":-1}})"), std::nullopt);
    EXPECT_EQ(ollama_context("[]"), std::nullopt);
}

TEST(CloudState, StoredFormKeepsUnreadableEntriesAfterTheSavedOnes) {
    platform::Runtime runtime(1, 1);
    const std::string stored =
        R"([{"kind":"mistral","x":1},{"id":"custom-1","kind":"custom","name":"Old"}])";
    Cloud cloud(runtime, platform::system_clock(), Endpoints(), make_client().value(), stored);
    Connection added{"azure-2", Kind::Azure, "A", {}};
    added.settings.base_url = "https://a.openai.azure.com";
    added.settings.models = {"gpt"};
    cloud.upsert(added);
    Connection renamed{"custom-1", Kind::Custom, "New", {}};
    cloud.upsert(renamed);
    EXPECT_EQ(cloud.saved_json(),
              R"([{"id":"custom-1","kind":"custom","name":"New","settings":{"baseUrl":"",)"
              R"("region":"","bedrockAuth":"","accessKeyId":"","projectId":"","clientEmail":"",)"
              R"("privateKeyId":"","models":[]}},{"id":"azure-2","kind":"azure","name":"A",)"
              R"("settings":{"baseUrl":"https://a.openai.azure.com","region":"","bedrockAuth":"",)"
              R"("accessKeyId":"","projectId":"","clientEmail":"","privateKeyId":"",)"
              R"("models":["gpt"]}},{"kind":"mistral","x":1}])");
}

TEST(CloudState, StoredFormKeepsEveryConnectionWhenANameIsNotUtf8) {
    platform::Runtime runtime(1, 1);
    const std::string stored = R"([{"id":"custom-1","kind":"custom","name":"Kept"}])";
    Cloud cloud(runtime, platform::system_clock(), Endpoints(), make_client().value(), stored);
    cloud.upsert(Connection{"azure-2", Kind::Azure, "Bad \xff name", {}});
    const std::string text = cloud.saved_json();
    EXPECT_NE(text.find(R"("name":"Kept")"), std::string::npos) << text;
    EXPECT_NE(text.find("Bad \xEF\xBF\xBD name"), std::string::npos) << text;
}

}  // namespace
}  // namespace talvoria::cloud
