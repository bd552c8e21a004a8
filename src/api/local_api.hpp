#pragma once

// The local API: an HTTP server on 127.0.0.1 through which other programs on this computer use the
// application's models. The backend owns the HTTP side (listener, key, Host, Origin and key checks,
// routes, error bodies, request log, discovery file) and answers GET /health itself; every other
// accepted request goes to the page as the event "local-api-request", and the page answers it line
// by line through `local_api_send` and `local_api_end`. A first line may also ask the backend to
// forward the request to a running local engine server.
//
// The server itself lives in local_api_server.cpp and the pieces beside it; this header stays free
// of the HTTP library so that the command module can include it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::local_api {

inline constexpr std::string_view k_key_account = "local-api-key";
inline constexpr std::string_view k_discovery_file_name = "local-api.json";
inline constexpr std::size_t k_log_limit = 200;
inline constexpr std::size_t k_body_limit = 16 * 1024 * 1024;
// The most of a body read before its request's key is checked: a body this small comes in with
// its head, so that the log can name the model of a refused request too. A larger one is read
// only once the key passed.
inline constexpr std::size_t k_unchecked_body_limit = 64 * 1024;
// The characters a log entry keeps of each text the caller chose (method, path, model); a longer
// text is cut and ends in "…".
inline constexpr std::size_t k_logged_text_limit = 200;
inline constexpr std::string_view k_poisoned = "poisoned lock: another task failed inside";

// One logged request, as `local_api_log` answers it.
struct LogEntry {
    std::uint64_t at = 0;  // milliseconds since 1970
    std::string method;
    std::string path;
    std::optional<std::string> model;
    std::uint16_t status = 0;
    std::uint64_t ms = 0;  // until the response head was ready
    std::optional<std::string> error;
};

void to_json(platform::Json& target, const LogEntry& entry);

// One message on a pending request's channel: a line the page sent, or the server stopping.
struct Msg {
    enum class Kind { Line, Stopped };
    Kind kind = Kind::Line;
    std::string line;
};

// The sending end of a pending request's channel. Dropping the last reference closes the
// channel; the request's handler still reads what was sent before.
class MsgSender {
public:
    virtual ~MsgSender() = default;
    // A send to a closed channel is dropped.
    virtual void send(Msg message) = 0;
};

// A server while it runs: its shutdown signal and the end of its task.
class Running {
public:
    virtual ~Running() = default;
    // Stops accepting connections; requests in flight finish. Returns at once.
    virtual void shutdown() = 0;
    // Waits until every connection has ended, at most `limit`; answers whether they did.
    virtual platform::Task<bool> wait_ended(std::chrono::milliseconds limit) = 0;
};

// The waits of the relay and of a restart. Tests shorten them.
struct Timing {
    // For the page's first answer line.
    std::chrono::milliseconds first_line{900'000};
    // Between the pieces of a keep-alive stream, before a lone newline goes out.
    std::chrono::milliseconds keep_alive{30'000};
    // For the previous server to end when the API starts again.
    std::chrono::milliseconds old_server{2'000};
    // For a connection to send a request head (with a small body, when one comes with it), as a
    // browser has for the sign-in's loopback. A connection that is idle between requests has the
    // same time, and a refused request's unread rest the same time to arrive and be dropped.
    std::chrono::milliseconds head{5'000};
    // For a caller to take each piece of an answer written to it; one that does not read is
    // dropped, and its connection freed.
    std::chrono::milliseconds write{10'000};
};

// The bounds of what callers may hold open. Tests lower them.
struct Limits {
    Limits();
    explicit Limits(std::size_t most) : connections(most) {}

    // Open connections: the API's share of the process's descriptor limit, well below it, since
    // the rest of the application needs descriptors too. When they are all held, a newcomer takes
    // the place of a caller that has not shown the key (or of the key holder idle longest); when
    // every one is a key holder at work, it is answered 503 at once and closed.
    std::size_t connections;
};

using PendingMap = std::map<std::string, std::shared_ptr<MsgSender>, std::less<>>;

// The shared state, created empty at setup. Each member has its own lock, none held across a wait.
class LocalApi {
public:
    explicit LocalApi(Timing timing = {}, Limits limits = {});

    const Timing& timing() const { return m_timing; }
    const Limits& limits() const { return m_limits; }

    platform::Guarded<PendingMap, platform::AfterFailure::ReadEmpty> pending;
    platform::Guarded<std::shared_ptr<Running>> running{nullptr, std::string(k_poisoned)};
    platform::Guarded<std::deque<LogEntry>, platform::AfterFailure::ReadEmpty> log;
    // Empty until the key is first loaded.
    platform::Guarded<std::string> key{std::string(), std::string(k_poisoned)};

private:
    Timing m_timing;
    Limits m_limits;
};

// ---- operations ---------------------------------------------------------------------------------

// Takes the running server out of its slot, answers every pending request with "stopped", empties
// the pending map and removes the discovery file. Does not signal the server: the caller does.
std::shared_ptr<Running> stop(shell::AppHandle& app, LocalApi& api);

// The key from the keychain, or a new one stored there (when regenerating or when there is none).
// Blocking: a keychain call.
Result<std::string> load_key(bool regenerate);

// Whether the request's credentials carry `key`: a Bearer token in Authorization, else the
// X-Api-Key header. The comparison takes the same time wherever the first difference lies.
bool key_ok(std::optional<std::string_view> authorization, std::optional<std::string_view> api_key,
            std::string_view key);

// Whether Host is exactly "127.0.0.1:{port}" or "localhost:{port}".
bool host_ok(std::optional<std::string_view> host, std::uint16_t port);

// A whole answer: status, content type and body.
struct Answer {
    std::uint16_t status = 200;
    std::string content_type;
    std::string body;
};

// The error body in the OpenAI form, or Anthropic's.
Answer error(bool anthropic, std::uint16_t status, std::string_view message,
             std::optional<std::string_view> code);
Answer json(std::uint16_t status, const platform::Json& value);

// The error type of a status, as both error forms name it.
std::string_view error_type(std::uint16_t status);

// Appends a log entry, keeping the newest 200. The caller's texts in it are cut to
// `k_logged_text_limit` characters first, so that the log stays small whatever callers send.
void record(LocalApi& api, LogEntry entry);

std::filesystem::path discovery_path(const shell::AppHandle& app);
Status write_discovery(const shell::AppHandle& app, std::uint16_t port);

// The top-level "model" of a request body when it is a JSON object whose "model" is text.
std::optional<std::string> named_model(std::string_view body);

// The page's first answer line.
struct First {
    enum class Kind { Forward, Head, Json, Error };
    Kind kind = Kind::Json;
    // Forward
    std::string path;
    platform::Json body;
    std::string role;
    // Head, Error: the status; Head: the type
    std::uint16_t status = 0;
    std::string type;
    // Json
    platform::Json value;
    // Error
    std::string message;
    std::optional<std::string> code;
};

// The line read as a `First`, or nothing when it is none.
std::optional<First> read_first(std::string_view line);
// The `data` of a later line, or nothing when the line is no `Line`.
std::optional<std::string> read_line(std::string_view line);

// Starts the server on 127.0.0.1:`port` (after stopping a running one) and answers the bound port.
platform::Task<Result<std::uint16_t>> start(shell::AppHandle& app, LocalApi& api,
                                            std::uint16_t port, bool cors);

// Passes a line to a pending request; an unknown id is ignored.
void send(LocalApi& api, std::string_view id, std::string line);
// Passes lines to a pending request in their order; an unknown id is ignored.
void send(LocalApi& api, std::string_view id, std::vector<std::string> lines);
// Ends a pending request's lines; an unknown id is ignored.
void end(LocalApi& api, std::string_view id);

}  // namespace talvoria::local_api
