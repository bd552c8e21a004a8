#pragma once

// The local model engines while the application runs: the table of running model servers (one per
// role), the start of a server and the wait until it answers, the sweep of servers left over from
// an earlier run, and the small helpers every engine server shares (a loopback port, a per-start
// key, the captured output and the sentences made from it).
//
// A role names what a server is for: "autocomplete" for code completion, "chat-" followed by the
// model id for a chat model. The page names chat roles the same way.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "local/mlx.hpp"
#include "local/models.hpp"
#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "platform/server_child.hpp"

namespace talvoria::runtime {

// ---- engine process helpers ---------------------------------------------------------------------

// The HTTP client an engine downloads its releases and talks to its server with; the error says
// that none could be made.
Result<platform::http::Client> engine_client();

// The first file named exactly `name` in `folder` or, `depth` folder levels deep at most, below
// it; entries in the file system's listing order.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder,
                                               std::string_view name, int depth);

// A port on 127.0.0.1 that the system just handed out, or the system's error text.
Result<std::uint16_t> free_port();

// A fresh secret for one start: 24 random bytes as 48 lower-case hexadecimal digits.
std::string random_key();

// The last lines a server wrote, shared between the tasks that capture its output and the code
// that explains its failure.
class LogTail {
public:
    static constexpr std::size_t k_max_lines = 40;

    // Appends a line, dropping the oldest beyond the limit.
    void push(std::string line);
    // The lines held, oldest first.
    std::vector<std::string> lines() const;

    // Whether every captured stream has reached its end (the server and anything that inherited
    // its streams have closed them).
    bool drained() const;

private:
    friend std::shared_ptr<LogTail> capture_output(platform::Runtime& runtime,
                                                   platform::Process& child,
                                                   const std::filesystem::path& log_file);
    void stream_opened();
    void stream_ended();

    struct Held {
        std::deque<std::string> lines;
        int open_streams = 0;
    };
    mutable platform::Guarded<Held, platform::AfterFailure::GoOn> m_held;
};

// The name of the previous run's log beside `log_file`: "x-server.log" becomes
// "x-server.old.log".
std::filesystem::path old_log_path(const std::filesystem::path& log_file);

// Copies the child's piped output and error streams, line by line and without terminal escape
// codes, into `log_file` (the previous one kept under its old-log name) and into the tail it
// answers at once. The copying tasks run on `runtime` and read each stream to its end, so the
// server never blocks on a full pipe; nothing here fails the start.
std::shared_ptr<LogTail> capture_output(platform::Runtime& runtime, platform::Process& child,
                                        const std::filesystem::path& log_file);

// How a process ended, in words: "exit code 1", "signal 6", or for SIGKILL the likely reason.
std::string exit_reason(const platform::ExitStatus& status);

// The sentence for a program that could not be started.
std::string start_error(std::string_view what, const Error& error);

// The sentence for a server that failed or stopped: a known cause found in the last error lines
// of its output when there is one, otherwise `what` and `reason` with those lines.
std::string describe_failure(const LogTail& tail, std::string_view what, std::string_view reason);

// The sentence for a model server that ended by itself: "The model server {how} ({reason})."
// (or the known cause in its last lines) and what the user can do.
std::string stopped_sentence(const LogTail& tail, std::string_view how,
                             const platform::ExitStatus& status);

// The name by which requests must call the model an MLX server serves.
struct ServedModel {
    enum class InRequests { Named, Unnamed };

    std::string name;  // the model folder's path
    InRequests in_requests = InRequests::Unnamed;
};

// Fits a chat request body to the server that will receive it: an MLX server for pictures wants
// its model named, the one for text wants no name at all; llama.cpp servers take any body.
void name_model(platform::Json& body, const std::optional<ServedModel>& served);

// ---- the server table ---------------------------------------------------------------------------

// A running server as the page sees it.
struct ServerInfo {
    std::string role;
    std::string model_id;
    std::uint16_t port = 0;
    std::uint32_t context_size = 0;
    bool vision = false;
    bool on_cpu = false;
};

void to_json(platform::Json& target, const ServerInfo& info);

// The payload of "server-progress" while a model loads, and once more, with `stopped`, when a
// loaded model's server ends without being asked to.
struct LoadProgress {
    std::string role;
    std::string model_id;
    std::uint64_t loaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    // The sentence for the user: why the server ended.
    std::optional<std::string> stopped{};
};

void to_json(platform::Json& target, const LoadProgress& progress);

using ProgressSink = std::function<void(const LoadProgress&)>;

// A running model server.
struct Server {
    platform::ServerChild child;
    std::shared_ptr<LogTail> tail;
    std::uint16_t port = 0;
    std::uint32_t context_size = 0;
    bool vision = false;
    bool on_cpu = false;
    std::string key;  // sent as a bearer token with every request
    std::string model_id;
    std::optional<ServedModel> served;
};

// Everything a prepared server start needs besides the command itself.
struct Launch {
    platform::Command command;
    std::string role;
    std::string model_id;
    std::uint16_t port = 0;
    std::string key;
    std::uint32_t context_size = 0;
    bool vision = false;
    std::uint64_t model_size = 0;
    std::optional<ServedModel> served;
    std::uint64_t generation = 0;
};

// The waits of a start and of `stopped`. Tests shorten them.
struct Timing {
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds probe_timeout{2'000};
    std::chrono::milliseconds ready_deadline{180'000};
    std::chrono::milliseconds stopped_interval{200};
    int stopped_tries = 10;
    // An engine download: the wait for its first bytes, and for each further piece of its body.
    std::chrono::milliseconds download_stall{60'000};
    // How long the unpacked engine may take to print its version.
    std::chrono::milliseconds version_limit{30'000};
};

// ---- engine install -----------------------------------------------------------------------------

// The llama.cpp release this application installs and starts.
inline constexpr std::string_view k_engine_build = "b12110";

// Where the engine archives come from: the release-download base (the build and the asset name
// are appended) and the SHA-256 each archive must have. An asset the table has no digest for takes
// the one GitHub publishes in the release's record (`api` followed by "/releases/tags/" and the
// build); an asset with neither is refused.
struct EngineReleases {
    std::string base;
    std::map<std::string, std::string, std::less<>> digests;
    // The repository's address in GitHub's REST API.
    std::string api;

    // The project's GitHub releases and the digests built into the application.
    static EngineReleases built_in();
    // TALVORIA_ENGINE_RELEASES_URL replaces the base; with it, TALVORIA_ENGINE_DIGESTS names a
    // JSON file {asset: sha256} that replaces the built-in digests. A file that cannot be read
    // leaves no digest of its own, so only the release's record can vouch for an archive then.
    // TALVORIA_ENGINE_RELEASE_API_URL replaces the repository's API address.
    static EngineReleases from_environment();

    // The address of the release's record for this application's build.
    std::string record_url() const;
};

// The SHA-256 digests a release's record publishes for its assets ("digest": "sha256:" and 64
// hexadecimal digits), by asset name in lower case. Assets without such a digest are left out.
std::map<std::string, std::string, std::less<>> published_digests(std::string_view record);

// The payload of "runtime-progress" while an engine installs.
struct RuntimeProgress {
    std::string backend;
    std::string phase;  // "downloading", "extracting", "ready" or "failed"
    std::uint64_t received_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;
};

void to_json(platform::Json& target, const RuntimeProgress& progress);

using RuntimeProgressSink = std::function<void(const RuntimeProgress&)>;

bool valid_backend(std::string_view backend);
// A release archive's name: a known prefix, a stem of letters, digits, "-" and ".", and ".zip" or
// ".tar.gz".
bool valid_asset(std::string_view name);

// "b" followed by digits that fit in 32 bits, as llama.cpp names its builds.
std::optional<std::uint32_t> build_number(std::string_view name);

// ---- archive downloads --------------------------------------------------------------------------

// What the archives of one engine install have brought so far, and when that was last reported.
struct DownloadTally {
    std::uint64_t received = 0;
    // The sum of the declared lengths of the archives received so far; nothing once one of them
    // came without a length.
    std::optional<std::uint64_t> total = 0;
    platform::SteadyTime last_report{};
};

// Why an archive download failed. Each engine words the failure in its own sentences.
struct DownloadFailure {
    enum class Kind {
        NoAnswer,  // no response arrived within the client's read limit
        Stalled,   // the body stopped arriving for that long
        Refused,   // a status outside 200-299: `status`
        Request,   // the request failed before the body: `failure`
        Stopped,   // the connection broke while the body was read: `failure`
        File,      // the archive file could not be written: `system_error`
    };
    Kind kind = Kind::Request;
    int status = 0;
    std::optional<platform::http::Failure> failure{};
    std::string system_error{};
};

// An archive on disk and its SHA-256 (lower-case hexadecimal), or why it is not there.
struct DownloadedArchive {
    std::string digest;
    std::optional<DownloadFailure> failure;
};

// The SHA-256 digests GitHub publishes in a release's record at `url` (see `published_digests`),
// read with the client's limits. A release the API does not know (404), or an answer too long to
// be such a record, publishes nothing; any other failure is told as an archive download's is, so
// that each engine words it in its own sentences.
struct PublishedDigests {
    std::map<std::string, std::string, std::less<>> digests;
    std::optional<DownloadFailure> failure;
};

platform::Task<PublishedDigests> read_published_digests(platform::Runtime& tasks,
                                                        const platform::http::Client& client,
                                                        std::string url);

// Streams `url` into `file` (created or truncated) piece by piece, hashing the bytes as they are
// written and flushing the file at the end; the archive is never held in memory whole. Adds each
// piece to `tally` and calls `report` with it when at least `report_interval` has passed since
// the tally's last report. The client's read limit bounds the wait for the answer and for each
// further piece.
platform::Task<DownloadedArchive> download_archive(
    platform::Runtime& tasks, const platform::http::Client& client, std::string url,
    std::filesystem::path file, DownloadTally& tally, platform::Clock& clock,
    std::chrono::milliseconds report_interval, std::function<void(const DownloadTally&)> report);

// Unpacks `archive` into `folder` with the system's tar, or with bsdtar for a zip archive, which
// GNU tar cannot read.
platform::Task<Status> extract(std::filesystem::path archive, std::filesystem::path folder);

// Removes the backends of builds older than `current` whose current build is installed, and the
// old build folders that end up empty. Every failure is ignored.
void remove_older_builds(
    const std::filesystem::path& folder, std::string_view current,
    const std::function<std::optional<std::uint32_t>(std::string_view)>& parse);
void remove_old_engines(const std::filesystem::path& runtime_folder);
// `remove_old_engines` on a thread of its own; returns at once.
void remove_old_engines_in_background(const std::filesystem::path& runtime_folder);

// ---- local chat ---------------------------------------------------------------------------------

// The error text of a failed chat request's body: its "/error/message" when it is JSON that has
// one, else its first 300 characters.
std::string error_message(std::string_view text);

// Where a forwarded request's answer goes while it arrives from the engine server.
struct ForwardSink {
    // Called once, before any piece: the engine's status (502 when it lies outside 100-999) and
    // its content type ("application/json" when it sent none that is visible ASCII).
    std::function<void(int status, std::string content_type)> head;
    // One piece of the engine's body, as it arrived. Runs on a blocking-pool thread.
    std::function<void(std::string_view piece)> piece;
};

// How a forwarded request ended.
struct Forwarded {
    enum class End {
        Finished,  // the engine's whole answer went to the sink
        BrokeOff,  // the answer began but its body stopped part-way (or the request was cancelled)
        Refused,   // no answer came: `message` says why, for a 503 with the code "MODEL_STOPPED"
    };
    End end = End::Finished;
    std::string message;
};

// The sentence of a start that a newer start of the same role overtook.
inline constexpr std::string_view k_overtaken = "Another model was loaded instead.";

class Runtime {
public:
    // The engines of the application whose data folder is `app_data`: builds below
    // <app data>/runtime, server logs in <app data>/logs. Fails only when the HTTP client for the
    // local servers cannot be set up.
    static Result<std::shared_ptr<Runtime>> create(
        platform::Runtime& tasks, const std::filesystem::path& app_data, Timing timing = {},
        platform::Clock& clock = platform::system_clock());

    Runtime(platform::Runtime& tasks, const std::filesystem::path& app_data, Timing timing,
            platform::Clock& clock, platform::http::Client client);

    const std::filesystem::path& root() const { return m_root; }
    const std::filesystem::path& logs() const { return m_logs; }
    platform::Runtime& tasks() { return m_tasks; }
    platform::Clock& clock() { return m_clock; }
    mlx::Mlx& mlx() { return m_mlx; }
    const platform::http::Client& client() const { return m_client; }
    // Held while an engine is installed, so that installs run one after another.
    platform::AsyncMutex& install_lock() { return m_install_lock; }

    // Kills engine servers that an earlier run left behind: processes named "llama-server" or
    // "sd-server", or the MLX server's Python, whose program lies inside the runtime folder.
    // Answers how many were killed.
    std::size_t kill_orphans();

    // A new start of `role` begins: answers its generation (1 for a role's first start). Only
    // the latest start of a role may enter the table.
    std::uint64_t begin_start(const std::string& role);
    bool is_latest_start(const std::string& role, std::uint64_t generation) const;

    // The running servers, after forgetting those that have ended. In no particular order.
    platform::Task<std::vector<ServerInfo>> list();

    // Removes the role's server from the table and kills it (nothing when there is none).
    platform::Task<void> stop(std::string role);

    // After a failed request to the role's server: whether the server has ended. Answers the
    // sentence for the user when it has (and forgets it), nothing when it keeps running or is
    // not in the table.
    platform::Task<std::optional<std::string>> stopped(std::string role);

    // Kills every server and empties the table.
    platform::Task<void> stop_all();

    // Where the news goes that a server in the table ended by itself (the system's memory killer,
    // a crash): a LoadProgress with its `stopped` sentence, sent the moment it ends. Set once, at
    // setup.
    void tell_stops_to(ProgressSink sink);
    // `stop_all` for a thread outside the runtime (the exit sequence), which it blocks until
    // every server has ended. Never call it on one of the runtime's own threads.
    void stop_all_and_wait();

    // Deletes the role's server logs, whatever stands in the way.
    void forget_logs(std::string_view role) const;

    // The file whose presence says that the llama.cpp engine for `backend` is installed.
    std::filesystem::path ready_marker(std::string_view backend) const;
    // The installed "llama-server" for `backend`: found below the backend's engine folder while
    // its ready marker exists.
    std::optional<std::filesystem::path> installed(std::string_view backend) const;

    // Where engine archives come from; read from the environment when the instance is created.
    const EngineReleases& releases() const { return m_releases; }
    void use_releases(EngineReleases releases) { m_releases = std::move(releases); }

    // Installs the llama.cpp engine for `backend` from the release `assets` unless it is
    // installed already, reporting the install through `progress`. Answers the engine program.
    platform::Task<Result<std::filesystem::path>> ensure(std::string backend,
                                                         std::vector<std::string> assets,
                                                         RuntimeProgressSink progress);

    // Sends a Chat Completions request to the role's server and relays its streamed answer to
    // `sink` until it ends or `cancel` is set. Answers the sentence when it failed.
    platform::Task<Status> chat(std::string role, platform::Json body,
                                const platform::CancelFlag& cancel,
                                std::function<void(std::string)> sink);

    // Sends `body` as JSON to `path` of the role's server and passes its answer (status, type and
    // body, piece by piece) to `sink` unchanged. When no answer comes, finds out whether the server
    // stopped. `cancel` ends the transfer (the client that asked went away).
    platform::Task<Forwarded> forward(std::string role, std::string path, platform::Json body,
                                      platform::http::CancelToken cancel, ForwardSink sink);

    // Starts the prepared server, reports its loading through `progress` and waits until it
    // answers its health check; then enters it in the table under its role.
    platform::Task<Result<ServerInfo>> run(Launch launch, ProgressSink progress);

    // The log file of a role's server.
    std::filesystem::path log_file(std::string_view role) const;

private:
    platform::Task<Result<std::filesystem::path>> install(const std::string& backend,
                                                          const std::vector<std::string>& assets,
                                                          const RuntimeProgressSink& progress);
    platform::Task<Result<ServerInfo>> wait_until_ready(Launch& launch,
                                                        platform::ServerChild& child,
                                                        const std::shared_ptr<LogTail>& tail,
                                                        const ProgressSink& progress);

    platform::Runtime& m_tasks;
    std::filesystem::path m_root;
    std::filesystem::path m_logs;
    Timing m_timing;
    platform::Clock& m_clock;
    platform::http::Client m_client;
    mlx::Mlx m_mlx;
    platform::AsyncMutex m_install_lock;
    EngineReleases m_releases;

    // What a request needs of a server that passed the check before it.
    struct Reached {
        std::uint16_t port = 0;
        std::string key;
        std::optional<ServedModel> served;
    };
    // The role's server, when it runs and holds its port; otherwise the sentence saying why
    // nothing may be sent to it (`missing` when the role has no server). A server found ended
    // leaves the table.
    platform::Task<Result<Reached>> reach(const std::string& role, std::string_view missing);

    platform::AsyncMutex m_table_lock;
    std::map<std::string, Server> m_servers;  // guarded by m_table_lock

    // Shared with the watchers of the servers, which may outlive this instance.
    std::shared_ptr<platform::Guarded<ProgressSink, platform::AfterFailure::GoOn>> m_stops =
        std::make_shared<platform::Guarded<ProgressSink, platform::AfterFailure::GoOn>>();

    // The number of starts asked for each role so far.
    mutable platform::Guarded<std::map<std::string, std::uint64_t>, platform::AfterFailure::GoOn>
        m_starts;
};

// ---- starting a server --------------------------------------------------------------------------

// The page's request to load a model.
struct StartServer {
    std::string role{};
    std::string model_id{};
    std::string backend{};
    std::uint32_t context_size = 0;
    std::optional<std::string> mmproj{};
    std::optional<mlx::Kind> mlx{};
    bool speculate = false;
};

Result<StartServer> read_record(const platform::Json& value, std::type_identity<StartServer>);

// Whether `role` names a server: "autocomplete", or "chat-" with a valid model id.
bool valid_role(std::string_view role);

// The context length a server is started with: the page's wish within 512 and 131072 tokens.
std::uint32_t clamp_context(std::uint32_t wanted);

// The computer's physical memory in bytes.
std::uint64_t installed_memory();

// Arguments that keep a model's memory within what the computer has: fewer context checkpoints
// and no prompt cache in system memory when the model leaves less than 14 GiB beside it, and no
// weight repacking on the CPU engine when a second copy would not fit beside 6 GiB.
std::vector<std::string> memory_args(std::string_view backend, std::uint64_t model_size,
                                     std::uint64_t installed);

// The llama.cpp server's arguments for a model, in order. `vision_add_on` is the resolved path of
// the request's "mmproj" file.
std::vector<std::string> llama_args(const StartServer& request,
                                    const std::filesystem::path& model_file, std::uint16_t port,
                                    std::uint32_t context,
                                    const std::optional<std::filesystem::path>& vision_add_on,
                                    std::uint64_t model_size, std::uint64_t installed);

// The engine's thread count: `threads`, the physical cores this program may use (the engine by
// itself counts every core of the computer, however few this program is allowed), unless the user
// set the engine's own variable for it, which then holds.
std::vector<std::string> thread_args(std::optional<std::string_view> own_setting, unsigned threads);

// The sum of the sizes of the regular files directly inside `folder`.
std::uint64_t folder_size(const std::filesystem::path& folder);

// Loads a model into a new server for its role: checks the request, finds the model and the
// engine, stops the role's current server and waits for the new one. Answers the new server, or
// the sentence saying why it did not start.
platform::Task<Result<ServerInfo>> start_server(Runtime& runtime, const models::ModelDirs& dirs,
                                                StartServer request, std::string file,
                                                ProgressSink progress,
                                                std::uint64_t installed = installed_memory());

}  // namespace talvoria::runtime
