// Tokens, tool lists and tool calls of saved connections, against real servers: the SDK's MCP
// servers over HTTP and stdio, a token endpoint and the account website's stand-in on 127.0.0.1,
// the private keychain and a real database file. Time is a clock the tests move by hand.

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "connectors/connectors.hpp"
#include "connectors/custom_connectors.hpp"
#include "platform/cancel.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "support/account_stand_in.hpp"
#include "support/dispatch_call.hpp"
#include "support/loopback_http.hpp"
#include "support/mcp_stand_in.hpp"
#include "support/private_keychain.hpp"
#include "support/process_table.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"
#include "support/token_endpoint.hpp"

namespace talvoria::connectors {
namespace {

using namespace std::chrono_literals;

// Counted in seconds, as the tokens' expiry times are; the fixture's clock takes the same moment
// in milliseconds. No test here moves the clock, so expected expiry times can be written as sums
// on this number.
constexpr std::int64_t k_start = 1'700'000'000;
const std::string k_remote_id = "c-00000000a1";
const std::string k_read_only_id = "c-00000000a2";
const std::string k_local_id = "c-00000000a3";

// Sets the three parts that decide about a renewal and leaves the rest of Tokens at its defaults.
// A missing expiry means the token never falls due by time. The `oauth` part stays unset: tests of
// custom servers add it to say where to renew, while the GitHub test leaves it out because that
// renewal goes through the account website.
Tokens renewable(std::string access, std::optional<std::int64_t> expires_at,
                 std::optional<std::string> refresh) {
    Tokens tokens;
    tokens.access = std::move(access);
    tokens.expires_at = expires_at;
    tokens.refresh = std::move(refresh);
    return tokens;
}

// Puts the runtime, the database and the registry into the application's state, where the commands
// find them, and keeps plain pointers to them for direct calls. Sign-ins go to the keychain, which
// outlives a test, so a test should save them with save_sign_in, which notes the pair for TearDown
// to delete.
class ConnectorCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves the three pointers null. The test body does not run then, but
        // TearDown still does, so it may touch only saved_pairs, which is empty at that point.
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        runtime = &app.state().emplace<platform::Runtime>(2, 4);
        db = &app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value());
        mcp_stdio::Options options;
        options.start_limit = 20s;
        options.request_limit = 20s;
        // Answers that there is no login path, so what a test starts does not depend on the shell
        // setup of the computer it runs on.
        options.login_path = []() -> platform::Task<std::optional<std::string>> {
            co_return std::nullopt;
        };
        // The registry gets the fixture's manual clock, so whether a token is due is measured
        // against k_start and not against the real time.
        connectors = &app.state().emplace<Connectors>(std::move(options), clock);
        app.state().emplace<platform::ChatCancels>();
    }

    // The results are ignored on purpose: a test may already have deleted an entry, and a pair
    // that was saved several times is listed several times.
    void TearDown() override {
        for (const auto& [id, account] : saved_pairs)
            (void)delete_tokens(id, account);
    }

    // A server added by its address, named "Tester".
    Connection remote(std::string id, std::string url) {
        Connection record;
        record.id = std::move(id);
        // One half of the key: a connection is found by id and account together. tool_call sends
        // this same account, so the two must change together.
        record.account = "127.0.0.1";
        record.connected_at = k_start;
        record.name = "Tester";
        record.url = std::move(url);
        return record;
    }

    // A failed ASSERT inside a helper leaves only the helper, and the test goes on with its next
    // line. The failure is still reported, but later failures in that test may just follow from
    // it.
    void save(const std::vector<Connection>& list) {
        ASSERT_TRUE(save_connections(*db, list).ok());
    }
    // The pair is noted only after the save succeeded. Saving again for the same pair replaces the
    // earlier sign-in, which the tables below rely on.
    void save_sign_in(const std::string& id, const std::string& account, const Tokens& tokens) {
        ASSERT_TRUE(save_tokens(id, account, tokens).ok());
        saved_pairs.emplace_back(id, account);
    }
    // Keeps two outcomes apart: a keychain that cannot be read fails the test, while a missing
    // entry is an ordinary empty result that a test can compare with.
    std::optional<Tokens> saved_sign_in(const std::string& id, const std::string& account) {
        auto tokens = load_tokens(id, account);
        EXPECT_TRUE(tokens.ok());
        return tokens.ok() ? *tokens : std::nullopt;
    }

    // Folds both outcomes into one string so that a table can hold them in one column: the token
    // itself, or "error: " and the message. An empty string is a success without a token. `force`
    // stands for a caller whose last token was refused by the server.
    std::string token_of(const Server& server, const std::string& id, const std::string& account,
                         bool force) {
        auto token = testing::run_task(*runtime, connectors->token(server, id, account, force));
        return token.ok() ? token.value() : "error: " + token.error().message;
    }

    // Gives the answer as JSON text, so the comparisons below are exact down to the order of keys
    // and the absence of optional ones.
    std::string call(std::string name, Json arguments) {
        return testing::answer_json(
                   testing::dispatch_call(app, std::move(name), std::move(arguments)))
            .dump();
    }
    Json tool_call(std::string request_id, std::string id, std::string tool, Json arguments) {
        return {{"requestId", std::move(request_id)},
                {"id", std::move(id)},
                {"account", "127.0.0.1"},
                {"name", std::move(tool)},
                {"arguments", std::move(arguments)}};
    }

    // The methods our HTTP server was asked for.
    static std::vector<std::string> methods(const testing::McpHttpStandIn& server) {
        // A request whose method is not a string is kept as an empty entry. The length of the list
        // therefore counts every recorded request, which the tests use to prove that the server
        // was not contacted.
        std::vector<std::string> seen;
        // The local copy has to outlive the loop: looping straight over a member of the temporary
        // that stats() returns would read it after its end.
        const Json stats = server.stats();
        for (const auto& request : stats["requests"])
            seen.push_back(request["method"].is_string() ? request["method"].get<std::string>()
                                                         : "");
        return seen;
    }

    // Declared before the application because `app` reads the folder's path while it is built.
    // Members end in reverse order, so the folder also outlasts the database file opened in it.
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    platform::ManualClock clock{k_start * 1000};
    // These three point into the application's state, which owns the objects. They are null until
    // SetUp has passed its keychain check.
    platform::Runtime* runtime = nullptr;
    store::Db* db = nullptr;
    Connectors* connectors = nullptr;
    std::vector<std::pair<std::string, std::string>> saved_pairs;
};

// ---- tokens ------------------------------------------------------------------------------------

using ConnectorTokens = ConnectorCallTest;

// Walks through the sign-ins a custom server can have and checks three things for each: the
// answer, whether the endpoint was asked, and what the keychain holds afterwards.
TEST_F(ConnectorTokens, RenewsAtTheServersEndpointOnlyWhenDue) {
    testing::TokenEndpoint endpoint;
    // The last field comes back as the `resource` parameter of the expected request. The third is
    // empty, and the expected body has no parameter for it.
    const custom_connectors::Refresh refresh{endpoint.url(), "client-1", std::nullopt,
                                             "https://mcp.example.com/"};
    const Server server = RemoteServer{"Tester", "http://127.0.0.1:9/mcp"};
    const std::string needs = "error: Tester needs to be connected again (Settings → Connectors).";
    const std::int64_t now = k_start;

    struct Case {
        const char* what;
        std::optional<Tokens> saved;
        bool force;
        std::string answer;
        bool renewed;  // the endpoint was asked, and the saved sign-in replaced
    };
    auto with_oauth = [&](Tokens tokens) {
        tokens.oauth = refresh;
        return tokens;
    };
    // The access token ended ten seconds ago and the refresh token ends exactly now. The end
    // counts as passed in that same second, so the table expects no renewal from it.
    auto spent = with_oauth(renewable("old", now - 10, "r1"));
    spent.refresh_expires_at = now;
    // The first two rows fix the limit: with 301 seconds left the token is used as it is, with 300
    // left it is renewed. A sign-in that cannot be renewed still hands out its old token, even
    // past its end, because the server may yet accept it. Only when the caller forces a renewal
    // does it become an error. A missing sign-in follows the same pattern with an empty token, as
    // a server may need none.
    const Case cases[] = {
        {"301 s to live", with_oauth(renewable("old", now + 301, "r1")), false, "old", false},
        {"300 s to live", with_oauth(renewable("old", now + 300, "r1")), false, "new", true},
        {"past its end", with_oauth(renewable("old", now - 5, "r1")), false, "new", true},
        {"fresh but refused", with_oauth(renewable("old", now + 9000, "r1")), true, "new", true},
        {"no expiry", with_oauth(renewable("old", std::nullopt, "r1")), false, "old", false},
        {"no refresh token", with_oauth(renewable("old", now - 5, std::nullopt)), false, "old",
         false},
        {"no refresh token, refused", with_oauth(renewable("old", now - 5, std::nullopt)), true,
         needs, false},
        {"a spent refresh token", spent, false, "old", false},
        {"a spent refresh token, refused", spent, true, needs, false},
        {"no sign-in", std::nullopt, false, "", false},
        {"no sign-in, refused", std::nullopt, true, needs, false},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        // Clears what the previous row left, otherwise the rows without a sign-in would find the
        // token of the row before.
        ASSERT_TRUE(delete_tokens(k_remote_id, "127.0.0.1").ok());
        if (test_case.saved)
            save_sign_in(k_remote_id, "127.0.0.1", *test_case.saved);
        // Forgets the earlier requests, so the count below belongs to this row alone.
        endpoint.clear();
        // Without a refresh token in the answer the old one goes on.
        endpoint.answer(200, R"({"access_token":"new","expires_in":3600})");

        EXPECT_EQ(token_of(server, k_remote_id, "127.0.0.1", test_case.force), test_case.answer);
        auto requests = endpoint.requests();
        EXPECT_EQ(requests.size(), test_case.renewed ? 1u : 0u);
        auto after = saved_sign_in(k_remote_id, "127.0.0.1");
        if (test_case.renewed) {
            // The parameters are form-encoded, so the address in `resource` has its ":" written as
            // %3A and its "/" as %2F. at(0) throws if no request came, which fails the test
            // instead of reading past the end.
            EXPECT_EQ(requests.at(0).body,
                      "grant_type=refresh_token&refresh_token=r1&client_id=client-1&resource="
                      "https%3A%2F%2Fmcp.example.com%2F");
            // The lifetime is added to the clock's time: 1700000000 + 3600 = 1700003600. The
            // refresh token and the `oauth` part carry over, so the next renewal can work the same
            // way.
            EXPECT_EQ(after, with_oauth(renewable("new", now + 3600, "r1")));
        } else {
            // Compares the whole sign-in, and for the rows without one also checks that no entry
            // was created.
            EXPECT_EQ(after, test_case.saved);
        }
    }

    // A refused renewal says why, and leaves the saved sign-in as it was.
    const Tokens due = with_oauth(renewable("old", now, "r1"));
    save_sign_in(k_remote_id, "127.0.0.1", due);
    endpoint.answer(400, R"({"error":"invalid_grant"})");
    EXPECT_EQ(token_of(server, k_remote_id, "127.0.0.1", false),
              needs + " (The server refused the sign-in: invalid_grant)");
    EXPECT_EQ(saved_sign_in(k_remote_id, "127.0.0.1"), due);

    // A program on this computer has no token, and nothing is read for it.
    EXPECT_EQ(token_of(LocalServer{"Echo", "node", {}}, k_local_id, "this-computer", true), "");
}

// A GitHub sign-in is renewed by a request to the account website, which is authorised by the
// device token and carries the refresh token in its body. The handler and the test body share
// `received` and `reply` under one mutex.
TEST_F(ConnectorTokens, GithubRenewsThroughTheAccountWebsite) {
    auto& website = testing::AccountStandIn::instance();
    std::mutex mutex;
    std::vector<testing::ReceivedRequest> received;
    std::string reply;
    website.answer_with([&](testing::ServerConnection& connection) {
        auto request = connection.read_request();
        if (!request)
            return;
        std::lock_guard lock(mutex);
        received.push_back(*request);
        connection.write(reply);
    });
    // Stored directly and not through save_sign_in, so TearDown does not know of it and the last
    // line of the test removes it.
    ASSERT_TRUE(secrets::set_password("account:device_token", "device-9").ok());
    const Server github = BuiltinServer{builtin("github"), std::nullopt};
    const std::string needs = "error: GitHub needs to be connected again (Settings → Connectors).";

    struct Case {
        const char* what;
        std::string reply;
        std::string answer;
        std::optional<Tokens> saved;  // afterwards; none: unchanged
    };
    auto json = [](int status, std::string body) {
        return testing::http_reply(status, body, {{"Content-Type", "application/json"}});
    };
    // The first row differs from a custom server: without a new refresh token in the answer, the
    // saved one is dropped and not kept. In the second, k_start plus the largest 64-bit number
    // would overflow, so the expiry stops at that largest number. "forbidden" is not JSON, so the
    // message falls back to the status code. A lifetime of 1.5 makes the whole answer unreadable,
    // although it holds an access token.
    const Case cases[] = {
        {"renewed, without a new refresh token",
         json(200, R"({"accessToken":"gho-2","expiresIn":28800})"), "gho-2",
         renewable("gho-2", k_start + 28800, std::nullopt)},
        {"a lifetime past the end of time",
         json(200,
              R"({"accessToken":"gho-3","refreshToken":"ghr-3","expiresIn":9223372036854775807})"),
         "gho-3", renewable("gho-3", std::numeric_limits<std::int64_t>::max(), "ghr-3")},
        {"a refusal with its reason", json(403, R"({"error":"The GitHub app was removed."})"),
         needs + " (The GitHub app was removed.)", std::nullopt},
        {"a refusal without one", json(403, "forbidden"),
         needs + " (The account website answered HTTP 403.)", std::nullopt},
        {"an unreadable answer", json(200, R"({"accessToken":"x","expiresIn":1.5})"),
         needs + " (The account website sent an unreadable answer.)", std::nullopt},
    };
    // Ten seconds to live lies inside the 300-second limit, so every row asks the website without
    // being forced.
    const Tokens due = renewable("gho-1", k_start + 10, "ghr-1");
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        // Written anew for each row, since a successful row replaces it.
        save_sign_in("github", "octo", due);
        {
            // The lock ends with this block, before the token is asked for. The handler takes the
            // same mutex to answer, so holding it across the call would keep the reply from being
            // sent.
            std::lock_guard lock(mutex);
            received.clear();
            reply = test_case.reply;
        }
        EXPECT_EQ(token_of(github, "github", "octo", false), test_case.answer);
        EXPECT_EQ(saved_sign_in("github", "octo"), test_case.saved.value_or(due));
        std::lock_guard lock(mutex);
        // Has to stop the test when it fails, because the lines below read the first element.
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].target, "/api/account/connectors/github/token");
        EXPECT_EQ(received[0].header("authorization"), "Bearer device-9");
        EXPECT_EQ(received[0].body, R"({"grant":"refresh","refreshToken":"ghr-1"})");
    }

    // GitHub without a sign-in must be connected again, forced or not.
    ASSERT_TRUE(delete_tokens("github", "octo").ok());
    EXPECT_EQ(token_of(github, "github", "octo", false), needs);
    ASSERT_TRUE(secrets::delete_entry("account:device_token").ok());
}

// Four callers meet a token with 100 seconds left. The answer carries a new refresh token, r2, so
// renewing once per caller would send the replaced r1 again; the count at the end shows that one
// request served them all.
TEST_F(ConnectorTokens, CallersThatFindOneTokenDueRenewItOnce) {
    testing::TokenEndpoint endpoint;
    endpoint.answer(200, R"({"access_token":"new","refresh_token":"r2","expires_in":3600})");
    Tokens due = renewable("old", k_start + 100, "r1");
    due.oauth = custom_connectors::Refresh{endpoint.url(), "client-1", "s", "https://r/"};
    save_sign_in(k_remote_id, "127.0.0.1", due);
    const Server server = RemoteServer{"Tester", "http://127.0.0.1:9/mcp"};

    std::vector<std::future<std::optional<Result<std::string>>>> callers;
    for (int caller = 0; caller < 4; ++caller) {
        // The lambda captures nothing and takes what it needs as parameters, which are kept in the
        // coroutine's own frame. Captures would live in the lambda object, which is gone at the
        // end of the loop's round while the task may still be running.
        auto asking = [](Connectors& connectors,
                         Server server) -> platform::Task<std::optional<Result<std::string>>> {
            co_return co_await connectors.token(server, k_remote_id, "127.0.0.1", false);
        };
        callers.push_back(boost::asio::co_spawn(runtime->strand(), asking(*connectors, server),
                                                boost::asio::use_future));
    }
    // The futures are collected only after the four tasks were started; waiting inside the first
    // loop would run them one after another and prove nothing about sharing.
    for (auto& caller : callers) {
        auto answer = caller.get();
        ASSERT_TRUE(answer && answer->ok());
        EXPECT_EQ(answer->value(), "new");
    }
    EXPECT_EQ(endpoint.requests().size(), 1u);
}

// ---- tool lists and calls
// ------------------------------------------------------------------------

using ConnectorCalls = ConnectorCallTest;

// No sign-in is saved for the GitHub account, so a refusal that came only after the token was
// looked up would show another sentence, the one about connecting again.
TEST_F(ConnectorCalls, RefusalsComeBeforeAnyServerContact) {
    auto server = testing::McpHttpStandIn::ours(*runtime);
    Connection github;
    github.id = "github";
    github.account = "octo";
    github.connected_at = k_start;
    github.off_tools = {"get_me"};
    Connection open = remote(k_remote_id, server.url());
    open.off_tools = {"plain"};
    Connection read_only = remote(k_read_only_id, server.url());
    read_only.read_only = true;
    save({github, open, read_only});

    struct Case {
        const char* what;
        Json arguments;
        std::string sentence;
    };
    auto github_call = [](std::string account, std::string tool) {
        return Json{{"requestId", "r"},
                    {"id", "github"},
                    {"account", std::move(account)},
                    {"name", std::move(tool)},
                    {"arguments", Json::object()}};
    };
    // The rows run from the connection to the tool: is the pair saved, is the tool switched off,
    // is it known, and is it allowed. delete_file is a tool the app uses but needs the risky
    // switch, which this record lacks. On a read-only connection a tool without the hint is
    // treated like one that changes things, so a missing hint refuses the call.
    const Case cases[] = {
        {"an unknown connection", tool_call("r", "c-0000000000", "echo", {}),
         "That connector isn't connected any more."},
        {"GitHub without a saved account", github_call("nobody", "get_me"),
         "That connector isn't connected any more."},
        {"a switched-off GitHub tool", github_call("octo", "get_me"),
         "get_me is turned off for this connector (Settings → Connectors)."},
        {"a GitHub tool this app does not use", github_call("octo", "delete_repository"),
         "delete_repository isn't one of the tools this app uses."},
        {"a risky GitHub tool", github_call("octo", "delete_file"),
         "Merging and deleting are turned off for this account: turn on \"Allow merging and "
         "deleting\" in Settings → Connectors."},
        {"a switched-off tool", tool_call("r", k_remote_id, "plain", {}),
         "plain is turned off for this connector (Settings → Connectors)."},
        {"a tool the server lacks", tool_call("r", k_remote_id, "nope", {}),
         "Tester has no tool named nope."},
        {"a tool marked as changing things", tool_call("r", k_read_only_id, "wipe", {}),
         "This connector is set to read only: turn that off in Settings → Connectors to make "
         "changes."},
        {"a tool without the hint", tool_call("r", k_read_only_id, "slow", {}),
         "This connector is set to read only: turn that off in Settings → Connectors to make "
         "changes."},
    };
    // The lists the checks read are already cached, as after the settings page showed them.
    auto listed =
        call("connector_tools", {{"id", k_remote_id}, {"account", "127.0.0.1"}, {"refresh", true}});
    auto tools = Json::parse(listed);
    ASSERT_TRUE(tools.is_array()) << listed;
    EXPECT_EQ(tools.size(), 5u);
    // Gives the read-only connection the same list without asking the server. The server is the
    // same one, so its tools are too.
    connectors->cache_tools(k_read_only_id, "127.0.0.1",
                            *connectors->cached_tools(k_remote_id, "127.0.0.1"));
    // Counted after the listing above, so a later difference could only come from the refused
    // calls.
    const auto contacts = methods(server).size();

    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        const Json refusal = {{"error", test_case.sentence}};
        EXPECT_EQ(call("connector_call", test_case.arguments), refusal.dump());
    }
    EXPECT_EQ(methods(server).size(), contacts);

    // What passes is called; a tool's own failure is an answer, and "structured" is there only
    // when the server sent it.
    EXPECT_EQ(call("connector_call", tool_call("r", k_read_only_id, "echo", {{"text", "hi"}})),
              R"({"text":"hi\n\n[image not shown]","structured":{"echoed":"hi"},"isError":false})");
    // The read-only connection refused this same tool above. Here it runs, and its failure comes
    // back as text with `isError` set, not as the "error" object of a refusal.
    EXPECT_EQ(call("connector_call", tool_call("r", k_remote_id, "wipe", Json::object())),
              R"({"text":"Nothing to wipe.","isError":true})");
}

TEST_F(ConnectorCalls, ToolListsComeFromTheCacheUnlessARefreshIsAsked) {
    auto server = testing::McpHttpStandIn::ours(*runtime);
    save({remote(k_remote_id, server.url())});
    auto list = [&](bool refresh) {
        return call("connector_tools",
                    {{"id", k_remote_id}, {"account", "127.0.0.1"}, {"refresh", refresh}});
    };
    // Counts only the listings, because the server also records other requests, such as those that
    // open a session.
    auto listings = [&] {
        auto seen = methods(server);
        return std::count(seen.begin(), seen.end(), "tools/list");
    };
    // The cache is still empty, so this first call has to ask the server although no refresh was
    // wanted.
    const std::string first = list(false);
    EXPECT_EQ(Json::parse(first).size(), 5u) << first;
    EXPECT_EQ(listings(), 1);
    EXPECT_EQ(list(false), first);
    EXPECT_EQ(listings(), 1);
    EXPECT_EQ(list(true), first);
    EXPECT_EQ(listings(), 2);
}

// Follows a token the server refuses while its expiry is still far off. Each call may renew once
// and try again once; a second refusal ends it with an error.
TEST_F(ConnectorCalls, ARefusedTokenIsRenewedOnceAndThenGivenUp) {
    auto server = testing::McpHttpStandIn::ours(*runtime, {"--bearer", "fresh"});
    testing::TokenEndpoint endpoint;
    save({remote(k_remote_id, server.url())});
    // With 9000 seconds left the token is not due by the clock, so only the server's refusal can
    // cause the renewal.
    Tokens stale = renewable("stale", k_start + 9000, "r1");
    stale.oauth =
        custom_connectors::Refresh{endpoint.url(), "client-1", std::nullopt, "https://r/"};
    save_sign_in(k_remote_id, "127.0.0.1", stale);
    // With the list already cached, the first thing the server can refuse is the tool call itself.
    connectors->cache_tools(k_remote_id, "127.0.0.1",
                            {mcp::Tool{"echo", {}, "", Json::object(), true, false}});

    endpoint.answer(200, R"({"access_token":"fresh"})");
    auto answered = call("connector_call", tool_call("r", k_remote_id, "echo", {{"text", "a"}}));
    // The default is true, so an "error" answer, which has no `isError`, fails this check too.
    EXPECT_EQ(Json::parse(answered).value("isError", true), false) << answered;
    EXPECT_EQ(endpoint.requests().size(), 1u);
    EXPECT_EQ(saved_sign_in(k_remote_id, "127.0.0.1")->access, "fresh");

    // The server refuses the renewed token as well: the connection must be made again.
    server.take_bearer("something-else");
    // The saved token is now "fresh", which the server no longer takes. The call renews it, is
    // refused again with "still-not-it" and gives up, which brings the endpoint's count from 1 to
    // 2.
    endpoint.answer(200, R"({"access_token":"still-not-it"})");
    EXPECT_EQ(call("connector_call", tool_call("r", k_remote_id, "echo", {{"text", "b"}})),
              R"({"error":"Tester needs to be connected again (Settings → Connectors)."})");
    EXPECT_EQ(endpoint.requests().size(), 2u);
    // The last request carried the renewed token, so the call was tried again before it was given
    // up.
    EXPECT_EQ(server.stats()["requests"].back()["authorization"], "Bearer still-not-it");
}

TEST_F(ConnectorCalls, AStopBeforeOrDuringACallEndsIt) {
    auto server = testing::McpHttpStandIn::ours(*runtime);
    Connection local;
    local.id = k_local_id;
    local.account = "this-computer";
    local.connected_at = k_start;
    local.name = "Echo";
    local.command = "node";
    local.args = {testing::stand_in_file("mcp/stdio_server.mjs").string()};
    save({remote(k_remote_id, server.url()), local});
    auto local_call = [](std::string request_id, std::string tool, Json arguments) {
        return Json{{"requestId", std::move(request_id)},
                    {"id", k_local_id},
                    {"account", "this-computer"},
                    {"name", std::move(tool)},
                    {"arguments", std::move(arguments)}};
    };
    // Caches the list first, so the calls below need no listing and the request count stays
    // comparable.
    ASSERT_EQ(Json::parse(call("connector_tools",
                               {{"id", k_remote_id}, {"account", "127.0.0.1"}, {"refresh", false}}))
                  .size(),
              5u);
    const auto contacts = methods(server).size();

    // A stop that comes first is remembered: the call never reaches the server.
    EXPECT_EQ(call("connector_call_cancel", {{"requestId", "early"}}), "null");
    // Uses the request id that was stopped one line earlier; the id is what ties a stop to its
    // call.
    EXPECT_EQ(call("connector_call", tool_call("early", k_remote_id, "echo", {})),
              R"({"error":"Stopped."})");
    EXPECT_EQ(methods(server).size(), contacts);

    // A stop during a slow call over HTTP ends it at once (the tool would answer after minutes).
    auto slow = testing::start_call(app, "connector_call",
                                    tool_call("slow-1", k_remote_id, "slow", {{"ms", 600000}}));
    // Waits until the server has received the call. A stop sent sooner would only repeat the case
    // above, where it comes first.
    ASSERT_TRUE(testing::eventually([&] {
        auto seen = methods(server);
        return std::count(seen.begin(), seen.end(), "tools/call") == 1;
    }));
    EXPECT_EQ(call("connector_call_cancel", {{"requestId", "slow-1"}}), "null");
    // Sixty seconds is far below the ten minutes the tool was told to take, so an answer in this
    // time comes from the stop.
    ASSERT_EQ(slow.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(testing::answer_json(slow.get()).dump(), R"({"error":"Stopped."})");

    // Over stdio the exchange is left half-way, so the program starts afresh for the next call.
    EXPECT_EQ(Json::parse(call("connector_call", local_call("l-1", "echo", {{"text", "x"}})))
                  .value("text", ""),
              "x");
    // Asks the registry for the client it already holds for this connection, which gives the test
    // a view of the process the commands are using.
    auto server_of = connectors::server(*connections(*db), k_local_id, "this-computer");
    auto client = testing::run_task(
        *runtime, connectors->client(*server_of, k_local_id, "this-computer", ReadOnly::No));
    ASSERT_TRUE(client.ok());
    auto stdio = std::get<std::shared_ptr<mcp_stdio::StdioClient>>(**client);
    // Kept as a number now, because the same client reports another process after its restart.
    const auto first = static_cast<pid_t>(stdio->process_id());
    auto sleeping =
        testing::start_call(app, "connector_call", local_call("l-2", "slow", {{"ms", 600000}}));
    // The text in the program's error output shows that the tool is running, so the stop hits an
    // exchange that is under way.
    ASSERT_TRUE(testing::eventually([&] {
        return stdio->error_tail()->with([](mcp_stdio::StdioClient::ErrorText& held) {
            return held.text.find("sleeping") != std::string::npos;
        });
    }));
    EXPECT_EQ(call("connector_call_cancel", {{"requestId", "l-2"}}), "null");
    ASSERT_EQ(sleeping.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(testing::answer_json(sleeping.get()).dump(), R"({"error":"Stopped."})");
    EXPECT_EQ(Json::parse(call("connector_call", local_call("l-3", "echo", {{"text", "y"}})))
                  .value("text", ""),
              "y");
    // The same client object now has a new process, and the group of the old one must be gone, not
    // merely left behind.
    EXPECT_NE(static_cast<pid_t>(stdio->process_id()), first);
    EXPECT_TRUE(testing::group_ends(first));
    // Gives up the test's own shares of the client before the registry stops its local programs.
    stdio.reset();
    client->reset();
    connectors->stop_local();
}

}  // namespace
}  // namespace talvoria::connectors
