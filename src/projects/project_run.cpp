#include "projects/project_run.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/cancel.hpp"
#include "platform/clock.hpp"
#include "platform/encoding.hpp"
#include "platform/login_shell.hpp"
#include "platform/text.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::project_run {

namespace {

namespace asio = boost::asio;

constexpr std::string_view k_not_one_command_line = "Give one command line to run.";

// Hands each piece of output to the page and to the kept buffer. The page gets text, and a
// character that a read cut in two would reach it as two replacement characters: the incomplete
// end of a piece waits for the next piece of the same stream instead. The kept bytes are
// decoded only once, whole, when the result is built.
class OutputStreamer {
public:
    OutputStreamer(OutputBuffer& buffer, const shell::Channel& channel)
        : m_buffer(buffer), m_channel(channel) {}

    void piece(std::size_t stream, std::string_view bytes) {
        m_buffer.add(bytes);
        std::string& pending = m_pending[stream];
        pending.append(bytes);
        std::size_t tail = platform::incomplete_tail(pending);
        if (tail == pending.size())
            return;
        std::string_view whole(pending.data(), pending.size() - tail);
        send(whole);
        pending.erase(0, pending.size() - tail);
    }

    // The stream has ended: a character it left unfinished is shown as what it is.
    void end(std::size_t stream) {
        std::string& pending = m_pending[stream];
        if (!pending.empty())
            send(pending);
        pending.clear();
    }

private:
    void send(std::string_view bytes) {
        // A page that has gone away does not end the run; the channel drops what it cannot send.
        // The run never waits for the page: while the page lags, only the head and the latest
        // tail of what it has not taken yet are kept for it.
        m_channel.send_cutting(platform::utf8_lossy(bytes));
    }

    OutputBuffer& m_buffer;
    const shell::Channel& m_channel;
    std::array<std::string, 2> m_pending;
};

platform::Task<void> read_run_stream(platform::PipeReader& reader, OutputStreamer& streamer,
                                     std::size_t stream) {
    // On the heap: a large array inside the coroutine frame trips g++ 12's sanitizer build.
    std::vector<char> area(k_piece_size);
    for (;;) {
        auto read = co_await reader.read_some(area);
        // A failed read ends this stream only.
        if (!read.ok() || read.value() == 0)
            break;
        streamer.piece(stream, std::string_view(area.data(), read.value()));
    }
    streamer.end(stream);
}

// The command's own end: both streams closed (by the command and by everything it started that
// kept them), then its exit.
platform::Task<platform::ExitStatus> run_completion(platform::Process& process,
                                                    platform::PipeReader& output,
                                                    platform::PipeReader& errors,
                                                    OutputStreamer& streamer) {
    using namespace asio::experimental::awaitable_operators;
    auto reading_output = read_run_stream(output, streamer, 0);
    auto reading_errors = read_run_stream(errors, streamer, 1);
    co_await (std::move(reading_output) && std::move(reading_errors));
    co_return co_await process.wait();
}

struct RunOutcome {
    std::optional<platform::ExitStatus> status;
    bool timed_out = false;
    bool stopped = false;
};

// Whichever comes first of the command's end, the limit and the cancel. The losers are dropped
// at once: the output still in the pipes is not read. The waits run side by side, which is safe
// only on a strand.
platform::Task<RunOutcome> first_of_run(platform::Process& process, platform::PipeReader& output,
                                        platform::PipeReader& errors, OutputStreamer& streamer,
                                        std::chrono::milliseconds limit,
                                        platform::CancelFlag cancel) {
    using namespace asio::experimental::awaitable_operators;
    auto finishing = run_completion(process, output, errors, streamer);
    auto sleeping = platform::system_clock().sleep_for(limit);
    auto stopping = platform::until_stopped(std::move(cancel));
    auto first = co_await (std::move(finishing) || std::move(sleeping) || std::move(stopping));
    RunOutcome outcome;
    if (first.index() == 0)
        outcome.status = std::get<0>(first);
    outcome.timed_out = first.index() == 1;
    outcome.stopped = first.index() == 2;
    co_return outcome;
}

double run_seconds_since(platform::SteadyTime start) {
    std::chrono::duration<double> elapsed = platform::system_clock().steady_now() - start;
    return std::round(elapsed.count() * 10.0) / 10.0;
}

}  // namespace

void to_json(platform::Json& out, const Ran& ran) {
    out = platform::Json::object();
    out["exitCode"] = ran.exit_code ? platform::Json(*ran.exit_code) : platform::Json(nullptr);
    out["output"] = ran.output;
    out["seconds"] = ran.seconds;
    out["timedOut"] = ran.timed_out;
    out["stopped"] = ran.stopped;
    out["cut"] = ran.cut;
}

ShellProcess shell(std::string_view line) {
    ShellProcess process;
    process.command.argv = {"sh", "-c", std::string(line)};
    process.command.input = platform::Stdio::Null;
    process.command.output = platform::Stdio::Pipe;
    process.command.errors = platform::Stdio::Pipe;
    process.command.when_dropped = platform::WhenDropped::Kill;
    return process;
}

Result<platform::Process> start(const ShellProcess& process) {
    auto started = platform::spawn(process.command, process.group);
    if (!started.ok()) {
        return fail("The command couldn't start: {}",
                    platform::start_failure_reason(started.error().message));
    }
    return started;
}

void OutputBuffer::add(std::string_view piece) {
    if (!m_cut) {
        if (m_bytes.size() + piece.size() <= k_output_cap) {
            m_bytes.append(piece);
            return;
        }
        // The cap is passed for the first time: the ring starts as the latest half of all the
        // bytes so far.
        m_cut = true;
        m_bytes.append(piece);
        m_bytes.erase(k_kept_half, m_bytes.size() - k_output_cap);
        m_ring_start = 0;
        return;
    }
    if (piece.size() >= k_kept_half) {
        m_bytes.replace(k_kept_half, k_kept_half, piece.substr(piece.size() - k_kept_half));
        m_ring_start = 0;
        return;
    }
    char* ring = m_bytes.data() + k_kept_half;
    std::size_t first = std::min(piece.size(), k_kept_half - m_ring_start);
    std::copy_n(piece.data(), first, ring + m_ring_start);
    std::copy_n(piece.data() + first, piece.size() - first, ring);
    m_ring_start = (m_ring_start + piece.size()) % k_kept_half;
}

std::string OutputBuffer::bytes() const {
    if (!m_cut)
        return m_bytes;
    std::string kept;
    kept.reserve(k_output_cap);
    std::string_view ring = std::string_view(m_bytes).substr(k_kept_half);
    kept.append(m_bytes, 0, k_kept_half);
    kept.append(ring.substr(m_ring_start));
    kept.append(ring.substr(0, m_ring_start));
    return kept;
}

std::chrono::seconds limit_of(std::optional<std::uint64_t> seconds) {
    if (!seconds)
        return k_default_limit;
    return std::chrono::seconds(
        std::min<std::uint64_t>(*seconds, static_cast<std::uint64_t>(k_longest_limit.count())));
}

platform::Task<Result<Ran>> run_with(const fs::path& folder, std::string_view line,
                                     std::chrono::milliseconds limit,
                                     const platform::CancelFlag& cancel,
                                     const shell::Channel& on_output,
                                     std::vector<std::pair<std::string, std::string>> extra) {
    std::string_view trimmed = platform::trim_ascii_space(line);
    if (trimmed.empty() || trimmed.size() > k_longest_command_line ||
        trimmed.find('\0') != std::string_view::npos)
        co_return Error(std::string(k_not_one_command_line));

    const platform::SteadyTime start = platform::system_clock().steady_now();
    // A command the user stopped before it began is not started at all.
    if (cancel.cancelled() || cancel.closed())
        co_return Ran{.seconds = run_seconds_since(start), .stopped = true};

    ShellProcess process = shell(trimmed);
    platform::Command& command = process.command;
    if (auto path = co_await platform::user_path())
        command.environment.emplace_back("PATH", *path);
    command.environment.emplace_back("CI", "1");
    command.environment.emplace_back("NO_COLOR", "1");
    command.environment.emplace_back("PYTHONUNBUFFERED", "1");
    command.environment.emplace_back("PYTHONIOENCODING", "utf-8");
    for (auto& pair : extra)
        command.environment.push_back(std::move(pair));
    command.working_folder = folder;

    auto started = project_run::start(process);
    platform::Process running = CO_TRY(std::move(started));
    auto output = running.take_output();
    auto errors = running.take_errors();
    if (!output || !errors)
        co_return Error("no output");

    OutputBuffer buffer;
    OutputStreamer streamer(buffer, on_output);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto racing = first_of_run(running, *output, *errors, streamer, limit, cancel);
    RunOutcome outcome = co_await asio::co_spawn(strand, std::move(racing), asio::use_awaitable);
    if (outcome.timed_out || outcome.stopped)
        co_await platform::kill_tree(running.id());

    Ran ran;
    if (outcome.status && outcome.status->signal == 0)
        ran.exit_code = outcome.status->code;
    ran.output = platform::utf8_lossy(buffer.bytes());
    ran.seconds = run_seconds_since(start);
    ran.timed_out = outcome.timed_out;
    ran.stopped = outcome.stopped;
    ran.cut = buffer.cut();
    co_return ran;
}

}  // namespace talvoria::project_run
