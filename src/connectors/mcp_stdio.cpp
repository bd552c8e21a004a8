/*
 * Runs a server program as a child process and exchanges JSON messages with it, one per line. A
 * request takes the client's lock, drops a program that has exited or was left mid-exchange,
 * starts a new one if needed, then writes its message and reads lines until the answer with its id
 * turns up. Starting includes the "initialize" exchange and its closing notification, which have
 * to come before other requests. A time limit runs beside the exchange, and the outcome decides
 * whether the program is kept for the next request. Meanwhile a separate task collects the
 * program's error output into a shared tail, from which the messages about a stopped server are
 * built.
 */
#include "connectors/mcp_stdio.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/encoding.hpp"
#include "platform/login_shell.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace talvoria::mcp_stdio {

namespace asio = boost::asio;

namespace {

// check() applies this limit and the next three: the command and an argument are measured in
// bytes, the arguments and environment entries are counted.
constexpr std::size_t k_command_limit = 500;
constexpr std::size_t k_argument_count_limit = 64;
constexpr std::size_t k_argument_limit = 4000;
constexpr std::size_t k_environment_limit = 64;
constexpr std::size_t k_error_piece = 4096;
// Bytes of error output held in memory; stopped() shows at most the last k_tail_lines lines of
// them.
constexpr std::size_t k_error_tail = 4000;
constexpr std::size_t k_output_piece = 8192;
constexpr std::size_t k_tail_lines = 6;
// A started program's group gets this long to end after SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds k_group_grace{300};

// request() acts on this difference: after Unusable it drops the program, after Reported it keeps
// it running for the next request. start() gives up on the program in both cases.
enum class TroubleKind {
    Unusable,  // the program stopped or broke the exchange: it cannot be trusted with the next one
    Reported,  // the program answered with an error of its own
};

struct Trouble {
    TroubleKind kind;
    std::string message;
};

using Exchanged = talvoria::Result<Json, Trouble>;

Trouble unusable(std::string message) {
    return Trouble{TroubleKind::Unusable, std::move(message)};
}

// An empty name is refused, and so is one with "=", which separates name from value in a process's
// environment. A leading digit passes: "2FA_KEY" is accepted, "API-KEY" is not.
bool is_environment_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_')
            return false;
    }
    return true;
}

// The indent of -1 keeps the message on one line, and line feeds inside strings come out escaped,
// so the line feed added by write_line() is the only one. With the replace handler, invalid UTF-8
// becomes a replacement character where the default handler would throw.
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Keeps the last k_error_tail bytes, starting at a character's first byte.
void append_to_tail(std::string& tail, std::string_view piece) {
    tail.append(piece);
    tail.erase(0, tail.size() - platform::last_whole_characters(tail, k_error_tail).size());
}

// Runs beside the requests for as long as the error output stays open, so the program doesn't
// block on a full pipe while nobody is asking it anything. It shares ownership of the tail, which
// therefore outlives the client if the reader does.
platform::Task<void> read_errors(std::shared_ptr<StdioClient::ErrorTail> tail,
                                 platform::PipeReader errors, std::uint64_t start) {
    std::vector<char> buffer(k_error_piece);
    for (;;) {
        auto read = co_await errors.read_some(buffer);
        if (!read.ok() || read.value() == 0)
            break;
        std::string piece = platform::utf8_lossy(std::string_view(buffer.data(), read.value()));
        tail->with([&](StdioClient::ErrorText& held) { append_to_tail(held.text, piece); });
    }
    errors.close();
    // A later start may already have put its own number here. If reader 1 ends while the tail says
    // 2, the mark stays, and let_errors_arrive() goes on waiting for reader 2.
    tail->with([&](StdioClient::ErrorText& held) {
        if (held.reading == start)
            held.reading = 0;
    });
}

// Gives the error reader a moment to take in the last words of a program that has just stopped,
// which it writes to its error output as it goes.
platform::Task<void> let_errors_arrive(const std::shared_ptr<StdioClient::ErrorTail>& tail) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Fifty looks 10 ms apart bound the wait to about half a second. The bound matters because a
    // process the program left behind can hold the error pipe open, and the reader then sees no
    // end. The tail's lock is released between looks, so the reader can get in.
    for (int look = 0; look < 50; ++look) {
        if (tail->with([](StdioClient::ErrorText& held) { return held.reading == 0; }))
            co_return;
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace

// ---- checks -----------------------------------------------------------------------------------

Status check(const Launch& launch) {
    const std::string_view command = launch.command;
    // The length 9 is spelled out because the list begins with a zero byte, at which a plain C
    // string would end. Spaces are allowed, so a full path that contains them passes.
    if (command.empty() || command.size() > k_command_limit ||
        command.find_first_of(std::string_view("\0\n$&;<>`|", 9)) != std::string_view::npos)
        return Error("Give the program to start, like npx, uvx, docker or a full path.");
    if (launch.args.size() > k_argument_count_limit)
        return Error("Too many or too long arguments.");
    for (const std::string& argument : launch.args) {
        if (argument.size() > k_argument_limit || argument.find('\0') != std::string::npos)
            return Error("Too many or too long arguments.");
    }
    if (launch.env.size() > k_environment_limit)
        return Error("Environment names are letters, numbers and _ (like API_KEY).");
    // The map is ordered by name, but the first bad name ends the check with the same message
    // whichever it is.
    for (const auto& [name, value] : launch.env) {
        if (!is_environment_name(name))
            return Error("Environment names are letters, numbers and _ (like API_KEY).");
    }
    return ok();
}

std::optional<std::string> find_program(std::string_view command,
                                        const std::optional<std::string>& login_path) {
    // Taking an error code selects the overload that doesn't throw, so an unreadable or missing
    // directory simply counts as not holding the program.
    std::error_code error;
    // A command with a slash is not looked up on the PATH, and its execute permission is not
    // tested here; a file that can't be run shows up as a failed spawn in start().
    if (command.find('/') != std::string_view::npos) {
        if (std::filesystem::is_regular_file(std::filesystem::path(command), error))
            return std::string(command);
        return std::nullopt;
    }
    std::string search_path;
    if (login_path) {
        search_path = *login_path;
    } else if (const char* own = std::getenv("PATH")) {
        search_path = own;
    } else {
        return std::nullopt;
    }
    std::string_view directories = search_path;
    // With "/a::/b" and the command "npx" the candidates are "/a/npx", "./npx" and "/b/npx", in
    // that order. When no colon is left, substr() takes the whole rest, and that entry is the last
    // one tried.
    for (;;) {
        const std::size_t colon = directories.find(':');
        std::string_view directory = directories.substr(0, colon);
        // An empty entry is the current folder, as shells read it.
        std::string candidate =
            std::string(directory.empty() ? "." : directory) + "/" + std::string(command);
        // A file the user may not run is passed over, as a shell does, so that a stray copy
        // early on the PATH does not hide the program.
        if (std::filesystem::is_regular_file(candidate, error) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        directories.remove_prefix(colon + 1);
    }
}

// Options built without this function leave login_path unset; start() then searches this process's
// own PATH and sets no PATH from a login shell.
Options default_options() {
    Options options;
    options.login_path = [] { return platform::user_path(); };
    return options;
}

// ---- reading a program's output ---------------------------------------------------------------

OutputLines::Taken OutputLines::take(std::string& line) {
    // The search resumes where the last one ended, so a long line arriving in many pieces is not
    // scanned from its start each time. After "abc", m_searched is 3; once "d\nef" is appended,
    // the line feed is found at 4, "abcd" is handed out and "ef" stays.
    const std::size_t at = m_buffer.find('\n', m_searched);
    if (at == std::string::npos) {
        m_searched = m_buffer.size();
        // The limit counts the line feed too. A buffer that has reached it without one can't
        // become an acceptable line any more, so reading stops here and memory stays bounded.
        return m_buffer.size() >= mcp::k_answer_limit ? Taken::TooLarge : Taken::NeedMore;
    }
    if (at + 1 > mcp::k_answer_limit)
        return Taken::TooLarge;
    line.assign(m_buffer, 0, at);
    m_buffer.erase(0, at + 1);
    // What remains was behind the line feed just found and has not been searched, and it may hold
    // further whole lines.
    m_searched = 0;
    return Taken::Line;
}

// Tells an answer to `id` from other output. An answer with a different id, or a notification,
// which has a method but no id, keeps the kind Other and is skipped by exchange().
LineMeaning read_output_line(std::string_view line, std::uint64_t id) {
    LineMeaning meaning;
    auto message = platform::parse_lenient(line);
    // Programs log to their output too; what is not JSON is not for us.
    if (!message)
        return meaning;
    if (auto answer = mcp::answer_for(*message, id)) {
        meaning.kind = LineMeaning::Kind::Answer;
        meaning.answer = std::move(*answer);
        return meaning;
    }
    // Without a reply the program could wait for one forever. For {"id":7,"method":"x"} the
    // refusal carries id 7 and code -32601, JSON-RPC's "method not found". The id is copied as it
    // came, since it may be a number or a string.
    if (message->is_object() && message->contains("id") && message->contains("method")) {
        meaning.kind = LineMeaning::Kind::Request;
        meaning.refusal = Json::object();
        meaning.refusal["error"] =
            Json{{"code", -32601}, {"message", "Not supported by this client"}};
        meaning.refusal["id"] = (*message)["id"];
        meaning.refusal["jsonrpc"] = "2.0";
    }
    return meaning;
}

// ---- a started program ------------------------------------------------------------------------

struct StdioClient::Running {
    Running(platform::Process started, platform::PipeWriter writer, platform::PipeReader reader)
        : process(std::move(started)), input(std::move(writer)), output(std::move(reader)) {}

    // The program's group is stopped from a thread of its own, so that dropping a program never
    // waits; the program itself is killed at once when its handle goes. A program that has
    // already exited may have left processes behind in its group, which are stopped all the same;
    // while any of them lives, the system gives the group's id to no other process.
    ~Running() {
        // The program was spawned as the leader of a new group, so its process id is also the
        // group's id. It is copied into the thread, which may run on after this object is gone.
        const auto group = static_cast<std::uint32_t>(process.id());
        const bool ended = process.try_wait().has_value();
        // Signal 0 delivers nothing and only asks whether the group still has members. When the
        // program has exited and nobody is left, there is nothing to stop.
        if (ended && ::killpg(static_cast<pid_t>(group), 0) != 0)
            return;
        platform::start_thread([group] { platform::kill_group(group, k_group_grace); }).detach();
    }

    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    platform::Process process;
    platform::PipeWriter input;
    platform::PipeReader output;
    OutputLines lines;
};

namespace {

enum class LineEnd { Line, Closed, TooLarge };

struct LineRead {
    LineEnd end = LineEnd::Line;
    std::string line;
};

// Buffered lines are handed out before the pipe is read again, since one read may bring several
// lines; waiting for more first could block while the answer is already here. A last line without
// a line feed is dropped when the output closes.
platform::Task<Result<LineRead>> read_line(StdioClient::Running& running) {
    std::vector<char> piece(k_output_piece);
    for (;;) {
        LineRead read;
        switch (running.lines.take(read.line)) {
            case OutputLines::Taken::Line:
                co_return read;
            case OutputLines::Taken::TooLarge:
                co_return LineRead{LineEnd::TooLarge, {}};
            case OutputLines::Taken::NeedMore:
                break;
        }
        auto reading = co_await running.output.read_some(piece);
        std::size_t count = CO_TRY(std::move(reading));
        if (count == 0)
            co_return LineRead{LineEnd::Closed, {}};
        running.lines.append(std::string_view(piece.data(), count));
    }
}

platform::Task<Status> write_line(StdioClient::Running& running, const Json& message) {
    std::string line = compact(message);
    line += '\n';
    co_return co_await running.input.write_all(line);
}

// The server's own name from its "initialize" answer, when it gave one as a text. A program may
// say anything here: whoever shows it checks it as a connector name first.
std::optional<std::string> announced_name_of(const Json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    auto info = answer.find("serverInfo");
    if (info == answer.end() || !info->is_object())
        return std::nullopt;
    auto name = info->find("name");
    if (name == info->end() || !name->is_string())
        return std::nullopt;
    return name->get<std::string>();
}

// One request and its answer.
platform::Task<Exchanged> exchange(const StdioClient& client, StdioClient::Running& running,
                                   std::uint64_t id, std::string method, Json params) {
    auto written = co_await write_line(running, mcp::request_object(id, method, std::move(params)));
    if (!written.ok())
        co_return unusable(client.stopped(written.error().message));
    for (;;) {
        auto read = co_await read_line(running);
        if (!read.ok())
            co_return unusable(client.stopped(read.error().message));
        if (read->end == LineEnd::Closed) {
            // Closed output usually means the program is ending, and the reason may still be on
            // its way through the error pipe when stopped() builds the message.
            co_await let_errors_arrive(client.error_tail());
            co_return unusable(client.stopped("it closed its output"));
        }
        if (read->end == LineEnd::TooLarge)
            co_return unusable("The server's answer is too large.");
        LineMeaning meaning = read_output_line(read->line, id);
        if (meaning.kind == LineMeaning::Kind::Answer) {
            if (meaning.answer.failed())
                co_return Trouble{TroubleKind::Reported, std::move(meaning.answer.error)};
            co_return std::move(*meaning.answer.result);
        }
        if (meaning.kind == LineMeaning::Kind::Request) {
            auto refused = co_await write_line(running, meaning.refusal);
            if (!refused.ok())
                co_return unusable(client.stopped(refused.error().message));
        }
    }
}

// The exchange, or nothing when `limit` passed first. The two waits run side by side, which is
// safe only on a strand.
platform::Task<std::optional<Exchanged>> within(std::chrono::milliseconds limit,
                                                platform::Task<Exchanged> exchanging) {
    // The lambda captures nothing on purpose: a coroutine's captures live in the lambda object,
    // which may be gone when it resumes, while its parameters are kept in the coroutine itself.
    auto race =
        [](std::chrono::milliseconds limit,
           platform::Task<Exchanged> exchanging) -> platform::Task<std::optional<Exchanged>> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto waiting = timer.async_wait(asio::use_awaitable);
        // Whichever finishes first cancels the other. Index 0 is the exchange and 1 the timer; a
        // cancelled exchange may have stopped in the middle of a line, so the callers don't use
        // the program again after a timeout.
        auto first = co_await (std::move(exchanging) || std::move(waiting));
        if (first.index() == 1)
            co_return std::nullopt;
        co_return std::move(std::get<0>(first));
    };
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, race(limit, std::move(exchanging)),
                                      asio::use_awaitable);
}

}  // namespace

// ---- the client -------------------------------------------------------------------------------

std::shared_ptr<StdioClient> StdioClient::create(Launch launch, Options options) {
    // The constructor is private, which std::make_shared can't reach, hence the plain new.
    return std::shared_ptr<StdioClient>(new StdioClient(std::move(launch), std::move(options)));
}

StdioClient::StdioClient(Launch launch, Options options)
    : m_launch(std::move(launch)),
      m_options(std::move(options)),
      m_tail(std::make_shared<ErrorTail>()) {}

// Defined here, where Running is a complete type, because destroying the unique_ptr that holds it
// needs the full definition.
StdioClient::~StdioClient() = default;

std::optional<std::string> StdioClient::announced_name() {
    return m_announced_name.with([](const std::optional<std::string>& held) { return held; });
}

// Copies the trimmed tail under its lock and then works on the copy, so the views in `lines` stay
// valid while the reader goes on adding text.
std::string StdioClient::stopped(std::string_view reason) const {
    std::string tail = m_tail->with(
        [](ErrorText& held) { return std::string(platform::trim_ascii_space(held.text)); });
    std::vector<std::string_view> lines;
    std::string_view rest = tail;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (lines.empty())
        return fmt::format("The server stopped ({}).", reason);
    std::string said;
    // Starts at the first of the last six lines: with 9 lines that is index 3, with 4 lines it is
    // 0. The test avoids the unsigned subtraction wrapping round when there are fewer.
    for (std::size_t index = lines.size() > k_tail_lines ? lines.size() - k_tail_lines : 0;
         index < lines.size(); ++index) {
        if (!said.empty())
            said += '\n';
        said.append(lines[index]);
    }
    return fmt::format("The server stopped ({}). It said:\n{}", reason, said);
}

// Called from request() with m_running_mutex held, which also guards m_starts. Once `running`
// exists, a return with an error destroys it and so stops the whole group; before that, dropping
// `process` kills the program.
platform::Task<Result<std::unique_ptr<StdioClient::Running>>> StdioClient::start() {
    m_process_id = 0;
    CO_TRY(check(m_launch));

    std::optional<std::string> login_path;
    if (m_options.login_path)
        login_path = co_await m_options.login_path();
    auto program = find_program(m_launch.command, login_path);
    if (!program)
        co_return fail("{} isn't installed on this computer (or isn't on the PATH).",
                       m_launch.command);

    platform::Command command;
    command.argv.push_back(*program);
    command.argv.insert(command.argv.end(), m_launch.args.begin(), m_launch.args.end());
    for (const auto& [name, value] : m_launch.env) {
        // The login shell's PATH takes the place of one the user gave.
        if (login_path && name == "PATH")
            continue;
        command.environment.emplace_back(name, value);
    }
    // The program gets the same PATH it was found on, so helpers it starts by name are looked up
    // in the same directories.
    if (login_path)
        command.environment.emplace_back("PATH", *login_path);
    command.input = platform::Stdio::Pipe;
    command.output = platform::Stdio::Pipe;
    command.errors = platform::Stdio::Pipe;
    command.when_dropped = platform::WhenDropped::Kill;

    auto spawned = platform::spawn(command, platform::ProcessGroup::New);
    if (!spawned.ok())
        co_return fail("The server couldn't start: {}", spawned.error().message);
    platform::Process process = std::move(spawned).value();
    auto input = process.take_input();
    auto output = process.take_output();
    auto errors = process.take_errors();
    if (!input || !output)
        co_return fail("The server couldn't start.");

    // The number is new for this start, so a reader left over from an earlier program can't mark
    // this one's reader as finished. Without an error pipe the mark is 0, and let_errors_arrive()
    // returns at once.
    const std::uint64_t start_number = ++m_starts;
    m_tail->with([&](ErrorText& held) {
        held.text.clear();
        held.reading = errors ? start_number : 0;
    });
    if (errors) {
        auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
        runtime.spawn(read_errors(m_tail, std::move(*errors), start_number));
    }
    auto running =
        std::make_unique<Running>(std::move(process), std::move(*input), std::move(*output));

    auto initializing =
        exchange(*this, *running, m_next_id.fetch_add(1), "initialize", mcp::initialize_params());
    auto initialized = co_await within(m_options.start_limit, std::move(initializing));
    if (!initialized)
        co_return fail("The server didn't start in 3 minutes.");
    if (!initialized->ok())
        co_return Error(std::move(*initialized).error().message);
    std::optional<std::string> announced = announced_name_of(initialized->value());
    // Replaced after every successful "initialize", even by nothing, so that a name from an
    // earlier start doesn't linger. A start that fails before this point leaves the old name in
    // place.
    m_announced_name.with([&](std::optional<std::string>& held) { held = std::move(announced); });

    auto notified =
        co_await write_line(*running, mcp::notification_object("notifications/initialized"));
    if (!notified.ok())
        co_return Error(stopped(notified.error().message));

    // Set last, so process_id() gives a number only after the program has completed its start.
    m_process_id = static_cast<std::uint32_t>(running->process.id());
    co_return std::move(running);
}

// The lock is held from here to the return, so one request's lines can't mix with another's. If
// start() fails, m_running stays empty and the next request tries again.
platform::Task<Result<Json>> StdioClient::request(std::string method, Json params) {
    auto lock = co_await m_running_mutex.lock();
    // A request that was abandoned half-way (a cancelled tool call) may have left its answer
    // unread in the output, where it would pass for the answer to this one.
    if (m_busy.exchange(false)) {
        m_process_id = 0;
        m_running.reset();
    }
    // The program may have exited since the last request. Noticing it here lets this request start
    // a fresh one where it would otherwise fail on a closed pipe.
    if (m_running && m_running->process.try_wait()) {
        m_process_id = 0;
        m_running.reset();
    }
    if (!m_running) {
        auto started = co_await start();
        m_running = CO_TRY(std::move(started));
    }

    // The flag stays set when this task is abandoned inside the exchange, which is the point.
    m_busy = true;
    auto exchanging =
        exchange(*this, *m_running, m_next_id.fetch_add(1), std::move(method), std::move(params));
    auto outcome = co_await within(m_options.request_limit, std::move(exchanging));
    // Reached when the exchange ended or timed out, and both cases are handled below. If the task
    // is destroyed while waiting above, this line is skipped, the flag stays true and the next
    // request replaces the program.
    m_busy = false;

    if (!outcome) {
        // The late answer could still arrive in the output, so the program goes. Its id is cleared
        // first, so that process_id() no longer names a program about to be stopped.
        m_process_id = 0;
        m_running.reset();
        co_return fail("The server took too long to answer.");
    }
    if (!outcome->ok()) {
        Trouble trouble = std::move(*outcome).error();
        if (trouble.kind == TroubleKind::Unusable) {
            m_process_id = 0;
            m_running.reset();
        }
        co_return Error(std::move(trouble.message));
    }
    co_return std::move(*outcome).value();
}

// A failed request ends here with its error; an answer goes on to mcp::parse_call_result(), which
// makes the call's result of it.
platform::Task<Result<mcp::CallResult>> StdioClient::call_tool(std::string name, Json arguments) {
    auto answered = co_await request("tools/call", mcp::call_params(name, std::move(arguments)));
    Json result = CO_TRY(std::move(answered));
    co_return mcp::parse_call_result(result);
}

namespace {

// Turns a request's error into the error type the listing code expects, keeping its text. As a
// separate function it holds its arguments in its own coroutine and depends on no lambda object.
platform::Task<mcp::McpResult<Json>> request_for_pager(StdioClient& client, std::string method,
                                                       Json params) {
    auto answered = co_await client.request(std::move(method), std::move(params));
    if (!answered.ok())
        co_return mcp::McpError::message(std::move(answered).error().message);
    co_return std::move(answered).value();
}

}  // namespace

platform::Task<mcp::McpResult<std::vector<mcp::Tool>>> StdioClient::list_tools() {
    // The listing asks through this function, and each call goes through request() and takes the
    // lock anew, so other requests may run between two of them. It holds a plain `this`: the
    // client must outlive the listing.
    mcp::RequestFunction request_here = [this](std::string method, Json params) {
        return request_for_pager(*this, std::move(method), std::move(params));
    };
    co_return co_await mcp::list_tools_via(std::move(request_here));
}

}  // namespace talvoria::mcp_stdio
