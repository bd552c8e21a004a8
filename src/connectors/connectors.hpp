#pragma once

// Saved connector connections and the registry of their clients.
//
// A connection is one account of one MCP server: the built-in GitHub connector (hosted, or a
// GitHub Enterprise host run through `docker`), a remote server added by its address, or a
// program on this computer. Its description (`Connection`) lives in the settings table under
// "connectors.connections"; its secrets (`Tokens`) live in the keychain under
// "connector:{id}:{account}". `Connectors` keeps one ready client and the tool list of each
// connection, so that a session or a running program is reused from call to call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "connectors/mcp.hpp"
#include "connectors/mcp_stdio.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::store {
class Db;
}
namespace talvoria::platform {
class Runtime;
}

namespace talvoria::custom_connectors {

// How a custom server's token is renewed at its own token endpoint.
struct Refresh {
    std::string token_endpoint;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string resource;

    bool operator==(const Refresh&) const = default;
};

}  // namespace talvoria::custom_connectors

namespace talvoria::connectors {

using Json = platform::Json;

// The settings key of the saved list.
inline constexpr std::string_view k_connections_key = "connectors.connections";
// A saved list that is not a JSON list at all is kept under this key followed by the time it was
// set aside ("connectors.connections.unreadable.20261215T104500Z"), and the key of that copy is
// noted under k_set_aside_key until the user has seen it.
inline constexpr std::string_view k_unreadable_prefix = "connectors.connections.unreadable.";
inline constexpr std::string_view k_set_aside_key = "connectors.connections.set-aside";
// Answered when a command names a connection that is no longer saved.
inline constexpr std::string_view k_not_connected = "That connector isn't connected any more.";

struct Connection {
    std::string id;
    std::string account;
    std::optional<std::string> account_name;
    std::int64_t connected_at = 0;
    bool allow_risky = false;
    std::optional<std::string> name;
    std::optional<std::string> url;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<std::string> env_names;
    bool read_only = false;
    std::vector<std::string> off_tools;
    bool by_token = false;
    std::optional<std::string> host;
    std::optional<std::string> login;

    bool operator==(const Connection&) const = default;
};

struct Tokens {
    std::string access;
    std::optional<std::string> refresh;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> refresh_expires_at;
    std::optional<custom_connectors::Refresh> oauth;
    std::optional<std::map<std::string, std::string>> env;

    bool operator==(const Tokens&) const = default;
};

}  // namespace talvoria::connectors

namespace talvoria::custom_connectors {

// A remote server whose tools were listed, waiting to be added: its address as the parser writes
// it, the sign-in that reached it (none, a pasted token, or a browser sign-in's tokens) and its
// tools.
struct Pending {
    std::string url;
    std::optional<connectors::Tokens> tokens;
    std::vector<mcp::Tool> tools;
};

}  // namespace talvoria::custom_connectors

namespace talvoria::connectors {

// Reading follows the written form: unknown keys are ignored, a key named twice is "duplicate
// field `{}`", a missing required key "missing field `{}`"; the other keys fall back to empty.
Result<Connection> read_record(const Json& value, std::type_identity<Connection>);
Result<Tokens> read_record(const Json& value, std::type_identity<Tokens>);
// The same from text, where a key named twice can still be seen.
Result<Connection> parse_connection(std::string_view text);
Result<Tokens> parse_tokens(std::string_view text);

// Keys in the written order; an empty list, a false flag and an absent text leave their key out.
platform::Json connection_json(const Connection& connection);
platform::Json tokens_json(const Tokens& tokens);
void to_json(Json& target, const Connection& connection);
void to_json(Json& target, const Tokens& tokens);

// ---- the saved list and the keychain ------------------------------------------------------------

// The saved list in stored order. Elements that cannot be read are left out here and kept in the
// stored row: `save_connections` writes them back unchanged after the readable ones. A stored
// text that is not a JSON list at all is set aside first (see k_unreadable_prefix), so that the
// next change starts a new list instead of overwriting the only copy; it is logged as a warning.
Result<std::vector<Connection>> connections(store::Db& db);
Status save_connections(store::Db& db, const std::vector<Connection>& list);

// The key under which an unreadable list was kept, until `dismiss_set_aside`; none otherwise.
Result<std::optional<std::string>> set_aside_list(store::Db& db);
Status dismiss_set_aside(store::Db& db);

// Drops every entry of (id, account), keeping the others in their order.
void remove(std::vector<Connection>& list, std::string_view id, std::string_view account);
// Puts a record at the end, replacing the entries of its pair; a replaced entry's read-only flag
// and switched-off tools carry over.
void upsert(std::vector<Connection>& list, Connection connection);

// "{id}:{account}", the key of the registry's caches.
std::string key(std::string_view id, std::string_view account);
// Whole seconds since 1970 by the platform clock (or by `clock`); 0 before 1970.
std::int64_t now();
std::int64_t now(const platform::Clock& clock);

Result<std::optional<Tokens>> load_tokens(std::string_view id, std::string_view account);
Status save_tokens(std::string_view id, std::string_view account, const Tokens& tokens);
Status delete_tokens(std::string_view id, std::string_view account);

// ---- built-in connectors and servers ------------------------------------------------------------

struct Builtin {
    std::string_view id;
    std::string_view name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string_view> tools;
    std::vector<std::string_view> risky;
};

// The built-in entry of `id` ("github"), or null.
const Builtin* builtin(std::string_view id);

// The image GitHub Enterprise connections run through `docker`.
inline constexpr std::string_view k_github_image = "ghcr.io/github/github-mcp-server";
// The variable that replaces GitHub's hosted MCP address, read once.
inline constexpr std::string_view k_github_url_variable = "TALVORIA_GITHUB_MCP_URL";

// Where a connection's server is.
struct BuiltinServer {
    const Builtin* entry;
    std::optional<std::string> host;  // a GitHub Enterprise host
};
struct RemoteServer {
    std::string name;
    std::string url;
};
struct LocalServer {
    std::string name;
    std::string command;
    std::vector<std::string> args;
};
using Server = std::variant<BuiltinServer, RemoteServer, LocalServer>;

Result<Server> server(const std::vector<Connection>& list, std::string_view id,
                      std::string_view account);

// ---- the registry -------------------------------------------------------------------------------

// One connection's client: over HTTP, or a local program over its standard streams.
using Client =
    std::variant<std::shared_ptr<mcp::McpClient>, std::shared_ptr<mcp_stdio::StdioClient>>;
using ClientRef = std::shared_ptr<const Client>;

enum class ReadOnly { No, Yes };

// A probed local program waiting to be saved.
struct PendingLocal {
    mcp_stdio::Launch launch;
    ClientRef client;
    std::vector<mcp::Tool> tools;
};

// The connection's tools over either kind of client, page by page; a program is started first
// when it is not running. The token goes to HTTP servers only (empty: none is sent).
platform::Task<mcp::McpResult<std::vector<mcp::Tool>>> list_tools(ClientRef client,
                                                                  std::string token);
// One "tools/call" over either kind of client.
platform::Task<mcp::McpResult<mcp::CallResult>> call_tool(ClientRef client, std::string token,
                                                          std::string name, Json arguments);

// ---- tokens -------------------------------------------------------------------------------------

// A token is renewed once it has less than this many seconds to live.
inline constexpr std::int64_t k_renewal_margin = 300;

// The name a server goes by in sentences: "GitHub", or the name the user gave the connection.
std::string display_name(const Server& server);
// "{name} needs to be connected again (Settings → Connectors)."
std::string needs_reconnect(std::string_view name);

// The account website's answer to a GitHub code exchange or renewal.
struct Swapped {
    std::string access_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> refresh_token_expires_in;
};

// Reads "accessToken" (required), "expiresIn", "refreshToken" and "refreshTokenExpiresIn";
// lifetimes are whole numbers of seconds. A key named twice or a member of the wrong type makes
// the answer unreadable.
Result<Swapped> read_swapped(std::string_view body);
// The sign-in it gives at `now` (whole seconds since 1970): no refresh token when it has none,
// no renewal details, no environment.
Tokens swapped_tokens(const Swapped& swapped, std::int64_t now);

class Connectors {
public:
    // How the stdio clients it builds are set up (tests pass short limits), and the clock that
    // tells whether a token is due for renewal (tests pass one they move by hand).
    explicit Connectors(mcp_stdio::Options stdio_options = mcp_stdio::default_options(),
                        platform::Clock& clock = platform::system_clock());
    Connectors(const Connectors&) = delete;
    Connectors& operator=(const Connectors&) = delete;

    // The access token to send to the server of (id, account): the saved one while it has more
    // than k_renewal_margin seconds to live, else a renewed one (at the server's own token
    // endpoint for a server signed in there, through the account website for GitHub), which
    // replaces the saved sign-in. `force` renews whatever the expiry says: the server has just
    // refused the token. An empty text means no token is sent (a program on this computer, or a
    // server reached without signing in). Reading, renewing and saving are one step under one lock
    // for all connections, so callers that find the same token due renew it once. A connection
    // that cannot go on answers the needs-reconnect sentence, with the renewal's own reason
    // joined as "{} ({})".
    platform::Task<Result<std::string>> token(Server server, std::string id, std::string account,
                                              bool force);

    // Runs `operation` with the connection's token. When the server refuses the token, the token
    // is renewed by force and the operation runs once more; a second refusal answers the
    // needs-reconnect sentence.
    template <typename T>
    using TokenOperation = std::function<platform::Task<mcp::McpResult<T>>(std::string token)>;
    template <typename T>
    platform::Task<Result<T>> with_token(Server server, std::string id, std::string account,
                                         TokenOperation<T> operation);

    // The connection's tool list: the cached one unless `refresh` is set, else listed by the
    // connection's client with its token and cached (a failure is not).
    platform::Task<Result<std::vector<mcp::Tool>>> tools_of(Server server, std::string id,
                                                            std::string account, ReadOnly read_only,
                                                            bool refresh);

    const platform::Clock& clock() const { return m_clock; }

    // Runs `change` on the saved list under the list's lock, and writes the list back when it
    // answers a value. Two changes at once would otherwise each write their own copy, and the
    // later would undo the earlier. The lock is held only over the database, never over a
    // network or keychain wait.
    template <typename Change>
    auto change_connections(store::Db& db, Change&& change)
        -> std::invoke_result_t<Change&, std::vector<Connection>&>;

    // The cached client of (id, account), or a new one for `server`. A cached client is answered
    // whatever `server` and `read_only` say now: a change takes effect after `forget`.
    platform::Task<Result<ClientRef>> client(Server server, std::string id, std::string account,
                                             ReadOnly read_only);

    // Installs the client and tool list a probe already has.
    void adopt(std::string_view id, std::string_view account, ClientRef client,
               std::vector<mcp::Tool> tools);
    // Drops the cached tool list and client of one connection.
    void forget(std::string_view id, std::string_view account);
    // The cached tool list, when there is one.
    std::optional<std::vector<mcp::Tool>> cached_tools(std::string_view id,
                                                       std::string_view account);
    void cache_tools(std::string_view id, std::string_view account, std::vector<mcp::Tool> tools);

    // Installs a running sign-in's abort (or none) and aborts the one it replaces.
    using Abort = std::function<void()>;
    void replace_login(Abort abort);

    // The pending remote server: each successful probe or browser sign-in replaces it, and adding
    // the server takes it.
    void replace_pending(std::optional<custom_connectors::Pending> pending);
    std::optional<custom_connectors::Pending> pending();

    // Replaces the pending local probe and answers the one it replaced, which the caller lets go.
    std::optional<PendingLocal> replace_pending_local(std::optional<PendingLocal> pending);
    // A copy of the pending local probe; its client is shared, not started again.
    std::optional<PendingLocal> pending_local();
    // Empties the pending local probe when it still holds `client`: a probe made meanwhile stays.
    void take_pending_local(const ClientRef& client);

    const mcp_stdio::Options& stdio_options() const { return m_stdio_options; }

    // Stops every local program the registry knows, at once; used when the program exits.
    void stop_local();

private:
    using ClientMap = std::map<std::string, ClientRef, std::less<>>;
    using ToolMap = std::map<std::string, std::vector<mcp::Tool>, std::less<>>;
    using After = platform::AfterFailure;

    Result<ClientRef> build(const Server& server, std::string_view id, std::string_view account,
                            ReadOnly read_only, const Result<std::optional<Tokens>>& tokens);

    platform::Task<Result<Tokens>> renew(const Tokens& saved, const std::string& id);

    mcp_stdio::Options m_stdio_options;
    platform::Clock& m_clock;
    platform::AsyncMutex m_token_lock;
    // Orders the read, change and write of the list saved in talvoria.db.
    std::mutex m_list_changes;  // not Guarded: the list it orders is in the database, not here
    platform::Guarded<ClientMap, After::GoOn> m_clients;
    platform::Guarded<ToolMap, After::GoOn> m_tools;
    platform::Guarded<std::optional<custom_connectors::Pending>, After::GoOn> m_pending;
    platform::Guarded<std::optional<PendingLocal>, After::GoOn> m_pending_local;
    platform::Guarded<Abort, After::GoOn> m_login;
};

// ---- template definitions -----------------------------------------------------------------------

template <typename T>
platform::Task<Result<T>> Connectors::with_token(Server server, std::string id, std::string account,
                                                 TokenOperation<T> operation) {
    auto first = co_await token(server, id, account, false);
    std::string first_token = CO_TRY(std::move(first));
    auto answered = co_await operation(std::move(first_token));
    if (answered.ok())
        co_return std::move(answered).value();
    if (answered.error().kind() != mcp::McpError::Kind::Unauthorized)
        co_return Error(answered.error().sentence());

    auto renewed = co_await token(server, id, account, true);
    std::string renewed_token = CO_TRY(std::move(renewed));
    auto again = co_await operation(std::move(renewed_token));
    if (again.ok())
        co_return std::move(again).value();
    if (again.error().kind() == mcp::McpError::Kind::Unauthorized)
        co_return Error(needs_reconnect(display_name(server)));
    co_return Error(again.error().sentence());
}

template <typename Change>
auto Connectors::change_connections(store::Db& db, Change&& change)
    -> std::invoke_result_t<Change&, std::vector<Connection>&> {
    std::lock_guard held(m_list_changes);
    auto list = connections(db);
    if (!list)
        return std::move(list).error();
    auto answer = change(*list);
    if (!answer)
        return answer;
    TRY(save_connections(db, *list));
    return answer;
}

}  // namespace talvoria::connectors

namespace talvoria::connectors {

// POSTs `body` as JSON to the account website's "api/account/connectors/{id}/token" with the
// saved account sign-in, and answers the body of a 2xx answer or the sentence of a failure.
platform::Task<Result<std::string>> website(std::string connector_id, Json body);

// The account website's token exchange for the connector `connector_id` ("github"): `body` is the
// grant ({"grant": "refresh", "refreshToken": ...} or a code), the answer the new sign-in, or
// "The account website sent an unreadable answer." or a sentence of `website`.
platform::Task<Result<Tokens>> swap(std::string connector_id, Json body,
                                    const platform::Clock& clock = platform::system_clock());

}  // namespace talvoria::connectors
