/*
 * Starts shell scripts through proc_guard::spawn and compares what the child reports with what the
 * caller asked for. The first test gives a script arguments, a variable, a folder and three pipes,
 * then checks its output, process group and exit status. The second asks for starts that must fail
 * and checks the message in the answer. Both use run_task to run the spawn task on a Runtime and
 * get its result.
 */
#include "local/proc_guard.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::proc_guard {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using platform::Command;
using platform::ProcessGroup;
using platform::Stdio;
using testing::run_task;

// A stand-in engine server: reports how it was started, then serves until its input ends.
std::filesystem::path write_engine(const testing::TempFolder& folder) {
    auto engine = folder / "engine-server";
    // The stream is a temporary, so the file is written and closed at the end of this statement.
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(engine) << "#!/bin/sh\n"
                             "echo \"args: $*\"\n"
                             "echo \"folder: $(pwd)\"\n"
                             "echo \"model: $ENGINE_MODEL\"\n"
                             "echo \"warming up\" >&2\n"
                             "cat >/dev/null\n"
                             "echo stopped\n";
    // A newly written file has no execute permission, and without it the start would be refused.
    std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
    return engine;
}

TEST(ProcGuard, StartsTheServerExactlyAsTheCallerPreparedIt) {
    testing::TempFolder folder;
    std::filesystem::create_directory(folder / "work");
    platform::Runtime runtime(2, 2);
    Command command{.argv = {write_engine(folder).string(), "--port", "8080"},
                    .environment = {{"ENGINE_MODEL", "tiny.gguf"}},
                    .working_folder = folder / "work",
                    .input = Stdio::Pipe,
                    .output = Stdio::Pipe,
                    .errors = Stdio::Pipe};

    // The task is made now and awaited later, as by a caller that spawns it onto the runtime: it
    // starts the command as it was at the call.
    auto starting = proc_guard::spawn(command, ProcessGroup::New);
    // If the task read the caller's command only when awaited, this argument would show up after
    // "8080" in the "args:" line.
    command.argv.push_back("--changed-after-the-call");
    auto start = run_task(runtime, std::move(starting));
    ASSERT_TRUE(start.ok()) << start.error().message;
    platform::Process server = std::move(start).value();
    // The leader of a process group has its own process id as the group id. A child left in the
    // test's group would show the test's group id here.
    EXPECT_EQ(::getpgid(server.id()), server.id());

    auto input = server.take_input();
    auto output = server.take_output();
    auto errors = server.take_errors();
    ASSERT_TRUE(input && output && errors);
    input->close();  // the stand-in serves until its input ends
    std::string out, err;
    platform::ExitStatus status;
    run_task(runtime, [&]() -> platform::Task<void> {
        // The two reads and the wait run at the same time, so the child cannot block on a full
        // pipe that nobody is reading. The results come back in the order of the operands.
        auto [read_out, read_err, exit] =
            co_await (output->read_to_end() && errors->read_to_end() && server.wait());
        out = read_out.value();
        err = read_err.value();
        status = exit;
    }());
    // "$*" leaves out the program path and joins the rest with spaces. The last line shows that
    // the script ran on past the end of its input.
    EXPECT_EQ(out,
              "args: --port 8080\n"
              "folder: " +
                  (folder / "work").string() +
                  "\n"
                  "model: tiny.gguf\n"
                  "stopped\n");
    EXPECT_EQ(err, "warming up\n");
    EXPECT_TRUE(status.success());
}

TEST(ProcGuard, AnswersTheReasonAServerCouldNotStart) {
    testing::TempFolder folder;
    platform::Runtime runtime(2, 2);
    auto missing = run_task(
        runtime,
        proc_guard::spawn(Command{.argv = {(folder / "no-engine").string()}}, ProcessGroup::New));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Could not start \"" + (folder / "no-engine").string() +
                                           "\": No such file or directory");

    // This file exists but has no execute permission, so the start fails for a different reason
    // than a missing file.
    std::ofstream(folder / "not-executable") << "#!/bin/sh\n";
    auto refused =
        run_task(runtime, proc_guard::spawn(Command{.argv = {(folder / "not-executable").string()}},
                                            ProcessGroup::New));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Could not start \"" + (folder / "not-executable").string() +
                                           "\": Permission denied");
}

}  // namespace
}  // namespace talvoria::proc_guard
