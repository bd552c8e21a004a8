#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

// glibc 2.36's header declares these functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include "platform/memory.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

extern char** environ;

namespace talvoria::platform {

namespace {

// Waits for readiness of a descriptor the caller keeps owning. Asio watches a duplicate, so that
// several tasks can wait on the same descriptor (Asio refuses to register one twice), and the
// duplicate is unregistered before it is closed: closing it while registered would leave the
// reactor a registration, through the original, that points at freed state.
class Readiness {
public:
    Readiness(asio::any_io_executor executor, int descriptor)
        : m_watch(executor, checked_dup(descriptor)) {}
    ~Readiness() {
        if (m_watch.is_open())
            ::close(m_watch.release());
    }
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    Task<void> wait(asio::posix::descriptor_base::wait_type type) {
        co_await m_watch.async_wait(type, asio::use_awaitable);
    }

private:
    static int checked_dup(int descriptor) {
        int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            throw std::system_error(errno, std::generic_category(), "dup");
        return copy;
    }

    asio::posix::stream_descriptor m_watch;
};

// Writes once with SIGPIPE held back for this thread, so that a child which closed its input
// yields EPIPE instead of ending the application.
ssize_t write_without_sigpipe(int descriptor, const char* bytes, std::size_t size) {
    sigset_t pipe_signal, previous_mask, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigpending(&pending);
    bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask);
    ssize_t written = ::write(descriptor, bytes, size);
    int error = errno;
    if (written < 0 && error == EPIPE && !already_pending) {
        timespec no_wait{};
        sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    errno = error;
    return written;
}

ExitStatus status_from(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

std::string variable_name(std::string_view entry) {
    return std::string(entry.substr(0, entry.find('=')));
}

// Finds `name` on `search_path` the way execvp would.
std::optional<std::string> find_on_path(const std::string& name, std::string_view search_path) {
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos)
            end = search_path.size();
        std::string folder(search_path.substr(start, end - start));
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        struct stat status;
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Both ends of one pipe until they are handed on.
struct PipeEnds {
    FileDescriptor parent;
    FileDescriptor child;
};

}  // namespace

struct Process::State {
    pid_t pid = -1;
    FileDescriptor pidfd;
    ProcessGroup group = ProcessGroup::Inherit;
    WhenDropped when_dropped = WhenDropped::Kill;
    std::string program;
    std::mutex mutex;
    std::optional<ExitStatus> status;

    // Reaps the child if it has ended. Only this function reaps it, always under the mutex, so
    // the id cannot be reused while anything here still refers to it.
    std::optional<ExitStatus> try_reap() {
        std::lock_guard lock(mutex);
        if (status)
            return status;
        siginfo_t info{};
        int result;
        do {
            result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result < 0) {
            // Only ECHILD is possible here: something reaped the child behind our back (SIGCHLD
            // set to be ignored does that). Its status is lost; report a failure rather than
            // waiting forever.
            status = ExitStatus{.code = -1, .signal = 0};
            return status;
        }
        if (info.si_pid == 0)
            return std::nullopt;
        status = status_from(info);
        return status;
    }

    // Sends `signal_number` to the child unless it has been reaped (under the mutex, so that the
    // id cannot have been reused); false with errno set when that failed for another reason than
    // a child that has ended.
    bool send(int signal_number) {
        std::lock_guard lock(mutex);
        if (status)
            return true;
        return ::pidfd_send_signal(pidfd.get(), signal_number, nullptr, 0) == 0 || errno == ESRCH;
    }
};

// ---- pipes --------------------------------------------------------------------------------------

PipeReader::PipeReader(FileDescriptor descriptor, std::string program)
    : m_descriptor(std::move(descriptor)), m_program(std::move(program)) {}
void PipeReader::close() {
    // Nothing was written through a reading end, and a writing end reports its failures as
    // write errors; a failure to close has nothing left to say.
    (void)m_descriptor.close();
}

Task<Result<std::size_t>> PipeReader::read_some(std::span<char> buffer) {
    if (!m_descriptor.valid())
        co_return fail("The output of \"{}\" is already closed.", m_program);
    if (buffer.empty())
        co_return std::size_t{0};
    std::optional<Readiness> readiness;
    for (;;) {
        ssize_t count = ::read(m_descriptor.get(), buffer.data(), buffer.size());
        if (count >= 0)
            co_return static_cast<std::size_t>(count);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            co_return fail("Could not read the output of \"{}\": {}", m_program,
                           describe_errno(errno));
        }
        if (!readiness)
            readiness.emplace(co_await asio::this_coro::executor, m_descriptor.get());
        co_await readiness->wait(asio::posix::descriptor_base::wait_read);
    }
}

Task<Result<std::string>> PipeReader::read_to_end() {
    std::string contents;
    // On the heap: a large array inside the coroutine frame trips g++ 12's sanitizer build.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto read = co_await read_some(buffer);
        std::size_t count = CO_TRY(std::move(read));
        if (count == 0)
            co_return contents;
        contents.append(buffer.data(), count);
    }
}

PipeWriter::PipeWriter(FileDescriptor descriptor, std::string program)
    : m_descriptor(std::move(descriptor)), m_program(std::move(program)) {}
void PipeWriter::close() {
    // Nothing was written through a reading end, and a writing end reports its failures as
    // write errors; a failure to close has nothing left to say.
    (void)m_descriptor.close();
}

Task<Status> PipeWriter::write_all(std::string_view bytes) {
    if (!m_descriptor.valid())
        co_return fail("The input of \"{}\" is already closed.", m_program);
    std::optional<Readiness> readiness;
    while (!bytes.empty()) {
        ssize_t written = write_without_sigpipe(m_descriptor.get(), bytes.data(), bytes.size());
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            co_return fail("Could not write to \"{}\": {}", m_program, describe_errno(errno));
        }
        if (!readiness)
            readiness.emplace(co_await asio::this_coro::executor, m_descriptor.get());
        co_await readiness->wait(asio::posix::descriptor_base::wait_write);
    }
    co_return ok();
}

// ---- the process --------------------------------------------------------------------------------

Process::Process(std::shared_ptr<State> state, std::optional<PipeWriter> input,
                 std::optional<PipeReader> output, std::optional<PipeReader> errors)
    : m_state(std::move(state)),
      m_input(std::move(input)),
      m_output(std::move(output)),
      m_errors(std::move(errors)) {}

Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Process discarded(std::move(*this));
        m_state = std::move(other.m_state);
        m_input = std::move(other.m_input);
        m_output = std::move(other.m_output);
        m_errors = std::move(other.m_errors);
    }
    return *this;
}

Process::~Process() {
    if (!m_state)
        return;
    m_input.reset();
    m_output.reset();
    m_errors.reset();
    if (m_state->try_reap())
        return;
    const bool ending = m_state->when_dropped == WhenDropped::Kill;
    if (ending)
        (void)signal(SIGTERM);
    if (m_state->try_reap())
        return;
    // The child is still running (or cleaning up after the signal): kill it if the grace passes,
    // and reap it whenever it ends, without holding up the thread that dropped it.
    start_thread([state = m_state, ending] {
        pollfd watch{state->pidfd.get(), POLLIN, 0};
        if (ending) {
            ::poll(&watch, 1, static_cast<int>(k_end_grace.count()));
            if (state->try_reap())
                return;
            state->send(SIGKILL);
        }
        while (!state->try_reap()) {
            ::poll(&watch, 1, -1);
        }
    }).detach();
}

pid_t Process::id() const {
    return m_state->pid;
}
ProcessGroup Process::group() const {
    return m_state->group;
}

std::optional<PipeWriter> Process::take_input() {
    return std::exchange(m_input, std::nullopt);
}
std::optional<PipeReader> Process::take_output() {
    return std::exchange(m_output, std::nullopt);
}
std::optional<PipeReader> Process::take_errors() {
    return std::exchange(m_errors, std::nullopt);
}

Task<ExitStatus> Process::wait() {
    // The state outlives this Process if the waiting task does.
    std::shared_ptr<State> state = m_state;
    std::optional<Readiness> readiness;
    for (;;) {
        if (auto status = state->try_reap())
            co_return *status;
        // A pidfd becomes readable when its process ends.
        if (!readiness)
            readiness.emplace(co_await asio::this_coro::executor, state->pidfd.get());
        co_await readiness->wait(asio::posix::descriptor_base::wait_read);
    }
}

std::optional<ExitStatus> Process::try_wait() {
    return m_state->try_reap();
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds limit) {
    if (auto status = m_state->try_reap())
        return status;
    // A pidfd becomes readable when its process ends; an interrupted wait only looks once more.
    pollfd watch{m_state->pidfd.get(), POLLIN, 0};
    ::poll(&watch, 1, static_cast<int>(limit.count()));
    return m_state->try_reap();
}

Status Process::signal(int signal_number) {
    if (!m_state->send(signal_number))
        return fail("Could not signal \"{}\": {}", m_state->program, describe_errno(errno));
    return ok();
}

void Process::kill() {
    // SIGKILL to a child we own can fail only if it has already ended.
    (void)signal(SIGKILL);
}

Status Process::signal_group(int signal_number) {
    if (m_state->group == ProcessGroup::Inherit) {
        return fail("\"{}\" does not lead a process group of its own.", m_state->program);
    }
    if (::killpg(m_state->pid, signal_number) != 0 && errno != ESRCH) {
        return fail("Could not signal the processes of \"{}\": {}", m_state->program,
                    describe_errno(errno));
    }
    return ok();
}

// ---- starting -----------------------------------------------------------------------------------

namespace {

// The child's environment: the application's, with the command's variables replacing any of the
// same name, and the allocator settings as the user gave them (the application's own are for
// WebKit's processes).
std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string name = variable_name(*entry);
        bool replaced = false;
        for (const auto& [key, value] : command.environment)
            replaced = replaced || key == name;
        if (replaced)
            continue;
        if (name == k_allocator_settings_variable) {
            if (auto settings = user_allocator_settings())
                environment.push_back(name + "=" + *settings);
            continue;
        }
        environment.emplace_back(*entry);
    }
    for (const auto& [key, value] : command.environment)
        environment.push_back(key + "=" + value);
    return environment;
}

// The file to run: the program itself when it names a path, otherwise the first match on the PATH
// the child will have.
// The search path execvp would use when the environment names none.
constexpr std::string_view k_default_search_path = "/usr/local/bin:/usr/bin:/bin";

Result<std::string> find_executable(const std::string& program,
                                    const std::vector<std::string>& environment) {
    if (program.find('/') != std::string::npos)
        return program;
    std::string search_path(k_default_search_path);
    for (const auto& entry : environment) {
        if (entry.starts_with("PATH="))
            search_path = entry.substr(5);
    }
    auto found = find_on_path(program, search_path);
    if (!found)
        return fail("Could not start \"{}\": it was not found on the PATH.", program);
    return *found;
}

Status check_working_folder(const Command& command, const std::string& program) {
    if (!command.working_folder)
        return ok();
    std::error_code error;
    if (!std::filesystem::is_directory(*command.working_folder, error)) {
        return fail("Could not start \"{}\": the working folder \"{}\" does not exist.", program,
                    command.working_folder->string());
    }
    return ok();
}

// A close-on-exec descriptor numbered 3 or more for `descriptor` (which it closes), so that
// giving the child its standard streams never replaces the source of another.
Result<FileDescriptor> above_standard_streams(int descriptor, const std::string& program) {
    FileDescriptor original(descriptor);
    if (!original.valid())
        return fail("Could not start \"{}\": {}", program, describe_errno(errno));
    if (descriptor > 2)
        return original;
    FileDescriptor moved(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
    if (!moved.valid())
        return fail("Could not start \"{}\": {}", program, describe_errno(errno));
    return moved;
}

// Opens the pipes of the piped streams and /dev/null for the silenced ones, and tells the child
// which descriptor each of its three standard streams becomes. The child's ends stay open here
// until it has started.
Status plan_streams(const Command& command, const std::string& program, ChildStart& start,
                    std::array<PipeEnds, 3>& pipes) {
    const std::array<Stdio, 3> modes{command.input, command.output, command.errors};
    for (int stream = 0; stream < 3 && !command.terminal; ++stream) {
        if (modes[stream] == Stdio::Pipe) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                return fail("Could not start \"{}\": {}", program, describe_errno(errno));
            }
            // Index 0 of a pipe is its reading end: the child reads its input and writes the rest.
            bool child_reads = stream == 0;
            auto child = above_standard_streams(child_reads ? ends[0] : ends[1], program);
            auto parent = above_standard_streams(child_reads ? ends[1] : ends[0], program);
            pipes[stream].child = TRY(std::move(child));
            pipes[stream].parent = TRY(std::move(parent));
            ::fcntl(pipes[stream].parent.get(), F_SETFL, O_NONBLOCK);
        } else if (modes[stream] == Stdio::Null) {
            const int flags = (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC;
            pipes[stream].child = TRY(above_standard_streams(::open("/dev/null", flags), program));
        }
        start.streams[stream] = pipes[stream].child.get();
    }
    return ok();
}

// Opens the pidfd that the Process waits on and signals through. Without it the child cannot be
// watched safely, so it is stopped and reaped at once.
Result<FileDescriptor> open_pidfd(pid_t pid, const std::string& program) {
    FileDescriptor pidfd(::pidfd_open(pid, 0));
    if (!pidfd.valid()) {
        int open_error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail("Could not start \"{}\": {}", program, describe_errno(open_error));
    }
    return pidfd;
}

}  // namespace

Result<Process> spawn(const Command& command, ProcessGroup group) {
    if (command.argv.empty() || command.argv.front().empty()) {
        return fail("There is no program to start.");
    }
    const std::string& program = command.argv.front();
    if (command.terminal && group != ProcessGroup::NewSession)
        return fail("Could not start \"{}\": a terminal needs a session of its own.", program);
    std::vector<std::string> environment = child_environment(command);
    std::string executable = TRY(find_executable(program, environment));
    TRY(check_working_folder(command, program));

    ChildStart start{
        .file = executable,
        .argv = command.argv,
        .environment = std::move(environment),
        .terminal = command.terminal ? std::optional<std::string>(command.terminal->string())
                                     : std::nullopt,
        .working_folder = command.working_folder
                              ? std::optional<std::string>(command.working_folder->string())
                              : std::nullopt,
        .group = group};
    std::array<PipeEnds, 3> pipes;
    TRY(plan_streams(command, program, start, pipes));
    auto started = start_child(start);
    if (auto* failure = std::get_if<StartFailure>(&started))
        return fail("Could not start \"{}\": {}", program, describe_errno(failure->error_number));
    const pid_t pid = std::get<pid_t>(started);

    auto state = std::make_shared<Process::State>();
    state->pid = pid;
    state->group = group;
    state->when_dropped = command.when_dropped;
    state->program = program;
    state->pidfd = TRY(open_pidfd(pid, program));

    std::optional<PipeWriter> input;
    std::optional<PipeReader> output, errors;
    if (pipes[0].parent.valid())
        input.emplace(std::move(pipes[0].parent), program);
    if (pipes[1].parent.valid())
        output.emplace(std::move(pipes[1].parent), program);
    if (pipes[2].parent.valid())
        errors.emplace(std::move(pipes[2].parent), program);
    return Process(std::move(state), std::move(input), std::move(output), std::move(errors));
}

std::optional<std::string> program_on_path(std::string_view program) {
    const char* own = std::getenv("PATH");
    return find_on_path(std::string(program), own != nullptr ? own : k_default_search_path);
}

std::string_view start_failure_reason(std::string_view sentence) {
    // Every failure of spawn after its checks reads "Could not start "{program}": {reason}".
    constexpr std::string_view k_start = "Could not start \"";
    constexpr std::string_view k_reason = "\": ";
    if (!sentence.starts_with(k_start))
        return sentence;
    auto reason = sentence.find(k_reason, k_start.size());
    return reason == std::string_view::npos ? sentence : sentence.substr(reason + k_reason.size());
}

std::filesystem::path program_beside_this_one(std::string_view name) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path() / name;
}

void kill_group(std::uint32_t group, std::chrono::milliseconds wait) {
    // Group 0 would mean this application's own group and 1 the init process's; ids past
    // INT_MAX are not process ids. None of them can be a child's group.
    if (group <= 1 || group > INT_MAX)
        return;
    auto target = static_cast<pid_t>(group);
    if (target == ::getpgrp())
        return;
    // Failures are ignored on purpose: the usual one is a group that has already ended.
    ::killpg(target, SIGTERM);
    std::this_thread::sleep_for(wait);
    ::killpg(target, SIGKILL);
}

Task<void> kill_tree(std::optional<pid_t> process) {
    if (!process)
        co_return;
    auto& runtime = Runtime::of(co_await asio::this_coro::executor);
    auto group = static_cast<std::uint32_t>(*process);
    auto killing = runtime.blocking([group] { kill_group(group, std::chrono::seconds(1)); });
    co_await std::move(killing);
}

namespace {

Task<Result<std::string>> read_whole(std::optional<PipeReader> reader) {
    if (!reader)
        co_return std::string();
    co_return co_await reader->read_to_end();
}

Task<Status> write_whole(std::optional<PipeWriter> writer, std::string bytes) {
    if (!writer)
        co_return Status();
    auto written = co_await writer->write_all(bytes);
    writer->close();
    co_return written;
}

// Signals the child, with its group when it leads one. Either fails only when they have ended.
void signal_all(Process& process, int signal_number) {
    if (process.group() == ProcessGroup::Inherit)
        (void)process.signal(signal_number);
    else
        (void)process.signal_group(signal_number);
}

// Ends a program that has reached its limit as programs expect to be ended: asked first, so that
// it can undo what it had begun (git removes its lock files, which would otherwise stop every
// later git command in the repository), and killed only when the grace passes.
Task<void> end_at_limit(Process& process) {
    using namespace asio::experimental::awaitable_operators;
    signal_all(process, SIGTERM);
    asio::steady_timer grace(co_await asio::this_coro::executor);
    grace.expires_after(k_end_grace);
    auto ended = co_await (process.wait() || grace.async_wait(asio::use_awaitable));
    if (ended.index() == 0) {
        // The leader has cleaned up and ended; what is left of its group (a hook's own children
        // that ignore the signal) is killed, as the whole group was at the limit before.
        if (process.group() != ProcessGroup::Inherit)
            (void)process.signal_group(SIGKILL);
        co_return;
    }
    signal_all(process, SIGKILL);
    co_await process.wait();
}

Task<std::optional<ProgramEnd>> run_on_strand(Process& process,
                                              std::optional<std::chrono::milliseconds> limit,
                                              std::string input) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_at(limit ? asio::steady_timer::clock_type::now() + *limit
                              : asio::steady_timer::time_point::max());
    auto finished = co_await ((write_whole(process.take_input(), std::move(input)) &&
                               read_whole(process.take_output()) &&
                               read_whole(process.take_errors()) && process.wait()) ||
                              deadline.async_wait(asio::use_awaitable));
    if (finished.index() == 1) {
        co_await end_at_limit(process);
        co_return std::nullopt;
    }
    auto& [written, output, errors, status] = std::get<0>(finished);
    (void)written;  // a failed write shows in the exit
    co_return ProgramEnd{status, std::move(output), std::move(errors)};
}

}  // namespace

Task<std::optional<ProgramEnd>> run_to_end(Process& process,
                                           std::optional<std::chrono::milliseconds> limit,
                                           std::string input) {
    // The streams and the exit are awaited side by side, which is safe only on a strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_on_strand(process, limit, std::move(input)),
                                      asio::use_awaitable);
}

}  // namespace talvoria::platform
