/*
 * Runs the connector commands against a server started for each test and checks both the JSON
 * answers and what they leave behind. A probe that ends in "ready" stores the address, and the
 * token if one was given, as the pending server held in the application's state. Adding a
 * connector draws on that pending server, so a matching probe has to come first, and a successful
 * add clears it. The probe tests cover token handling and the next step a refusal asks for, while
 * the add tests follow the result into the keychain, the tool cache and the database.
 */
#include "connectors/custom_connectors_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "connectors/connectors.hpp"
#include "platform/runtime.hpp"
#include "platform/web_url.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/mcp_stand_in.hpp"
#include "support/metadata_stand_in.hpp"
#include "support/private_keychain.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::custom_connectors {
namespace {

using platform::Json;

// Meant for addresses known to parse: the result is unwrapped with no branch for failure.
platform::WebUrl web_address(std::string_view text) {
    return platform::parse_web_url(text).value();
}

// A real database, the private keychain and the application's real command table, with our SDK
// server asking for a token and a metadata server of ours that its challenge points at.
class ConnectorCustomTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, so the pointers below are not used while still
        // null.
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        // These objects live in the application's state and the fixture keeps only pointers to
        // them. That is why a test can dispatch a command and then see its effect through
        // `connectors` or `db`.
        runtime = &app.state().emplace<platform::Runtime>(2, 4);
        db = &app.state().emplace<store::Db>(store::open(folder.path() / "talvoria.db").value());
        connectors = &app.state().emplace<connectors::Connectors>();
    }

    // Our SDK server, taking only `token`, answering others with `challenge` (when given).
    testing::McpHttpStandIn server_asking(std::optional<std::string> challenge,
                                          std::string token = "secret-1") {
        // With a challenge the arguments end up as --json --bearer secret-1 --challenge followed
        // by the header text; without one the last two are left out.
        std::vector<std::string> modes{"--json", "--bearer", token};
        if (challenge) {
            modes.push_back("--challenge");
            modes.push_back(*challenge);
        }
        return testing::McpHttpStandIn::ours(*runtime, modes);
    }
    // For "/resource" this gives Bearer resource_metadata="<metadata origin>/resource", which
    // sends a client to whatever document the test serves at that path.
    std::string challenge_to(const std::string& path) {
        return fmt::format(R"(Bearer resource_metadata="{}")", metadata.url(path));
    }

    // Without a token the "token" key is left out altogether; a blank string is still sent, so the
    // two cases can be tested apart.
    Json probe(const std::string& url, std::optional<std::string> token = std::nullopt) {
        Json arguments = {{"url", url}};
        if (token)
            arguments["token"] = *token;
        return testing::answer_json(testing::dispatch_call(app, "connector_probe", arguments));
    }

    // Order matters: the application is built from the folder's path, and since members are
    // destroyed in reverse, it is gone before the folder is.
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    platform::Runtime* runtime = nullptr;
    store::Db* db = nullptr;
    connectors::Connectors* connectors = nullptr;
    testing::MetadataStandIn metadata;
};

using ConnectorCustomProbe = ConnectorCustomTest;

// The address is given blanks around it and a fragment, and the token is two blanks. The answer
// and the pending server must still hold the plain address, and a blank token must count as none.
TEST_F(ConnectorCustomProbe, AServerThatListsWithoutATokenIsReadyWithoutDiscovery) {
    auto open = testing::McpHttpStandIn::ours(*runtime, {"--json"});
    auto answer = probe("  " + open.url() + "#tools ", "  ");
    ASSERT_EQ(answer.value("needs", ""), "ready") << answer.dump();
    EXPECT_EQ(answer["url"], open.url());
    EXPECT_EQ(answer["tools"].size(), 5u);
    auto pending = connectors->pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->url, open.url());
    EXPECT_FALSE(pending->tokens);
    // Only the listing's own requests reached the server: no discovery, no authorization.
    const Json stats = open.stats();
    // An empty request list would pass this loop, but the five tools checked above can only have
    // come from requests.
    for (const Json& request : stats["requests"]) {
        EXPECT_NE(request["method"], nullptr) << request.dump();
        EXPECT_EQ(request["authorization"], nullptr);
    }
}

// A refused pasted token ends the probe with an error. Although the challenge names a metadata
// address, it is not followed, and nothing is left pending.
TEST_F(ConnectorCustomProbe, APastedTokenIsSentCleanAndKeptWithThePendingServer) {
    auto asking = server_asking(challenge_to("/resource"));
    auto refused = probe(asking.url(), "Bearer wrong");
    EXPECT_EQ(refused, Json({{"error", "The server refused this token. Check it and try again."}}));
    EXPECT_FALSE(connectors->pending());
    EXPECT_TRUE(metadata.requested().empty());

    // Outer blanks and the scheme word are removed before the token is kept, so " Bearer secret-1
    // " is stored as "secret-1" and goes out with a single "Bearer" in front.
    auto answer = probe(asking.url(), " Bearer secret-1 ");
    ASSERT_EQ(answer.value("needs", ""), "ready") << answer.dump();
    auto pending = connectors->pending();
    ASSERT_TRUE(pending && pending->tokens);
    EXPECT_EQ(pending->tokens->access, "secret-1");
    EXPECT_FALSE(pending->tokens->refresh);
    EXPECT_EQ(asking.stats()["requests"].back()["authorization"], "Bearer secret-1");
}

// A token that is not one word of visible ASCII would put headers of its own into the request;
// it is refused before the server hears anything.
TEST_F(ConnectorCustomProbe, APastedTokenWithLineBreaksOrBlanksInsideIsRefused) {
    auto asking = server_asking(challenge_to("/resource"));
    // The second entry shows that a leading "Bearer" does not get the rest past the check. The
    // entry with a zero byte needs its length of 7 spelled out, or the string would end after
    // "abc". The last one holds an accented letter, two bytes in UTF-8 and both outside ASCII.
    const std::string pasted_tokens[] = {"abc\r\nX-Injected: yes",
                                         "Bearer abc\nX-Injected: yes",
                                         "abc\rdef",
                                         "abc def",
                                         "abc\tdef",
                                         std::string("abc\0def", 7),
                                         "secr\xC3\xA9t"};
    for (const std::string& pasted : pasted_tokens) {
        SCOPED_TRACE(pasted);
        EXPECT_EQ(probe(asking.url(), pasted),
                  Json({{"error",
                         "An access token is one line of visible characters without "
                         "spaces. Paste it again."}}));
    }
    // Looked at once after the loop, so it covers all the pasted tokens together.
    EXPECT_TRUE(asking.stats()["requests"].empty());
    EXPECT_FALSE(connectors->pending());
}

TEST_F(ConnectorCustomProbe, TheRefusalSaysWhatTheUserMustDoNext) {
    auto asking = server_asking(challenge_to("/resource"));
    const std::string server = asking.url();
    struct Case {
        std::string name;
        Json server_metadata;  // null: none published
        std::string needs;
    };
    // Two variants of one document: the first offers a registration endpoint, the second drops it
    // and declares support for client id metadata documents instead.
    Json registering = testing::server_document(metadata.origin());
    registering["registration_endpoint"] = metadata.url("/register");
    Json documents = registering;
    documents.erase("registration_endpoint");
    documents["client_id_metadata_document_supported"] = true;
    const Case cases[] = {
        {"no sign-in", nullptr, "token"},
        {"registration", registering, "signIn"},
        {"no registration", testing::server_document("http://127.0.0.1:1"), "clientId"},
        // The test's account website is not https, so the app has no document to name itself.
        {"documents without an https account website", documents, "clientId"},
    };
    // The issuer has a path, so its metadata is looked up with the well-known part placed before
    // that path: /issuer becomes /.well-known/oauth-authorization-server/issuer.
    const std::string issuer = metadata.url("/issuer");
    metadata.serve("/resource", testing::resource_document(server, issuer));
    // The resource document stays the same throughout; each case replaces only what the
    // authorization server's address answers, with 404 standing for no sign-in at all.
    for (const Case& test : cases) {
        if (test.server_metadata.is_null())
            metadata.serve("/.well-known/oauth-authorization-server/issuer", 404, "{}");
        else
            metadata.serve("/.well-known/oauth-authorization-server/issuer", test.server_metadata);
        auto answer = probe(server);
        // Comparing the whole object also rules out extra keys, such as an error beside "needs".
        EXPECT_EQ(answer, Json({{"url", server}, {"needs", test.needs}, {"tools", Json::array()}}))
            << test.name;
    }
    EXPECT_FALSE(connectors->pending());
}

// ---- adding -------------------------------------------------------------------------------------

using ConnectorCustomAdd = ConnectorCustomTest;

TEST_F(ConnectorCustomAdd, AProbedServerIsSavedWithItsTokenAndTools) {
    auto asking = server_asking(std::nullopt);
    const std::string server = asking.url();
    auto add = [&](Json arguments) {
        return testing::answer_json(
            testing::dispatch_call(app, "connector_add_custom", std::move(arguments)));
    };
    // The same answer is expected before any probe, for an address that differs from the probed
    // one by a final slash, and after a successful add has used up the probe.
    const Json again = {{"error", "Check the address again first."}};
    EXPECT_EQ(add({{"name", "Files"}, {"url", server}}), again);
    ASSERT_EQ(probe(server, "secret-1").value("needs", ""), "ready");
    EXPECT_EQ(add({{"name", "Files"}, {"url", server + "/"}}), again);
    // A name of blanks only is refused, but the pending server survives it: the next add succeeds
    // without another probe.
    EXPECT_EQ(add({{"name", " "}, {"url", server}}),
              Json({{"error", "Give the connector a name of up to 40 characters."}}));

    auto added = add({{"name", " Files "}, {"url", server}});
    ASSERT_TRUE(added.contains("id")) << added.dump();
    const std::string id = added["id"];
    const std::string account = added["account"];
    // The account is built from the address as host and port, so host files.test with port 8123
    // would give "files.test:8123".
    EXPECT_EQ(account,
              web_address(server).host_text() + ":" + std::to_string(*web_address(server).port));
    EXPECT_EQ(added["name"], "Files");
    EXPECT_EQ(added["url"], server);
    // A new connector leaves the key out rather than reporting false.
    EXPECT_FALSE(added.contains("readOnly"));
    EXPECT_FALSE(connectors->pending());
    EXPECT_EQ(add({{"name", "Files"}, {"url", server}}), again);

    auto tokens = connectors::load_tokens(id, account);
    // Two separate checks: ok() says the keychain could be read, and the inner value says a token
    // was found there.
    ASSERT_TRUE(tokens.ok() && *tokens);
    EXPECT_EQ((**tokens).access, "secret-1");
    auto cached = connectors->cached_tools(id, account);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->size(), 5u);
    // The fixture has no teardown step for keychain entries, so the test removes the one it
    // caused.
    ASSERT_TRUE(connectors::delete_tokens(id, account).ok());
}

// Replacing a connector must keep its id, account, read-only switch and switched-off tools, while
// its name and token follow the new add and probe.
TEST_F(ConnectorCustomAdd, AReconnectKeepsTheConnectionAndTheUsersSwitches) {
    auto open = testing::McpHttpStandIn::ours(*runtime, {"--json"});
    const std::string server = open.url();
    auto add = [&](Json arguments) {
        return testing::answer_json(
            testing::dispatch_call(app, "connector_add_custom", std::move(arguments)));
    };
    // This server asks for no token, yet one that is given is kept, which provides the earlier
    // token whose removal is checked at the end.
    ASSERT_EQ(probe(server, "first-token").value("needs", ""), "ready");
    auto first = add({{"name", "Files"}, {"url", server}});
    ASSERT_TRUE(first.contains("id")) << first.dump();
    const std::string id = first["id"];
    const std::string account = first["account"];
    ASSERT_TRUE(testing::answer_json(
                    testing::dispatch_call(app, "connector_set_read_only",
                                           {{"id", id}, {"account", account}, {"readOnly", true}}))
                    .value("readOnly", false));
    ASSERT_TRUE(testing::answer_json(
                    testing::dispatch_call(app, "connector_set_tools_off",
                                           {{"id", id}, {"account", account}, {"off", {"wipe"}}}))
                    .contains("offTools"));

    ASSERT_EQ(probe(server).value("needs", ""), "ready");
    // The address matches the pending probe here, so the refusal comes from the unknown id alone.
    EXPECT_EQ(add({{"name", "Files"}, {"url", server}, {"replace", "c-0000000000"}}),
              Json({{"error", "That connector isn't connected any more."}}));
    auto other = testing::McpHttpStandIn::ours(*runtime, {"--json"});
    // Probing the second server makes it the pending one, so the add below gets past the address
    // check and fails only because `id` belongs to another address.
    ASSERT_EQ(probe(other.url()).value("needs", ""), "ready");
    EXPECT_EQ(add({{"name", "Files"}, {"url", other.url()}, {"replace", id}}),
              Json({{"error",
                     "Reconnecting signs in to the same address. For another address, add a new "
                     "connector."}}));
    ASSERT_TRUE(connectors->pending());  // a failed add leaves the probe for another try

    // The pending server is still the other one, so the original address has to be probed again
    // before it can be reconnected.
    ASSERT_EQ(probe(server).value("needs", ""), "ready");
    auto again = add({{"name", "Renamed"}, {"url", server}, {"replace", id}});
    EXPECT_EQ(again["id"], id);
    EXPECT_EQ(again["account"], account);
    EXPECT_EQ(again["name"], "Renamed");
    EXPECT_EQ(again.value("readOnly", false), true) << again.dump();
    EXPECT_EQ(again["offTools"], Json{"wipe"});
    auto list = connectors::connections(*db);
    ASSERT_TRUE(list.ok());
    // A single entry shows that the reconnect updated the existing connection instead of adding a
    // second.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_TRUE(list->front().read_only);
    // Probed without a token this time: the earlier token is gone from the keychain.
    auto tokens = connectors::load_tokens(id, account);
    ASSERT_TRUE(tokens.ok());
    EXPECT_FALSE(*tokens);
}

}  // namespace
}  // namespace talvoria::custom_connectors
