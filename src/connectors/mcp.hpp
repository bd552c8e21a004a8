#pragma once

// The client for MCP servers reached over HTTP (the protocol's streamable HTTP transport), and the
// message shapes that the local-program client shares with it: JSON-RPC requests and
// notifications, the matching of an answer to its request, the handshake's parameters, tools and
// tool-call outcomes, and the pager that lists a server's tools over any request function.
//
// Every JSON-RPC message is POSTed to one address; the server answers with one JSON document or
// with an event stream that carries the answer. The client keeps the session the server opened
// (its protocol version and session id), opens a new one once when the server says the old one is
// gone, and turns every failure into a sentence the user reads as it is.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::mcp {

using Json = platform::Json;

// The user agent of every request to a connector's server, sign-in included.
inline constexpr std::string_view k_user_agent = "Talvoria/0.3.0";
// The protocol version the client asks for, and assumes when a server names none.
inline constexpr std::string_view k_protocol_version = "2025-06-18";
// The most a server's answer may be: the bytes of an event stream as they arrive, the length of a
// JSON body, or one line of a local program's output.
inline constexpr std::size_t k_answer_limit = 16 * 1024 * 1024;
// The longest tool list, in pages, before a server counts as never ending it.
inline constexpr int k_tool_pages = 20;

// ---- message shapes ---------------------------------------------------------------------------

// {"id", "jsonrpc": "2.0", "method", "params"}.
Json request_object(std::uint64_t id, std::string_view method, Json params);
// {"jsonrpc": "2.0", "method"}: no id, no params.
Json notification_object(std::string_view method);
// The parameters of "initialize": the protocol version, no capabilities, and who is asking.
Json initialize_params();
// The parameters of "tools/call".
Json call_params(std::string_view name, Json arguments);

// What a received message says about one request: its result, or the server's error sentence.
struct Answer {
    std::optional<Json> result;  // absent: the server reported an error
    std::string error;

    bool failed() const { return !result.has_value(); }
};

// The answer to request `id` inside a received JSON value (one message or a batch), if any. Only
// a message whose "id" is the same non-negative integer answers; a string id never does.
std::optional<Answer> answer_for(const Json& message, std::uint64_t id);

// One tool of a server, read from one entry of a tools/list result.
struct Tool {
    std::string name;
    std::optional<std::string> title;
    std::string description;
    Json input_schema;
    std::optional<bool> read_only;
    std::optional<bool> destructive;
};

// Nothing for an entry without a text "name".
std::optional<Tool> parse_tool(const Json& entry);
// The front end's form: name, title, description, inputSchema, readOnly, destructive, in that
// order, absent members left out.
platform::Json tool_json(const Tool& tool);
void to_json(Json& target, const Tool& tool);

// The outcome of one tool call.
struct CallResult {
    std::string text;
    std::optional<Json> structured;
    bool is_error = false;
};

CallResult parse_call_result(const Json& result);
// The front end's form: text, structured (left out when absent), isError.
platform::Json call_result_json(const CallResult& result);
void to_json(Json& target, const CallResult& result);

// ---- errors -----------------------------------------------------------------------------------

class McpError {
public:
    enum class Kind {
        Unauthorized,  // HTTP 401: the caller may renew its token and try again
        SessionGone,   // HTTP 404: turned into a sentence before it leaves the client
        Message,
    };

    static McpError unauthorized() { return McpError(Kind::Unauthorized, {}); }
    static McpError session_gone() { return McpError(Kind::SessionGone, {}); }
    static McpError message(std::string text) { return McpError(Kind::Message, std::move(text)); }

    Kind kind() const { return m_kind; }
    // The sentence the user reads.
    std::string sentence() const;

private:
    McpError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    Kind m_kind;
    std::string m_text;
};

template <typename T>
using McpResult = talvoria::Result<T, McpError>;

// Success for 200 to 299; otherwise the error that status stands for.
McpResult<void> check_status(int status);

// ---- reading answers --------------------------------------------------------------------------

// Appends `chunk` to `text` as UTF-8, keeping in `pending` a character whose bytes have not all
// arrived. Bytes that are ill-formed (not merely cut short) are decoded with replacement
// characters, and nothing is kept.
void push_utf8(std::string& pending, std::string_view chunk, std::string& text);

// Cuts every complete server-sent event out of the front of `text` and answers their data, in
// order. CR LF and a lone CR end lines like LF (a CR at the very end waits for the next chunk,
// which may bring its LF); a blank line ends an event; the "data:" lines of an event, without that
// prefix and one space after it, are joined with line feeds. Events without data are skipped.
std::vector<std::string> take_events(std::string& text);

// Reads an event-stream answer to request `id` chunk by chunk.
class StreamReader {
public:
    explicit StreamReader(std::uint64_t id) : m_id(id) {}

    // The outcome once this chunk settles it: the answer, the server's error, or an answer too
    // large. Nothing while the answer is still to come.
    std::optional<McpResult<Json>> push(std::string_view chunk);
    // The outcome when the stream ended without settling.
    static McpError ended_without_answer();

private:
    std::uint64_t m_id;
    std::size_t m_received = 0;
    std::string m_pending;
    std::string m_text;
    bool m_after_cr = false;  // the text's last line ended with a CR that an LF may follow
};

// The answer to request `id` in a whole JSON body.
McpResult<Json> read_json(std::string_view body, std::uint64_t id);

// ---- the tool pager ---------------------------------------------------------------------------

// One JSON-RPC request over some transport: method and params, answering the result.
using RequestFunction = std::function<platform::Task<McpResult<Json>>(std::string, Json)>;

// Every tool of a server, asked page by page through `request` with "tools/list", at most
// k_tool_pages pages.
platform::Task<McpResult<std::vector<Tool>>> list_tools_via(RequestFunction request);

// ---- the client -------------------------------------------------------------------------------

struct Session {
    std::string version;
    std::optional<std::string> id;
};

// What `send` brings back: the result and the session id the answer's headers gave.
struct Sent {
    Json result;
    std::optional<std::string> session_id;
};

class McpClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // A client for the server at `url` (not parsed until the first request) that sends `headers`
    // with every request. Fails with a sentence for a header that cannot be sent.
    static talvoria::Result<std::shared_ptr<McpClient>> create(std::string url, Headers headers);

    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    // The POST of one message. An empty `token` sends no Authorization header.
    platform::http::Request post(std::string_view token, const std::optional<Session>& session,
                                 std::string body) const;

    // One request, and one notification. Requests may run at once; each takes its own id.
    platform::Task<McpResult<Sent>> send(std::string method, Json params, std::string token,
                                         std::optional<Session> session);
    platform::Task<McpResult<void>> notify(std::string method, std::string token, Session session);

    // The current session, opened first when there is none. Callers that arrive while it is being
    // opened wait for that one handshake.
    platform::Task<McpResult<Session>> session(std::string token);

    // One request in the session, with one new session when the server has forgotten it.
    platform::Task<McpResult<Json>> request(std::string method, Json params, std::string token);

    platform::Task<McpResult<CallResult>> call_tool(std::string token, std::string name,
                                                    Json arguments);
    platform::Task<McpResult<std::vector<Tool>>> list_tools(std::string token);

    const std::string& url() const { return m_url; }

private:
    McpClient(std::string url, std::vector<platform::http::Header> headers,
              platform::http::Client http);

    struct Reply;
    platform::Task<McpResult<Reply>> exchange(platform::http::Request request,
                                              std::optional<std::uint64_t> answer_id);

    std::string m_url;
    std::vector<platform::http::Header> m_headers;
    platform::http::Client m_http;
    platform::AsyncMutex m_session_mutex;
    std::optional<Session> m_session;  // under m_session_mutex
    std::atomic<std::uint64_t> m_next_id{1};
};

}  // namespace talvoria::mcp
