/*
 * Drives the stdio connector mostly against real child processes: a Node server, a Python program
 * whose misbehaviour is picked by an argument, and a ready-made server package. Two tests start no
 * client and feed tables of launches and commands to check and find_program. The others create a
 * client, run its coroutines to completion on a runtime of their own, and compare the answer or
 * the error sentence. Process ids link the steps: a test notes the id while the program runs, ends
 * it by a crash, a limit, a cancel or dropping the client, then asks whether that process group
 * has ended.
 */
#include "connectors/mcp_stdio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/mcp_stand_in.hpp"
#include "support/process_table.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::mcp_stdio {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::stand_in_file;

// A full path, so the misbehaving programs start whatever the PATH holds. The login PATH test
// swaps in the bare name on purpose.
constexpr const char* k_python = "/usr/bin/python3";

// Options for tests: short limits, and a login PATH that the test chooses (nothing: this
// process's own PATH).
Options quick_options(std::optional<std::string> login_path = std::nullopt,
                      std::chrono::milliseconds start_limit = 20s,
                      std::chrono::milliseconds request_limit = 20s) {
    Options options;
    options.start_limit = start_limit;
    options.request_limit = request_limit;
    // The captured copy lives in the lambda, and the coroutine body reads it from there, so the
    // stored function must outlive the task it returns.
    options.login_path = [login_path]() -> platform::Task<std::optional<std::string>> {
        co_return login_path;
    };
    return options;
}

Launch misbehaving(std::string mode) {
    return Launch{
        k_python, {stand_in_file("mcp/misbehaving_server.py").string(), std::move(mode)}, {}};
}

// A bare command name, so it has to be looked up. With the default quick_options that means this
// process's own PATH, which must hold node.
Launch node_server() {
    return Launch{"node", {stand_in_file("mcp/stdio_server.mjs").string()}, {}};
}

// Flattens both outcomes into one string, so a single expected column can hold an answer's JSON or
// an error. The prefix keeps an error from passing as an answer.
std::string shown(const Result<Json>& outcome) {
    return outcome.ok() ? outcome->dump() : "error: " + outcome.error().message;
}

TEST(McpStdioCheck, RefusesLaunchesThatCannotBeRight) {
    // Each limit or character rule belongs to one of these three sentences, so a case shows which
    // part of the launch was refused, not merely that it was.
    const std::string program_sentence =
        "Give the program to start, like npx, uvx, docker or a full path.";
    const std::string argument_sentence = "Too many or too long arguments.";
    const std::string environment_sentence =
        "Environment names are letters, numbers and _ (like API_KEY).";
    auto arguments = [](std::size_t count, std::size_t size) {
        return std::vector<std::string>(count, std::string(size, 'a'));
    };
    // Names are numbered because the map would fold equal ones together: a count of 65 gives
    // NAME_0 to NAME_64, which really are 65 entries.
    auto environment = [](std::size_t count) {
        std::map<std::string, std::string> entries;
        for (std::size_t index = 0; index < count; ++index)
            entries["NAME_" + std::to_string(index)] = "";
        return entries;
    };
    struct Case {
        const char* name;
        Launch launch;
        std::string expected;
    };
    // Limits are tested from both sides: 500 bytes of command pass and 501 fail, likewise 64 and
    // 65 arguments or variables, and 4000 and 4001 bytes of one argument. The 500-byte command is
    // 499 letters plus a space, so it also shows that spaces are allowed. The NUL case gives its
    // length of 3, since a plain literal would end at the "a".
    const Case cases[] = {
        {"a plain launch", {"npx", {"-y", "server"}, {{"API_KEY", "x"}}}, "ok"},
        {"a command of 500 bytes with spaces", {std::string(499, 'c') + " ", {}, {}}, "ok"},
        {"a command of 501 bytes", {std::string(501, 'c'), {}, {}}, program_sentence},
        {"an empty command", {"", {}, {}}, program_sentence},
        {"a pipe", {"npx | sh", {}, {}}, program_sentence},
        {"a line feed", {"npx\nsh", {}, {}}, program_sentence},
        {"a dollar", {"$HOME/x", {}, {}}, program_sentence},
        {"64 arguments of 4000 bytes", {"x", arguments(64, 4000), {}}, "ok"},
        {"65 arguments", {"x", arguments(65, 1), {}}, argument_sentence},
        {"an argument of 4001 bytes", {"x", arguments(1, 4001), {}}, argument_sentence},
        {"a NUL in an argument", {"x", {std::string("a\0b", 3)}, {}}, argument_sentence},
        {"64 environment entries", {"x", {}, environment(64)}, "ok"},
        {"65 environment entries", {"x", {}, environment(65)}, environment_sentence},
        {"a hyphen in a name", {"x", {}, {{"API-KEY", "x"}}}, environment_sentence},
        {"an empty name", {"x", {}, {{"", "x"}}}, environment_sentence},
    };
    for (const Case& test : cases) {
        auto checked = check(test.launch);
        EXPECT_EQ(checked.ok() ? "ok" : checked.error().message, test.expected) << test.name;
    }
}

TEST(McpStdioFindProgram, TakesPathsAsGivenAndSkipsFilesThatCannotRun) {
    testing::TempFolder folder;
    auto make = [&](const std::string& relative, mode_t mode) {
        std::filesystem::create_directories((folder / relative).parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its mode changes. Setting the mode afterwards gives exactly the bits asked for,
        // where creation alone would apply the umask.
        std::ofstream(folder / relative) << "#!/bin/sh\n";
        ::chmod((folder / relative).c_str(), mode);
        return (folder / relative).string();
    };
    const std::string stray = make("first/tool", 0644);
    const std::string real = make("second/tool", 0755);
    std::filesystem::create_directories(folder / "second/folder");
    // The order matters: a search for "tool" first meets the file without execute bits, then a
    // folder that doesn't exist, and must pass both to reach second/tool.
    const std::string path = (folder / "first").string() + ":" + (folder / "missing").string() +
                             ":" + (folder / "second").string();
    struct Case {
        const char* name;
        std::string command;
        std::optional<std::string> login_path;
        std::optional<std::string> expected;
    };
    // An absent expectation means nothing was found. In the "on no PATH" case the process's own
    // PATH does hold the tool, so a fallback to it would return second/tool and fail the case.
    const Case cases[] = {
        {"a full path is used as given, even when it cannot run", stray, path, stray},
        {"a missing full path", (folder / "nothing").string(), path, std::nullopt},
        {"a name on the login PATH, past a file that cannot run", "tool", path, real},
        {"a folder of that name is no program", "folder", path, std::nullopt},
        {"a name on no PATH", "tool", (folder / "missing").string(), std::nullopt},
        {"this process's PATH without a login PATH", "tool", std::nullopt, real},
    };
    // The process's own PATH is asked only when there is no login PATH.
    testing::ScopedVariable own_path("PATH", (folder / "second").string());
    for (const Case& test : cases) {
        auto found = find_program(test.command, test.login_path);
        EXPECT_EQ(found, test.expected) << test.name;
    }
}

TEST(McpStdioClient, ListsAndCallsThroughTheSdkServer) {
    platform::Runtime runtime(2, 4);
    auto client = StdioClient::create(node_server(), quick_options());
    auto listed = run_task(runtime, client->list_tools());
    ASSERT_TRUE(listed.ok()) << listed.error().sentence();
    // Asserted rather than expected, because the next check indexes the list.
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].name, "echo");

    auto called = run_task(runtime, client->call_tool("echo", Json{{"text", "hello"}}));
    ASSERT_TRUE(called.ok()) << called.error().message;
    EXPECT_EQ(called->text, "hello");
    // Noted while the program runs; after the crash below the client reports 0 and the old group
    // could no longer be named.
    const pid_t first = static_cast<pid_t>(client->process_id());
    EXPECT_NE(first, 0);

    // A program that complains and exits during a call: its last six lines, and a new program
    // for the next request.
    auto crashed = run_task(runtime, client->call_tool("crash", Json::object()));
    EXPECT_EQ(
        crashed.ok() ? "answered" : crashed.error().message,
        "The server stopped (it closed its output). It said:\n"
        "still loading\nsomething broke:\n  at line 1\n  at line 2\n  at line 3\n  at line 4");
    // The id is already 0 when the failed call returns, so a caller can tell from it that no
    // program is held.
    EXPECT_EQ(client->process_id(), 0u);
    EXPECT_TRUE(testing::group_ends(first));
    auto again = run_task(runtime, client->call_tool("echo", Json{{"text", "back"}}));
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->text, "back");
    // A different id shows that the second echo was answered by a new process and not by the
    // crashed one.
    EXPECT_NE(static_cast<pid_t>(client->process_id()), first);

    // Dropping the client stops the program's group.
    const pid_t second = static_cast<pid_t>(client->process_id());
    // The id was copied out above because the pointer is empty after this. The following check
    // covers the group, not just the process the client started.
    client.reset();
    EXPECT_TRUE(testing::group_ends(second));
}

TEST(McpStdioClient, MisbehavingProgramsGiveTheirSentences) {
    platform::Runtime runtime(2, 4);
    struct Case {
        const char* mode;
        std::string expected;
        bool kept;  // whether the program is still running afterwards
    };
    // The program of exit-quiet leaves no complaint, so its sentence ends without "It said:". For
    // exit-loud the quoted lines run from 3 to 8, the last six. The code -32601 in the chatty
    // answer is JSON-RPC's "method not found", and that case is the one where the program must
    // survive.
    const Case cases[] = {
        {"chatty",
         R"({"tools":[{"name":"asked","description":"ask-1 -32601 Not supported by this client"}]})",
         true},
        {"huge", "error: The server's answer is too large.", false},
        {"exit-quiet", "error: The server stopped (it closed its output).", false},
        {"exit-loud",
         "error: The server stopped (it closed its output). It said:\n"
         "complaint 3\ncomplaint 4\ncomplaint 5\ncomplaint 6\ncomplaint 7\ncomplaint 8",
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mode);
        auto client = StdioClient::create(misbehaving(test.mode), quick_options());
        // A first request that succeeds proves the program is up and gives it an id. Without it, a
        // failure below could be one of starting.
        ASSERT_TRUE(run_task(runtime, client->request("ping", Json::object())).ok());
        const auto started = static_cast<pid_t>(client->process_id());
        auto answered = run_task(runtime, client->request("tools/list", Json::object()));
        EXPECT_EQ(shown(answered), test.expected);
        EXPECT_EQ(client->process_id() != 0, test.kept);
        // What the program started goes with it, also when the program itself has exited.
        if (!test.kept) {
            // Uses the id noted before the failure, as the client now reports 0.
            EXPECT_TRUE(testing::group_ends(started));
        }
        if (test.kept) {
            // An error answer from the program keeps it running.
            const auto running = client->process_id();
            // Same client and same program as the answer above: an error the server sends is a
            // normal reply, unlike the broken output or exits of the other cases.
            auto refused = run_task(runtime, client->request("tools/call", Json::object()));
            EXPECT_EQ(shown(refused), "error: The server reported an error: no calls here");
            EXPECT_EQ(client->process_id(), running);
            client.reset();
            EXPECT_TRUE(testing::group_ends(static_cast<pid_t>(running)));
        }
    }
}

TEST(McpStdioClient, TimeLimitsAndCancelsStopTheWholeGroup) {
    platform::Runtime runtime(2, 4);

    // Only the start limit is short here; the request limit stays at 20 seconds, so the 500 ms
    // that run out are those of starting.
    auto mute = StdioClient::create(misbehaving("mute"), quick_options(std::nullopt, 500ms));
    auto never = run_task(runtime, mute->request("tools/list", Json::object()));
    // The sentence speaks of 3 minutes while this test allows 500 ms: its wording doesn't follow
    // the option.
    EXPECT_EQ(shown(never), "error: The server didn't start in 3 minutes.");
    EXPECT_EQ(mute->process_id(), 0u);

    // The reverse of the case above: plenty of time to start, 500 ms for each request. The list
    // must be answered within that, and the tool call must not.
    auto sleepy =
        StdioClient::create(misbehaving("sleepy"), quick_options(std::nullopt, 20s, 500ms));
    ASSERT_TRUE(run_task(runtime, sleepy->request("tools/list", Json::object())).ok());
    const auto first = static_cast<pid_t>(sleepy->process_id());
    auto slow = run_task(runtime, sleepy->request("tools/call", Json::object()));
    EXPECT_EQ(shown(slow), "error: The server took too long to answer.");
    EXPECT_TRUE(testing::group_ends(first));

    // A call abandoned half-way leaves its answer unread: the next request starts afresh.
    auto patient = StdioClient::create(misbehaving("sleepy"), quick_options());
    ASSERT_TRUE(run_task(runtime, patient->request("tools/list", Json::object())).ok());
    const auto abandoned = static_cast<pid_t>(patient->process_id());
    // The lambda holds its own copy of the client pointer, and it is a named variable because the
    // coroutine reads that copy from it while running.
    auto race = [patient]() -> platform::Task<int> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
        auto calling = patient->call_tool("anything", Json::object());
        auto waiting = timer.async_wait(boost::asio::use_awaitable);
        // The operator takes the first to finish and cancels the other. Index 0 would be the call
        // and index 1 the timer, so the 1 expected below means the call was abandoned after 200
        // ms, far from its 20 second limit.
        auto first = co_await (std::move(calling) || std::move(waiting));
        co_return static_cast<int>(first.index());
    };
    EXPECT_EQ(run_task(runtime, race()), 1);
    auto next = run_task(runtime, patient->request("tools/list", Json::object()));
    EXPECT_TRUE(next.ok()) << shown(next);
    // Reusing the abandoned program could hand its late answer to the wrong request, so a new id
    // is required here and the old group must be gone.
    EXPECT_NE(static_cast<pid_t>(patient->process_id()), abandoned);
    EXPECT_TRUE(testing::group_ends(abandoned));
}

TEST(McpStdioClient, TheLoginPathReplacesOneGivenInTheEnvironment) {
    platform::Runtime runtime(2, 4);
    const std::string login_path = "/usr/local/bin:/usr/bin:/bin";
    // The bare python3 can be found through the login PATH but not through "/nowhere", and the
    // tool's description is expected to carry the PATH the program received. The test thus covers
    // both the lookup and the environment.
    Launch launch = misbehaving("path");
    launch.command = "python3";
    launch.env["PATH"] = "/nowhere";
    auto client = StdioClient::create(launch, quick_options(login_path));
    auto listed = run_task(runtime, client->list_tools());
    ASSERT_TRUE(listed.ok()) << listed.error().sentence();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].description, login_path);

    // The lookup fails before there is a program to talk to, and the sentence names the command as
    // it was given.
    auto missing =
        StdioClient::create(Launch{"no-such-program-here", {}, {}}, quick_options(login_path));
    EXPECT_EQ(shown(run_task(runtime, missing->request("tools/list", Json::object()))),
              "error: no-such-program-here isn't installed on this computer (or isn't on the "
              "PATH).");
}

TEST(McpStdioClient, TheEverythingServerListsAndCalls) {
    platform::Runtime runtime(2, 4);
    auto client = StdioClient::create(
        Launch{"node",
               {stand_in_file("node_modules/@modelcontextprotocol/server-everything/dist/index.js")
                    .string(),
                "stdio"},
               {}},
        quick_options());
    auto listed = run_task(runtime, client->list_tools());
    ASSERT_TRUE(listed.ok()) << listed.error().sentence();
    // Looks for one tool by name, since the package decides how many it lists and in what order.
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(),
                            [](const mcp::Tool& tool) { return tool.name == "echo"; }));
    auto called = run_task(runtime, client->call_tool("echo", Json{{"message", "hello"}}));
    ASSERT_TRUE(called.ok()) << called.error().message;
    EXPECT_NE(called->text.find("hello"), std::string::npos) << called->text;
    const auto running = static_cast<pid_t>(client->process_id());
    client.reset();
    EXPECT_TRUE(testing::group_ends(running));
}

}  // namespace
}  // namespace talvoria::mcp_stdio
