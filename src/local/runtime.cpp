/*
 * Starts, watches and stops the local model servers, at most one entry per role in the server
 * table. start_server checks a request, builds the command line, takes a start number and stops
 * the role's old server; Runtime::run then launches the child, captures its output, polls its
 * health address and enters it in the table. The table is changed under m_table_lock, while the
 * start numbers decide which of several overlapping starts of a role may stay. Each server's
 * captured lines go to a log file and to a short tail in memory, from which the failure sentences
 * are made.
 */
#include "local/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "local/proc_guard.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace talvoria::runtime {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The subject of the failure sentences: describe_failure puts it in front of a reason such as
// "exited (exit code 1)", so it carries no full stop.
constexpr std::string_view k_model_server = "The model server";

// The bounds clamp_context applies to the page's wish, in tokens.
constexpr std::uint32_t k_min_context = 512;
constexpr std::uint32_t k_max_context = 131072;
constexpr std::uint64_t k_gib = 1024ull * 1024 * 1024;

// How long a failed start waits for the last lines of a server that has exited, so that the
// sentence can name what the server said last. The streams close with the process, so this is
// only reached when something the server started keeps them open.
constexpr auto k_drain_limit = 1s;
// The drain loops add up steps rather than read a clock, so one second at 5 ms a step means at
// most 200 looks at the tail.
constexpr auto k_drain_step = 5ms;

// Keeps the memory thresholds and folder totals meaningful for huge sizes: a plain sum would wrap
// round to a small number and make a shortage look like plenty. The test subtracts from the
// maximum because adding first would already have wrapped.
std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
    return left > std::numeric_limits<std::uint64_t>::max() - right
               ? std::numeric_limits<std::uint64_t>::max()
               : left + right;
}

// ---- output capture -----------------------------------------------------------------------------

// The log file shared by the capture tasks of one server.
struct LogFile {
    // Holds an invalid descriptor until capture_output opens the file, and for good if the opening
    // fails; write_line then drops its lines.
    platform::Guarded<platform::FileDescriptor, platform::AfterFailure::GoOn> descriptor;

    // Writes the line and its newline under one hold of the lock, so that lines from two streams
    // of the same server cannot be mixed within each other.
    void write_line(std::string_view line) {
        const std::string text = std::string(line) + "\n";
        descriptor.with([&](platform::FileDescriptor& file) {
            if (!file.valid())
                return;
            std::string_view rest = text;
            while (!rest.empty()) {
                ssize_t written = ::write(file.get(), rest.data(), rest.size());
                if (written < 0 && errno == EINTR)
                    continue;
                // A log that cannot be written only loses the log; the server goes on.
                if (written <= 0)
                    return;
                // A write may take only part of the text: if 60 of 100 bytes went out, the loop
                // goes round again for the remaining 40.
                rest.remove_prefix(static_cast<std::size_t>(written));
            }
        });
    }
};

// Cleans one line and hands the same text to both the file and the tail. The file comes first
// because the push moves the string away.
void keep_line(std::string line, LogFile& file, LogTail& tail) {
    if (line.ends_with('\r'))
        line.pop_back();
    // Bytes that are not valid UTF-8 are replaced before the terminal colour codes are taken out,
    // so what is kept can go into a sentence for the page.
    std::string clean = platform::strip_ansi(platform::utf8_lossy(line));
    file.write_line(clean);
    tail.push(std::move(clean));
}

// Stops counting an open stream however the copying task ends.
struct StreamEnd {
    std::function<void()> ended;
    ~StreamEnd() { ended(); }
};

// Cuts a byte stream into lines, whatever the sizes of the reads. If one read brings "ab\ncd" and
// the next "e\n", the first keeps "ab" and leaves "cd" pending, and the second completes it to
// "cde". The file and tail are shared pointers because this task may outlive the function that
// started it.
platform::Task<void> copy_lines(platform::PipeReader reader, std::shared_ptr<LogFile> file,
                                std::shared_ptr<LogTail> tail, std::function<void()> ended) {
    // Declared before the other locals so that it is destroyed after them, once the last line has
    // been kept. A tail that reports itself drained therefore already holds everything this stream
    // delivered.
    StreamEnd end{std::move(ended)};
    // On the heap: a large array inside the coroutine frame trips g++ 12's sanitizer build.
    std::vector<char> buffer(8192);
    std::string pending;
    for (;;) {
        auto read = co_await reader.read_some(buffer);
        // A read error and the end of the stream are treated alike: both end the copying, and what
        // was read so far is still kept below.
        if (!read.ok() || read.value() == 0)
            break;
        pending.append(buffer.data(), read.value());
        std::size_t start = 0;
        for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
             start = newline + 1) {
            keep_line(pending.substr(start, newline - start), *file, *tail);
        }
        // Drops only the finished lines. With no newline in the buffer, start is still 0 and
        // nothing is removed.
        pending.erase(0, start);
    }
    // A program that dies in the middle of a line leaves text without a newline, and that text may
    // be the very cause of its end.
    if (!pending.empty())
        keep_line(std::move(pending), *file, *tail);
}

// ---- processes ----------------------------------------------------------------------------------

// The resident memory of a process, from /proc.
std::optional<std::uint64_t> resident_memory(pid_t pid) {
    // The first two numbers of statm are the total and the resident size, counted in pages: 1000
    // resident pages of 4096 bytes make 4,096,000 bytes. Nothing is returned when the process has
    // gone or the file cannot be read.
    std::ifstream statm(fmt::format("/proc/{}/statm", pid));
    std::uint64_t total_pages = 0, resident_pages = 0;
    if (!(statm >> total_pages >> resident_pages))
        return std::nullopt;
    return resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A process of the system as the orphan sweep sees it.
struct ProcessEntry {
    pid_t pid;
    fs::path executable;
    std::vector<std::string> arguments;
};

// Reads every numbered folder of /proc once. The result is a snapshot: a listed process may have
// ended by the time the caller acts on it.
std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> processes;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        pid_t pid = 0;
        auto [last, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number, so entries such as "self" or "meminfo" are passed over,
        // and so would be a name that merely begins with digits.
        if (parse_error != std::errc() || last != name.data() + name.size())
            continue;
        // Processes of other users, and those that ended meanwhile, cannot be read: skip them.
        std::error_code link_error;
        fs::path executable = fs::read_symlink(entry->path() / "exe", link_error);
        if (link_error)
            continue;
        auto command_line = platform::read_file(entry->path() / "cmdline");
        std::vector<std::string> arguments;
        if (command_line.ok()) {
            std::string_view rest = *command_line;
            // The kernel separates the arguments with zero bytes: "python3\0-m\0mlx_vlm.server\0"
            // gives three strings. A last argument without its zero byte takes all that is left.
            // If the file cannot be read, the process is still listed, with no arguments.
            while (!rest.empty()) {
                std::size_t zero = rest.find('\0');
                arguments.emplace_back(rest.substr(0, zero));
                rest.remove_prefix(zero == std::string_view::npos ? rest.size() : zero + 1);
            }
        }
        processes.push_back({pid, std::move(executable), std::move(arguments)});
    }
    return processes;
}

// Recognises an engine by the program's real file name, or, for a Python interpreter, by what it
// was told to run. The prefix test also accepts names such as "python3.11"; an interpreter with
// other arguments does not count.
bool is_engine_process(const ProcessEntry& process) {
    const std::string name = process.executable.filename().string();
    if (name == "llama-server" || name == "sd-server")
        return true;
    if (!name.starts_with("python3"))
        return false;
    return std::any_of(
        process.arguments.begin(), process.arguments.end(), [](const std::string& argument) {
            return argument.ends_with("talvoria_mlx_lm.py") || argument == "mlx_vlm.server";
        });
}

// Whether `file` lies inside `folder`, comparing whole path components exactly: "/a/runtime"
// holds "/a/runtime/x" but not "/a/runtime-old/x", and file names differ by letter case.
bool is_inside(const fs::path& folder, const fs::path& file) {
    auto file_part = file.begin();
    for (const auto& folder_part : folder) {
        if (folder_part.empty())
            continue;  // a trailing separator
        if (file_part == file.end() || *file_part != folder_part)
            return false;
        ++file_part;
    }
    // Something must be left of the path after the folder's components are used up, so a folder
    // does not lie inside itself.
    return file_part != file.end();
}

// The role becomes part of a file name: "autocomplete" gives "autocomplete-server.log".
// start_server has the role checked by valid_role before it gets here.
std::string server_role_log(std::string_view role) {
    return fmt::format("{}-server.log", role);
}

// Tells `sink` that the role's server ended by itself, once the last lines it wrote are in its
// tail (they name the cause).
platform::Task<void> tell_stopped(
    std::shared_ptr<platform::Guarded<ProgressSink, platform::AfterFailure::GoOn>> sink,
    std::string role, std::string model_id, std::shared_ptr<LogTail> tail,
    platform::ExitStatus status) {
    // The exit can be noticed before the copying task has read the pipe to its end. Composing the
    // sentence at once could then miss the line that names the cause.
    for (auto waited = 0ms; !tail->drained() && waited < k_drain_limit; waited += k_drain_step) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, k_drain_step);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    // Both byte counts are 0 because this is no loading news; the filled last field is what marks
    // it as a stop.
    LoadProgress news{role, model_id, 0, 0, stopped_sentence(*tail, "stopped", status)};
    sink->with([&](ProgressSink& tell) {
        if (tell)
            tell(news);
    });
}

}  // namespace

// ---- engine process helpers ---------------------------------------------------------------------

std::optional<fs::path> find_file(const fs::path& folder, std::string_view name, int depth) {
    std::vector<fs::path> subfolders;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code kind_error;
        if (entry->is_regular_file(kind_error) && entry->path().filename() == name)
            return entry->path();
        if (entry->is_directory(kind_error))
            subfolders.push_back(entry->path());
    }
    if (depth <= 0)
        return std::nullopt;
    for (const auto& subfolder : subfolders) {
        if (auto found = find_file(subfolder, name, depth - 1))
            return found;
    }
    return std::nullopt;
}

// Binds to port 0 on the loopback address, which makes the kernel choose an unused port, and then
// asks which one it was. The socket closes on return, so the number is a proposal and not a
// reservation; wait_until_ready checks who listens there before it sends the key.
Result<std::uint16_t> free_port() {
    platform::FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid())
        return Error(platform::describe_errno(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0) {
        return Error(platform::describe_errno(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return Error(platform::describe_errno(errno));
    // The kernel reports the port in network byte order; the rest of the code uses the host's
    // order.
    return ntohs(address.sin_port);
}

// 24 random bytes become 48 hexadecimal characters. start_server makes a new key for each start,
// so a key from an earlier server does not open a later one.
std::string random_key() {
    return platform::hex_encode(platform::random_bytes(24));
}

// Adds the new line first and then drops the oldest, so the tail keeps the most recent k_max_lines
// lines however much the server writes.
void LogTail::push(std::string line) {
    m_held.with([&](Held& held) {
        held.lines.push_back(std::move(line));
        while (held.lines.size() > k_max_lines)
            held.lines.pop_front();
    });
}

// Returns a copy, so the caller can search the lines without holding the lock against the tasks
// that are still adding to them.
std::vector<std::string> LogTail::lines() const {
    return m_held.with(
        [](Held& held) { return std::vector<std::string>(held.lines.begin(), held.lines.end()); });
}

// Also true before a stream has been counted, which is why capture_output counts each stream
// before it starts the copying task.
bool LogTail::drained() const {
    return m_held.with([](Held& held) { return held.open_streams == 0; });
}

void LogTail::stream_opened() {
    m_held.with([](Held& held) { ++held.open_streams; });
}

void LogTail::stream_ended() {
    m_held.with([](Held& held) { --held.open_streams; });
}

// Puts ".old" before the extension: "autocomplete-server.log" becomes
// "autocomplete-server.old.log" in the same folder.
fs::path old_log_path(const fs::path& log_file) {
    return log_file.parent_path() /
           (log_file.stem().string() + ".old" + log_file.extension().string());
}

// Sets up the log and starts one copying task for each stream the child has as a pipe. It returns
// at once with the tail, which fills while the server runs.
std::shared_ptr<LogTail> capture_output(platform::Runtime& runtime, platform::Process& child,
                                        const fs::path& log_file) {
    auto tail = std::make_shared<LogTail>();
    auto file = std::make_shared<LogFile>();
    // Each step may fail without harm to the server: at worst its output lands in the tail alone.
    std::error_code ignored;
    fs::create_directories(log_file.parent_path(), ignored);
    // The rename must come before the file is opened, since opening empties it. The log of the run
    // before this one is kept that way, and the one before that is overwritten.
    fs::rename(log_file, old_log_path(log_file), ignored);
    file->descriptor.with([&](platform::FileDescriptor& descriptor) {
        descriptor = platform::FileDescriptor(
            ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    });

    std::optional<platform::PipeReader> streams[] = {child.take_output(), child.take_errors()};
    for (auto& stream : streams) {
        if (!stream)
            continue;
        // Counted here and not inside the task: a server that fails at once could otherwise find
        // the count at 0 and be reported before a line was read.
        tail->stream_opened();
        runtime.spawn(copy_lines(std::move(*stream), file, tail, [tail] { tail->stream_ended(); }));
    }
    return tail;
}

// Turns an exit status into the words between the brackets of a failure sentence. SIGKILL is
// tested first because it gets advice in place of a bare number; other signals give text such as
// "signal 11". A negative code means that there is none to report.
std::string exit_reason(const platform::ExitStatus& status) {
    if (status.signal == SIGKILL) {
        return "the system stopped it, most likely because the computer ran out of memory: close "
               "other apps, or pick a smaller model or context size";
    }
    if (status.signal != 0)
        return fmt::format("signal {}", status.signal);
    if (status.code >= 0)
        return fmt::format("exit code {}", status.code);
    return "no exit code";
}

std::string start_error(std::string_view what, const Error& error) {
    // Only Windows refuses a program by policy; everywhere else the system's reason is the answer.
    return fmt::format("{}: {}", what, error.message);
}

// Collects up to three lines that contain an error word, newest first, and looks in them for a
// known cause. A known cause replaces the whole sentence, including `what` and `reason`; otherwise
// the collected lines follow the plain sentence. With no such line the result is, for example,
// "The model server exited (exit code 1).".
std::string describe_failure(const LogTail& tail, std::string_view what, std::string_view reason) {
    constexpr std::string_view k_error_words[] = {"error",         "failed", "cannot", "unable",
                                                  "out of memory", "assert", "abort"};
    std::vector<std::string> lines = tail.lines();
    std::string detail;
    int kept = 0;
    for (auto line = lines.rbegin(); line != lines.rend() && kept < 3; ++line) {
        // Only the comparison uses lower case; the line is shown as the server wrote it.
        std::string lower = platform::ascii_lower(*line);
        bool has_error_word = std::any_of(
            std::begin(k_error_words), std::end(k_error_words),
            [&](std::string_view word) { return lower.find(word) != std::string::npos; });
        if (!has_error_word)
            continue;
        if (kept++ > 0)
            detail += " | ";
        detail += *line;
    }

    struct Hint {
        std::vector<std::string_view> markers;
        std::string_view sentence;
    };
    // Markers must be written in lower case, because they are compared with lowered text. The
    // hints are tried from top to bottom and the first match wins, so the order decides when the
    // lines fit several. A marker is looked for only in the lines collected above, not in the
    // whole tail.
    static const Hint k_hints[] = {
        {{"no kernel image is available", "unsupported gpu architecture"},
         "This NVIDIA graphics card isn't supported by the engine in use. Please send us a report "
         "(Report a problem) so we can fix it"},
        {{"driver version is insufficient", "cudaerrorinsufficientdriver"},
         "The NVIDIA graphics driver is too old for this engine. Update it (from NVIDIA's driver "
         "web site, or with your system's driver manager) and try again"},
        {{"out of memory", "erroroutofdevicememory", "cudamalloc failed", "failed to allocate"},
         "There isn't enough memory for this model. Close other apps, or pick a smaller model or "
         "a smaller context size"},
        {{"unknown model architecture"},
         "The engine doesn't support this model yet. Pick another model"},
        {{"invalid magic", "failed to read magic", "not within the file bounds"},
         "The model file is damaged or incomplete. Delete the model and download it again"},
    };
    const std::string lower_detail = platform::ascii_lower(detail);
    for (const auto& hint : k_hints) {
        for (std::string_view marker : hint.markers) {
            if (lower_detail.find(marker) != std::string::npos)
                return fmt::format("{}.", hint.sentence);
        }
    }
    if (!detail.empty())
        return fmt::format("{} {}. {}", what, reason, detail);
    return fmt::format("{} {}.", what, reason);
}

// Without a telling line in the tail, a crash reads "The model server stopped (signal 11). Load
// the model again to continue." The advice is added after a known hint as well.
std::string stopped_sentence(const LogTail& tail, std::string_view how,
                             const platform::ExitStatus& status) {
    std::string reason = fmt::format("{} ({})", how, exit_reason(status));
    return fmt::format("{} Load the model again to continue.",
                       describe_failure(tail, k_model_server, reason));
}

// Makes a request body fit the server that will receive it: the "model" field is overwritten with
// the served name or removed altogether. Without a served name, or when the body is not an object,
// the body stays as it came.
void name_model(platform::Json& body, const std::optional<ServedModel>& served) {
    if (!served || !body.is_object())
        return;
    if (served->in_requests == ServedModel::InRequests::Named) {
        body["model"] = served->name;
    } else {
        body.erase("model");
    }
}

// ---- the server table ---------------------------------------------------------------------------

void to_json(platform::Json& target, const ServerInfo& info) {
    target = {{"role", info.role},     {"modelId", info.model_id},
              {"port", info.port},     {"contextSize", info.context_size},
              {"vision", info.vision}, {"onCpu", info.on_cpu}};
}

void to_json(platform::Json& target, const LoadProgress& progress) {
    target = {{"role", progress.role},
              {"modelId", progress.model_id},
              {"loadedBytes", progress.loaded_bytes},
              {"totalBytes", progress.total_bytes}};
    // The key is present only in the news of a server that ended, so its presence alone tells a
    // stop from loading progress.
    if (progress.stopped)
        target["stopped"] = *progress.stopped;
}

// Limits only the time to connect and sets no limit for a whole answer here, since a model may
// take long to finish one. wait_until_ready copies these options and adds a total limit for its
// health probes.
Result<platform::http::Client> engine_client() {
    platform::http::ClientOptions options;
    options.connect_timeout = 20s;
    options.user_agent = "Talvoria (desktop assistant)";
    auto client = platform::http::Client::create(std::move(options));
    if (!client.ok())
        return fail("http client");
    return client;
}

// Makes the client before the object, because a constructor could not return the failure as a
// Result.
Result<std::shared_ptr<Runtime>> Runtime::create(platform::Runtime& tasks, const fs::path& app_data,
                                                 Timing timing, platform::Clock& clock) {
    auto client = engine_client();
    if (!client.ok())
        return client.error();
    return std::make_shared<Runtime>(tasks, app_data, timing, clock, std::move(client).value());
}

Runtime::Runtime(platform::Runtime& tasks, const fs::path& app_data, Timing timing,
                 platform::Clock& clock, platform::http::Client client)
    : m_tasks(tasks),
      m_root(app_data / "runtime"),
      m_logs(app_data / "logs"),
      m_timing(timing),
      m_clock(clock),
      m_client(std::move(client)),
      m_mlx(m_root),
      m_releases(EngineReleases::from_environment()) {}

// Kills engine servers left behind by an earlier run. A process must both look like an engine and
// run from this application's runtime folder, so a llama-server installed elsewhere is left alone.
// The server table is not consulted: a server started by this object would be killed too, so the
// sweep belongs before the first start.
std::size_t Runtime::kill_orphans() {
    std::error_code error;
    // The links in /proc show resolved paths. If the runtime folder is reached through a symbolic
    // link, its unresolved path would match none of them. When it cannot be resolved, for instance
    // because it does not exist yet, the plain path is used.
    fs::path root = fs::canonical(m_root, error);
    if (error)
        root = m_root;
    std::size_t killed = 0;
    for (const auto& process : list_processes()) {
        if (!is_engine_process(process) || !is_inside(root, process.executable))
            continue;
        if (::kill(process.pid, SIGKILL) == 0)
            ++killed;
    }
    return killed;
}

// A role's first start gets number 1, since a new map entry begins at 0, and each later start gets
// the next one. Taking a number makes every earlier start of the role outdated at once, even one
// still loading.
std::uint64_t Runtime::begin_start(const std::string& role) {
    return m_starts.with([&](auto& starts) { return ++starts[role]; });
}

// If start 1 is still loading when start 2 takes its number, start 1 gets false here and gives up.
// An unknown role gives false as well.
bool Runtime::is_latest_start(const std::string& role, std::uint64_t generation) const {
    return m_starts.with([&](auto& starts) {
        auto found = starts.find(role);
        return found != starts.end() && found->second == generation;
    });
}

platform::Task<std::vector<ServerInfo>> Runtime::list() {
    auto lock = co_await m_table_lock.lock();
    std::vector<ServerInfo> infos;
    for (auto server = m_servers.begin(); server != m_servers.end();) {
        // Servers that have ended are removed while listing, so the answer holds only those still
        // running at this look. The erase returns the next entry, which is why the loop has no
        // step of its own.
        if (server->second.child.try_wait()) {
            server = m_servers.erase(server);
            continue;
        }
        const Server& running = server->second;
        infos.push_back({server->first, running.model_id, running.port, running.context_size,
                         running.vision, running.on_cpu});
        ++server;
    }
    co_return infos;
}

// Ends the role's server and waits for it; a role without a server is left as it is. It reaches
// only servers in the table: one that is still loading is ended by its own start when it finds its
// number outdated.
platform::Task<void> Runtime::stop(std::string role) {
    auto lock = co_await m_table_lock.lock();
    auto found = m_servers.find(role);
    if (found == m_servers.end())
        co_return;
    Server server = std::move(found->second);
    m_servers.erase(found);
    // The lock stays held until the process is gone, so that a new start of the role never runs
    // beside the old server.
    server.child.kill();
    co_await server.child.wait();
}

// Answers whether the role's server died during a request. A connection can break shortly before
// the process can be reaped, so it looks several times. Nothing is returned both for a role
// without a server and for a server that is still running after the last try.
platform::Task<std::optional<std::string>> Runtime::stopped(std::string role) {
    for (int attempt = 0; attempt < m_timing.stopped_tries; ++attempt) {
        {
            // The inner block releases the lock before the pause, so that other work on the table
            // can go on between two tries.
            auto lock = co_await m_table_lock.lock();
            auto found = m_servers.find(role);
            if (found == m_servers.end())
                co_return std::nullopt;
            if (auto status = found->second.child.try_wait()) {
                std::string sentence =
                    stopped_sentence(*found->second.tail, "stopped while answering", *status);
                // The sentence is made first because the tail belongs to the entry removed here. A
                // second call for the same role then finds no server.
                m_servers.erase(found);
                co_return sentence;
            }
        }
        co_await m_clock.sleep_for(m_timing.stopped_interval);
    }
    co_return std::nullopt;
}

platform::Task<void> Runtime::stop_all() {
    auto lock = co_await m_table_lock.lock();
    std::map<std::string, Server> servers = std::move(m_servers);
    // A map that has been moved from is not guaranteed to be empty, and the table must not keep
    // entries without a process.
    m_servers.clear();
    // All servers are told to end before the first is waited for, so they shut down at the same
    // time and not one after another.
    for (auto& [role, server] : servers)
        server.child.kill();
    for (auto& [role, server] : servers)
        co_await server.child.wait();
}

void Runtime::tell_stops_to(ProgressSink sink) {
    // Running servers' watchers share this holder and not a copy of the sink, so a new sink also
    // receives the stops of servers started before it was set.
    m_stops->with([&](ProgressSink& held) { held = std::move(sink); });
}

// For callers outside the tasks, such as the exit of the application. It blocks the calling
// thread, so it must not be called from the strand: stop_all continues there and could not finish.
void Runtime::stop_all_and_wait() {
    auto stopped = boost::asio::co_spawn(m_tasks.strand(), stop_all(), boost::asio::use_future);
    stopped.get();
}

void Runtime::forget_logs(std::string_view role) const {
    // Logs that are already gone, or cannot be removed, are no reason to fail a model's deletion.
    std::error_code ignored;
    fs::remove(log_file(role), ignored);
    fs::remove(old_log_path(log_file(role)), ignored);
}

fs::path Runtime::ready_marker(std::string_view backend) const {
    return m_root / k_engine_build / backend / "ready";
}

std::optional<fs::path> Runtime::installed(std::string_view backend) const {
    std::error_code error;
    // The marker decides whether the engine counts as installed. A folder without it is ignored,
    // even if the server program is already in it.
    if (!fs::is_regular_file(ready_marker(backend), error))
        return std::nullopt;
    return find_file(m_root / k_engine_build / backend, "llama-server", 4);
}

fs::path Runtime::log_file(std::string_view role) const {
    return m_logs / server_role_log(role);
}

// Takes a prepared launch to a running server in the table, or returns a sentence saying why not.
// The table lock is not held while the model loads, which can take long, so listing and stopping
// other servers stays possible; the start number is therefore checked again afterwards.
platform::Task<Result<ServerInfo>> Runtime::run(Launch launch, ProgressSink progress) {
    auto spawning = proc_guard::spawn(launch.command, platform::ProcessGroup::New);
    auto spawned = co_await std::move(spawning);
    if (!spawned.ok())
        co_return Error(start_error("The model server could not be started", spawned.error()));
    platform::ServerChild child(std::move(spawned).value());
    auto tail = capture_output(m_tasks, child.process(), log_file(launch.role));

    auto waited = co_await wait_until_ready(launch, child, tail, progress);
    if (!waited.ok())
        co_return waited;

    auto lock = co_await m_table_lock.lock();
    // A newer start may have taken its number and called stop while this server was not yet in the
    // table, so stop could not find it. Checking under the lock keeps the outdated server from
    // being entered beside or over the newer one.
    if (!is_latest_start(launch.role, launch.generation)) {
        child.kill();
        co_await child.wait();
        co_return Error(std::string(k_overtaken));
    }
    ServerInfo info = std::move(waited).value();
    if (auto earlier = m_servers.find(launch.role); earlier != m_servers.end()) {
        // Only a start that began before this one can have entered meanwhile; it lost the race.
        earlier->second.child.kill();
        co_await earlier->second.child.wait();
        m_servers.erase(earlier);
    }
    // From now on the server's end is noticed the moment it comes: it is reaped at once, and the
    // page hears of it before anything else is asked of the model.
    child.watch(m_tasks, [sink = m_stops, &tasks = m_tasks, role = launch.role,
                          model_id = launch.model_id, tail](platform::ExitStatus status) {
        tasks.spawn(tell_stopped(sink, role, model_id, tail, status));
    });
    // The entry takes over the child and the key, so this comes after their last use here. The
    // role's place is free by now: an earlier entry was removed above, and the lock has been held
    // since.
    m_servers.emplace(
        launch.role,
        Server{std::move(child), std::move(tail), launch.port, launch.context_size, launch.vision,
               info.on_cpu, std::move(launch.key), launch.model_id, std::move(launch.served)});
    co_return info;
}

// Polls until the server answers its health address with 200. Each round looks first for an exit,
// then at the deadline, then for a newer start, and only then sends a probe. In each of these
// failures the process has ended before the error is returned.
platform::Task<Result<ServerInfo>> Runtime::wait_until_ready(Launch& launch,
                                                             platform::ServerChild& child,
                                                             const std::shared_ptr<LogTail>& tail,
                                                             const ProgressSink& progress) {
    const pid_t pid = child.id();
    const auto deadline = m_clock.steady_now() + m_timing.ready_deadline;
    // Progress is estimated from the most resident memory seen so far, so the bar does not move
    // back when the process gives pages up.
    std::uint64_t highest_memory = 0;

    platform::http::ClientOptions probe_options = m_client.options();
    // Without a limit of its own, a probe that gets no answer would hold the loop and keep it from
    // noticing an exit or the deadline.
    probe_options.total_timeout = m_timing.probe_timeout;
    auto probe_client = platform::http::Client::create(probe_options);
    if (!probe_client.ok())
        co_return fail("http client");
    platform::http::Request probe;
    probe.url = fmt::format("http://127.0.0.1:{}/health", launch.port);
    probe.max_body = 64 << 10;
    probe.set_header("Authorization", "Bearer " + launch.key, platform::http::Sensitive::Yes);

    for (;;) {
        // Asked before anything else, so that a server that failed is reported with its own last
        // lines and not as one that took too long.
        if (auto status = child.try_wait()) {
            for (auto waited = 0ms; !tail->drained() && waited < k_drain_limit;
                 waited += k_drain_step) {
                co_await m_clock.sleep_for(k_drain_step);
            }
            co_return Error(describe_failure(*tail, k_model_server,
                                             fmt::format("exited ({})", exit_reason(*status))));
        }
        if (m_clock.steady_now() >= deadline) {
            child.kill();
            co_await child.wait();
            co_return Error(
                describe_failure(*tail, k_model_server, "did not become ready in time"));
        }
        // Repeated in every round, so that an outdated start gives up the memory of its
        // half-loaded model soon and not only when loading is done.
        if (!is_latest_start(launch.role, launch.generation)) {
            child.kill();
            co_await child.wait();
            co_return Error(std::string(k_overtaken));
        }
        // The probe carries the key: it goes only to a port that the server itself listens on,
        // never to a program that took the port before the server could.
        if (child.check(launch.port).serving()) {
            auto probing = platform::http::send_async(m_tasks, *probe_client, probe);
            auto answer = co_await std::move(probing);
            // An answer with another status, or none, means that the model is still loading; the
            // loop tries again after the pause.
            if (answer.ok() && answer->status == 200)
                break;
        }
        if (auto memory = resident_memory(pid)) {
            highest_memory = std::max(highest_memory, *memory);
            // Capped at the model's size because the process also uses memory for other things:
            // with a 4 GiB model and 5 GiB resident, 4 of 4 GiB is reported. When the size is
            // unknown it is 0, and the news says 0 of 0.
            progress({launch.role, launch.model_id, std::min(launch.model_size, highest_memory),
                      launch.model_size});
        }
        co_await m_clock.sleep_for(m_timing.poll);
    }

    // Some of the model's tensors may have been placed in system memory instead of the
    // graphics card's; the engine says so in its log.
    auto log = platform::read_file(log_file(launch.role));
    bool on_cpu = log.ok() && log->find("tensor overrides to CPU") != std::string::npos;
    co_return ServerInfo{launch.role,         launch.model_id, launch.port,
                         launch.context_size, launch.vision,   on_cpu};
}

// ---- starting a server --------------------------------------------------------------------------

Result<StartServer> read_record(const platform::Json& value, std::type_identity<StartServer>) {
    const auto fields = TRY(platform::JsonFields::of(value, "StartServer"));
    StartServer request;
    request.role = TRY(fields.required<std::string>("role"));
    request.model_id = TRY(fields.required<std::string>("modelId"));
    request.backend = TRY(fields.required<std::string>("backend"));
    request.context_size = TRY(fields.required<std::uint32_t>("contextSize"));
    request.mmproj = TRY(fields.optional<std::string>("mmproj"));
    request.mlx = TRY(fields.optional<mlx::Kind>("mlx"));
    // A missing field means no speculation, the same as an explicit false.
    request.speculate = TRY(fields.optional<bool>("speculate")).value_or(false);
    return request;
}

// Accepts "autocomplete" or "chat-" followed by a valid model id; the 5 is the length of that
// prefix. The role also names the log file, so free text must not pass.
bool valid_role(std::string_view role) {
    if (role == "autocomplete")
        return true;
    return role.starts_with("chat-") && models::valid_id(role.substr(5));
}

// Brings a wish outside the range to the nearest bound and does not refuse it: 100 becomes 512,
// 200000 becomes 131072, and 8192 stays.
std::uint32_t clamp_context(std::uint32_t wanted) {
    return std::clamp(wanted, k_min_context, k_max_context);
}

// Returns 0 when the system does not say. memory_args compares it with thresholds, so an unknown
// amount is treated like very little memory.
std::uint64_t installed_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Chooses memory-saving options when the computer has little room beyond the model. For a 4 GiB
// model the thresholds are 18 GiB for the first group and, on the "cpu" backend only, 14 GiB for
// the second: with 16 GiB installed only the first applies, with 12 GiB on "cpu" both do.
std::vector<std::string> memory_args(std::string_view backend, std::uint64_t model_size,
                                     std::uint64_t installed) {
    std::vector<std::string> args;
    if (installed < saturating_add(model_size, 14 * k_gib))
        args.insert(args.end(), {"--ctx-checkpoints", "4", "--cache-ram", "0"});
    if (backend == "cpu" &&
        installed < saturating_add(saturating_add(model_size, model_size), 6 * k_gib))
        args.push_back("--no-repack");
    return args;
}

std::vector<std::string> llama_args(const StartServer& request, const fs::path& model_file,
                                    std::uint16_t port, std::uint32_t context,
                                    const std::optional<fs::path>& vision_add_on,
                                    std::uint64_t model_size, std::uint64_t installed) {
    std::vector<std::string> args = {"-m",         model_file.string(),
                                     "--host",     "127.0.0.1",
                                     "--port",     std::to_string(port),
                                     "-c",         std::to_string(context),
                                     "--alias",    request.model_id,
                                     "--no-webui", "--no-slots",
                                     "-np",        "1"};
    if (vision_add_on) {
        args.insert(args.end(), {"--mmproj", vision_add_on->string(), "-b", "2048", "-ub", "2048",
                                 "--image-max-tokens", "560"});
    }
    if (request.role == "autocomplete")
        args.insert(args.end(), {"-ub", "1024", "-b", "1024"});
    if (request.speculate)
        args.insert(args.end(), {"--spec-type", "ngram-mod"});
    args.insert(args.end(), {"--cache-reuse", "256"});
    auto memory = memory_args(request.backend, model_size, installed);
    args.insert(args.end(), memory.begin(), memory.end());
    return args;
}

// A user's own thread setting wins: no "-t" is passed then, since an argument would override the
// environment variable. A variable that is set but empty counts as a setting too.
std::vector<std::string> thread_args(std::optional<std::string_view> own_setting,
                                     unsigned threads) {
    if (own_setting)
        return {};
    return {"-t", std::to_string(threads)};
}

// Adds up the files directly in the folder and does not enter subfolders. A file whose size cannot
// be read is left out, and a missing folder gives 0.
std::uint64_t folder_size(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code entry_error;
        if (!entry->is_regular_file(entry_error))
            continue;
        auto size = entry->file_size(entry_error);
        if (!entry_error)
            total = saturating_add(total, size);
    }
    return total;
}

// Everything that can be refused is checked before the role's present server is touched, so a
// request for a missing model or engine leaves the running one alone.
platform::Task<Result<ServerInfo>> start_server(Runtime& runtime, const models::ModelDirs& dirs,
                                                StartServer request, std::string file,
                                                ProgressSink progress, std::uint64_t installed) {
    if (!valid_role(request.role) || !valid_backend(request.backend))
        co_return fail("invalid server request");
    auto model_file = dirs.resolve(request.model_id, file);
    if (!model_file)
        co_return fail("The model file wasn't found; download it first");
    const std::uint16_t port = CO_TRY(free_port());
    std::string key = random_key();
    const std::uint32_t context = clamp_context(request.context_size);

    if (request.mlx) {
        // This edition builds no MLX engine (it is never installed), so no MLX server starts.
        co_return fail("The MLX engine isn't installed yet");
    }

    auto program = runtime.installed(request.backend);
    if (!program)
        co_return fail("The llama.cpp engine isn't installed yet");
    std::error_code size_error;
    std::uint64_t model_size = fs::file_size(*model_file, size_error);
    // The size only steers the memory options and the progress, so a failure to read it does not
    // stop the start.
    if (size_error)
        model_size = 0;
    std::optional<fs::path> vision_add_on;
    if (request.mmproj) {
        // The add-on is looked up under its own id, the model's id with ".vision" at the end. A
        // request that names one fails when it is missing, so the model is not started without the
        // image support asked for.
        vision_add_on = dirs.resolve(request.model_id + ".vision", *request.mmproj);
        if (!vision_add_on)
            co_return fail("The model's image add-on wasn't found; download it first");
    }
    std::vector<std::string> args =
        llama_args(request, *model_file, port, context, vision_add_on, model_size, installed);
    const char* own_threads = std::getenv("LLAMA_ARG_THREADS");
    auto threads =
        thread_args(own_threads ? std::optional<std::string_view>(own_threads) : std::nullopt,
                    platform::compute_threads());
    args.insert(args.end(), threads.begin(), threads.end());

    // The number must be taken before the old server is stopped. In the other order, an earlier
    // start that was just finishing could enter the table between the two steps and still count as
    // the latest.
    const std::uint64_t generation = runtime.begin_start(request.role);
    co_await runtime.stop(request.role);

    platform::Command command;
    command.argv.push_back(program->string());
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    // The key travels in the environment because a process's arguments can normally be read by
    // other users of the computer.
    command.environment = {{"LLAMA_API_KEY", key}};
    fs::path program_folder = program->parent_path();
    command.working_folder = program_folder.empty() ? fs::path(".") : program_folder;
    // The server gets no input, and only its error stream is piped, so the log and the tail hold
    // what it writes there.
    command.input = platform::Stdio::Null;
    command.output = platform::Stdio::Null;
    command.errors = platform::Stdio::Pipe;

    // The values are given by position and must follow the order of Launch's fields. The command
    // and the key are moved in, so neither may be used after this line.
    Launch launch{std::move(command), request.role, request.model_id,          port,
                  std::move(key),     context,      vision_add_on.has_value(), model_size,
                  std::nullopt,       generation};
    auto running = runtime.run(std::move(launch), std::move(progress));
    co_return co_await std::move(running);
}

}  // namespace talvoria::runtime
