#pragma once

// A project's development servers ("apps") and page checks.
//
// An app is a long-running command line (a web development server, a watcher) started in the
// project folder. Its process group runs until it ends by itself, the user stops it, the project
// is removed or the application quits. While it runs, a supervision task keeps the latest 64 KiB
// of what it prints and the first local web address it announces.
//
// A page check opens one page, of an app or of the project's own files, in a hidden web view of
// its own and reports what went wrong in it: console errors, uncaught errors, unhandled promise
// rejections, resources and requests that failed. The project's files are served for the check by
// a small file server on 127.0.0.1, from the project folder or from a test copy that holds
// changes not applied yet.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "projects/project_changes.hpp"

namespace talvoria::platform {
class Runtime;
}
namespace talvoria::shell {
class AppHandle;
}
namespace talvoria::store {
class Db;
}

namespace talvoria::project_apps {

namespace fs = std::filesystem;

inline constexpr std::size_t k_running_per_project = 3;
inline constexpr std::size_t k_running_in_all = 6;
inline constexpr std::size_t k_finished_kept = 2;
inline constexpr std::size_t k_longest_command_line = 2000;
inline constexpr std::size_t k_output_limit = 65'536;
inline constexpr std::size_t k_read_size = 8192;
inline constexpr std::chrono::seconds k_longest_settle{30};
inline constexpr std::chrono::milliseconds k_settle_poll{250};

// What the page sees of an app.
struct AppInfo {
    std::string id;  // "a" and 12 lower-case hexadecimal digits
    std::string project_id;
    std::string command;  // trimmed
    std::uint64_t started_at = 0;
    // The first local address the app printed, as `address_in` gives it.
    std::optional<std::string> address;
    bool running = true;
    // The exit code of a shell that exited by itself; none while running, after a stop, after a
    // signal, or when waiting for it failed.
    std::optional<std::int32_t> exit_code;
};
void to_json(platform::Json& out, const AppInfo& info);

// Milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t now_ms();

// The first local web address in a piece of output (http or https on localhost, 127.0.0.1,
// 0.0.0.0, [::] or [::1], with an optional port and path), without trailing ".", "," and ";";
// 0.0.0.0 and [::] become localhost. Terminal colours are ignored.
std::optional<std::string> address_in(std::string_view text);

// The started apps of every project. Created empty at setup.
class RunningApps {
public:
    RunningApps();
    ~RunningApps();
    RunningApps(const RunningApps&) = delete;
    RunningApps& operator=(const RunningApps&) = delete;

    // Starts `command` in the project folder `root` (canonical) and answers its record at once,
    // running and without an address. Starts run one after another, so each sees the apps of the
    // ones before it.
    platform::Task<Result<AppInfo>> start(std::string project_id, fs::path root,
                                          std::string command);

    // Waits at most `wait` (30 seconds at most) for the app to print its address or to end, and
    // answers its record then; `started` when the app is no longer listed.
    platform::Task<AppInfo> settle(AppInfo started, std::chrono::seconds wait);

    // The project's apps, running and finished, the newest first.
    std::vector<AppInfo> list(std::string_view project_id) const;
    // What the app printed, without terminal control sequences.
    Result<std::string> output(std::string_view app_id) const;
    // Asks the app to stop and returns at once. An unknown or finished app is no error.
    void stop(std::string_view app_id);
    // Stops the project's apps and forgets all of them, for a project that is removed.
    void stop_project(std::string_view project_id);
    // Ends the process group of every running app, one after the other, and returns when all
    // have ended. For the exit sequence; blocks the calling thread.
    void stop_all();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    platform::AsyncMutex m_starting;
};

// The commands' halves.
platform::Task<Result<AppInfo>> project_app_start(store::Db& db, RunningApps& apps, std::string id,
                                                  std::string command,
                                                  std::optional<std::uint64_t> wait_secs);
std::vector<AppInfo> project_apps(RunningApps& apps, const std::string& id);
Result<std::string> project_app_output(RunningApps& apps, const std::string& app_id);
void project_app_stop(RunningApps& apps, const std::string& app_id);

// ---- the page check's file server -------------------------------------------------------------

inline constexpr std::size_t k_head_read_size = 4096;
inline constexpr std::size_t k_longest_head = 16'384;
inline constexpr std::uint64_t k_largest_served_file = 52'428'800;
// How long a connection may take to send its request head, and to take each piece of its answer.
inline constexpr std::chrono::milliseconds k_file_head_limit{5'000};
inline constexpr std::chrono::milliseconds k_file_write_limit{10'000};
// The pieces a file is read and written in, each within the write limit.
inline constexpr std::size_t k_file_write_piece = 64 * 1024;

// The file of `folder` (canonical) that an HTTP request target names: the target's path, each
// segment percent-decoded, resolved inside the folder by the project path rules; a folder stands
// for its "index.html". None for anything else: a refused or missing path, a secret file, git's
// own files, a folder without "index.html", something that is not a regular file.
std::optional<fs::path> served_file(const fs::path& folder, std::string_view target);

// The Content-Type of a served file by its extension.
std::string_view content_type(const fs::path& file);

// Whether an address is on this computer: http or https on localhost, 127.0.0.1 or [::1].
bool local(std::string_view address);

// Serves one folder's files on 127.0.0.1 at a port the system picks, GET and HEAD only, until it
// is stopped or destroyed. Connections already accepted are finished by their own tasks.
//
// The files are served under a random folder, `base()`, that only the page check's view is told,
// as the gate's views alone hold its credentials; an answer under it also sets a cookie with the
// same secret, so that the page's own requests for root paths ("/app.js") are served too. Any
// other request is answered "404 Not Found" and never proves its connection: the connections held
// are capped (platform/listener.hpp), and one without the secret gives its place up to a newcomer
// when all are held. A file is read and sent a piece at a time, as the caller takes it.
class FileServer {
public:
    // `connections` 0 takes the file server's share of the descriptor limit.
    static Result<FileServer> open(platform::Runtime& runtime, fs::path folder,
                                   std::size_t connections = 0);
    FileServer(FileServer&&) noexcept;
    FileServer& operator=(FileServer&&) noexcept;
    ~FileServer();

    std::uint16_t port() const { return m_port; }
    // The address the folder's files are served under: "http://127.0.0.1:{port}/{secret}/".
    const std::string& base() const { return m_base; }
    // Stops accepting connections.
    void stop();

    struct Listener;

private:
    FileServer(std::shared_ptr<Listener> listener, std::uint16_t port);

    std::shared_ptr<Listener> m_listener;
    std::uint16_t m_port = 0;
    std::string m_base;
};

// ---- page checks ------------------------------------------------------------------------------

inline constexpr std::size_t k_most_page_errors = 40;
inline constexpr std::size_t k_longest_page_error = 400;
inline constexpr std::chrono::seconds k_load_wait{15};
inline constexpr std::chrono::milliseconds k_after_load{1500};

struct PageCheck {
    // A project page: "/" and its path; an app's page: the address the view opened.
    std::string url;
    // The page finished loading within 15 seconds.
    bool loaded = false;
    // What the page reported, at most 40 entries of at most 400 characters.
    std::vector<std::string> errors;
};
void to_json(platform::Json& out, const PageCheck& check);

// The script that collects a page's errors in `window.__tverrors`, run before the page's own.
std::string_view error_collector();

// Opens `url` in a hidden view of its own, lets it load (waiting at most `load_wait`), reads what
// went wrong and closes the view. A page whose load failed has not loaded.
platform::Task<Result<PageCheck>> check_page(shell::AppHandle& app, std::string url,
                                             std::chrono::milliseconds load_wait = k_load_wait);

// Checks a page of the project `id` (its folder, or a test copy holding `staged`), or, with an
// `address`, a page of an app on this computer.
platform::Task<Result<PageCheck>> project_page_check(
    shell::AppHandle& app, store::Db& db, std::string id, std::optional<std::string> address,
    std::optional<std::string> path, std::optional<std::vector<project_changes::Change>> staged);

}  // namespace talvoria::project_apps
