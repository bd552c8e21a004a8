/*
 * Starts real children such as sh, cat and sleep, and checks what their parent sees: output, exit
 * status, environment, process group and error text. The usual path is spawn(), then taking the
 * pipe ends out of the Process, then a coroutine under run_task that uses them and awaits wait().
 * The later tests end whole groups, through run_to_end() or kill_group(), and check that no member
 * is left. The descriptor limit and the file mode mask belong to the whole test program, so the
 * test that changes them puts them back at its end.
 */
#include "platform/process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/file_modes.hpp"
#include "platform/listener.hpp"
#include "platform/memory.hpp"
#include "support/process_table.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::platform {
namespace {

using testing::run_task;
using testing::ScopedVariable;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

class ProcessTest : public ::testing::Test {
protected:
    // A fixture member outlives the test body's locals, so each Process and pipe end is gone
    // before the runtime that serves it.
    Runtime runtime{2, 2};
};

TEST_F(ProcessTest, ReadsBothStreamsAndTheExitCode) {
    auto process =
        spawn(Command{.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}}, ProcessGroup::New)
            .value();
    auto output = process.take_output();
    auto errors = process.take_errors();
    ASSERT_TRUE(output && errors);
    EXPECT_FALSE(process.take_output());  // handed out once
    EXPECT_FALSE(process.take_input());   // not piped

    run_task(runtime, [&]() -> Task<void> {
        // The && operator runs the three awaits at the same time and gives a tuple in operand
        // order. The reads give Results, which value() unwraps, while wait() gives a bare
        // ExitStatus.
        auto [out, err, status] =
            co_await (output->read_to_end() && errors->read_to_end() && process.wait());
        EXPECT_EQ(out.value(), "out\n");
        EXPECT_EQ(err.value(), "err\n");
        EXPECT_EQ(status.code, 3);
        EXPECT_EQ(status.signal, 0);
        EXPECT_FALSE(status.success());
        // Waiting again answers the same status.
        EXPECT_EQ((co_await process.wait()).code, 3);
    }());
}

TEST_F(ProcessTest, StreamsLargeInputThroughTheChild) {
    auto process = spawn(Command{.argv = {"cat"}, .input = Stdio::Pipe}, ProcessGroup::New).value();
    auto input = process.take_input();
    auto output = process.take_output();
    // Far more than a pipe holds, so both sides have to wait for each other.
    std::string payload;
    for (int line = 0; payload.size() < 4 * 1024 * 1024; ++line) {
        payload += fmt::format("line {}\n", line);
    }

    run_task(runtime, [&]() -> Task<void> {
        auto write = [&]() -> Task<Status> {
            Status written = co_await input->write_all(payload);
            // cat ends only at the end of its input. Without this close it would keep waiting, and
            // read_to_end() below would not finish.
            input->close();
            co_return written;
        };
        // Writing and reading have to overlap: with nobody reading, cat would block on its full
        // output pipe, stop taking input, and leave write_all() stuck as well.
        auto [written, echoed] = co_await (write() && output->read_to_end());
        EXPECT_TRUE(written.ok());
        EXPECT_TRUE(echoed.value() == payload) << echoed.value().size() << " bytes came back";
        EXPECT_TRUE((co_await process.wait()).success());
    }());
}

TEST_F(ProcessTest, WritingToAChildThatStoppedReadingIsAnError) {
    auto process = spawn(Command{.argv = {"true"}, .input = Stdio::Pipe, .output = Stdio::Null},
                         ProcessGroup::New)
                       .value();
    auto input = process.take_input();
    run_task(runtime, [&]() -> Task<void> {
        // The exit comes first because it closes the pipe's last read end. While the child still
        // lived, these 17 bytes could fit in the pipe and the write would succeed.
        co_await process.wait();
        // Without care this write would end the test program with SIGPIPE.
        Status written = co_await input->write_all("nobody reads this");
        EXPECT_FALSE(written.ok());
        if (!written.ok()) {
            EXPECT_EQ(written.error().message, "Could not write to \"true\": Broken pipe");
        }
    }());
}

TEST_F(ProcessTest, ManyTasksCanAwaitTheSameExit) {
    // The shell blocks in read until a line arrives, so it cannot exit before the four waiters
    // have been started.
    auto process = spawn(Command{.argv = {"sh", "-c", "read line; exit 5"}, .input = Stdio::Pipe},
                         ProcessGroup::New)
                       .value();
    auto input = process.take_input();
    std::vector<std::future<ExitStatus>> waiters;
    for (int index = 0; index < 4; ++index) {
        waiters.push_back(
            boost::asio::co_spawn(runtime.executor(), process.wait(), boost::asio::use_future));
    }
    run_task(runtime, [&]() -> Task<void> { (void)co_await input->write_all("go\n"); }());
    for (auto& waiter : waiters)
        EXPECT_EQ(waiter.get().code, 5);
}

TEST_F(ProcessTest, SetsEnvironmentWorkingFolderAndFindsProgramsOnTheChildsPath) {
    testing::TempFolder folder;
    std::filesystem::create_directory(folder / "bin");
    // The stream is a temporary, so the script is written and closed at the end of this statement.
    // A file still open for writing cannot be executed; the exec would fail with "Text file busy".
    std::ofstream(folder / "bin" / "greet") << "#!/bin/sh\necho \"$GREETING from $(pwd)\"\n";
    std::filesystem::permissions(folder / "bin" / "greet", std::filesystem::perms::owner_all);

    auto process =
        spawn(Command{.argv = {"greet"},
                      .environment = {{"GREETING", "hello"},
                                      {"PATH", (folder / "bin").string() + ":/usr/bin:/bin"}},
                      .working_folder = folder.path()},
              ProcessGroup::New)
            .value();
    auto output = process.take_output();
    run_task(runtime, [&]() -> Task<void> {
        EXPECT_EQ((co_await output->read_to_end()).value(),
                  "hello from " + folder.path().string() + "\n");
        EXPECT_TRUE((co_await process.wait()).success());
    }());
}

// WebKit's processes inherit the allocator settings put in the environment for them; our own
// programs start with the user's as they were.
TEST_F(ProcessTest, OwnProgramsGetTheUsersAllocatorSettings) {
    const std::string trim = "glibc.malloc.trim_threshold=1048576";
    EXPECT_EQ(web_process_allocator_settings(std::nullopt), trim);
    EXPECT_EQ(web_process_allocator_settings(""), trim);
    EXPECT_EQ(web_process_allocator_settings("glibc.malloc.arena_max=2"),
              "glibc.malloc.arena_max=2:" + trim);
    // A threshold the user has set wins: 0 stays and no second value is added.
    EXPECT_EQ(web_process_allocator_settings("glibc.malloc.trim_threshold=0"),
              "glibc.malloc.trim_threshold=0");

    for (const std::optional<std::string>& user :
         {std::optional<std::string>(), std::optional<std::string>("glibc.malloc.arena_max=2")}) {
        ScopedVariable variable("GLIBC_TUNABLES", user);
        set_web_process_allocator_settings();
        EXPECT_EQ(::getenv("GLIBC_TUNABLES"), web_process_allocator_settings(user));
        // The form ${NAME-none} gives none only for an unset variable, which tells unset from
        // empty. printf adds no newline, so the output is the bare value.
        auto process = spawn(Command{.argv = {"sh", "-c", "printf %s \"${GLIBC_TUNABLES-none}\""}},
                             ProcessGroup::New)
                           .value();
        auto output = process.take_output();
        run_task(runtime, [&]() -> Task<void> {
            EXPECT_EQ((co_await output->read_to_end()).value(), user.value_or("none"));
            EXPECT_TRUE((co_await process.wait()).success());
        }());
    }
}

TEST_F(ProcessTest, FailingToStartNamesTheProgram) {
    testing::TempFolder folder;
    std::ofstream(folder / "not-executable") << "#!/bin/sh\n";
    struct Case {
        Command command;
        std::string message;
    };
    // A bare name is looked up on the PATH and has its own message when it is missing. A name with
    // a slash is taken as a path and fails with the system's reason. The last row names a program
    // that exists, so only the folder can be at fault.
    const Case cases[] = {
        {Command{}, "There is no program to start."},
        {Command{.argv = {"no-such-program-anywhere"}},
         "Could not start \"no-such-program-anywhere\": it was not found on the PATH."},
        {Command{.argv = {(folder / "missing").string()}},
         "Could not start \"" + (folder / "missing").string() + "\": No such file or directory"},
        {Command{.argv = {(folder / "not-executable").string()}},
         "Could not start \"" + (folder / "not-executable").string() + "\": Permission denied"},
        {Command{.argv = {"sh"}, .working_folder = folder / "gone"},
         "Could not start \"sh\": the working folder \"" + (folder / "gone").string() +
             "\" does not exist."},
    };
    for (const auto& test : cases) {
        auto process = spawn(test.command, ProcessGroup::New);
        ASSERT_FALSE(process.ok()) << test.message;
        EXPECT_EQ(process.error().message, test.message);
    }
}

// The raised descriptor limit and the application's narrow file mode mask are its own: children
// start with the limit it started with and the user's mask, set in the child itself, so that the
// child is the program it was asked for, with its "$0", started from its working folder.
TEST_F(ProcessTest, ChildrenStartWithTheLimitAndMaskThisProgramStartedWith) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The test needs a finite hard limit above 1024: it lowers the soft limit to 1024, expects it
    // to be raised to the hard one, and compares the number that ulimit prints.
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 1024)
        GTEST_SKIP() << "the hard descriptor limit leaves nothing to raise";
    rlimit started = before;
    started.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
    // Has to follow the setrlimit above, since the soft limit in force at this call is the one the
    // children get. With a hard limit of 4096, this program goes to 4096 and the children start at
    // 1024.
    const std::size_t raised = raise_descriptor_limit();
    EXPECT_EQ(raised, before.rlim_max);
    const mode_t own_mask = ::umask(027);
    // Remembers the mask in force, 027, as the user's and leaves this program with 077, which is
    // checked further down.
    keep_users_file_mode_mask();
    EXPECT_EQ(users_file_mode_mask(), mode_t{027});

    testing::TempFolder folder;
    std::ofstream(folder / "not-executable") << "#!/bin/sh\n";
    std::ofstream(folder / "here.sh") << "#!/bin/sh\necho \"$0\" $(ulimit -Sn) $(umask)\n";
    std::filesystem::permissions(folder / "here.sh", std::filesystem::perms::owner_all);
    const std::string limits = fmt::format("1024 {} 0027\n", before.rlim_max);
    // A run as the project's run, a shell's own children, a program named by its path and one
    // named relative to the working folder.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"sh", "-c", "echo $(ulimit -Sn) $(ulimit -Hn) $(umask)"}, limits},
        {{"sh", "-c", "sh -c 'echo $(ulimit -Sn) $(ulimit -Hn) $(umask)'"}, limits},
        {{"/bin/sh", "-c", "echo \"$0\" $(ulimit -Sn)"}, "/bin/sh 1024\n"},
        {{"./here.sh"}, "./here.sh 1024 0027\n"},
    };
    for (const auto& [argv, expected] : cases) {
        auto process =
            spawn(Command{.argv = argv, .working_folder = folder.path()}, ProcessGroup::New)
                .value();
        auto output = process.take_output();
        run_task(runtime, [&]() -> Task<void> {
            auto [out, status] = co_await (output->read_to_end() && process.wait());
            EXPECT_EQ(out.value(), expected) << argv.back();
            EXPECT_TRUE(status.success());
        }());
    }
    // This program's own stay as they were.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    EXPECT_EQ(own.rlim_cur, before.rlim_max);
    const mode_t narrow = ::umask(077);
    EXPECT_EQ(narrow, mode_t{077});
    // A program that cannot run still fails to start, with the system's reason.
    auto refused =
        spawn(Command{.argv = {(folder / "not-executable").string()}}, ProcessGroup::New);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Could not start \"" + (folder / "not-executable").string() +
                                           "\": Permission denied");

    keep_descriptor_limit_for_children(0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ::umask(own_mask);
    // The user's mask is taken from the one in force, so own_mask goes in first. The call then
    // narrows this program's mask, as it did above, and the second umask() puts it back.
    keep_users_file_mode_mask();
    ::umask(own_mask);
}

TEST_F(ProcessTest, StartsInTheRequestedGroupOrSession) {
    auto sleeper = [](ProcessGroup group) {
        return spawn(
                   Command{.argv = {"sleep", "100"}, .output = Stdio::Null, .errors = Stdio::Null},
                   group)
            .value();
    };
    auto inherited = sleeper(ProcessGroup::Inherit);
    EXPECT_EQ(::getpgid(inherited.id()), ::getpgrp());
    // This child shares the test program's own group. The refusal has to come before any signal is
    // sent, or SIGKILL would end the tests too.
    auto refused = inherited.signal_group(SIGKILL);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "\"sleep\" does not lead a process group of its own.");

    auto leader = sleeper(ProcessGroup::New);
    EXPECT_EQ(::getpgid(leader.id()), leader.id());
    EXPECT_EQ(::getsid(leader.id()), ::getsid(0));

    auto session = sleeper(ProcessGroup::NewSession);
    EXPECT_EQ(::getpgid(session.id()), session.id());
    EXPECT_EQ(::getsid(session.id()), session.id());

    for (auto* process : {&inherited, &leader, &session}) {
        process->kill();
        // Awaiting the exit reaps the child, after which its id may be given to another process.
        // The signal() below therefore has nobody to reach and still reports success.
        ExitStatus status = run_task(runtime, process->wait());
        EXPECT_EQ(status.signal, SIGKILL);
        EXPECT_TRUE(process->signal(SIGTERM).ok());  // ended: nothing to do
    }
}

TEST_F(ProcessTest, SignallingTheGroupStopsEveryMember) {
    // The trailing true keeps the subshell from being replaced by its own sleep, which gives the
    // group a grandchild of the shell as well. The final wait keeps the shell alive.
    auto process = spawn(Command{.argv = {"sh", "-c",
                                          "sleep 100 & sleep 100 & (sleep 100; true) & "
                                          "echo started; wait"},
                                 .errors = Stdio::Null},
                         ProcessGroup::New)
                       .value();
    auto output = process.take_output();
    run_task(runtime, [&]() -> Task<void> {
        std::string seen;
        char buffer[64];
        // read_to_end() would not do here: the sleeps hold the pipe's write end open, so the
        // stream ends only when they are gone. The text may arrive in pieces, so it is gathered
        // and searched again.
        while (seen.find("started\n") == std::string::npos) {
            std::size_t count = (co_await output->read_some(buffer)).value();
            if (count == 0)
                break;
            seen.append(buffer, count);
        }
        EXPECT_NE(seen.find("started\n"), std::string::npos);
    }());
    // The shell, three sleeps and the subshell (whose sleep may start a moment later).
    EXPECT_TRUE(
        testing::eventually([&] { return testing::live_group_members(process.id()).size() >= 5; }));

    ASSERT_TRUE(process.signal_group(SIGKILL).ok());
    EXPECT_EQ(run_task(runtime, process.wait()).signal, SIGKILL);
    // The status above is the shell's alone. The other members end in their own time, so the whole
    // group is looked at separately.
    EXPECT_TRUE(testing::group_ends(process.id()));
    EXPECT_TRUE(process.signal_group(SIGKILL).ok());  // nobody left: not an error
}

TEST_F(ProcessTest, DroppingKillsOrKeepsTheChildAsAsked) {
    pid_t killed_id;
    {
        auto process = spawn(Command{.argv = {"sleep", "100"}}, ProcessGroup::New).value();
        killed_id = process.id();
    }
    EXPECT_TRUE(testing::process_ends(killed_id));

    // A child kept running finishes its work after its Process is gone; dropping the Process
    // closes the child's input, which is what lets this one finish.
    testing::TempFolder folder;
    auto marker = folder / "finished";
    {
        // Nobody takes the input, so its write end stays in the Process and closes with it. cat
        // then sees the end of its input, and the shell goes on to write the marker, whose path it
        // gets as "$0".
        auto process =
            spawn(
                Command{.argv = {"sh", "-c", "cat >/dev/null; echo done > \"$0\"", marker.string()},
                        .input = Stdio::Pipe,
                        .when_dropped = WhenDropped::KeepRunning},
                ProcessGroup::New)
                .value();
    }
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(marker); }));
}

// A program at its limit is asked to end first, so that it can undo what it had begun (git
// removes its lock files), and killed only when it is still running after the grace.
TEST_F(ProcessTest, AProgramAtItsLimitIsAskedToEndBeforeItIsKilled) {
    testing::TempFolder folder;
    const auto mark = folder / "cleaned";
    struct Case {
        std::string script;
        ExitStatus ended;
        bool cleaned;
    };
    // The sleep runs in the background because wait is broken off by a trapped signal, while a
    // foreground sleep would hold the trap back for its full 30 seconds. The first script
    // therefore leaves its mark and exits with 3 on SIGTERM; the second ignores it and lasts until
    // SIGKILL.
    const std::vector<Case> cases{
        {"trap 'echo cleaned > \"$0\"; exit 3' TERM; sleep 30 & wait", {.code = 3}, true},
        {"trap '' TERM; sleep 30 & wait", {.signal = SIGKILL}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.script);
        // A mark left by the first case would make the second look as if it had cleaned up.
        std::filesystem::remove(mark);
        auto process =
            spawn(Command{.argv = {"sh", "-c", test.script, mark.string()}}, ProcessGroup::New)
                .value();
        EXPECT_FALSE(run_task(runtime, run_to_end(process, 300ms)).has_value());
        const ExitStatus status = run_task(runtime, process.wait());
        EXPECT_EQ(status.code, test.ended.code);
        EXPECT_EQ(status.signal, test.ended.signal);
        EXPECT_EQ(std::filesystem::exists(mark), test.cleaned);
        EXPECT_TRUE(testing::group_ends(process.id()));
    }
}

// Starts a group whose processes all ignore SIGTERM unless `honour_term`, and returns it once
// every member is running.
platform::Process start_group(Runtime& runtime, bool honour_term) {
    // An ignored signal stays ignored across fork and exec, so one trap at the front covers the
    // shell and both sleeps. The trap has to come before they are started.
    std::string script = std::string(honour_term ? "" : "trap '' TERM; ") +
                         "sleep 300 & sleep 300 & echo started; wait";
    auto process = platform::spawn(platform::Command{.argv = {"sh", "-c", script},
                                                     .errors = platform::Stdio::Null},
                                   platform::ProcessGroup::New)
                       .value();
    auto output = process.take_output();
    run_task(runtime, [&]() -> platform::Task<void> {
        std::string seen;
        char buffer[64];
        while (seen.find("started") == std::string::npos) {
            std::size_t count = (co_await output->read_some(buffer)).value();
            if (count == 0)
                break;
            seen.append(buffer, count);
        }
    }());
    // Three members are the shell and its two sleeps. This is EXPECT because a failing ASSERT
    // returns without a value, and this function has to return a Process.
    EXPECT_TRUE(
        testing::eventually([&] { return testing::live_group_members(process.id()).size() >= 3; }));
    return process;
}

TEST(KillGroup, StopsTheWholeGroupPolitelyOrByForce) {
    Runtime runtime(2, 2);
    for (bool honour_term : {true, false}) {
        auto process = start_group(runtime, honour_term);
        // The grace is what parts the cases: members that honour SIGTERM are gone within it, and
        // those that ignore it get SIGKILL after it.
        kill_group(static_cast<std::uint32_t>(process.id()), 100ms);
        EXPECT_TRUE(testing::group_ends(process.id())) << "honour TERM: " << honour_term;
        EXPECT_EQ(run_task(runtime, process.wait()).signal, honour_term ? SIGTERM : SIGKILL);

        // The group has ended: nothing to do and nothing to report.
        kill_group(static_cast<std::uint32_t>(process.id()), 1ms);
    }
}

TEST(KillGroup, NeverRunsAKillProgramFoundOnThePath) {
    Runtime runtime(2, 2);
    auto process = start_group(runtime, false);

    // A `kill` first on the PATH that only leaves a mark: running it would stop nothing.
    testing::TempFolder folder;
    std::ofstream(folder / "kill") << "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/ran\"\n";
    std::filesystem::permissions(folder / "kill", std::filesystem::perms::owner_all);
    {
        ScopedVariable path("PATH", folder.path().string() + ":/usr/bin:/bin");
        kill_group(static_cast<std::uint32_t>(process.id()), 50ms);
    }
    EXPECT_TRUE(testing::group_ends(process.id()));
    EXPECT_EQ(run_task(runtime, process.wait()).signal, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(folder / "ran"));
}

TEST(KillGroup, NeverSignalsTheCallersOwnGroup) {
    // Run in a child that leads its own group, so a fault cannot reach the test program.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child is a copy of the test program, so it leaves through _exit(), which runs no exit
    // handlers and no test teardown.
    if (child == 0) {
        ::setpgid(0, 0);
        // For kill(), 0 stands for the caller's own group. Neither this id nor the group's real
        // number, used next, may lead to a signal.
        kill_group(0, 0ms);
        kill_group(static_cast<std::uint32_t>(::getpgrp()), 0ms);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace
}  // namespace talvoria::platform
