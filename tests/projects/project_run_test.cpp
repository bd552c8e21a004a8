/*
 * Exercises shell command runs from end to end: the ring that caps kept output, the time limit,
 * cancelling, live streaming to a channel, and staged checks done in a temporary copy. The buffer
 * and the limit are tested directly, while the other tests send JSON requests through a headless
 * application whose state holds a runtime, a database with one registered project and the cancel
 * registry. A request returns one JSON answer at its end, and its output also arrives in pieces on
 * the channel named in the request. Tests read both, then look at the disk and the process table
 * for leftovers.
 */
#include "projects/project_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "projects/project_copy.hpp"
#include "projects/project_git.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/process_table.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::project_run {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::answer_json;
using testing::dispatch_call;
using testing::eventually;
using testing::process_ends;
using testing::start_call;
using testing::TempFolder;
using testing::write_file;

TEST(OutputBuffer, KeepsEverythingUpToTheCapThenTheFirstAndTheLatestHalf) {
    struct Case {
        std::string name;
        std::vector<std::size_t> pieces;
    };
    // The sizes sit around the edges: the exact cap must stay uncut, and one byte more must cut.
    // The 400 pieces of 8191 bytes add up to 3,276,400, so the ring is overwritten several times,
    // and the last case crosses its end at uneven offsets.
    const std::vector<Case> cases = {
        {"exactly the cap", {8192, k_output_cap - 8192}},
        {"one byte more", {k_output_cap, 1}},
        {"many small pieces past the cap", std::vector<std::size_t>(400, 8191)},
        {"a piece larger than the kept half", {1000, k_output_cap}},
        {"pieces that wrap the ring unevenly", {k_output_cap - 3, 10, 524'287, 5, 700'000, 3}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        OutputBuffer buffer;
        std::string everything;
        for (std::size_t size : test.pieces) {
            std::string piece;
            // The letter depends on the position in the whole stream, not in the piece. 23 shares
            // no factor with a power of two, so data taken from a wrong offset shows: position 0
            // gives 'a', while position 524288 gives 'd', because 524288 % 23 is 3.
            for (std::size_t index = 0; index < size; ++index)
                piece.push_back(static_cast<char>('a' + (everything.size() + index) % 23));
            everything += piece;
            buffer.add(piece);
        }
        bool cut = everything.size() > k_output_cap;
        EXPECT_EQ(buffer.cut(), cut);
        std::string expected = cut ? everything.substr(0, k_kept_half) +
                                         everything.substr(everything.size() - k_kept_half)
                                   : everything;
        // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print strings of
        // about a megabyte.
        EXPECT_TRUE(buffer.bytes() == expected);
    }
}

// A missing limit and a limit of zero are different requests: no value gives 120 seconds, while 0
// stays 0 and ends a run at once. Values above the maximum are lowered, not refused, so 1000
// becomes 600.
TEST(RunLimit, DefaultsToTwoMinutesAndStopsAtTen) {
    EXPECT_EQ(limit_of(std::nullopt), std::chrono::seconds(120));
    EXPECT_EQ(limit_of(0), std::chrono::seconds(0));
    EXPECT_EQ(limit_of(30), std::chrono::seconds(30));
    EXPECT_EQ(limit_of(1000), std::chrono::seconds(600));
}

class ProjectRun : public ::testing::Test {
protected:
    // The order matters: the work folder must exist before commands run in it, and the database
    // must be in the application state before a project can be added to it. The id returned by the
    // store is what later requests send.
    ProjectRun() {
        fs::create_directories(work);
        app.state().emplace<platform::Runtime>(2, 4);
        auto& db =
            app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value(), clock);
        cancels = &app.state().emplace<platform::ChatCancels>();
        project_id = db.with([&](platform::sqlite::Connection& connection) {
                           return store::add_project(connection, work.string(), "work", 1);
                       })
                         .value()
                         .id;
    }

    // Blocks until the run has ended. Pass a separate channel when a test checks the streamed
    // text, because runs that share the default channel would be read together.
    Json run(const std::string& command, std::optional<std::uint64_t> timeout = std::nullopt,
             const std::string& request = "request-1", std::uint64_t channel = 1) {
        return answer_json(
            dispatch_call(app, "project_run", arguments(command, timeout, request, channel)));
    }

    Json arguments(const std::string& command, std::optional<std::uint64_t> timeout,
                   const std::string& request, std::uint64_t channel) const {
        Json payload = {{"id", project_id},
                        {"requestId", request},
                        {"command", command},
                        {"onOutput", {{"__channel", channel}}}};
        // The key is left out when there is no value, so the default limit applies. The test is
        // for presence, which lets an explicit 0 through.
        if (timeout)
            payload["timeoutSecs"] = *timeout;
        return payload;
    }

    std::vector<std::string> pieces(std::uint64_t channel) const {
        std::vector<std::string> texts;
        for (const Json& value : app.channel_values(channel))
            texts.push_back(value.get<std::string>());
        return texts;
    }

    std::string streamed(std::uint64_t channel) const {
        std::string all;
        for (const auto& piece : pieces(channel))
            all += piece;
        return all;
    }

    // The shell creates the file before the number is in it, so this retries until a number can be
    // read. It returns 0 if none ever appears.
    static pid_t pid_in(const fs::path& file) {
        pid_t pid = 0;
        eventually([&] {
            std::ifstream stream(file);
            return static_cast<bool>(stream >> pid);
        });
        return pid;
    }

    // Declaration order is needed here: work and app are built from folder, and app is destroyed
    // before the clock and the folder that its database was opened with. The cancels pointer
    // refers into the application state and owns nothing.
    TempFolder folder;
    fs::path work = folder / "work";
    platform::ManualClock clock;
    shell::HeadlessApp app{folder / "app"};
    platform::ChatCancels* cancels = nullptr;
    std::string project_id;
};

TEST_F(ProjectRun, HowACommandEndsIsItsResult) {
    struct Case {
        std::string command;
        std::optional<std::uint64_t> timeout;
        // Null stands for a command that did not end by itself with an exit code, because a signal
        // or the limit ended it.
        Json exit_code;
        std::string output;
        bool timed_out;
    };
    // The line of ": " and 1998 letters is exactly 2000 characters, the longest accepted; 2001 is
    // refused below. Reading standard input must meet its end at once, otherwise cat would wait
    // until the limit. The path is made canonical because pwd may print it with links resolved.
    const std::vector<Case> cases = {
        {"echo only-errors >&2", std::nullopt, 0, "only-errors\n", false},
        {"  echo trimmed; exit 3  ", std::nullopt, 3, "trimmed\n", false},
        {"echo before; kill -9 $$", std::nullopt, nullptr, "before\n", false},
        {": " + std::string(1998, 'x'), std::nullopt, 0, "", false},
        {"printf '%s|%s|%s|%s' \"$CI\" \"$NO_COLOR\" \"$PYTHONUNBUFFERED\" \"$PYTHONIOENCODING\"",
         std::nullopt, 0, "1|1|1|utf-8", false},
        {"pwd; cat < /dev/stdin", std::nullopt, 0, fs::canonical(work).string() + "\n", false},
        {"sleep 30", 0, nullptr, "", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.command);
        Json ran = run(test.command, test.timeout);
        ASSERT_TRUE(ran.is_object()) << ran.dump();
        EXPECT_EQ(ran["exitCode"], test.exit_code);
        EXPECT_EQ(ran["output"], test.output);
        EXPECT_EQ(ran["timedOut"], test.timed_out);
        EXPECT_EQ(ran["stopped"], false);
        EXPECT_EQ(ran["cut"], false);
    }
    std::vector<std::string> keys;
    const Json plain = run("true");
    for (const auto& [key, value] : plain.items())
        keys.push_back(key);
    // The comparison covers order too. These keys are not alphabetical, so the JSON type has to
    // keep them as inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"exitCode", "output", "seconds", "timedOut",
                                              "stopped", "cut"}));

    // The explicit length of 8 keeps the zero byte inside the last string; without it the
    // constructor would stop there and give the valid command "echo a".
    for (const std::string& refused :
         {std::string(), std::string("   "), std::string(2001, 'x'), std::string("echo a\0b", 8)}) {
        EXPECT_EQ(run(refused), Json({{"error", "Give one command line to run."}}));
    }
    Json unknown = answer_json(dispatch_call(app, "project_run",
                                             {{"id", "000000000000000000000000"},
                                              {"requestId", "r"},
                                              {"command", "true"},
                                              {"onOutput", {{"__channel", 1}}}}));
    EXPECT_TRUE(unknown.contains("error")) << unknown.dump();
}

// A server started in the background keeps the output open: the run lasts until its limit, and
// then the whole group ends, also a process that ignores the polite signal.
TEST_F(ProjectRun, ABackgroundChildHoldingThePipesEndsWithItsGroupAtTheLimit) {
    // The ignored TERM is inherited by sleep, so only a stronger signal ends it. The shell itself
    // exits right after printing, yet the run counts as timed out and reports no exit code.
    Json ran = run("trap '' TERM; sleep 300 & echo $! > child.pid; echo started", 1);
    EXPECT_EQ(ran["timedOut"], true);
    EXPECT_EQ(ran["exitCode"], nullptr);
    EXPECT_EQ(ran["output"], "started\n");
    EXPECT_GE(ran["seconds"].get<double>(), 1.0);
    EXPECT_TRUE(process_ends(pid_in(work / "child.pid")));
}

TEST_F(ProjectRun, ACancelStopsTheRunAndOneThatCameFirstStopsItBeforeItStarts) {
    auto running = start_call(app, "project_run",
                              arguments("echo $$ > shell.pid; echo started; sleep 300 & wait",
                                        std::nullopt, "stop-me", 2));
    // The shell writes its pid before it prints, so once output has arrived the file is there and
    // the cancel meets a run that is really under way. The final wait in the command keeps the
    // shell alive until then.
    ASSERT_TRUE(app.wait_for_channel_messages(1, std::chrono::seconds(30)));
    pid_t group = pid_in(work / "shell.pid");
    EXPECT_EQ(answer_json(dispatch_call(app, "project_run_cancel", {{"requestId", "stop-me"}})),
              nullptr);
    Json ran = answer_json(running.get());
    EXPECT_EQ(ran["stopped"], true);
    EXPECT_EQ(ran["timedOut"], false);
    EXPECT_EQ(ran["exitCode"], nullptr);
    EXPECT_EQ(ran["output"], "started\n");
    EXPECT_TRUE(testing::group_ends(group));

    // The cancel is recorded for an id that has no run yet. The later run with that id must answer
    // as stopped without starting its shell, which the absent file proves.
    cancels->cancel("early");
    Json early = run("touch ran", std::nullopt, "early");
    EXPECT_EQ(early["stopped"], true);
    EXPECT_EQ(early["exitCode"], nullptr);
    EXPECT_FALSE(fs::exists(work / "ran"));
}

TEST_F(ProjectRun, TheCapKeepsBothEndsWhileTheChannelCarriesEverything) {
    struct Case {
        std::string command;
        std::string printed;
    };
    // These lines come to 10,888,896 bytes, over ten times the cap, and differ from one another,
    // so lost or reordered output shows up in the comparison.
    std::string numbers;
    for (int number = 1; number <= 1'500'000; ++number)
        numbers += std::to_string(number) + "\n";
    const std::vector<Case> cases = {
        {"head -c 1048576 /dev/zero | tr '\\0' a", std::string(k_output_cap, 'a')},
        {"head -c 1048577 /dev/zero | tr '\\0' a", std::string(k_output_cap + 1, 'a')},
        {"seq 1 1500000", numbers},
    };
    std::uint64_t channel = 10;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.command);
        // A fresh channel for each command keeps the streamed text of one run apart from the next.
        Json ran = run(test.command, std::nullopt, "request-1", ++channel);
        bool cut = test.printed.size() > k_output_cap;
        EXPECT_EQ(ran["cut"], cut);
        std::string kept = cut ? test.printed.substr(0, k_kept_half) +
                                     test.printed.substr(test.printed.size() - k_kept_half)
                               : test.printed;
        EXPECT_TRUE(ran["output"].get<std::string>() == kept);
        EXPECT_TRUE(streamed(channel) == test.printed);
        for (const auto& piece : pieces(channel))
            EXPECT_LE(piece.size(), k_piece_size);
    }
}

TEST_F(ProjectRun, ACharacterSplitBetweenTwoReadsReachesThePageWhole) {
    // The bytes \303 \251 are one UTF-8 character, and the sleeps make them arrive in separate
    // reads. The first byte must be held back, so "a" goes out alone and the next piece starts
    // with the whole character. \377 can never occur in UTF-8 and becomes the replacement
    // character.
    Json ran = run("printf 'a\\303'; sleep 0.3; printf '\\251b'; sleep 0.2; printf '\\377' >&2",
                   std::nullopt, "request-1", 3);
    EXPECT_EQ(ran["output"], "a\u00e9b\ufffd");
    EXPECT_EQ(pieces(3), (std::vector<std::string>{"a", "\u00e9b", "\ufffd"}));
}

class ProjectRunStaged : public ProjectRun {
protected:
    // Sends the lines together with one staged write to notes.txt. The answer is an array with one
    // result per line that ran, or a single error object when the request is refused.
    Json staged(const std::string& id, std::vector<std::string> commands,
                std::optional<std::uint64_t> timeout = std::nullopt) {
        Json payload = {
            {"id", id},
            {"requestId", "staged-1"},
            {"commands", commands},
            {"staged", {{{"kind", "write"}, {"path", "notes.txt"}, {"text", "staged\n"}}}},
            {"onOutput", {{"__channel", 4}}},
        };
        if (timeout)
            payload["timeoutSecs"] = *timeout;
        return answer_json(dispatch_call(app, "project_run_staged", payload));
    }

    std::vector<fs::path> copies_left() const {
        std::vector<fs::path> copies;
        std::error_code ignored;
        // The error code form yields an empty range when the folder does not exist yet, which
        // counts as no copies. The name filter skips the shared build folder, which stays between
        // checks.
        for (const auto& entry : fs::directory_iterator(project_copy::copies_dir(app), ignored)) {
            if (entry.path().filename().string().starts_with("copy-"))
                copies.push_back(entry.path());
        }
        return copies;
    }
};

// The application's data folder lies inside a repository here, as it may for a developer: a
// staged check must not reach that repository from the copy, which has no ".git" of its own.
TEST_F(ProjectRunStaged, LinesRunInACopyWithTheStagedChangeAndTheSharedBuildFolder) {
    auto& runtime = *app.state().try_get<platform::Runtime>();
    auto initialised = testing::run_task(
        runtime, project_git::git(folder.path(), project_git::Access::UserAction, {"init", "-q"}));
    // Without a real repository around the data folder, the rev-parse check below would pass
    // without testing anything.
    ASSERT_TRUE(initialised.ok() && initialised.value().success);
    write_file(work / "notes.txt", "original\n");

    // The last line prints nothing if git finds no repository above the copy, and its exit code 7
    // shows that the line still ran to its end.
    Json results =
        staged(project_id, {"cat notes.txt", "echo $CARGO_TARGET_DIR $PYTHONDONTWRITEBYTECODE",
                            "git rev-parse --show-toplevel 2>/dev/null; exit 7"});
    ASSERT_TRUE(results.is_array()) << results.dump();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["output"], "staged\n");
    fs::path build = project_copy::copies_dir(app) / ("target-" + project_id);
    EXPECT_EQ(results[1]["output"], build.string() + " 1\n");
    EXPECT_EQ(results[2]["output"], "");
    EXPECT_EQ(results[2]["exitCode"], 7);
    EXPECT_EQ(testing::read_file(work / "notes.txt"), "original\n");
    EXPECT_TRUE(copies_left().empty());
}

TEST_F(ProjectRunStaged, ALineThatTimesOutIsTheLastAndBadIdsCopyNothing) {
    // A failing exit code does not stop the sequence, but a timeout does: four lines are sent and
    // three results return, with "echo never" left out.
    Json results = staged(project_id, {"echo one", "exit 1", "sleep 30", "echo never"}, 1);
    ASSERT_TRUE(results.is_array()) << results.dump();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1]["exitCode"], 1);
    EXPECT_EQ(results[2]["timedOut"], true);
    EXPECT_TRUE(copies_left().empty());

    EXPECT_EQ(staged(project_id, {}), Json::array());
    EXPECT_EQ(staged("not-a-project", {"true"}), Json({{"error", "Unknown project."}}));
    // One bad line refuses the whole request, so the valid line before it gives no result either.
    Json refused = staged(project_id, {"echo fine", ""});
    EXPECT_EQ(refused, Json({{"error", "Give one command line to run."}}));
    EXPECT_TRUE(copies_left().empty());
}

}  // namespace
}  // namespace talvoria::project_run
