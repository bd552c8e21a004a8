#include "cloud/cloud_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <regex>

#include "cloud/gcp.hpp"
#include "commands/dispatcher.hpp"
#include "platform/crypto.hpp"
#include "shell/headless_app.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "support/account_stand_in.hpp"
#include "support/dispatch_call.hpp"
#include "support/event_stream.hpp"
#include "support/private_keychain.hpp"
#include "support/provider_stand_in.hpp"
#include "support/temp_folder.hpp"
#include "support/test_keys.hpp"

namespace talvoria::commands::cloud {
namespace {

using namespace std::chrono_literals;
using talvoria::cloud::Cloud;
using talvoria::cloud::Endpoints;
using testing::ProviderStandIn;
using testing::ReceivedRequest;
using testing::ServerConnection;
using testing::stream_head;

constexpr std::uint64_t k_channel = 41;
constexpr std::string_view k_cut_off = "The answer was cut off. Try again.";

// Each cloud_chat call below runs through the application's real command table, on a headless
// application handle whose channel messages are recorded in order, with keys in the private
// keychain of tests/support/with-keychain.sh.
class CloudChat : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        runtime = &app.state().emplace<platform::Runtime>(2, 4);
        app.state().emplace<platform::ChatCancels>();
    }

    // The Cloud state, once per test, with the given stand-in addresses and saved connections.
    void use_cloud(Endpoints endpoints, std::string stored = "[]") {
        app.state().manage(
            std::make_shared<Cloud>(*runtime, platform::system_clock(), std::move(endpoints),
                                    talvoria::cloud::make_client().value(), std::move(stored)));
    }

    std::future<shell::Answer> start(std::string name, Json arguments) {
        return testing::start_call(app, std::move(name), std::move(arguments));
    }

    shell::Answer finish(std::future<shell::Answer>& answer) {
        // Generous: only a hang would reach it.
        EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
        return answer.get();
    }

    Json chat_arguments(std::string request_id, std::string connection, std::string model,
                        Json body = {{"stream", true}, {"messages", Json::array()}}) {
        return {{"requestId", std::move(request_id)},
                {"connectionId", std::move(connection)},
                {"model", std::move(model)},
                {"body", std::move(body)},
                {"onChunk", {{"__channel", k_channel}}}};
    }

    shell::Answer chat(Json arguments) {
        auto answer = start("cloud_chat", std::move(arguments));
        return finish(answer);
    }

    std::vector<std::string> pieces() {
        std::vector<std::string> texts;
        for (const Json& value : app.channel_values(k_channel))
            texts.push_back(value.get<std::string>());
        return texts;
    }

    static std::string joined(const std::vector<std::string>& texts) {
        std::string all;
        for (const auto& text : texts)
            all += text;
        return all;
    }

    static bool is_null(const shell::Answer& answer) {
        return std::holds_alternative<Json>(answer) && std::get<Json>(answer).is_null();
    }

    static std::string error_of(const shell::Answer& answer) {
        if (!std::holds_alternative<shell::ErrorText>(answer))
            return "(not an error)";
        return std::get<shell::ErrorText>(answer).text;
    }

    // Waits until the page has received `count` pieces, so a stand-in can split what it writes.
    bool received(std::size_t count) { return app.wait_for_channel_messages(count, 10s); }

    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    platform::Runtime* runtime = nullptr;
};

TEST_F(CloudChat, OpenAiStreamArrivesPieceByPieceWithCharactersWhole) {
    ASSERT_TRUE(secrets::set_password("provider:openai", "sk-test").ok());
    ProviderStandIn openai([&](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(stream_head());
        connection.write("data: {\"choices\":[{\"delta\":{\"content\":\"Gr\xC3");
        received(1);
        connection.write("\xBC\xC3\x9F\xE2\x82");
        received(2);
        connection.write("\xAC\"}}]}\n\n");
        received(3);
        connection.write("data: [DONE]\n\n");
    });
    Endpoints endpoints;
    endpoints.openai = openai.origin();
    use_cloud(endpoints);

    const Json body = {{"model", "gpt-4o-mini"},
                       {"stream", true},
                       {"messages", {{{"role", "user"}, {"content", "Grüß"}}}}};
    auto answer = chat(chat_arguments("openai-1", "openai", "gpt-4o-mini", body));
    EXPECT_TRUE(is_null(answer)) << error_of(answer);

    const ReceivedRequest request = openai.single_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.body, body.dump()) << "the body is posted as compact JSON, unchanged";

    const auto texts = pieces();
    EXPECT_EQ(texts, (std::vector<std::string>{"data: {\"choices\":[{\"delta\":{\"content\":\"Gr",
                                               "\xC3\xBC\xC3\x9F", "\xE2\x82\xAC\"}}]}\n\n",
                                               "data: [DONE]\n\n"}));
}

TEST_F(CloudChat, AnthropicStreamEndsAtMessageStopOrIsCutOff) {
    ASSERT_TRUE(secrets::set_password("provider:anthropic", "ak-test").ok());
    const std::string events =
        "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
        "event: content_block_delta\n"
        "data: "
        "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}"
        "\n\n";
    std::atomic<int> replies = 0;
    ProviderStandIn anthropic([&](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(stream_head());
        connection.write(events);
        // The first reply ends properly; the second just stops.
        if (replies++ == 0)
            connection.write("event: message_stop\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n");
    });
    Endpoints endpoints;
    endpoints.anthropic = anthropic.origin();
    use_cloud(endpoints);

    auto whole = chat(chat_arguments("anthropic-1", "anthropic", "claude-3-5-haiku-latest"));
    EXPECT_TRUE(is_null(whole)) << error_of(whole);
    auto request = anthropic.requests().at(0);
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_EQ(request.header("x-api-key"), "ak-test");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(request.has_header("authorization"));

    auto before = pieces().size();
    auto cut = chat(chat_arguments("anthropic-2", "anthropic", "claude-3-5-haiku-latest"));
    EXPECT_EQ(error_of(cut), k_cut_off);
    auto texts = pieces();
    EXPECT_EQ(joined({texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end()}), events)
        << "what arrived before the end stays delivered";
}

TEST_F(CloudChat, OllamaServerIsAskedOnItsOwnChatAddressWithoutAKey) {
    ProviderStandIn ollama([&](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(stream_head("application/x-ndjson"));
        connection.write(
            "{\"message\":{\"role\":\"assistant\",\"content\":\"Hel\"},\"done\":false}\n");
        received(1);
        connection.write("{\"message\":{\"role\":\"assistant\",\"content\":\"lo\"},\"done\":true}");
    });
    use_cloud(Endpoints(), Json::array({{{"id", "custom-0000000a"},
                                         {"kind", "custom"},
                                         {"name", "Ollama"},
                                         {"settings", {{"baseUrl", ollama.origin() + "/v1/"}}}}})
                               .dump());

    auto arguments = chat_arguments("ollama-1", "custom-0000000a", "llama3.2:3b");
    arguments["ollama"] = true;
    auto answer = chat(arguments);
    EXPECT_TRUE(is_null(answer)) << error_of(answer);
    const ReceivedRequest request = ollama.single_request();
    EXPECT_EQ(request.target, "/api/chat");
    EXPECT_FALSE(request.has_header("authorization")) << "no key saved, none sent";
    EXPECT_EQ(pieces(),
              (std::vector<std::string>{
                  "{\"message\":{\"role\":\"assistant\",\"content\":\"Hel\"},\"done\":false}\n",
                  "{\"message\":{\"role\":\"assistant\",\"content\":\"lo\"},\"done\":true}"}));
}

TEST_F(CloudChat, OllamaFlagIsIgnoredForOtherKinds) {
    ASSERT_TRUE(secrets::set_password("provider:openai", "sk-test").ok());
    ProviderStandIn openai([&](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(testing::http_reply(200, "data: [DONE]\n\n"));
    });
    Endpoints endpoints;
    endpoints.openai = openai.origin();
    use_cloud(endpoints);
    auto arguments = chat_arguments("openai-ollama", "openai", "gpt-4o");
    arguments["ollama"] = true;
    EXPECT_TRUE(is_null(chat(arguments)));
    EXPECT_EQ(openai.single_request().target, "/v1/chat/completions");
}

TEST_F(CloudChat, BedrockEventStreamIsReencodedAsServerSentEvents) {
    ASSERT_TRUE(secrets::set_password("connection:bedrock-0000000b",
                                      "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
                    .ok());
    const std::string start = testing::converse_event("messageStart", R"({"role":"assistant"})");
    const std::string delta = testing::converse_event(
        "contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hé"}})");
    const std::string stop = testing::converse_event("messageStop", R"({"stopReason":"end_turn"})");
    std::atomic<int> replies = 0;
    ProviderStandIn bedrock([&](const ReceivedRequest&, ServerConnection& connection) {
        const int reply = replies++;
        connection.write(stream_head("application/vnd.amazon.eventstream"));
        if (reply == 0) {
            connection.write(start + delta.substr(0, 30));
            received(1);
            connection.write(delta.substr(30) + stop);
        } else if (reply == 1) {
            connection.write(start + stop.substr(0, stop.size() - 1));  // ends inside a message
        } else {
            std::string broken = start;
            broken[broken.size() - 2] ^= 0x40;
            connection.write(broken);
        }
    });
    Endpoints endpoints;
    endpoints.bedrock = bedrock.origin();
    use_cloud(endpoints, Json::array({{{"id", "bedrock-0000000b"},
                                       {"kind", "bedrock"},
                                       {"name", "AWS"},
                                       {"settings",
                                        {{"region", "us-east-1"},
                                         {"bedrockAuth", "accessKey"},
                                         {"accessKeyId", "AKIDEXAMPLE"}}}}})
                             .dump());

    const std::string model = "anthropic.claude-3-haiku-20240307-v1:0";
    auto answer = chat(chat_arguments("bedrock-1", "bedrock-0000000b", model));
    EXPECT_TRUE(is_null(answer)) << error_of(answer);
    const ReceivedRequest request = bedrock.requests().at(0);
    EXPECT_EQ(request.target, "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse-stream");
    EXPECT_TRUE(
        request.header("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"))
        << request.header("authorization");
    EXPECT_EQ(request.header("x-amz-content-sha256"), platform::sha256_hex(request.body));
    EXPECT_EQ(request.header("x-amz-date").size(), 16u);

    EXPECT_EQ(pieces(), (std::vector<std::string>{
                            "data: {\"role\":\"assistant\",\"type\":\"messageStart\"}\n\n",
                            "data: {\"contentBlockIndex\":0,\"delta\":{\"text\":\"Hé\"},"
                            "\"type\":\"contentBlockDelta\"}\n\n"
                            "data: {\"stopReason\":\"end_turn\",\"type\":\"messageStop\"}\n\n"}));

    EXPECT_EQ(error_of(chat(chat_arguments("bedrock-2", "bedrock-0000000b", model))), k_cut_off);
    EXPECT_EQ(error_of(chat(chat_arguments("bedrock-3", "bedrock-0000000b", model))),
              "Bedrock sent a stream the app can't read.");
}

TEST_F(CloudChat, VertexClaudeSignsInWithTheServiceAccount) {
    const Json file = {{"type", "service_account"},
                       {"project_id", "proj-7"},
                       {"private_key_id", "kid-7"},
                       {"client_email", "chat@proj-7.iam.gserviceaccount.com"},
                       {"private_key", testing::rsa_private_key_pem()}};
    auto key = gcp::parse_key_file(file.dump()).value();
    ASSERT_TRUE(secrets::set_secret("connection:vertex-0000000c", key.key).ok());

    testing::GoogleTokenStandIn google;
    ProviderStandIn vertex([&](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(stream_head());
        connection.write("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    });
    Endpoints endpoints;
    endpoints.vertex = vertex.origin();
    endpoints.google_token = google.url();
    use_cloud(endpoints, Json::array({{{"id", "vertex-0000000c"},
                                       {"kind", "vertex"},
                                       {"name", "Vertex"},
                                       {"settings",
                                        {{"region", "us-east5"},
                                         {"projectId", "proj-7"},
                                         {"clientEmail", "chat@proj-7.iam.gserviceaccount.com"},
                                         {"privateKeyId", "kid-7"}}}}})
                             .dump());

    auto answer =
        chat(chat_arguments("vertex-1", "vertex-0000000c", "claude-3-5-sonnet-v2@20241022"));
    EXPECT_TRUE(is_null(answer)) << error_of(answer);
    EXPECT_TRUE(google.problems().empty()) << google.problems().front();
    const ReceivedRequest request = vertex.single_request();
    EXPECT_EQ(request.target,
              "/v1/projects/proj-7/locations/us-east5/publishers/anthropic/models/"
              "claude-3-5-sonnet-v2@20241022:streamRawPredict");
    EXPECT_EQ(request.header("authorization"), "Bearer token-1");
}

TEST_F(CloudChat, HostedModelsUseTheDeviceToken) {
    auto& account = testing::AccountStandIn::instance();
    std::atomic<int> replies = 0;
    std::vector<ReceivedRequest> requests;
    std::mutex requests_mutex;
    account.answer_with([&](ServerConnection& connection) {
        auto request = connection.read_request();
        if (!request)
            return;
        {
            std::lock_guard lock(requests_mutex);
            requests.push_back(*request);
        }
        if (replies++ == 0) {
            connection.write(testing::http_reply(200, "data: {\"choices\":[]}\n\n"));
        } else {
            connection.write(testing::http_reply(
                429,
                R"({"message":"You've used today's hosted messages.","resetsAt":"tomorrow"})"));
        }
    });
    use_cloud(Endpoints());

    ASSERT_TRUE(secrets::set_password("account:device_token", "device-9").ok());
    auto answer = chat(chat_arguments("hosted-1", "hosted", "talvoria-large"));
    EXPECT_TRUE(is_null(answer)) << error_of(answer);
    EXPECT_EQ(pieces(), std::vector<std::string>{"data: {\"choices\":[]}\n\n"});
    EXPECT_EQ(error_of(chat(chat_arguments("hosted-2", "hosted", "talvoria-large"))),
              "You've used today's hosted messages. It resets tomorrow.");

    ASSERT_TRUE(secrets::delete_entry("account:device_token").ok());
    EXPECT_EQ(error_of(chat(chat_arguments("hosted-3", "hosted", "talvoria-large"))),
              "Sign in on the Account page to use hosted models.");
    account.answer_with([](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(testing::http_reply(404));
    });
    std::lock_guard lock(requests_mutex);
    ASSERT_EQ(requests.size(), 2u) << "no request without a token";
    EXPECT_EQ(requests[0].target, "/api/hosted/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer device-9");
}

TEST_F(CloudChat, RefusedRequestsAnswerTheirSentenceAndSendNothing) {
    ASSERT_TRUE(secrets::set_password("provider:openrouter", "or-test").ok());
    ProviderStandIn elsewhere([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(testing::http_reply(200, "data: stolen\n\n"));
    });
    struct Case {
        int status;
        std::string body;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {401, R"({"error":{"message":"No auth credentials found","code":401}})",
         "The API key was refused (wrong, expired, or without access) (HTTP 401): No auth "
         "credentials found"},
        {402, R"({"error":{"message":"Insufficient credits"}})",
         "The account has no credit left (HTTP 402): Insufficient credits"},
        {429,
         R"({"error":{"message":"Provider returned error","metadata":{"raw":"{\"error\":{\"message\":\"Rate limit reached\"}}"}}})",
         "Too many requests or quota used up; wait a moment or check your plan (HTTP 429): "
         "Provider returned error: Rate limit reached"},
        {502, "<html>Bad gateway</html>",
         "The provider is having problems; try again shortly (HTTP 502)."},
        {302, "",
         "The server sent the request somewhere else; enter its final address (redirects aren't "
         "followed, so keys stay with the address they were saved for) (HTTP 302)."},
    };
    std::atomic<std::size_t> reply = 0;
    ProviderStandIn openrouter([&](const ReceivedRequest&, ServerConnection& connection) {
        const Case& test = cases.at(reply++);
        std::vector<std::pair<std::string, std::string>> headers;
        if (test.status == 302)
            headers.emplace_back("Location", elsewhere.url("/api/v1/chat/completions"));
        connection.write(testing::http_reply(test.status, test.body, headers));
    });
    Endpoints endpoints;
    endpoints.openrouter = openrouter.origin();
    use_cloud(endpoints);

    for (const Case& test : cases) {
        SCOPED_TRACE(test.status);
        auto answer = chat(chat_arguments("refused-" + std::to_string(test.status), "openrouter",
                                          "openai/gpt-4o"));
        EXPECT_EQ(error_of(answer), test.sentence);
    }
    EXPECT_TRUE(app.channel_messages().empty());
    EXPECT_TRUE(elsewhere.requests().empty()) << "the redirect was not followed";
    EXPECT_EQ(openrouter.requests().at(0).header("authorization"), "Bearer or-test");
    EXPECT_EQ(openrouter.requests().at(0).header("x-title"), "Talvoria");
}

TEST_F(CloudChat, RequestsThatCannotBeMadeAreRefusedBeforeAnyIsSent) {
    ASSERT_TRUE(secrets::delete_entry("provider:gemini").ok());
    ASSERT_TRUE(secrets::set_password("provider:openai", "sk-test").ok());
    ASSERT_TRUE(secrets::set_password("connection:custom-0000000d", "").ok());
    ProviderStandIn provider([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(testing::http_reply(200, ""));
    });
    Endpoints endpoints;
    endpoints.openai = provider.origin();
    endpoints.gemini = provider.origin();
    use_cloud(endpoints,
              Json::array({{{"id", "custom-0000000d"},
                            {"kind", "custom"},
                            {"name", "Broken"},
                            {"settings", {{"baseUrl", "http//missing-colon"}}}},
                           {{"id", "bedrock-0000000d"},
                            {"kind", "bedrock"},
                            {"name", "Work AWS"},
                            {"settings", {{"region", "us-east-1"}, {"bedrockAuth", "apiKey"}}}}})
                  .dump());

    struct Case {
        std::string connection;
        std::string model;
        std::string sentence;
    };
    const Case cases[] = {
        {"custom-00000099", "m", "That cloud connection no longer exists."},
        {"openai", "gpt 4o", "\"gpt 4o\" isn't a model name the app can use."},
        {"bedrock-0000000d", "a/b", "\"a/b\" isn't a model name the app can use."},
        {"gemini", "gemini-2.0-flash", "No key saved for Google Gemini. Add one in Settings."},
        {"bedrock-0000000d", "m", "No key saved for Work AWS. Add one in Settings."},
        {"custom-0000000d", "m", "The connection's address is invalid."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.connection + " " + test.model);
        EXPECT_EQ(error_of(chat(
                      chat_arguments("refuse-" + test.connection, test.connection, test.model))),
                  test.sentence);
    }
    EXPECT_TRUE(provider.requests().empty());
    EXPECT_TRUE(app.channel_messages().empty());

    auto unreachable_endpoints = Endpoints();
    unreachable_endpoints.openai = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    app.state().clear();
    runtime = &app.state().emplace<platform::Runtime>(2, 4);
    app.state().emplace<platform::ChatCancels>();
    use_cloud(unreachable_endpoints);
    EXPECT_EQ(error_of(chat(chat_arguments("unreachable", "openai", "gpt-4o"))),
              "Couldn't reach the provider: the server refused the connection (is it running?).");
}

TEST_F(CloudChat, CancelThatCameFirstMakesNoRequest) {
    ASSERT_TRUE(secrets::set_password("provider:openai", "sk-test").ok());
    ProviderStandIn openai([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(testing::http_reply(200, "data: [DONE]\n\n"));
    });
    Endpoints endpoints;
    endpoints.openai = openai.origin();
    use_cloud(endpoints);

    auto cancel = start("cloud_chat_cancel", {{"requestId", "early-1"}});
    EXPECT_TRUE(is_null(finish(cancel)));
    EXPECT_TRUE(is_null(chat(chat_arguments("early-1", "openai", "gpt-4o"))));
    EXPECT_TRUE(openai.requests().empty());
    EXPECT_TRUE(app.channel_messages().empty());

    // The id was forgotten: the same id runs normally the next time.
    EXPECT_TRUE(is_null(chat(chat_arguments("early-1", "openai", "gpt-4o"))));
    EXPECT_EQ(openai.requests().size(), 1u);
}

TEST_F(CloudChat, CancelWhileStreamingStopsAtOnceAndKeepsWhatArrived) {
    ASSERT_TRUE(secrets::set_password("provider:openai", "sk-test").ok());
    std::promise<void> hung_up;
    ProviderStandIn openai([&](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(stream_head());
        connection.write("data: {\"choices\":[{\"delta\":{\"content\":\"Once\"}}]}\n\n");
        connection.wait_until_closed();
        hung_up.set_value();
    });
    Endpoints endpoints;
    endpoints.openai = openai.origin();
    use_cloud(endpoints);

    auto answer = start("cloud_chat", chat_arguments("mid-1", "openai", "gpt-4o"));
    ASSERT_TRUE(received(1));
    auto cancel = start("cloud_chat_cancel", {{"requestId", "mid-1"}});
    EXPECT_TRUE(is_null(finish(cancel)));
    EXPECT_TRUE(is_null(finish(answer)));
    EXPECT_EQ(hung_up.get_future().wait_for(10s), std::future_status::ready)
        << "the connection to the provider is dropped";
    EXPECT_EQ(pieces(), std::vector<std::string>{
                            "data: {\"choices\":[{\"delta\":{\"content\":\"Once\"}}]}\n\n"});
}

// ---- connections
// ---------------------------------------------------------------------------------

// The connection commands through the real command table, with keys in the private keychain and
// the list in a real "talvoria.db".
class CloudConnections : public CloudChat {
protected:
    void SetUp() override {
        CloudChat::SetUp();
        if (IsSkipped())
            return;
        db = &app.state().emplace<store::Db>(store::open(folder.path() / "talvoria.db").value());
        // Each test starts without keys of the built-in providers.
        for (std::string_view kind : {"openai", "anthropic", "gemini", "openrouter"})
            ASSERT_TRUE(secrets::delete_entry(fmt::format("provider:{}", kind)).ok());
    }

    Json call(std::string name, Json arguments = Json::object()) {
        auto answer = start(std::move(name), std::move(arguments));
        auto answered = finish(answer);
        if (!std::holds_alternative<Json>(answered))
            return Json{{"error", error_of(answered)}};
        return std::get<Json>(answered);
    }

    std::string stored_row() {
        auto access = db->access().value();
        return store::get_setting(access.connection(), "cloud.connections").value().value_or("");
    }

    static Json custom(std::string address, std::string id = "",
                       Json models = Json::array({"mine"})) {
        return {{"id", std::move(id)},
                {"kind", "custom"},
                {"name", "  Server  "},
                {"settings", {{"baseUrl", std::move(address)}, {"models", std::move(models)}}}};
    }

    store::Db* db = nullptr;
};

TEST_F(CloudConnections, WithNothingStoredTheFiveBuiltInsAreListed) {
    use_cloud(Endpoints(), "");
    const Json list = call("cloud_connections");
    ASSERT_EQ(list.size(), 5u) << list.dump();
    std::vector<std::string> ids;
    for (const Json& view : list) {
        ids.push_back(view["id"]);
        EXPECT_EQ(view["settings"]["models"], Json::array());
    }
    EXPECT_EQ(ids,
              (std::vector<std::string>{"openai", "anthropic", "gemini", "openrouter", "hosted"}));
    EXPECT_EQ(list[2]["name"], "Google Gemini");
    EXPECT_EQ(list[0]["hasKey"], false);

    ASSERT_TRUE(secrets::set_password("provider:openai", "").ok());
    EXPECT_EQ(call("cloud_connections")[0]["hasKey"], false) << "an empty key is no key";
}

TEST_F(CloudConnections, CustomServerIsSavedAfterItsModelsAreListed) {
    ProviderStandIn server([](const ReceivedRequest& request, ServerConnection& connection) {
        if (request.target == "/v1/models")
            connection.write(testing::http_reply(
                200, R"({"data":[{"id":"zeta"},{"id":"mine"},{"id":"alpha"}]})"));
        else
            connection.write(testing::http_reply(404));
    });
    const std::string unreadable = R"({"kind":"mistral","id":"keep-me"})";
    use_cloud(Endpoints(), "[" + unreadable + "]");

    Json saved = call("cloud_connection_save",
                      {{"connection", custom(server.url("/v1/"))}, {"secret", " sk-custom-key "}});
    ASSERT_FALSE(saved.contains("error")) << saved.dump();
    const std::string id = saved["connection"]["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("custom-[0-9a-f]{8}"))) << id;
    EXPECT_EQ(saved["connection"]["name"], "Server");
    EXPECT_EQ(saved["connection"]["settings"]["baseUrl"], server.url("/v1"));
    EXPECT_EQ(saved["connection"]["hasKey"], true);
    std::vector<std::string> models;
    for (const Json& model : saved["models"])
        models.push_back(model["id"]);
    EXPECT_EQ(models, (std::vector<std::string>{"mine", "alpha", "zeta"}))
        << "saved names first, then the listed ones sorted";
    EXPECT_EQ(secrets::get_password("connection:" + id).value(), "sk-custom-key");
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-custom-key");

    const std::string row = stored_row();
    EXPECT_NE(row.find("\"id\":\"" + id + "\""), std::string::npos) << row;
    EXPECT_LT(row.find(id), row.find("keep-me")) << "the unreadable entry stays, after";
    EXPECT_EQ(row.find("sk-custom-key"), std::string::npos) << "the key is in no file";

    // A name change keeps the stored key; a new address without the key again is refused.
    Json renamed = custom(server.url("/v1"), id);
    renamed["name"] = "Renamed";
    Json again = call("cloud_connection_save", {{"connection", renamed}});
    EXPECT_EQ(again["connection"]["hasKey"], true) << again.dump();
    EXPECT_EQ(call("cloud_models", {{"id", id}}).size(), 3u);
    Json moved =
        call("cloud_connection_save", {{"connection", custom(server.url("/other/v1"), id)}});
    EXPECT_EQ(moved["error"],
              "The address changed, so enter the key again: a key is only sent to the address "
              "it was saved for.");

    EXPECT_EQ(call("cloud_connection_save",
                   {{"connection", {{"id", id}, {"kind", "azure"}, {"settings", Json::object()}}},
                    {"secret", "sk-custom-key"}})["error"],
              "That connection is of another kind.");

    EXPECT_TRUE(call("cloud_connection_delete", {{"id", id}}).is_null());
    EXPECT_TRUE(secrets::is_no_entry(secrets::get_password("connection:" + id).error()));
    EXPECT_EQ(stored_row(), "[" + unreadable + "]");
    EXPECT_EQ(call("cloud_models", {{"id", id}})["error"],
              "That cloud connection no longer exists.");
}

TEST_F(CloudConnections, BuiltInKeyIsStoredOnlyWhenTheProviderAcceptsIt) {
    std::atomic<bool> accept{true};
    ProviderStandIn openai([&](const ReceivedRequest&, ServerConnection& connection) {
        if (accept)
            connection.write(testing::http_reply(200, R"({"data":[{"id":"gpt-4o"}]})"));
        else
            connection.write(testing::http_reply(401, R"({"error":{"message":"bad key"}})"));
    });
    Endpoints endpoints;
    endpoints.openai = openai.origin();
    use_cloud(endpoints);

    auto save = [&](std::string key) {
        return call("cloud_connection_save",
                    {{"connection", {{"id", "ignored"}, {"kind", "openai"}, {"name", "x"}}},
                     {"secret", std::move(key)}});
    };
    EXPECT_EQ(save("sk-1234")["error"], "That doesn't look like an API key.");
    EXPECT_EQ(save("sk-12 34567")["error"], "That doesn't look like an API key.");
    EXPECT_TRUE(openai.requests().empty());

    Json saved = save("sk-first-key");
    EXPECT_EQ(saved["connection"]["id"], "openai") << saved.dump();
    EXPECT_EQ(saved["models"][0]["id"], "gpt-4o");
    EXPECT_EQ(openai.requests().back().target, "/v1/models");
    accept = false;
    EXPECT_EQ(save("sk-second-key")["error"],
              "The API key was refused (wrong, expired, or without access) (HTTP 401): bad key");
    EXPECT_EQ(secrets::get_password("provider:openai").value(), "sk-first-key");

    EXPECT_EQ(call("cloud_connection_save",
                   {{"connection", {{"kind", "hosted"}}}, {"secret", "x"}})["error"],
              "Hosted models come with your account: sign in on the Account page.");

    EXPECT_TRUE(call("cloud_connection_delete", {{"id", "openai"}}).is_null());
    EXPECT_EQ(call("cloud_connections")[0]["hasKey"], false);
    EXPECT_TRUE(call("cloud_connection_delete", {{"id", "openai"}}).is_null());
    EXPECT_TRUE(call("cloud_connection_delete", {{"id", "hosted"}}).is_null());
    EXPECT_EQ(call("cloud_models", {{"id", "openai"}})["error"],
              "No key saved for OpenAI. Add one in Settings.");
}

TEST_F(CloudConnections, OllamaServerListsItsModelsWithTheirContexts) {
    ProviderStandIn ollama([](const ReceivedRequest& request, ServerConnection& connection) {
        if (request.target == "/api/version")
            connection.write(testing::http_reply(200, R"({"version":"0.6.0"})"));
        else if (request.target == "/api/tags")
            connection.write(testing::http_reply(200, R"({"models":[{"name":"llama3"}]})"));
        else if (request.target == "/api/show" && request.body == R"({"model":"llama3"})")
            connection.write(testing::http_reply(200, R"({"parameters":"num_ctx 32768"})"));
        else
            connection.write(testing::http_reply(404));
    });
    use_cloud(Endpoints());
    Json saved = call("cloud_connection_save",
                      {{"connection", custom(ollama.url("/v1/"), "", Json::array({"gone"}))}});
    ASSERT_FALSE(saved.contains("error")) << saved.dump();
    EXPECT_EQ(saved["connection"]["hasKey"], false);
    EXPECT_EQ(saved["models"], Json::parse(R"([{"id":"gone","name":"gone","server":"ollama"},
                  {"id":"llama3","name":"llama3","context":32768,"server":"ollama"}])"));
}

TEST_F(CloudConnections, BedrockAndAzureListWithTheirKeys) {
    ProviderStandIn aws([](const ReceivedRequest& request, ServerConnection& connection) {
        if (request.target.starts_with("/foundation-models"))
            connection.write(testing::http_reply(
                200, R"({"modelSummaries":[{"modelId":"m","modelName":"M","providerName":"P",
                   "outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"]}]})"));
        else
            connection.write(testing::http_reply(
                200, R"({"inferenceProfileSummaries":[{"inferenceProfileId":"us.m"}]})"));
    });
    Endpoints endpoints;
    endpoints.bedrock = aws.origin();
    use_cloud(endpoints);
    const Json bedrock = {{"kind", "bedrock"},
                          {"settings", {{"region", "us-east-1"}, {"bedrockAuth", "apiKey"}}}};
    EXPECT_EQ(call("cloud_connection_save", {{"connection", bedrock}})["error"], "Enter the key.");
    Json saved =
        call("cloud_connection_save", {{"connection", bedrock}, {"secret", "bedrock-api-key"}});
    ASSERT_FALSE(saved.contains("error")) << saved.dump();
    EXPECT_EQ(saved["connection"]["name"], "AWS Bedrock");
    EXPECT_EQ(saved["models"].size(), 2u);
    EXPECT_EQ(aws.requests().front().target, "/foundation-models?byOutputModality=TEXT");
    EXPECT_EQ(aws.requests().front().header("authorization"), "Bearer bedrock-api-key");
}

TEST_F(CloudConnections, AListThatCouldNotBeReadIsNeverOverwritten) {
    // A row that the state could not read at start (here: the settings table is gone).
    {
        auto access = db->access().value();
        ASSERT_TRUE(access.connection().execute_batch("DROP TABLE settings").ok());
    }
    auto cloud = load(*db, *runtime);
    ASSERT_TRUE(cloud.ok());
    EXPECT_FALSE(cloud.value()->stored_list_read());
    app.state().manage(cloud.value());
    Json refused = call("cloud_connection_save",
                        {{"connection", custom("http://127.0.0.1:1/v1")}, {"secret", "sk-custom"}});
    EXPECT_EQ(refused["error"],
              "The saved cloud connections couldn't be read when the app started, so no change "
              "can be saved now. Restart the app to try again.");
}

TEST_F(CloudConnections, VertexKeyFileIsProvedByATokenAndKeptAsBytes) {
    const Json file = {{"type", "service_account"},
                       {"project_id", "proj-from-file"},
                       {"private_key_id", "kid-9"},
                       {"client_email", "chat@proj.iam.gserviceaccount.com"},
                       {"private_key", testing::rsa_private_key_pem()}};
    testing::GoogleTokenStandIn google;
    Endpoints endpoints;
    endpoints.google_token = google.url();
    use_cloud(endpoints);
    const Json vertex = {{"kind", "vertex"},
                         {"settings",
                          {{"region", ""},
                           {"models", {"gemini-2.0-flash"}},
                           {"clientEmail", "forged@example.com"}}}};
    EXPECT_EQ(call("cloud_connection_save", {{"connection", vertex}})["error"],
              "That doesn't look like a Google Cloud project ID.")
        << "the settings are checked before the key";
    Json typed = vertex;
    typed["settings"]["projectId"] = "proj-typed";
    EXPECT_EQ(call("cloud_connection_save", {{"connection", typed}})["error"],
              "Choose the service account's key file (.json).");
    Json saved = call("cloud_connection_save", {{"connection", vertex}, {"secret", file.dump()}});
    ASSERT_FALSE(saved.contains("error")) << saved.dump();
    const Json& settings = saved["connection"]["settings"];
    EXPECT_EQ(settings["projectId"], "proj-from-file");
    EXPECT_EQ(settings["region"], "global");
    EXPECT_EQ(settings["clientEmail"], "chat@proj.iam.gserviceaccount.com");
    EXPECT_EQ(saved["models"],
              Json::parse(R"([{"id":"gemini-2.0-flash","name":"gemini-2.0-flash"}])"));
    EXPECT_EQ(google.tokens_issued(), 1);
    const std::string id = saved["connection"]["id"];
    auto stored = secrets::get_secret("connection:" + id);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, gcp::parse_key_file(file.dump()).value().key);
}

TEST_F(CloudConnections, OpenRouterChecksTheKeyFirstAndHostedNeedsTheAccount) {
    ProviderStandIn openrouter([](const ReceivedRequest& request, ServerConnection& connection) {
        if (request.target == "/api/v1/key")
            connection.write(testing::http_reply(402, R"({"error":{"message":"no credit"}})"));
        else
            connection.write(testing::http_reply(200, R"({"data":[]})"));
    });
    Endpoints endpoints;
    endpoints.openrouter = openrouter.origin();
    use_cloud(endpoints);
    ASSERT_TRUE(secrets::set_password("provider:openrouter", "or-key-1234").ok());
    EXPECT_EQ(call("cloud_models", {{"id", "openrouter"}})["error"],
              "The account has no credit left (HTTP 402): no credit");
    EXPECT_EQ(openrouter.requests().size(), 1u);

    auto& account = testing::AccountStandIn::instance();
    account.answer_with([](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(testing::http_reply(401));
    });
    ASSERT_TRUE(secrets::delete_entry("account:device_token").ok());
    EXPECT_EQ(call("cloud_models", {{"id", "hosted"}})["error"],
              "Sign in on the Account page to use hosted models.");
    ASSERT_TRUE(secrets::set_password("account:device_token", "device-1").ok());
    const Json refused = call("cloud_models", {{"id", "hosted"}});
    EXPECT_TRUE(refused.contains("error")) << refused.dump();
    account.answer_with([](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(testing::http_reply(
                200, R"({"models":[{"id":"t-large","name":"Large"},{"id":"no-name"}]})"));
    });
    EXPECT_EQ(call("cloud_models", {{"id", "hosted"}}),
              Json::parse(R"([{"id":"t-large","name":"Large"}])"));
    ASSERT_TRUE(secrets::delete_entry("account:device_token").ok());
    account.answer_with([](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(testing::http_reply(404));
    });
}

}  // namespace
}  // namespace talvoria::commands::cloud
