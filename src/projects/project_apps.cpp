#include "projects/project_apps.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <re2/re2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/guarded.hpp"
#include "platform/login_shell.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "projects/project_run.hpp"
#include "projects/projects.hpp"

namespace talvoria::project_apps {

namespace {

namespace asio = boost::asio;

constexpr std::string_view k_app_gone = "That app isn't in the list any more.";
constexpr std::string_view k_not_one_command_line = "Give one command line to run.";
// How much of a line that has not ended yet is kept for the next read's address search. An
// address is one word of a line, so only the line's latest part can still become one.
constexpr std::size_t k_longest_unfinished_line = 8192;

// White space as Unicode's White_Space property has it: an address ends at any of it.
const RE2& address_pattern() {
    static const RE2 pattern(
        R"((?i)\bhttps?://(?:localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1?\])(?::[0-9]{2,5})?)"
        R"((?:/[^\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})"
        R"(\x{205F}\x{3000}'"<>)\]]*)?)");
    return pattern;
}

struct FoundAddress {
    std::string address;
    // Whether nothing after the match ends the word it stands in yet: more output may still make
    // it a longer address ("http://localhost:8" of "http://localhost:8080").
    bool unfinished = false;
};

std::optional<FoundAddress> find_address(std::string_view text) {
    std::string plain = platform::strip_ansi(text);
    re2::StringPiece match;
    if (!address_pattern().Match(plain, 0, plain.size(), RE2::UNANCHORED, &match, 1))
        return std::nullopt;
    FoundAddress found;
    auto after = static_cast<std::size_t>(match.data() + match.size() - plain.data());
    found.unfinished = plain.find_first_of(" \t\n\v\f\r'\"<>)]", after) == std::string::npos;
    std::string address(match.data(), match.size());
    while (!address.empty() &&
           (address.back() == '.' || address.back() == ',' || address.back() == ';'))
        address.pop_back();
    for (std::string_view any_host : {"0.0.0.0", "[::]"}) {
        if (auto at = address.find(any_host); at != std::string::npos)
            address.replace(at, any_host.size(), "localhost");
    }
    found.address = std::move(address);
    return found;
}

// The receiving side's view of an app's stop signal: set when the app is asked to stop, or when
// its entry (which holds the sending side) leaves the table.
struct StopSignal {
    std::mutex mutex;  // not Guarded: AsyncCondition waits on a bare mutex
    bool stop = false;
    platform::AsyncCondition changed;

    void raise() {
        std::lock_guard lock(mutex);
        stop = true;
        changed.notify_all();
    }
};

// The sending side, held by the app's entry. Dropping it stops the app too.
class StopSender {
public:
    explicit StopSender(std::shared_ptr<StopSignal> signal) : m_signal(std::move(signal)) {}
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&&) noexcept = default;
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender() {
        if (m_signal)
            m_signal->raise();
    }

    void send() const { m_signal->raise(); }

private:
    std::shared_ptr<StopSignal> m_signal;
};

// One output stream's text that has not been taken as a whole yet: the bytes of a character that
// a read cut in two, and the unfinished last line that the next read's address search continues.
struct StreamState {
    std::string pending_bytes;
    std::string unfinished_line;
};

struct App {
    AppInfo info;
    std::string output;
    std::optional<std::uint32_t> pid;
    StopSender stop;
    std::array<StreamState, 2> streams{};
};

using Table = std::map<std::string, App, std::less<>>;

bool usable_command(std::string_view command) {
    return !command.empty() && command.size() <= k_longest_command_line &&
           command.find('\0') == std::string_view::npos;
}

std::string new_app_id() {
    return "a" + platform::hex_encode(platform::random_bytes(6));
}

std::size_t running_count(const Table& table, std::optional<std::string_view> project_id) {
    return static_cast<std::size_t>(std::count_if(table.begin(), table.end(), [&](const auto& app) {
        return app.second.info.running &&
               (!project_id || app.second.info.project_id == *project_id);
    }));
}

// Checks the limits for a new app of the project and, when they allow it, prunes the project's
// finished apps: the same command goes, and of the others only the two newest stay.
Status make_room(Table& table, const std::string& project_id, const std::string& command) {
    if (running_count(table, project_id) >= k_running_per_project) {
        return fail("{} apps of this project are running already: stop one first (project_stop).",
                    k_running_per_project);
    }
    if (running_count(table, std::nullopt) >= k_running_in_all)
        return fail("{} apps are running already: stop one first (project_stop).",
                    k_running_in_all);
    for (const auto& [id, app] : table) {
        if (app.info.running && app.info.project_id == project_id && app.info.command == command) {
            return fail("\"{}\" is running already{}.", command,
                        app.info.address ? " at " + *app.info.address : std::string());
        }
    }

    std::erase_if(table, [&](const auto& entry) {
        const AppInfo& info = entry.second.info;
        return !info.running && info.project_id == project_id && info.command == command;
    });
    std::vector<std::pair<std::uint64_t, std::string>> finished;
    for (const auto& [id, app] : table) {
        if (!app.info.running && app.info.project_id == project_id)
            finished.emplace_back(app.info.started_at, id);
    }
    std::stable_sort(finished.begin(), finished.end(),
                     [](const auto& left, const auto& right) { return left.first > right.first; });
    for (std::size_t index = k_finished_kept; index < finished.size(); ++index)
        table.erase(finished[index].second);
    return ok();
}

}  // namespace

struct RunningApps::Shared {
    platform::Guarded<Table, platform::AfterFailure::GoOn> table;

    // One read of the app's standard output (stream 0) or standard error (stream 1); an empty
    // read ends the stream, and a character it left unfinished is shown as what it is.
    void take(std::string_view app_id, std::size_t stream, std::string_view bytes) {
        table.with([&](Table& apps) {
            auto found = apps.find(app_id);
            if (found == apps.end())
                return;
            App& app = found->second;
            StreamState& state = app.streams[stream];
            state.pending_bytes.append(bytes);
            std::size_t tail = bytes.empty() ? 0 : platform::incomplete_tail(state.pending_bytes);
            std::string text = platform::utf8_lossy(
                std::string_view(state.pending_bytes).substr(0, state.pending_bytes.size() - tail));
            state.pending_bytes.erase(0, state.pending_bytes.size() - tail);
            if (text.empty() && !bytes.empty())
                return;

            app.output += text;
            if (app.output.size() > k_output_limit)
                app.output =
                    std::string(platform::last_whole_characters(app.output, k_output_limit));

            if (app.info.address) {
                state.unfinished_line.clear();
                return;
            }
            // The new text continues the stream's unfinished line, so that an address that two
            // reads cut in two is found whole. An address whose word has not ended yet may go on
            // in the next read, unless the stream has ended.
            std::string searched = std::move(state.unfinished_line) + text;
            auto address = find_address(searched);
            if (address && (!address->unfinished || bytes.empty())) {
                app.info.address = std::move(address->address);
                state.unfinished_line.clear();
                return;
            }
            auto line_end = searched.find_last_of('\n');
            std::string_view unfinished = line_end == std::string::npos
                                              ? std::string_view(searched)
                                              : std::string_view(searched).substr(line_end + 1);
            state.unfinished_line =
                std::string(platform::last_whole_characters(unfinished, k_longest_unfinished_line));
        });
    }

    void finish(std::string_view app_id, std::optional<std::int32_t> exit_code) {
        table.with([&](Table& apps) {
            auto found = apps.find(app_id);
            if (found == apps.end())
                return;
            found->second.info.running = false;
            found->second.info.exit_code = exit_code;
        });
    }
};

namespace {

using Shared = RunningApps::Shared;

platform::Task<void> read_app_stream(Shared& shared, const std::string& app_id,
                                     platform::PipeReader& reader, std::size_t stream) {
    // On the heap: a large array inside the coroutine frame trips g++ 12's sanitizer build.
    std::vector<char> area(k_read_size);
    for (;;) {
        auto read = co_await reader.read_some(area);
        // A failed read ends this stream only.
        if (!read.ok() || read.value() == 0)
            break;
        shared.take(app_id, stream, std::string_view(area.data(), read.value()));
    }
    shared.take(app_id, stream, {});
}

// The app's own end: both streams closed (by the shell and everything it started that kept
// them), then the shell's exit.
platform::Task<platform::ExitStatus> app_completion(Shared& shared, const std::string& app_id,
                                                    platform::Process& process,
                                                    platform::PipeReader& output,
                                                    platform::PipeReader& errors) {
    using namespace asio::experimental::awaitable_operators;
    auto reading_output = read_app_stream(shared, app_id, output, 0);
    auto reading_errors = read_app_stream(shared, app_id, errors, 1);
    co_await (std::move(reading_output) && std::move(reading_errors));
    co_return co_await process.wait();
}

platform::Task<void> until_stop(std::shared_ptr<StopSignal> signal) {
    std::function<bool()> raised = [&signal] { return signal->stop; };
    co_await signal->changed.wait(signal->mutex, raised);
}

// Runs on a strand of its own (Runtime::spawn), which the race below needs.
platform::Task<void> supervise(std::shared_ptr<Shared> shared, std::string app_id,
                               platform::Process process, platform::PipeReader output,
                               platform::PipeReader errors, std::shared_ptr<StopSignal> signal) {
    using namespace asio::experimental::awaitable_operators;
    auto finishing = app_completion(*shared, app_id, process, output, errors);
    auto stopping = until_stop(signal);
    auto first = co_await (std::move(finishing) || std::move(stopping));
    std::optional<std::int32_t> exit_code;
    if (first.index() == 0) {
        const platform::ExitStatus& status = std::get<0>(first);
        if (status.signal == 0)
            exit_code = status.code;
    } else {
        co_await platform::kill_tree(process.id());
    }
    shared->finish(app_id, exit_code);
}

}  // namespace

void to_json(platform::Json& out, const AppInfo& info) {
    out = platform::Json::object();
    out["id"] = info.id;
    out["projectId"] = info.project_id;
    out["command"] = info.command;
    out["startedAt"] = info.started_at;
    if (info.address)
        out["address"] = *info.address;
    out["running"] = info.running;
    if (info.exit_code)
        out["exitCode"] = *info.exit_code;
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, platform::system_clock().now_ms()));
}

std::optional<std::string> address_in(std::string_view text) {
    auto found = find_address(text);
    if (!found)
        return std::nullopt;
    return std::move(found->address);
}

RunningApps::RunningApps() : m_shared(std::make_shared<Shared>()) {}

RunningApps::~RunningApps() = default;

platform::Task<Result<AppInfo>> RunningApps::start(std::string project_id, fs::path root,
                                                   std::string command) {
    auto locking = m_starting.lock();
    auto starting = co_await std::move(locking);

    Status room =
        m_shared->table.with([&](Table& table) { return make_room(table, project_id, command); });
    CO_TRY(std::move(room));

    project_run::ShellProcess shell = project_run::shell(command);
    platform::Command& spawned = shell.command;
    if (auto path = co_await platform::user_path())
        spawned.environment.emplace_back("PATH", *path);
    spawned.environment.emplace_back("NO_COLOR", "1");
    spawned.environment.emplace_back("FORCE_COLOR", "0");
    spawned.environment.emplace_back("BROWSER", "none");
    spawned.environment.emplace_back("PYTHONUNBUFFERED", "1");
    spawned.environment.emplace_back("PYTHONIOENCODING", "utf-8");
    spawned.working_folder = fs::path(projects::shown(root));

    auto started = project_run::start(shell);
    platform::Process process = CO_TRY(std::move(started));
    auto output = process.take_output();
    auto errors = process.take_errors();
    if (!output || !errors)
        co_return Error("The command couldn't start: its output can't be read");

    AppInfo info;
    info.id = new_app_id();
    info.project_id = std::move(project_id);
    info.command = std::move(command);
    info.started_at = now_ms();
    info.running = true;

    auto signal = std::make_shared<StopSignal>();
    auto pid = static_cast<std::uint32_t>(process.id());
    m_shared->table.with([&](Table& table) {
        table.emplace(info.id, App{info, {}, pid, StopSender(signal), {}});
    });

    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    runtime.spawn(supervise(m_shared, info.id, std::move(process), std::move(*output),
                            std::move(*errors), std::move(signal)));
    co_return info;
}

platform::Task<AppInfo> RunningApps::settle(AppInfo started, std::chrono::seconds wait) {
    const auto deadline = platform::system_clock().steady_now() +
                          std::min<std::chrono::seconds>(wait, k_longest_settle);
    for (;;) {
        auto now = m_shared->table.with([&](Table& table) -> std::optional<AppInfo> {
            auto found = table.find(started.id);
            if (found == table.end())
                return std::nullopt;
            return found->second.info;
        });
        if (!now)
            co_return started;
        if (now->address || !now->running || platform::system_clock().steady_now() >= deadline)
            co_return *now;
        co_await platform::system_clock().sleep_for(k_settle_poll);
    }
}

std::vector<AppInfo> RunningApps::list(std::string_view project_id) const {
    auto infos = m_shared->table.with([&](Table& table) {
        std::vector<AppInfo> found;
        for (const auto& [id, app] : table) {
            if (app.info.project_id == project_id)
                found.push_back(app.info);
        }
        return found;
    });
    std::stable_sort(infos.begin(), infos.end(), [](const AppInfo& left, const AppInfo& right) {
        return left.started_at > right.started_at;
    });
    return infos;
}

Result<std::string> RunningApps::output(std::string_view app_id) const {
    auto output = m_shared->table.with([&](Table& table) -> std::optional<std::string> {
        auto found = table.find(app_id);
        if (found == table.end())
            return std::nullopt;
        return found->second.output;
    });
    if (!output)
        return Error(std::string(k_app_gone));
    return platform::strip_ansi(*output);
}

void RunningApps::stop(std::string_view app_id) {
    m_shared->table.with([&](Table& table) {
        auto found = table.find(app_id);
        if (found != table.end() && found->second.info.running)
            found->second.stop.send();
    });
}

void RunningApps::stop_project(std::string_view project_id) {
    // The removed entries drop their stop senders, which stops their apps; the supervision then
    // finds nothing left to update.
    Table removed;
    m_shared->table.with([&](Table& table) {
        for (auto entry = table.begin(); entry != table.end();) {
            if (entry->second.info.project_id == project_id) {
                entry->second.stop.send();
                removed.insert(table.extract(entry++));
            } else {
                ++entry;
            }
        }
    });
}

void RunningApps::stop_all() {
    auto groups = m_shared->table.with([](Table& table) {
        std::vector<std::uint32_t> found;
        for (const auto& [id, app] : table) {
            if (app.info.running && app.pid)
                found.push_back(*app.pid);
        }
        return found;
    });
    for (std::uint32_t group : groups)
        platform::kill_group(group, std::chrono::seconds(1));
}

platform::Task<Result<AppInfo>> project_app_start(store::Db& db, RunningApps& apps, std::string id,
                                                  std::string command,
                                                  std::optional<std::uint64_t> wait_secs) {
    fs::path root = CO_TRY(projects::root_of(db, id));
    std::string trimmed(platform::trim_white_space(command));
    if (!usable_command(trimmed))
        co_return Error(std::string(k_not_one_command_line));
    auto starting = apps.start(std::move(id), std::move(root), std::move(trimmed));
    auto started = co_await std::move(starting);
    AppInfo info = CO_TRY(std::move(started));
    if (!wait_secs || *wait_secs == 0)
        co_return info;
    auto seconds = std::min<std::uint64_t>(*wait_secs, k_longest_settle.count());
    auto settling = apps.settle(std::move(info), std::chrono::seconds(seconds));
    co_return co_await std::move(settling);
}

std::vector<AppInfo> project_apps(RunningApps& apps, const std::string& id) {
    return apps.list(id);
}

Result<std::string> project_app_output(RunningApps& apps, const std::string& app_id) {
    return apps.output(app_id);
}

void project_app_stop(RunningApps& apps, const std::string& app_id) {
    apps.stop(app_id);
}

}  // namespace talvoria::project_apps
