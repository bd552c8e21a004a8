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

// The connection commands through the real command table, with keys in the private keychain and
// the list in a real "talvoria.db".
class CloudConnections : public testing::CloudAppTest {
protected:
    // A skip in the base set-up only returns from that function, so IsSkipped is asked before
    // going on. The database is placed in the app state, where the commands find it. The delete
    // loop needs deleting a missing entry to count as success, since these keys may never have
    // been stored.
    void SetUp() override {
        CloudAppTest::SetUp();
        if (IsSkipped())
            return;
        db = &app.state().emplace<store::Db>(store::open(folder.path() / "talvoria.db").value());
        // Each test starts without keys of the built-in providers.
        for (std::string_view kind : {"openai", "anthropic", "gemini", "openrouter"})
            ASSERT_TRUE(secrets::delete_entry(fmt::format("provider:{}", kind)).ok());
    }

    // Folds both outcomes into one value: a failed command becomes {"error": message}, any other
    // answer is returned as it is. Tests can therefore index ["error"] directly; on a null or
    // object answer without that key the lookup gives null, and the comparison with the expected
    // text fails.
    Json call(std::string name, Json arguments = Json::object()) {
        auto answer = start(std::move(name), std::move(arguments));
        auto answered = finish(answer);
        if (!std::holds_alternative<Json>(answered))
            return Json{{"error", error_of(answered)}};
        return std::get<Json>(answered);
    }

    // Returns the row's raw text, not parsed JSON, so tests can compare it exactly. A missing
    // setting reads as empty text, and the database access ends on return, before the next command
    // runs.
    std::string stored_row() {
        auto access = db->access().value();
        return store::get_setting(access.connection(), "cloud.connections").value().value_or("");
    }

    // Builds the connection argument for a custom server. The name is padded with spaces and is
    // expected back as "Server"; without an id argument the saved connection is expected back with
    // a generated one.
    static Json custom(std::string address, std::string id = "",
                       Json models = Json::array({"mine"})) {
        return {{"id", std::move(id)},
                {"kind", "custom"},
                {"name", "  Server  "},
                {"settings", {{"baseUrl", std::move(address)}, {"models", std::move(models)}}}};
    }

    // Points at the object the app state owns, so it must not be deleted here. It stays null when
    // the test is skipped.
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
    // Index 2 is Gemini and index 0 OpenAI by the order checked just above.
    EXPECT_EQ(list[2]["name"], "Google Gemini");
    EXPECT_EQ(list[0]["hasKey"], false);

    ASSERT_TRUE(secrets::set_password("provider:openai", "").ok());
    EXPECT_EQ(call("cloud_connections")[0]["hasKey"], false) << "an empty key is no key";
}

TEST_F(CloudConnections, CustomServerIsSavedAfterItsModelsAreListed) {
    // Any path other than the model list gets a 404, so whatever else the app asks this server for
    // is answered as not found.
    ProviderStandIn server([](const ReceivedRequest& request, ServerConnection& connection) {
        if (request.target == "/v1/models")
            connection.write(testing::http_reply(
                200, R"({"data":[{"id":"zeta"},{"id":"mine"},{"id":"alpha"}]})"));
        else
            connection.write(testing::http_reply(404));
    });
    // An entry of a kind the app does not know. It has to survive a save and a delete of another
    // connection unchanged.
    const std::string unreadable = R"({"kind":"mistral","id":"keep-me"})";
    use_cloud(Endpoints(), "[" + unreadable + "]");

    // Save normalizes its input: the address ending in /v1/ is kept as /v1, and the spaces around
    // the name and the key are dropped before the key is sent or stored.
    Json saved = call("cloud_connection_save",
                      {{"connection", custom(server.url("/v1/"))}, {"secret", " sk-custom-key "}});
    ASSERT_FALSE(saved.contains("error")) << saved.dump();
    const std::string id = saved["connection"]["id"];
    // regex_match must cover the whole id, so custom-1a2b3c4d passes while a ninth hex digit would
    // fail.
    EXPECT_TRUE(std::regex_match(id, std::regex("custom-[0-9a-f]{8}"))) << id;
    EXPECT_EQ(saved["connection"]["name"], "Server");
    EXPECT_EQ(saved["connection"]["settings"]["baseUrl"], server.url("/v1"));
    EXPECT_EQ(saved["connection"]["hasKey"], true);
    // The server lists zeta, mine, alpha and the connection already names mine. So mine comes
    // first and appears once, followed by alpha and zeta.
    std::vector<std::string> models;
    for (const Json& model : saved["models"])
        models.push_back(model["id"]);
    EXPECT_EQ(models, (std::vector<std::string>{"mine", "alpha", "zeta"}))
        << "saved names first, then the listed ones sorted";
    // Added connections keep their key under "connection:" plus the id, while built-in providers
    // use "provider:" plus the kind.
    EXPECT_EQ(secrets::get_password("connection:" + id).value(), "sk-custom-key");
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-custom-key");

    const std::string row = stored_row();
    // The search text has no space after the colon, so it matches only compactly written JSON.
    EXPECT_NE(row.find("\"id\":\"" + id + "\""), std::string::npos) << row;
    EXPECT_LT(row.find(id), row.find("keep-me")) << "the unreadable entry stays, after";
    EXPECT_EQ(row.find("sk-custom-key"), std::string::npos) << "the key is in no file";

    // A name change keeps the stored key; a new address without the key again is refused.
    Json renamed = custom(server.url("/v1"), id);
    renamed["name"] = "Renamed";
    Json again = call("cloud_connection_save", {{"connection", renamed}});
    EXPECT_EQ(again["connection"]["hasKey"], true) << again.dump();
    EXPECT_EQ(call("cloud_models", {{"id", id}}).size(), 3u);
    // Host and port are the same as before and only the path differs, so the path counts as part
    // of the address a key belongs to.
    Json moved =
        call("cloud_connection_save", {{"connection", custom(server.url("/other/v1"), id)}});
    EXPECT_EQ(moved["error"],
              "The address changed, so enter the key again: a key is only sent to the address "
              "it was saved for.");

    // The id belongs to the custom connection. The kind mismatch is reported even though a key is
    // given and the settings are empty.
    EXPECT_EQ(call("cloud_connection_save",
                   {{"connection", {{"id", id}, {"kind", "azure"}, {"settings", Json::object()}}},
                    {"secret", "sk-custom-key"}})["error"],
              "That connection is of another kind.");

    // Null is the success answer of a delete. The key goes with the connection, and the row must
    // equal the original text exactly, including "kind" standing before "id".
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

    // The id sent here has no effect: for a built-in provider the kind decides, and the answer
    // carries "openai".
    auto save = [&](std::string key) {
        return call("cloud_connection_save",
                    {{"connection", {{"id", "ignored"}, {"kind", "openai"}, {"name", "x"}}},
                     {"secret", std::move(key)}});
    };
    // One key is too short and the other has a space inside. Both are refused before any request
    // goes out, which the empty request list confirms.
    EXPECT_EQ(save("sk-1234")["error"], "That doesn't look like an API key.");
    EXPECT_EQ(save("sk-12 34567")["error"], "That doesn't look like an API key.");
    EXPECT_TRUE(openai.requests().empty());

    Json saved = save("sk-first-key");
    EXPECT_EQ(saved["connection"]["id"], "openai") << saved.dump();
    EXPECT_EQ(saved["models"][0]["id"], "gpt-4o");
    EXPECT_EQ(openai.requests().back().target, "/v1/models");
    // From here the provider refuses each key. The new key must be tried before it is stored,
    // otherwise the failed save would replace the working sk-first-key.
    accept = false;
    EXPECT_EQ(save("sk-second-key")["error"],
              "The API key was refused (wrong, expired, or without access) (HTTP 401): bad key");
    EXPECT_EQ(secrets::get_password("provider:openai").value(), "sk-first-key");

    EXPECT_EQ(call("cloud_connection_save",
                   {{"connection", {{"kind", "hosted"}}}, {"secret", "x"}})["error"],
              "Hosted models come with your account: sign in on the Account page.");

    // Deleting a built-in removes only its key; it stays first in the list with hasKey false.
    // Repeating the delete, or deleting the hosted entry, also succeeds.
    EXPECT_TRUE(call("cloud_connection_delete", {{"id", "openai"}}).is_null());
    EXPECT_EQ(call("cloud_connections")[0]["hasKey"], false);
    EXPECT_TRUE(call("cloud_connection_delete", {{"id", "openai"}}).is_null());
    EXPECT_TRUE(call("cloud_connection_delete", {{"id", "hosted"}}).is_null());
    EXPECT_EQ(call("cloud_models", {{"id", "openai"}})["error"],
              "No key saved for OpenAI. Add one in Settings.");
}

TEST_F(CloudConnections, OllamaServerListsItsModelsWithTheirContexts) {
    // The body of /api/show is compared as exact text; any other body falls through to the 404 and
    // llama3 would lose its context.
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
    // The address ends in /v1/, yet the Ollama paths are expected at the server's root. The saved
    // name "gone" is kept without a context although the server does not list it, while llama3
    // gets 32768 from the num_ctx parameter. No key is needed.
    Json saved = call("cloud_connection_save",
                      {{"connection", custom(ollama.url("/v1/"), "", Json::array({"gone"}))}});
    ASSERT_FALSE(saved.contains("error")) << saved.dump();
    EXPECT_EQ(saved["connection"]["hasKey"], false);
    EXPECT_EQ(saved["models"], Json::parse(R"([{"id":"gone","name":"gone","server":"ollama"},
                  {"id":"llama3","name":"llama3","context":32768,"server":"ollama"}])"));
}

TEST_F(CloudConnections, BedrockAndAzureListWithTheirKeys) {
    // Requests other than the foundation models get the inference profiles. Each list holds one
    // entry, m and us.m, which makes the two models expected below.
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
    // front() is the first request of the whole test, so the save refused for its missing key sent
    // nothing before it.
    EXPECT_EQ(aws.requests().front().target, "/foundation-models?byOutputModality=TEXT");
    EXPECT_EQ(aws.requests().front().header("authorization"), "Bearer bedrock-api-key");
}

TEST_F(CloudConnections, AListThatCouldNotBeReadIsNeverOverwritten) {
    // A row that the state could not read at start (here: the settings table is gone).
    {
        // The enclosing braces end this access before load uses the same database.
        auto access = db->access().value();
        ASSERT_TRUE(access.connection().execute_batch("DROP TABLE settings").ok());
    }
    // Loading succeeds even though the list is unreadable; the failure is only remembered in
    // stored_list_read. The new state must be handed to the app before the command runs, because
    // the save is refused on that flag.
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
    // The region is blank, the project ID is missing and the client email is made up, so the
    // answer shows which values come from the key file. The inner braces around the single model
    // name make a one-element array.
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
    // The same settings that failed above now pass, because the project ID is taken from the file.
    // The blank region becomes "global", and the file's client email replaces the one sent in.
    Json saved = call("cloud_connection_save", {{"connection", vertex}, {"secret", file.dump()}});
    ASSERT_FALSE(saved.contains("error")) << saved.dump();
    const Json& settings = saved["connection"]["settings"];
    EXPECT_EQ(settings["projectId"], "proj-from-file");
    EXPECT_EQ(settings["region"], "global");
    EXPECT_EQ(settings["clientEmail"], "chat@proj.iam.gserviceaccount.com");
    EXPECT_EQ(saved["models"],
              Json::parse(R"([{"id":"gemini-2.0-flash","name":"gemini-2.0-flash"}])"));
    // One token in total: the accepted save asked for it, and the two refused saves asked for
    // none.
    EXPECT_EQ(google.tokens_issued(), 1);
    const std::string id = saved["connection"]["id"];
    // Only the key parsed out of the file is stored, as bytes, not the file's JSON text.
    auto stored = secrets::get_secret("connection:" + id);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, gcp::parse_key_file(file.dump()).value().key);
}

TEST_F(CloudConnections, OpenRouterChecksTheKeyFirstAndHostedNeedsTheAccount) {
    // The key check fails while any other path would succeed, so asking for the models first would
    // show up as a second request.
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
    // With a token present the account is asked and answers 401. Only the presence of an error is
    // checked, not its text.
    ASSERT_TRUE(secrets::set_password("account:device_token", "device-1").ok());
    const Json refused = call("cloud_models", {{"id", "hosted"}});
    EXPECT_TRUE(refused.contains("error")) << refused.dump();
    // Of the two models offered, the one without a name is left out of the result.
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
