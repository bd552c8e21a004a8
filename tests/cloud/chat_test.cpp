/*
 * Runs cloud_chat and cloud_chat_cancel through the command table against local servers that play
 * the providers. A test saves keys, points the Endpoints at its server, calls use_cloud and starts
 * a chat. It then compares three things: the request the server received, the pieces that reached
 * the page's channel and the final answer, which is null on success or an error sentence. Servers
 * and tests run side by side, so shared counters are atomic, shared lists are locked, and a server
 * that splits its output waits for the page to receive one part before it writes the next.
 */
#include "cloud/cloud.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "cloud/gcp.hpp"
#include "commands/dispatcher.hpp"
#include "platform/crypto.hpp"
#include "shell/headless_app.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "support/account_stand_in.hpp"
#include "support/cloud_app.hpp"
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

// The channel that chat_arguments hands to the command and that pieces() reads from, so both have
// to use the same number.
constexpr std::uint64_t k_channel = 41;
constexpr std::string_view k_cut_off = "The answer was cut off. Try again.";

// cloud_chat through the application's real command table, its pieces recorded in order.
class CloudChat : public testing::CloudAppTest {
protected:
    // Builds the arguments the page would send. The request id is what a later cloud_chat_cancel
    // refers to, so chats in one test use ids of their own unless a repeated id is the point.
    Json chat_arguments(std::string request_id, std::string connection, std::string model,
                        Json body = {{"stream", true}, {"messages", Json::array()}}) {
        return {{"requestId", std::move(request_id)},
                {"connectionId", std::move(connection)},
                {"model", std::move(model)},
                {"body", std::move(body)},
                {"onChunk", {{"__channel", k_channel}}}};
    }

    // Starts a chat and waits for its final answer. A test that has to act while the answer is
    // still streaming calls start and finish itself.
    shell::Answer chat(Json arguments) {
        auto answer = start("cloud_chat", std::move(arguments));
        return finish(answer);
    }

    // Returns all pieces the channel has received so far, in order. They add up over the chats of
    // a test, so a second chat's pieces come after those of the first.
    std::vector<std::string> pieces() {
        std::vector<std::string> texts;
        for (const Json& value : app.channel_values(k_channel))
            texts.push_back(value.get<std::string>());
        return texts;
    }

    // Puts the pieces back together for tests where the place of the cuts between them isn't
    // fixed.
    static std::string joined(const std::vector<std::string>& texts) {
        std::string all;
        for (const auto& text : texts)
            all += text;
        return all;
    }

    // Waits until the page has received `count` pieces, so a stand-in can split what it writes.
    bool received(std::size_t count) { return app.wait_for_channel_messages(count, 10s); }
};

TEST_F(CloudChat, OpenAiStreamArrivesPieceByPieceWithCharactersWhole) {
    ASSERT_TRUE(secrets::set_password("provider:openai", "sk-test").ok());
    ProviderStandIn openai([&](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(stream_head());
        // The write stops after C3, the first of the two bytes of ü. That byte has to be held
        // back, so the first piece ends at "Gr".
        connection.write("data: {\"choices\":[{\"delta\":{\"content\":\"Gr\xC3");
        // Without this wait two writes could reach the app in one read, and the pieces would no
        // longer be predictable. If it times out the server just goes on, and the comparison of
        // the pieces shows the difference.
        received(1);
        // Completes ü with BC, sends ß whole as C3 9F and then two of the three bytes of the euro
        // sign. The second piece is therefore "üß", with E2 82 kept for the third.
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
    // Four writes give four pieces, but the cuts have moved to character borders. Joined, they are
    // the same bytes the server sent.
    EXPECT_EQ(texts, (std::vector<std::string>{"data: {\"choices\":[{\"delta\":{\"content\":\"Gr",
                                               "\xC3\xBC\xC3\x9F", "\xE2\x82\xAC\"}}]}\n\n",
                                               "data: [DONE]\n\n"}));
}

TEST_F(CloudChat, AnthropicStreamEndsAtMessageStopOrIsCutOff) {
    ASSERT_TRUE(secrets::set_password("provider:anthropic", "ak-test").ok());
    // Both replies send these two events. Only the message_stop event that follows in the first
    // one tells a complete answer from a broken connection.
    const std::string events =
        "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
        "event: content_block_delta\n"
        "data: "
        "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}"
        "\n\n";
    // Numbers the replies over both chats: the first finds 0 and gets the closing event, the
    // second finds 1 and gets none.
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

    // The closing event uses CRLF line ends while the earlier events use LF, so the end has to be
    // recognized with either.
    auto whole = chat(chat_arguments("anthropic-1", "anthropic", "claude-3-5-haiku-latest"));
    EXPECT_TRUE(is_null(whole)) << error_of(whole);
    auto request = anthropic.requests().at(0);
    EXPECT_EQ(request.target, "/v1/messages");
    // The key goes into x-api-key here, and no bearer header may be sent beside it.
    EXPECT_EQ(request.header("x-api-key"), "ak-test");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(request.has_header("authorization"));

    // The channel still holds the first chat's pieces, so this count marks where those of the
    // second begin.
    auto before = pieces().size();
    auto cut = chat(chat_arguments("anthropic-2", "anthropic", "claude-3-5-haiku-latest"));
    EXPECT_EQ(error_of(cut), k_cut_off);
    auto texts = pieces();
    // Joined before comparing, because the events may have arrived in one piece or in several.
    EXPECT_EQ(joined({texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end()}), events)
        << "what arrived before the end stays delivered";
}

TEST_F(CloudChat, OllamaServerIsAskedOnItsOwnChatAddressWithoutAKey) {
    ProviderStandIn ollama([&](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(stream_head("application/x-ndjson"));
        connection.write(
            "{\"message\":{\"role\":\"assistant\",\"content\":\"Hel\"},\"done\":false}\n");
        received(1);
        // The last line has no line end. Its "done":true still finishes the answer, and the
        // unfinished line has to be delivered and not held back.
        connection.write("{\"message\":{\"role\":\"assistant\",\"content\":\"lo\"},\"done\":true}");
    });
    // The saved address ends in /v1/, the OpenAI-style path. With the ollama flag set the request
    // has to go to /api/chat on the same server, so that part of the path is removed first.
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

// A custom server's key lives only in the keychain; once the keychain lost it (a reset keyring),
// the request goes without one and the server's refusal is about the missing key, not a wrong one.
TEST_F(CloudChat, CustomServerWhoseKeyWasLostAsksForTheKeyAgain) {
    // Refuses every request with 401, whether or not it carries a key, so the difference between
    // the two sentences comes from what the app knows about its saved key.
    ProviderStandIn server([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(
            testing::http_reply(401, R"({"error":{"message":"You didn't provide an API key."}})"));
    });
    use_cloud(Endpoints(), Json::array({{{"id", "custom-0000000b"},
                                         {"kind", "custom"},
                                         {"name", "Team server"},
                                         {"settings", {{"baseUrl", server.origin() + "/v1"}}}}})
                               .dump());

    // A custom connection without a key is still asked, unlike Gemini or Bedrock further down,
    // which are refused before a request is made.
    auto answer = chat(chat_arguments("lost-key", "custom-0000000b", "team-model"));
    EXPECT_EQ(error_of(answer),
              "The server asks for an API key, and none is saved for this connection (a reset "
              "keychain loses its keys). Enter the key again in Settings (HTTP 401): You didn't "
              "provide an API key.");
    // Looked at before the second chat adds another request to this server.
    EXPECT_FALSE(server.single_request().has_header("authorization"));

    // With the key entered again, the same refusal is about that key.
    ASSERT_TRUE(secrets::set_password("connection:custom-0000000b", "team-key").ok());
    answer = chat(chat_arguments("wrong-key", "custom-0000000b", "team-model"));
    EXPECT_EQ(error_of(answer),
              "The API key was refused (wrong, expired, or without access) (HTTP 401): You didn't "
              "provide an API key.");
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
    // The connection's kind decides, not the flag alone: for OpenAI the request still goes to
    // /v1/chat/completions.
    arguments["ollama"] = true;
    EXPECT_TRUE(is_null(chat(arguments)));
    EXPECT_EQ(openai.single_request().target, "/v1/chat/completions");
}

TEST_F(CloudChat, BedrockEventStreamIsReencodedAsServerSentEvents) {
    // Only the secret half of the AWS key pair is in the keychain. The access key id comes from
    // the connection's settings and shows up in the Credential part of the signature.
    ASSERT_TRUE(secrets::set_password("connection:bedrock-0000000b",
                                      "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
                    .ok());
    const std::string start = testing::converse_event("messageStart", R"({"role":"assistant"})");
    const std::string delta = testing::converse_event(
        "contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hé"}})");
    const std::string stop = testing::converse_event("messageStop", R"({"stopReason":"end_turn"})");
    std::atomic<int> replies = 0;
    ProviderStandIn bedrock([&](const ReceivedRequest&, ServerConnection& connection) {
        // Taken once per request, because the branches below need the same number: 0 for a whole
        // stream, 1 for one cut short, 2 for a damaged one.
        const int reply = replies++;
        connection.write(stream_head("application/vnd.amazon.eventstream"));
        if (reply == 0) {
            // The first message is whole and gives a piece at once, while 30 bytes of the second
            // are kept back until the rest comes.
            connection.write(start + delta.substr(0, 30));
            received(1);
            connection.write(delta.substr(30) + stop);
        } else if (reply == 1) {
            connection.write(start + stop.substr(0, stop.size() - 1));  // ends inside a message
        } else {
            std::string broken = start;
            // The last four bytes of a message are its checksum. Flipping a bit in one of them
            // leaves the lengths readable, so the failure comes from the checksum comparison.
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
    // The colon in the model name is escaped as %3A in the path. Left as it is, the address would
    // differ from the one that gets signed.
    EXPECT_EQ(request.target, "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse-stream");
    EXPECT_TRUE(
        request.header("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"))
        << request.header("authorization");
    // The signature covers this hash, so it has to be taken from the very bytes that were posted.
    EXPECT_EQ(request.header("x-amz-content-sha256"), platform::sha256_hex(request.body));
    // The form is 20260102T030405Z: 8 digits, a T, 6 digits and a Z make 16 characters.
    EXPECT_EQ(request.header("x-amz-date").size(), 16u);

    // Two pieces for three events: the rest of the second message came together with the third,
    // and what one read completes is passed on together.
    EXPECT_EQ(pieces(), (std::vector<std::string>{
                            "data: {\"role\":\"assistant\",\"type\":\"messageStart\"}\n\n",
                            "data: {\"contentBlockIndex\":0,\"delta\":{\"text\":\"Hé\"},"
                            "\"type\":\"contentBlockDelta\"}\n\n"
                            "data: {\"stopReason\":\"end_turn\",\"type\":\"messageStop\"}\n\n"}));

    // The second stream lacks just its final byte. Stopping inside a message counts as a cut-off
    // answer, while the damaged third one is reported as unreadable.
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
    // Splits the key file: the private key goes into the keychain, and the project, the address
    // and the key id are repeated in the connection's settings below. The app has to bring both
    // halves together again to sign in.
    auto key = gcp::parse_key_file(file.dump()).value();
    ASSERT_TRUE(secrets::set_secret("connection:vertex-0000000c", key.key).ok());

    testing::GoogleTokenStandIn google;
    ProviderStandIn vertex([&](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(stream_head());
        connection.write("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    });
    Endpoints endpoints;
    endpoints.vertex = vertex.origin();
    // The sign-in goes to a server of its own, so a chat here takes two steps: a token first, then
    // the request to Vertex that carries it.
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
    // The text after << is evaluated only when the check fails, so front() isn't called on an
    // empty list.
    EXPECT_TRUE(google.problems().empty()) << google.problems().front();
    const ReceivedRequest request = vertex.single_request();
    // Project, region and model all become parts of the path. The @ in the model name stays
    // unescaped, unlike the colon in a Bedrock name.
    EXPECT_EQ(request.target,
              "/v1/projects/proj-7/locations/us-east5/publishers/anthropic/models/"
              "claude-3-5-sonnet-v2@20241022:streamRawPredict");
    EXPECT_EQ(request.header("authorization"), "Bearer token-1");
}

TEST_F(CloudChat, HostedModelsUseTheDeviceToken) {
    // One shared instance serves the account address, so a handler set here stays in place until
    // another one replaces it.
    auto& account = testing::AccountStandIn::instance();
    std::atomic<int> replies = 0;
    std::vector<ReceivedRequest> requests;
    std::mutex requests_mutex;
    // The handler refers to the three local variables above, which is why it has to be replaced
    // before the test ends.
    account.answer_with([&](ServerConnection& connection) {
        auto request = connection.read_request();
        if (!request)
            return;
        {
            // The handler and the test body can run at the same time, so the list is touched only
            // under the lock.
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

    // Saved here and deleted again before the third chat, with no new call of use_cloud in
    // between. The token is therefore looked up for each chat and not kept from the start.
    ASSERT_TRUE(secrets::set_password("account:device_token", "device-9").ok());
    auto answer = chat(chat_arguments("hosted-1", "hosted", "talvoria-large"));
    EXPECT_TRUE(is_null(answer)) << error_of(answer);
    EXPECT_EQ(pieces(), std::vector<std::string>{"data: {\"choices\":[]}\n\n"});
    // The sentence joins two fields of the reply: the message as it came, then "It resets" with
    // the value of resetsAt.
    EXPECT_EQ(error_of(chat(chat_arguments("hosted-2", "hosted", "talvoria-large"))),
              "You've used today's hosted messages. It resets tomorrow.");

    ASSERT_TRUE(secrets::delete_entry("account:device_token").ok());
    EXPECT_EQ(error_of(chat(chat_arguments("hosted-3", "hosted", "talvoria-large"))),
              "Sign in on the Account page to use hosted models.");
    // Replaces the handler that refers to this test's variables, since a request arriving after
    // the test would otherwise use them when they no longer exist.
    account.answer_with([](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(testing::http_reply(404));
    });
    std::lock_guard lock(requests_mutex);
    // Three chats but two requests: the one without a token was answered by the app itself.
    ASSERT_EQ(requests.size(), 2u) << "no request without a token";
    EXPECT_EQ(requests[0].target, "/api/hosted/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer device-9");
}

TEST_F(CloudChat, RefusedRequestsAnswerTheirSentenceAndSendNothing) {
    ASSERT_TRUE(secrets::set_password("provider:openrouter", "or-test").ok());
    // The address the 302 reply points to. A request arriving here would mean that the redirect
    // was followed and the key carried along.
    ProviderStandIn elsewhere([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(testing::http_reply(200, "data: stolen\n\n"));
    });
    struct Case {
        int status;
        std::string body;
        std::string sentence;
    };
    // Most sentences add the server's own words after the status. For 429 the "raw" field holds
    // another JSON text inside a string, and its message is appended to the outer one. The HTML
    // body of the 502 is left out, as it has no message to quote.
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
        // Replies are matched to cases by order of arrival, so the chats have to run one after
        // another in the order of the table. A repeated request would shift every later reply, and
        // one beyond the table would make at() throw.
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
    // The body of a refused request becomes part of the error sentence and is never passed to the
    // page as a piece of an answer.
    EXPECT_TRUE(app.channel_messages().empty());
    EXPECT_TRUE(elsewhere.requests().empty()) << "the redirect was not followed";
    EXPECT_EQ(openrouter.requests().at(0).header("authorization"), "Bearer or-test");
    EXPECT_EQ(openrouter.requests().at(0).header("x-title"), "Talvoria");
}

TEST_F(CloudChat, RequestsThatCannotBeMadeAreRefusedBeforeAnyIsSent) {
    // Gemini's case expects the sentence about a missing key, so no saved one may remain.
    ASSERT_TRUE(secrets::delete_entry("provider:gemini").ok());
    ASSERT_TRUE(secrets::set_password("provider:openai", "sk-test").ok());
    ASSERT_TRUE(secrets::set_password("connection:custom-0000000d", "").ok());
    ProviderStandIn provider([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(testing::http_reply(200, ""));
    });
    Endpoints endpoints;
    endpoints.openai = provider.origin();
    endpoints.gemini = provider.origin();
    // The first address lacks the colon after http and can't be parsed. The Bedrock connection
    // chooses an API key but has none saved.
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
    // Some cases also fix the order of the checks. The Bedrock connection has no key in either of
    // its cases, yet "a/b" is answered with the sentence about the model name, so the name is
    // checked before the key. A slash is refused for Bedrock but accepted for OpenRouter, where
    // the test above uses openai/gpt-4o.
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
    // Both OpenAI and Gemini point at this server, so an early request from either would be seen
    // here.
    EXPECT_TRUE(provider.requests().empty());
    EXPECT_TRUE(app.channel_messages().empty());

    auto unreachable_endpoints = Endpoints();
    // Nothing listens on this port, so the connection is refused at once and the test doesn't have
    // to sit out a timeout.
    unreachable_endpoints.openai = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    // The state is emptied so that use_cloud can set up the other endpoints. Runtime and
    // ChatCancels have to be put back first, and the fixture's runtime pointer has to follow the
    // new Runtime.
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

    // The cancel is sent before a chat with this id exists. It has to be remembered, because the
    // two commands can arrive in either order.
    auto cancel = start("cloud_chat_cancel", {{"requestId", "early-1"}});
    EXPECT_TRUE(is_null(finish(cancel)));
    // The chat finds the cancel waiting and answers null without a request or a piece. A cancelled
    // chat counts as finished, not as failed.
    EXPECT_TRUE(is_null(chat(chat_arguments("early-1", "openai", "gpt-4o"))));
    EXPECT_TRUE(openai.requests().empty());
    EXPECT_TRUE(app.channel_messages().empty());

    // The id was forgotten: the same id runs normally the next time.
    EXPECT_TRUE(is_null(chat(chat_arguments("early-1", "openai", "gpt-4o"))));
    EXPECT_EQ(openai.requests().size(), 1u);
}

TEST_F(CloudChat, CancelWhileStreamingStopsAtOnceAndKeepsWhatArrived) {
    ASSERT_TRUE(secrets::set_password("provider:openai", "sk-test").ok());
    // Declared before the server, so it is destroyed after it and the handler can still fulfil it
    // while the server shuts down.
    std::promise<void> hung_up;
    ProviderStandIn openai([&](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(stream_head());
        connection.write("data: {\"choices\":[{\"delta\":{\"content\":\"Once\"}}]}\n\n");
        // Keeps the answer open without sending more, so only the app can end this chat.
        connection.wait_until_closed();
        hung_up.set_value();
    });
    Endpoints endpoints;
    endpoints.openai = openai.origin();
    use_cloud(endpoints);

    auto answer = start("cloud_chat", chat_arguments("mid-1", "openai", "gpt-4o"));
    // Makes sure the stream is running. A cancel sent sooner could take the path of the test
    // above, where no request is made at all.
    ASSERT_TRUE(received(1));
    auto cancel = start("cloud_chat_cancel", {{"requestId", "mid-1"}});
    EXPECT_TRUE(is_null(finish(cancel)));
    // The chat's own answer comes back as null too, even though the stream never reached its
    // closing line.
    EXPECT_TRUE(is_null(finish(answer)));
    // The server may notice the hang-up a little after the chat has answered, so this waits, but
    // for ten seconds at most.
    EXPECT_EQ(hung_up.get_future().wait_for(10s), std::future_status::ready)
        << "the connection to the provider is dropped";
    EXPECT_EQ(pieces(), std::vector<std::string>{
                            "data: {\"choices\":[{\"delta\":{\"content\":\"Once\"}}]}\n\n"});
}

TEST_F(CloudChat, EndlessAnswerIsDroppedAtTheCancelThoughAProgramStartedMeanwhile) {
    ASSERT_TRUE(secrets::set_password("provider:openai", "sk-test").ok());
    std::promise<void> hung_up;
    ProviderStandIn openai([&](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(stream_head());
        const std::string piece = "data: {\"choices\":[{\"delta\":{\"content\":\"" +
                                  std::string(4000, 'x') + "\"}}]}\n\n";
        // Writes until the connection fails, so the loop ends only when the other side is really
        // closed. Unlike in the test above, data is still on its way when the cancel comes.
        while (connection.write(piece)) {
        }
        hung_up.set_value();
    });
    Endpoints endpoints;
    endpoints.openai = openai.origin();
    use_cloud(endpoints);
    // Counts pieces as they are relayed, which shows that the stream is flowing before the next
    // step begins.
    std::atomic<std::size_t> relayed{0};
    app.set_channel_listener([&](std::uint64_t, const Json&) { ++relayed; });

    auto answer = start("cloud_chat", chat_arguments("endless-1", "openai", "gpt-4o"));
    // Checks every 10 ms, up to 1000 times, so it gives up after about ten seconds. The assertion
    // below then stops the test before a program is started.
    for (int waited = 0; relayed.load() < 100 && waited < 1000; ++waited)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(relayed.load(), 100u);
    // A program started by other means than the app's own launcher (a library's, the app starting
    // itself again) inherits every descriptor that is not marked close-on-exec.
    pid_t child = 0;
    // The argument list needs pointers to writable characters and a null at its end, so the words
    // are held in strings that outlive the call.
    std::string program = "sleep";
    std::string seconds = "30";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    // The program sleeps for 30 seconds, far longer than the 5 seconds allowed below. If it had
    // inherited the connection's descriptor, the app's closing its own copy wouldn't end the
    // connection, and the server could go on writing.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

    auto cancel = start("cloud_chat_cancel", {{"requestId", "endless-1"}});
    EXPECT_TRUE(is_null(finish(cancel)));
    EXPECT_TRUE(is_null(finish(answer)));
    // An EXPECT and not an ASSERT, so that a failure still reaches the lines below that end the
    // child and collect its exit status.
    EXPECT_EQ(hung_up.get_future().wait_for(5s), std::future_status::ready)
        << "the connection to the provider stays open after the cancel";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace talvoria::commands::cloud
