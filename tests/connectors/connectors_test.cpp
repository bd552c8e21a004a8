/*
 * Takes saved connections through their whole life: stored, changed, started, used and
 * disconnected. Most steps go in through a command and are then checked from the other side, in
 * the stored row, the keychain, the recorded requests or the process table. The registry keeps one
 * client per id and account, so several tests turn on when that client is reused and when it is
 * dropped. A local program is first probed, then held as pending, and only an add with the same
 * details turns it into a saved connection.
 */
#include "connectors/connectors.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "connectors/connectors_commands.hpp"
#include "platform/cancel.hpp"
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

namespace talvoria::connectors {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::ServerConnection;

// The hosted GitHub service's stand-in: a minimal MCP server over JSON answers that records the
// headers of every request. The address is read once per program, so it is set while the test
// program loads, before any test asks for the built-in entry.
class HostedGithub {
public:
    // Built on first use and kept to the end of the program, so the address put in the environment
    // stays valid for every test.
    static HostedGithub& instance() {
        static HostedGithub hosted;
        return hosted;
    }

    // Returns a copy made under the lock, so a test can go through it while the server records
    // more.
    std::vector<ReceivedRequest> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

private:
    // The server has to be running before its address can be put in the environment. The last
    // argument of setenv replaces a value that is already there.
    HostedGithub() : m_server([this](ServerConnection& connection) { serve(connection); }) {
        ::setenv(std::string(k_github_url_variable).c_str(), m_server.url("/mcp/").c_str(), 1);
    }

    // Answers requests on one connection until there are no more to read.
    void serve(ServerConnection& connection) {
        while (auto request = connection.read_request()) {
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(*request);
            }
            // Parsing without exceptions gives a discarded value for a body that is not JSON, and
            // such a value contains no "id". An empty or broken body is therefore answered with
            // 202 like a notification.
            auto message = Json::parse(request->body, nullptr, false);
            if (!message.contains("id")) {
                connection.write(testing::http_reply(202));
                continue;
            }
            // Stays an empty object for a method not handled below, so such a request still gets a
            // valid answer.
            Json result = Json::object();
            if (message["method"] == "initialize") {
                result = {{"protocolVersion", "2025-06-18"},
                          {"capabilities", {{"tools", Json::object()}}},
                          {"serverInfo", {{"name", "hosted"}, {"version", "1"}}}};
            } else if (message["method"] == "tools/list") {
                result = {{"tools", {{{"name", "get_me"}, {"inputSchema", {{"type", "object"}}}}}}};
            }
            // The id goes back unchanged, since JSON-RPC matches an answer to its request by it.
            Json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
            connection.write(testing::http_reply(
                200, answer.dump(),
                {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "session-1"}}));
        }
    }

    std::mutex m_mutex;
    std::vector<ReceivedRequest> m_requests;
    // Has to stay the last member: it is built after the mutex and the list that its handler uses,
    // and it ends before them.
    testing::LoopbackServer m_server;
};

// The constant exists only for the call in its initializer, which runs while the program loads;
// the attribute keeps the compiler quiet about a name nobody reads.
[[maybe_unused]] const bool k_hosted_github_ready = (HostedGithub::instance(), true);

// The path is captured by value, but the coroutine reads it through the function object kept in
// the options. The options must therefore outlive a lookup that is still running.
mcp_stdio::Options quick_options(std::optional<std::string> login_path = std::nullopt) {
    mcp_stdio::Options options;
    options.start_limit = 20s;
    options.request_limit = 20s;
    options.login_path = [login_path]() -> platform::Task<std::optional<std::string>> {
        co_return login_path;
    };
    return options;
}

// A sign-in with no expiry and no refresh token, so nothing in it can fall due or be renewed.
// Local programs use it with an empty access token and carry their values in `env`.
Tokens access_only(std::string access) {
    Tokens tokens;
    tokens.access = std::move(access);
    return tokens;
}

// Enough for a built-in connector. A server added by the user also needs a name and either a url
// or a command, which the tests set themselves.
Connection record_of(std::string id, std::string account, std::int64_t connected_at) {
    Connection record;
    record.id = std::move(id);
    record.account = std::move(account);
    record.connected_at = connected_at;
    return record;
}

std::string answer_text(const shell::Answer& answer) {
    return testing::answer_json(answer).dump();
}

// Every test runs against a real database file and the private keychain, with the commands
// called through the application's real command table.
class ConnectorTest : public ::testing::Test {
protected:
    // login_path() is virtual and is called from here, not from a constructor, so the override of
    // a derived fixture is the one that runs. The folder already exists by then, and the override
    // can write files into it.
    void SetUp() override {
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        runtime = &app.state().emplace<platform::Runtime>(2, 4);
        db = &app.state().emplace<store::Db>(store::open(folder.path() / "talvoria.db").value());
        connectors = &app.state().emplace<Connectors>(quick_options(login_path()));
    }

    virtual std::optional<std::string> login_path() { return std::nullopt; }

    // Writes the text as it is, past the code that turns records into JSON. That is how the tests
    // plant lists the application itself would not write.
    void store_list(std::string_view text) {
        ASSERT_TRUE(db->with([&](platform::sqlite::Connection& connection) {
                          return store::put_setting(connection, k_connections_key, text);
                      }).ok());
    }
    // "(none)" marks a row that was never written, or one that could not be read, and so differs
    // from "[]", a saved list that has become empty.
    std::string stored_list() {
        auto text = db->with([](platform::sqlite::Connection& connection) {
            return store::get_setting(connection, k_connections_key);
        });
        return text.ok() && *text ? **text : "(none)";
    }

    shell::Answer call(std::string name, Json arguments) {
        return testing::dispatch_call(app, std::move(name), std::move(arguments));
    }

    template <typename T>
    T run(platform::Task<T> task) {
        return testing::run_task(*runtime, std::move(task));
    }

    // The order matters: the application is built with this folder's path, and the folder is
    // removed only after the application has ended.
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    platform::Runtime* runtime = nullptr;
    store::Db* db = nullptr;
    Connectors* connectors = nullptr;
};

using ConnectorRecords = ConnectorTest;

// Changes one record in a list that also holds elements the application cannot read, and checks
// that saving does not lose them.
TEST_F(ConnectorRecords, AnUnreadableStoredElementSurvivesAChange) {
    // The second element lacks `connectedAt`, the third names a key twice: neither can be read,
    // and both go back as they were written after a change to the first.
    const std::string broken = R"({"id": "c-1", "account": "x], {\"y"})";
    const std::string repeated =
        R"({"id":"c-2","account":"y","connectedAt":1,"name":"a","name":"b","url":"https://y"})";
    // The first element can be read, so a save writes it anew and its unknown key "extra" is lost.
    // The account in the second holds "]", "{" and an escaped quote, so whoever cuts the list into
    // elements must respect strings. Its blanks after the colons show that the original text is
    // kept and not a new rendering of it.
    store_list(R"([{"id":"github","account":"octo","connectedAt":5,"extra":1},)" + broken + "," +
               repeated + "]");

    EXPECT_EQ(answer_text(call("connectors_list", Json::object())),
              R"([{"id":"github","account":"octo","connectedAt":5}])");
    EXPECT_EQ(answer_text(call("connector_allow_risky",
                               {{"id", "github"}, {"account", "octo"}, {"allow", true}})),
              R"({"id":"github","account":"octo","connectedAt":5,"allowRisky":true})");
    EXPECT_EQ(stored_list(),
              R"([{"id":"github","account":"octo","connectedAt":5,"allowRisky":true},)" + broken +
                  "," + repeated + "]");
    EXPECT_EQ(answer_text(call("connectors_list", Json::object())),
              R"([{"id":"github","account":"octo","connectedAt":5,"allowRisky":true}])");
}

// A stored list that is no JSON list at all is kept aside before anything writes a new one, so a
// later change loses no connection (nor the record of its keychain entry).
TEST_F(ConnectorRecords, AListThatIsNoJsonListIsKeptAsideAndANewOneStarted) {
    // Breaks off inside its second element. The first one is complete, yet nothing is rescued from
    // it: the list reads as empty and the whole text is set aside.
    const std::string cut_short = R"([{"id":"github","account":"octo","connectedAt":5},{"id":)";
    const std::string not_a_list = R"({"id":"github","account":"octo","connectedAt":5})";
    std::vector<std::string> kept_keys;
    for (const std::string& text : {cut_short, not_a_list}) {
        SCOPED_TRACE(text);
        store_list(text);
        // Reading the list is enough to set the text aside; the next command then reports the key
        // it was kept under.
        EXPECT_EQ(answer_text(call("connectors_list", Json::object())), "[]");
        const Json kept = testing::answer_json(call("connectors_set_aside", Json::object()));
        ASSERT_TRUE(kept.is_string()) << kept.dump();
        const std::string key = kept.get<std::string>();
        EXPECT_TRUE(key.starts_with(k_unreadable_prefix)) << key;
        kept_keys.push_back(key);

        // The callback gets the list as it could be read, here empty, and edits it in place. A
        // default Status means success and lets the change be saved.
        auto changed = connectors->change_connections(*db, [](std::vector<Connection>& list) {
            list.push_back(record_of("c-0123456789", "mcp.example.com", 7));
            return Status();
        });
        ASSERT_TRUE(changed.ok()) << changed.error().message;
        EXPECT_EQ(stored_list(), R"([{"id":"c-0123456789","account":"mcp.example.com",)"
                                 R"("connectedAt":7}])");
        // The copy lies in the settings under the reported key and must equal the original byte
        // for byte.
        auto copy = db->with([&](platform::sqlite::Connection& connection) {
            return store::get_setting(connection, key);
        });
        ASSERT_TRUE(copy.ok() && *copy);
        EXPECT_EQ(**copy, text);

        // Dismissing ends the report, so the second round starts without one and the key it reads
        // must be its own.
        EXPECT_EQ(answer_text(call("connectors_set_aside_dismiss", Json::object())), "null");
        EXPECT_EQ(answer_text(call("connectors_set_aside", Json::object())), "null");
    }
    EXPECT_NE(kept_keys[0], kept_keys[1]) << "a second copy does not replace the first";
}

// Each row starts from the same stored list, runs one command and checks both the answer and the
// stored text. Rows that end in an error expect the starting text, so a refused change writes
// nothing different.
TEST_F(ConnectorRecords, RecordCommandsChangeOneStoredRecord) {
    const std::string github =
        R"({"id":"github","account":"octo","connectedAt":5,"allowRisky":true})";
    const std::string custom =
        R"({"id":"c-0123456789","account":"example.com:8443","connectedAt":6,"name":"Old","url":"https://example.com:8443/mcp"})";
    const std::string start = "[" + github + "," + custom + "]";
    auto pair = [](std::string_view id, std::string_view account) {
        return Json{{"id", id}, {"account", account}};
    };
    // Takes the arguments by value, so the shared pairs `gh` and `c` stay unchanged from one row
    // to the next.
    auto with = [](Json arguments, std::string_view key, Json value) {
        arguments[std::string(key)] = std::move(value);
        return arguments;
    };
    const Json gh = pair("github", "octo");
    const Json c = pair("c-0123456789", "example.com:8443");
    const std::string not_connected = R"({"error":"That connector isn't connected any more."})";
    // The same sentence covers a name that is too long and one with a control character.
    const std::string long_name =
        R"({"error":"Give the connector a name of up to 40 characters."})";
    struct Case {
        const char* what;
        std::string command;
        Json arguments;
        std::string answer;  // the answer's JSON, or {"error": sentence}
        std::string stored;  // the stored row afterwards
    };
    const std::string renamed =
        R"({"id":"c-0123456789","account":"example.com:8443","connectedAt":6,"name":"New name","url":"https://example.com:8443/mcp"})";
    // Switches that are off and empty lists are left out of the stored text, which is why "no
    // switched-off tools" gives back the starting text exactly. Turning read-only on removes
    // `allowRisky`, while turning it off leaves that as it is. The tool names b, a, b, an empty
    // one and one of 201 characters become ["a","b"]: sorted, without doubles, and without the
    // empty and the overlong name.
    const Case cases[] = {
        {"rename trims the name", "connector_rename", with(c, "name", "  New name "),
         R"({"id":"c-0123456789","account":"example.com:8443","connectedAt":6,"name":"New name","url":"https://example.com:8443/mcp"})",
         "[" + github + "," + renamed + "]"},
        {"the built-in connector keeps its name", "connector_rename", with(gh, "name", "Mine"),
         R"({"error":"Only connectors you added can be renamed."})", start},
        {"a name of 41 characters", "connector_rename", with(c, "name", std::string(41, 'n')),
         long_name, start},
        {"a name with a control character", "connector_rename", with(c, "name", "a\tb"), long_name,
         start},
        {"a pair that is not saved", "connector_rename",
         with(pair("c-0123456789", "other"), "name", "X"), not_connected, start},
        {"risky tools off", "connector_allow_risky", with(gh, "allow", false),
         R"({"id":"github","account":"octo","connectedAt":5})",
         R"([{"id":"github","account":"octo","connectedAt":5},)" + custom + "]"},
        {"read-only turns risky tools off", "connector_set_read_only", with(gh, "readOnly", true),
         R"({"id":"github","account":"octo","connectedAt":5,"readOnly":true})",
         R"([{"id":"github","account":"octo","connectedAt":5,"readOnly":true},)" + custom + "]"},
        {"read-only off keeps risky tools", "connector_set_read_only", with(gh, "readOnly", false),
         R"({"id":"github","account":"octo","connectedAt":5,"allowRisky":true})", start},
        {"switched-off tools are cleaned", "connector_set_tools_off",
         with(c, "off", Json{"b", "a", "b", "", std::string(201, 'z')}),
         R"({"id":"c-0123456789","account":"example.com:8443","connectedAt":6,"name":"Old","url":"https://example.com:8443/mcp","offTools":["a","b"]})",
         "[" + github + "," +
             R"({"id":"c-0123456789","account":"example.com:8443","connectedAt":6,"name":"Old","url":"https://example.com:8443/mcp","offTools":["a","b"]})" +
             "]"},
        {"no switched-off tools", "connector_set_tools_off", with(c, "off", Json::array()),
         R"({"id":"c-0123456789","account":"example.com:8443","connectedAt":6,"name":"Old","url":"https://example.com:8443/mcp"})",
         start},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        // Resets the row, because the case before may have changed it.
        store_list(start);
        EXPECT_EQ(answer_text(call(test_case.command, test_case.arguments)), test_case.answer);
        EXPECT_EQ(stored_list(), test_case.stored);
    }
}

// Twenty threads each add one record to a list that already holds one. If two of them read the
// same list and both wrote it back, one addition would be lost and the final count would fall
// below 21.
TEST_F(ConnectorRecords, TwoChangesAtOnceAreBothKept) {
    store_list(R"([{"id":"github","account":"octo","connectedAt":5}])");
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int round = 0; round < 20; ++round) {
        // `round` is captured by value because the loop goes on changing it. The rest is shared by
        // reference, which holds because the threads are joined before the test ends.
        threads.emplace_back([&, round] {
            auto changed =
                connectors->change_connections(*db, [&](std::vector<Connection>& list) -> Status {
                    Connection added;
                    // The number is padded to ten digits, so round 7 gives c-0000000007. The ids
                    // all differ, so upsert adds a record each time and replaces none.
                    added.id = fmt::format("c-{:010}", round);
                    added.account = "this-computer";
                    upsert(list, std::move(added));
                    return ok();
                });
            if (!changed)
                ++failures;
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Read after the joins, when no thread can still count a failure.
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(connections(*db)->size(), 21u);
}

using ConnectorRegistry = ConnectorTest;

// The headers are fixed when a client is made, and the registry hands out the same client until it
// is told to forget it. A change of the read-only setting therefore takes effect only after
// forget().
TEST_F(ConnectorRegistry, HostedGithubSendsItsHeadersUntilForgotten) {
    auto& hosted = HostedGithub::instance();
    auto list_with = [&](ReadOnly read_only) {
        // An empty list of connections is enough here: GitHub is built in, and its hosted service
        // needs nothing from a saved record.
        auto server = connectors::server({}, "github", "octo");
        EXPECT_TRUE(server.ok());
        auto client = run(connectors->client(*server, "github", "octo", read_only));
        EXPECT_TRUE(client.ok()) << client.error().message;
        auto http = std::get<std::shared_ptr<mcp::McpClient>>(**client);
        auto tools = run(http->list_tools("token-1"));
        EXPECT_TRUE(tools.ok());
    };
    // Takes the recorded requests and clears them, so each call reports only what came since the
    // one before. A missing header reads as empty, which leaves nothing after the "|".
    auto headers_seen = [&] {
        std::vector<std::string> seen;
        for (const auto& request : hosted.requests()) {
            seen.push_back(request.header("x-mcp-toolsets") + "|" +
                           request.header("x-mcp-readonly"));
        }
        hosted.clear();
        return seen;
    };
    const std::string plain = "context,repos,issues,pull_requests|";
    const std::string read_only = "context,repos,issues,pull_requests|true";

    list_with(ReadOnly::Yes);
    auto seen = headers_seen();
    // Needed because the next line builds its expectation from the number of requests seen; with
    // none, it would compare two empty lists and pass.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen, std::vector<std::string>(seen.size(), read_only));

    // The cached client answers whatever the flag says now, until it is forgotten.
    list_with(ReadOnly::No);
    seen = headers_seen();
    EXPECT_EQ(seen, std::vector<std::string>(seen.size(), read_only));

    connectors->forget("github", "octo");
    // The same call as before, but now a new client is made and the read-only header is gone.
    list_with(ReadOnly::No);
    seen = headers_seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen, std::vector<std::string>(seen.size(), plain));
}

// GitHub Enterprise runs `docker`; this one records how it was run and then serves the SDK's
// stdio server in its place.
class ConnectorEnterprise : public ConnectorTest {
protected:
    // The script notes its arguments one per line and its environment, then `exec` puts node in
    // place of the shell, so the process and its pipes stay the same. Its folder comes first in
    // the path, ahead of a real docker, and the rest of the path stays so that node and env are
    // still found.
    std::optional<std::string> login_path() override {
        auto bin = folder.path() / "bin";
        std::filesystem::create_directories(bin);
        auto docker = bin / "docker";
        std::ofstream script(docker);
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$@\" > '" << (folder.path() / "docker-args").string() << "'\n"
               << "env > '" << (folder.path() / "docker-env").string() << "'\n"
               << "exec node '" << testing::stand_in_file("mcp/stdio_server.mjs").string() << "'\n";
        // Closed here so that the whole script is on disk before anything runs it.
        script.close();
        ::chmod(docker.c_str(), 0755);
        return bin.string() + ":" + std::getenv("PATH");
    }

    // A file that does not exist reads as empty text, so a docker that was never run shows up as a
    // failed comparison.
    std::string read(const char* name) {
        std::ifstream file(folder.path() / name);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
};

// A saved `host` makes the GitHub connection run a local program instead of using the hosted
// service. The script above shows exactly what that program was given.
TEST_F(ConnectorEnterprise, RunsDockerWithTheTokenOnlyInItsEnvironment) {
    const std::string account = "octo@ghe.example";
    ASSERT_TRUE(save_tokens("github", account, access_only("ghp-secret-1")).ok());
    store_list(
        R"([{"id":"github","account":"octo@ghe.example","connectedAt":5,"host":"ghe.example"}])");

    auto list = connections(*db);
    auto server = connectors::server(*list, "github", account);
    ASSERT_TRUE(server.ok());
    auto client = run(connectors->client(*server, "github", account, ReadOnly::Yes));
    ASSERT_TRUE(client.ok()) << client.error().message;
    auto stdio = std::get<std::shared_ptr<mcp_stdio::StdioClient>>(**client);
    auto tools = run(stdio->list_tools());
    ASSERT_TRUE(tools.ok());
    EXPECT_EQ(tools->size(), 3u);

    // With `-e NAME` and no value, docker takes the value from its own environment. The token
    // therefore stays out of the command line, which other processes on the computer can list.
    EXPECT_EQ(read("docker-args"),
              "run\n-i\n--rm\n-e\nGITHUB_PERSONAL_ACCESS_TOKEN\n-e\nGITHUB_HOST\n-e\n"
              "GITHUB_TOOLSETS\nghcr.io/github/github-mcp-server\n");
    const std::string env = read("docker-env");
    EXPECT_NE(env.find("GITHUB_PERSONAL_ACCESS_TOKEN=ghp-secret-1\n"), std::string::npos);
    EXPECT_NE(env.find("GITHUB_HOST=https://ghe.example\n"), std::string::npos);
    EXPECT_NE(env.find("GITHUB_TOOLSETS=context,repos,issues,pull_requests\n"), std::string::npos);

    // Without its keychain entry the connection must be made again.
    const pid_t group = static_cast<pid_t>(stdio->process_id());
    stdio.reset();
    client->reset();
    ASSERT_TRUE(delete_tokens("github", account).ok());
    // Drops the client the registry still holds. Without this the next request could get that
    // client back and never look for the deleted sign-in.
    connectors->forget("github", account);
    EXPECT_TRUE(testing::group_ends(group));
    auto again = run(connectors->client(*server, "github", account, ReadOnly::No));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "GitHub needs to be connected again (Settings → Connectors).");
}

using ConnectorLocal = ConnectorTest;

// Ends one program in two ways, first as when the application exits and then by disconnecting, and
// checks each time that its whole process group is gone.
TEST_F(ConnectorLocal, ExitAndDisconnectEndTheProgramsGroup) {
    const std::string id = "c-00000000aa";
    const std::string account = "this-computer";
    Connection record = record_of(id, account, 7);
    record.name = "Echo";
    record.command = "node";
    record.args = {testing::stand_in_file("mcp/stdio_server.mjs").string()};
    // The record names the variables only; their values are in the keychain entry saved below.
    record.env_names = {"API_KEY"};
    ASSERT_TRUE(save_connections(*db, {record}).ok());
    // A local program has no access token, so the entry exists just for its variables.
    Tokens secrets = access_only("");
    secrets.env = std::map<std::string, std::string>{{"API_KEY", "k-1"}};
    ASSERT_TRUE(save_tokens(id, account, secrets).ok());

    // Returns only the process id. The client pointers end with the lambda, so the test itself
    // keeps nothing alive when the registry stops the program.
    auto start_program = [&] {
        auto server = connectors::server(*connections(*db), id, account);
        EXPECT_TRUE(server.ok());
        auto client = run(connectors->client(*server, id, account, ReadOnly::No));
        EXPECT_TRUE(client.ok());
        auto stdio = std::get<std::shared_ptr<mcp_stdio::StdioClient>>(**client);
        EXPECT_TRUE(run(stdio->list_tools()).ok());
        return static_cast<pid_t>(stdio->process_id());
    };

    const pid_t first = start_program();
    ASSERT_NE(first, 0);
    connectors->stop_local();
    EXPECT_TRUE(testing::group_ends(first));

    // The maps were emptied, not closed: the next use starts the program again.
    const pid_t second = start_program();
    ASSERT_NE(second, 0);
    // One command has to do three things, checked below in turn: end the program, remove the
    // record and delete the keychain entry.
    EXPECT_EQ(answer_text(call("connector_disconnect", {{"id", id}, {"account", account}})),
              "null");
    EXPECT_TRUE(testing::group_ends(second));
    EXPECT_EQ(stored_list(), "[]");
    auto tokens = load_tokens(id, account);
    ASSERT_TRUE(tokens.ok());
    EXPECT_FALSE(tokens->has_value());
}

using ConnectorDisconnect = ConnectorTest;

// A sign-in made in the browser is handed back to the account website, while a pasted token is
// only deleted here. The connection is removed in either case, even if the website answers with an
// error.
TEST_F(ConnectorDisconnect, HandsBackOnlyABrowserSignInAndGoesWhateverTheAnswer) {
    auto& account_service = testing::AccountStandIn::instance();
    std::mutex mutex;
    std::vector<ReceivedRequest> received;
    // Atomic because the handler reads it outside the lock while the test sets it between rows.
    std::atomic<int> status = 200;
    account_service.answer_with([&](ServerConnection& connection) {
        auto request = connection.read_request();
        if (!request)
            return;
        {
            std::lock_guard lock(mutex);
            received.push_back(*request);
        }
        connection.write(testing::http_reply(status, "{}"));
    });
    // Authorises the request to the account website. This fixture cleans up no keychain entries,
    // so the test deletes it at the end.
    ASSERT_TRUE(secrets::set_password("account:device_token", "device-9").ok());

    struct Case {
        const char* what;
        bool by_token;
        int status;
        bool revoked;
    };
    const Case cases[] = {
        {"a browser sign-in", false, 200, true},
        {"a pasted token", true, 200, false},
        {"a browser sign-in the service refuses", false, 500, true},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        status = test_case.status;
        {
            std::lock_guard lock(mutex);
            received.clear();
        }
        Connection github = record_of("github", "octo", 5);
        github.by_token = test_case.by_token;
        // A second account of the same connector, which must survive: a disconnect goes by id and
        // account together.
        Connection other = record_of("github", "other", 6);
        ASSERT_TRUE(save_connections(*db, {github, other}).ok());
        // Each row needs a new sign-in, since the disconnect before it deleted the last one.
        ASSERT_TRUE(save_tokens("github", "octo", access_only("gho-access-1")).ok());

        EXPECT_EQ(
            answer_text(call("connector_disconnect", {{"id", "github"}, {"account", "octo"}})),
            "null");
        EXPECT_EQ(stored_list(), R"([{"id":"github","account":"other","connectedAt":6}])");
        auto tokens = load_tokens("github", "octo");
        ASSERT_TRUE(tokens.ok());
        EXPECT_FALSE(tokens->has_value());

        // Taken only after the command has answered. The handler needs this mutex to note a
        // request, so holding it earlier would block the disconnect.
        std::lock_guard lock(mutex);
        if (test_case.revoked) {
            // One request even when the answer is 500, so a refused hand-back is not tried again.
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].method, "POST");
            EXPECT_EQ(received[0].target, "/api/account/connectors/github/token");
            EXPECT_EQ(received[0].header("authorization"), "Bearer device-9");
            EXPECT_EQ(received[0].body, R"({"accessToken":"gho-access-1","grant":"revoke"})");
        } else {
            EXPECT_TRUE(received.empty());
        }
    }
    ASSERT_TRUE(secrets::delete_entry("account:device_token").ok());
}

// ---- local programs added by the user ---------------------------------------------------------

using ConnectorLocalAdd = ConnectorTest;

// The blanks around "node" are there to be trimmed; the tests expect plain "node" back. `replace`
// names the saved connection that is being edited and is left out for a new one.
Json local_arguments(Json env, std::optional<std::string> replace = std::nullopt,
                     std::string script = "mcp/stdio_server.mjs") {
    Json arguments = {{"command", " node "},
                      {"args", {testing::stand_in_file(script).string()}},
                      {"env", std::move(env)}};
    if (replace)
        arguments["replace"] = *replace;
    return arguments;
}

// The process id of the program that was probed but not yet added, or 0 when there is none. The
// pending client is always a local program, so the variant can be read as one directly.
pid_t pending_program(Connectors& connectors) {
    auto pending = connectors.pending_local();
    if (!pending)
        return 0;
    return static_cast<pid_t>(
        std::get<std::shared_ptr<mcp_stdio::StdioClient>>(*pending->client)->process_id());
}

// The process started by the check is the one that later serves the saved connection, so the
// user's program is not started twice.
TEST_F(ConnectorLocalAdd, TheProbedProgramServesTheFirstCall) {
    auto probe = testing::answer_json(
        call("connector_probe_local", local_arguments({{"API_KEY", "secret-value-1"}})));
    ASSERT_EQ(probe.value("needs", ""), "ready") << probe.dump();
    EXPECT_EQ(probe["url"], "node");
    EXPECT_EQ(probe["tools"].size(), 3u);
    const pid_t probed = pending_program(*connectors);
    ASSERT_NE(probed, 0);

    // Built a second time with the same values, because an add is accepted only if it matches the
    // probe.
    Json arguments = local_arguments({{"API_KEY", "secret-value-1"}});
    arguments["name"] = " Echo ";
    auto added = testing::answer_json(call("connector_add_local", arguments));
    ASSERT_TRUE(added.contains("id")) << added.dump();
    const std::string id = added["id"];
    EXPECT_EQ(added["name"], "Echo");
    EXPECT_EQ(added["command"], "node");
    // The answer lists the names of the variables and leaves out their values.
    EXPECT_EQ(added["envNames"], Json{"API_KEY"});
    // The add took the program over, so nothing is left that a cancel could end.
    EXPECT_FALSE(connectors->pending_local().has_value());

    auto server = connectors::server(*connections(*db), id, "this-computer");
    ASSERT_TRUE(server.ok());
    auto client = run(connectors->client(*server, id, "this-computer", ReadOnly::No));
    ASSERT_TRUE(client.ok());
    auto stdio = std::get<std::shared_ptr<mcp_stdio::StdioClient>>(**client);
    auto echoed = run(stdio->call_tool("echo", {{"text", "hi"}}));
    ASSERT_TRUE(echoed.ok()) << echoed.error().message;
    // The same process id after a real call shows that the probed program is still the one
    // answering.
    EXPECT_EQ(static_cast<pid_t>(stdio->process_id()), probed);

    // The secret is in the keychain, and in no file of the app's folders.
    auto tokens = load_tokens(id, "this-computer");
    ASSERT_TRUE(tokens.ok() && tokens->has_value());
    EXPECT_EQ((**tokens).env, (std::map<std::string, std::string>{{"API_KEY", "secret-value-1"}}));
    // Reads every regular file under the folder as raw bytes, the database among them, so the
    // value would be found in whatever format a file has.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("secret-value-1"), std::string::npos) << entry.path();
    }
    // The test's shares of the client go first. The keychain entry has to be deleted by hand,
    // since it would outlive the folder.
    stdio.reset();
    client->reset();
    ASSERT_TRUE(delete_tokens(id, "this-computer").ok());
}

// At most one probed program is held. A new successful probe ends the one before, a failed probe
// leaves it alone, and a cancel ends it.
TEST_F(ConnectorLocalAdd, ProbesReplaceEachOtherAndCancelEndsThem) {
    ASSERT_TRUE(testing::answer_json(call("connector_probe_local", local_arguments(Json::object())))
                    .contains("needs"));
    // Noted before the second probe, because afterwards the registry knows only the newer program.
    const pid_t first = pending_program(*connectors);
    ASSERT_TRUE(testing::answer_json(call("connector_probe_local", local_arguments(Json::object())))
                    .contains("needs"));
    EXPECT_TRUE(testing::group_ends(first));
    const pid_t second = pending_program(*connectors);
    ASSERT_NE(second, 0);

    // A program that cannot start leaves the earlier probe running.
    auto failed = testing::answer_json(
        call("connector_probe_local",
             local_arguments(Json::object(), std::nullopt, "mcp/no_such_server.mjs")));
    EXPECT_TRUE(failed.contains("error")) << failed.dump();
    // The same process is still pending, and the next line checks that it is really running, not
    // just remembered.
    EXPECT_EQ(pending_program(*connectors), second);
    EXPECT_TRUE(testing::process_alive(second));

    EXPECT_EQ(answer_text(call("connector_cancel_local", Json::object())), "null");
    EXPECT_TRUE(testing::group_ends(second));
    EXPECT_FALSE(connectors->pending_local().has_value());
}

TEST_F(ConnectorLocalAdd, AProbeNamesTheServerAsTheServerNamesItself) {
    auto named =
        testing::answer_json(call("connector_probe_local", local_arguments(Json::object())));
    EXPECT_EQ(named.value("serverName", ""), "talvoria-test-stdio-server") << named.dump();
    EXPECT_EQ(named["url"], "node");

    // A blank name is no name: the page then suggests one from the command line.
    Json nameless = {
        {"command", "/usr/bin/python3"},
        {"args", {testing::stand_in_file("mcp/misbehaving_server.py").string(), "nameless"}},
        {"env", Json::object()}};
    auto unnamed = testing::answer_json(call("connector_probe_local", nameless));
    // A server without a usable name is still ready to be added; only the key "serverName" is
    // missing from the answer.
    ASSERT_EQ(unnamed.value("needs", ""), "ready") << unnamed.dump();
    EXPECT_FALSE(unnamed.contains("serverName")) << unnamed.dump();
    EXPECT_EQ(answer_text(call("connector_cancel_local", Json::object())), "null");
}

// Changes one part at a time: an extra argument, another command, another value and an extra
// variable. Each must be refused, so what is saved is exactly what was checked.
TEST_F(ConnectorLocalAdd, AnAddMustMatchTheProbeInEveryPart) {
    ASSERT_TRUE(
        testing::answer_json(call("connector_probe_local", local_arguments({{"API_KEY", "k"}})))
            .contains("needs"));
    const std::string again = R"({"error":"Check the server again first."})";
    auto add = [&](Json arguments) {
        arguments["name"] = "Echo";
        return answer_text(call("connector_add_local", std::move(arguments)));
    };
    Json other_argument = local_arguments({{"API_KEY", "k"}});
    other_argument["args"].push_back("--more");
    Json other_command = local_arguments({{"API_KEY", "k"}});
    other_command["command"] = "nodejs";
    EXPECT_EQ(add(other_argument), again);
    EXPECT_EQ(add(other_command), again);
    EXPECT_EQ(add(local_arguments({{"API_KEY", "other"}})), again);
    EXPECT_EQ(add(local_arguments({{"API_KEY", "k"}, {"MORE", "x"}})), again);
    // No row was written at all, not even an empty list.
    EXPECT_EQ(stored_list(), "(none)");

    EXPECT_EQ(answer_text(call("connector_cancel_local", Json::object())), "null");
    // These details match the probe exactly, but it was cancelled, so there is nothing left to
    // match.
    EXPECT_EQ(add(local_arguments({{"API_KEY", "k"}})), again);
}

TEST_F(ConnectorLocalAdd, EditingKeepsSavedValuesAndTheUsersSwitches) {
    // Probes and adds with the same arguments, as an add requires. With `replace` set, both steps
    // concern the saved connection of that id.
    auto probe_and_add = [&](Json env, std::optional<std::string> replace) {
        EXPECT_TRUE(
            testing::answer_json(call("connector_probe_local", local_arguments(env, replace)))
                .contains("needs"));
        Json arguments = local_arguments(env, replace);
        arguments["name"] = "Echo";
        return testing::answer_json(call("connector_add_local", arguments));
    };
    auto first =
        probe_and_add({{"KEEP", "kept-1"}, {"CHANGE", "old"}, {"DROP", "gone"}}, std::nullopt);
    ASSERT_TRUE(first.contains("id")) << first.dump();
    const std::string id = first["id"];
    // Set between the two adds, to show that an edit keeps a choice the user made elsewhere.
    auto read_only = testing::answer_json(call(
        "connector_set_read_only", {{"id", id}, {"account", "this-computer"}, {"readOnly", true}}));
    ASSERT_EQ(read_only.value("readOnly", false), true) << read_only.dump();

    // An empty value means "keep the saved one", so KEEP stays "kept-1" without being typed again.
    // CHANGE gets its new value, and DROP, which is no longer named, disappears.
    auto edited = probe_and_add({{"KEEP", ""}, {"CHANGE", "new"}}, id);
    EXPECT_EQ(edited["id"], id);
    // The names come back in sorted order, although KEEP was given first.
    EXPECT_EQ(edited["envNames"], (Json{"CHANGE", "KEEP"}));
    EXPECT_EQ(edited.value("readOnly", false), true) << "the answer is the record as saved";
    auto tokens = load_tokens(id, "this-computer");
    ASSERT_TRUE(tokens.ok() && tokens->has_value());
    EXPECT_EQ((**tokens).env,
              (std::map<std::string, std::string>{{"CHANGE", "new"}, {"KEEP", "kept-1"}}));
    // The edit replaced the record under its old id and added no second one.
    EXPECT_EQ(connections(*db)->size(), 1u);

    // Drops the registry's client for this connection before its keychain entry is deleted, so the
    // test leaves neither behind.
    connectors->forget(id, "this-computer");
    ASSERT_TRUE(delete_tokens(id, "this-computer").ok());
}

}  // namespace
}  // namespace talvoria::connectors
