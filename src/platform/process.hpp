#pragma once

// The one way the application starts other programs: a child process with piped, inherited or
// silenced standard streams, optionally the leader of its own process group so that it and
// everything it starts can be stopped together, and an exit that tasks can await.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_start.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace talvoria::platform {

enum class Stdio { Inherit, Pipe, Null };

// How long a program that is being ended has between SIGTERM and SIGKILL: the time to undo what
// it had begun, as git removes its lock files.
inline constexpr std::chrono::milliseconds k_end_grace{2000};

// What becomes of a child that is still running when its Process is destroyed. Either way the
// child is reaped once it ends, so it never lingers as a zombie.
enum class WhenDropped {
    // SIGTERM to the child, and SIGKILL when it is still running after k_end_grace.
    Kill,
    KeepRunning,
};

struct Command {
    // The program and its arguments. A program without "/" is looked up on the PATH the child
    // will have (after `environment`), so a PATH given here also finds the program.
    std::vector<std::string> argv{};
    // Variables set for the child on top of the application's own environment.
    std::vector<std::pair<std::string, std::string>> environment{};
    std::optional<std::filesystem::path> working_folder{};
    Stdio input = Stdio::Null;
    Stdio output = Stdio::Pipe;
    Stdio errors = Stdio::Pipe;
    WhenDropped when_dropped = WhenDropped::Kill;
    // A terminal device (the secondary side of a pseudo-terminal) that becomes all three standard
    // streams and the controlling terminal of the session the child leads, in place of the three
    // modes above. Only with ProcessGroup::NewSession, so that the child can take the terminal.
    std::optional<std::filesystem::path> terminal{};
};

struct ExitStatus {
    int code = 0;    // the exit code, when the program exited by itself
    int signal = 0;  // the signal that ended the program, or 0

    bool success() const { return signal == 0 && code == 0; }
};

// The reading end of a child's output or error stream. One task reads it at a time.
class PipeReader {
public:
    PipeReader(FileDescriptor descriptor, std::string program);

    // Reads what is available (waiting for at least one byte); 0 means the stream has ended.
    Task<Result<std::size_t>> read_some(std::span<char> buffer);
    // Reads until every writer has closed the stream (the child and anything it started that
    // inherited the stream).
    Task<Result<std::string>> read_to_end();
    void close();

private:
    FileDescriptor m_descriptor;
    std::string m_program;
};

// The writing end of a child's standard input. Closing it gives the child end of input.
class PipeWriter {
public:
    PipeWriter(FileDescriptor descriptor, std::string program);

    // Writes everything; a child that stopped reading gives an error, never a SIGPIPE.
    Task<Status> write_all(std::string_view bytes);
    void close();

private:
    FileDescriptor m_descriptor;
    std::string m_program;
};

class Process {
public:
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    pid_t id() const;
    ProcessGroup group() const;

    // The piped streams, each handed out once (empty when not piped or already taken), so that
    // separate tasks can read them while another holds the Process.
    std::optional<PipeWriter> take_input();
    std::optional<PipeReader> take_output();
    std::optional<PipeReader> take_errors();

    // Waits for the child to end and reaps it. Any number of tasks may wait, on any thread;
    // after the end every call answers the same status at once.
    Task<ExitStatus> wait();
    // The status if the child has ended (reaping it), without waiting.
    std::optional<ExitStatus> try_wait();
    // Blocks the calling thread until the child ends (reaping it) or `limit` has passed, and
    // answers the status if it ended: for a plain thread that watches the child, never for a task.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);

    // Sends `signal_number` to the child alone. A child that has ended is not an error; the
    // signal can never reach another process that reused the id.
    Status signal(int signal_number);
    void kill();
    // Sends `signal_number` to every process of the child's group (ProcessGroup::New or
    // NewSession only). A group without processes left is not an error.
    Status signal_group(int signal_number);

    struct State;

private:
    friend Result<Process> spawn(const Command& command, ProcessGroup group);
    Process(std::shared_ptr<State> state, std::optional<PipeWriter> input,
            std::optional<PipeReader> output, std::optional<PipeReader> errors);

    std::shared_ptr<State> m_state;
    std::optional<PipeWriter> m_input;
    std::optional<PipeReader> m_output;
    std::optional<PipeReader> m_errors;
};

// Starts `command`. Failing to start (no such program, a missing working folder, a program that
// is not executable) is an error naming the program.
Result<Process> spawn(const Command& command, ProcessGroup group);

// The file `spawn` runs for `program` (a name without "/") with the application's own PATH, or
// nothing when no such program is there.
std::optional<std::string> program_on_path(std::string_view program);

// The program `name` in the folder of the running program, where the build and the package put
// the helper programs the application starts.
std::filesystem::path program_beside_this_one(std::string_view name);

// The system's reason in the sentence of a failed `spawn` ("Permission denied" of "Could not start
// "git": Permission denied"); the whole sentence when it has no such part.
std::string_view start_failure_reason(std::string_view sentence);

// Stops every process of group `group`, a group this application started but may no longer hold
// a Process of: SIGTERM, then `wait` on the calling thread, then SIGKILL, both always sent.
// Blocks: call it on the blocking pool or a thread of its own, never directly in a task. Reports
// nothing; a group that has already ended is fine.
void kill_group(std::uint32_t group, std::chrono::milliseconds wait);

// What a program run to its end left: its exit and what it wrote on its piped streams (empty for
// a stream that was not piped, an error for one that could not be read).
struct ProgramEnd {
    ExitStatus status;
    Result<std::string> output{std::string()};
    Result<std::string> errors{std::string()};
};

// Runs the started `process` to its end within `limit` (without one, for as long as it takes):
// writes `input` to its standard input (when that is piped) and closes it, reads its piped streams
// to their ends and waits for its exit. A program still running at the limit is ended, with its
// group when it leads one: SIGTERM, then SIGKILL when it is still running after k_end_grace; the
// answer is then nothing. A program that stops taking its input has failed; its exit tells how.
Task<std::optional<ProgramEnd>> run_to_end(Process& process,
                                           std::optional<std::chrono::milliseconds> limit,
                                           std::string input = {});

// Ends the process group that `process` leads (a child started with a group of its own): TERM,
// one second, then KILL, on the blocking pool. Completes once both signals are sent; does
// nothing without a process id.
Task<void> kill_tree(std::optional<pid_t> process);

}  // namespace talvoria::platform
