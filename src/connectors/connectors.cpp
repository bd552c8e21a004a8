/*
 * Keeps the user's connections to tool servers: the saved records, their sign-ins and the shared
 * MCP clients that talk to them. Records are one JSON list in the settings store, while tokens sit
 * in the system keychain under a name made of id and account. A call first resolves its id and
 * account with server(), then gets a cached or new client from client() and a usable, if need be
 * renewed, token from token(). The registry guards its client map, tool lists and pending sign-ins
 * separately, and slow keychain work runs through the runtime's blocking() outside those guards.
 */
#include "connectors/connectors.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>

#include "connectors/custom_connectors.hpp"
#include "core/account_access.hpp"
#include "core/net_error.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/sqlite.hpp"
#include "platform/text.hpp"
#include "store/db.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace talvoria::connectors {

namespace {

// A local program's group gets this long to end after SIGTERM at exit.
constexpr std::chrono::milliseconds k_exit_grace{300};

// GitHub's hosted MCP service, unless the environment names another (tests name a loopback one).
constexpr std::string_view k_github_hosted_url = "https://api.githubcopilot.com/mcp/";

// The load, save and delete functions for tokens must agree on this name, and a change of format
// would leave saved sign-ins unreachable. Id "github" with account "42" gives
// "connector:github:42".
std::string keychain_account(std::string_view id, std::string_view account) {
    return fmt::format("connector:{}:{}", id, account);
}

// The address is worked out once, on the first call, and then kept, so a later change to the
// environment has no effect. A variable that is set but empty counts as unset.
std::string github_hosted_url() {
    static const std::string url = [] {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        // The temporary lives until the end of this statement, long enough for the call.
        const char* variable = std::getenv(std::string(k_github_url_variable).c_str());
        return variable != nullptr && *variable != '\0' ? std::string(variable)
                                                        : std::string(k_github_hosted_url);
    }();
    return url;
}

// The entry is a static, so the pointers that builtin() hands out, and that a BuiltinServer
// carries along, stay valid while the program runs. Both risky names also stand in the tool list.
const Builtin& github_entry() {
    static const Builtin entry{
        .id = "github",
        .name = "GitHub",
        .url = github_hosted_url(),
        .headers = {{"X-MCP-Toolsets", "context,repos,issues,pull_requests"}},
        .tools = {"get_me",
                  "search_repositories",
                  "get_file_contents",
                  "list_commits",
                  "search_code",
                  "list_issues",
                  "search_issues",
                  "issue_read",
                  "list_pull_requests",
                  "pull_request_read",
                  "issue_write",
                  "add_issue_comment",
                  "create_pull_request",
                  "list_branches",
                  "create_branch",
                  "push_files",
                  "delete_file",
                  "update_pull_request",
                  "update_pull_request_branch",
                  "pull_request_review_write",
                  "merge_pull_request",
                  "create_repository",
                  "fork_repository"},
        .risky = {"merge_pull_request", "delete_file"},
    };
    return entry;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

Result<Connection> read_record(const Json& value, std::type_identity<Connection>) {
    // Any missing required field or wrongly typed value ends the read through TRY, so no
    // half-filled record gets out. The key names must match those in connection_json().
    auto fields = TRY(platform::JsonFields::of(value, "Connection"));
    Connection connection;
    connection.id = TRY(fields.required<std::string>("id"));
    connection.account = TRY(fields.required<std::string>("account"));
    connection.account_name = TRY(fields.optional<std::string>("accountName"));
    connection.connected_at = TRY(fields.required<std::int64_t>("connectedAt"));
    // connection_json() leaves out flags that are false and lists that are empty, so a missing key
    // here has to mean the default and not an error.
    TRY(fields.defaulted("allowRisky", connection.allow_risky));
    connection.name = TRY(fields.optional<std::string>("name"));
    connection.url = TRY(fields.optional<std::string>("url"));
    connection.command = TRY(fields.optional<std::string>("command"));
    TRY(fields.defaulted("args", connection.args));
    TRY(fields.defaulted("envNames", connection.env_names));
    TRY(fields.defaulted("readOnly", connection.read_only));
    TRY(fields.defaulted("offTools", connection.off_tools));
    TRY(fields.defaulted("byToken", connection.by_token));
    connection.host = TRY(fields.optional<std::string>("host"));
    connection.login = TRY(fields.optional<std::string>("login"));
    return connection;
}

}  // namespace talvoria::connectors

namespace talvoria::custom_connectors {

Result<Refresh> read_record(const connectors::Json& value, std::type_identity<Refresh>) {
    auto fields = TRY(platform::JsonFields::of(value, "Refresh"));
    Refresh refresh;
    refresh.token_endpoint = TRY(fields.required<std::string>("tokenEndpoint"));
    refresh.client_id = TRY(fields.required<std::string>("clientId"));
    // OAuth allows public clients, which have no secret, so a missing one is not an error.
    refresh.client_secret = TRY(fields.optional<std::string>("clientSecret"));
    refresh.resource = TRY(fields.required<std::string>("resource"));
    return refresh;
}

}  // namespace talvoria::custom_connectors

namespace talvoria::connectors {

Result<Tokens> read_record(const Json& value, std::type_identity<Tokens>) {
    auto fields = TRY(platform::JsonFields::of(value, "Tokens"));
    Tokens tokens;
    // tokens_json() writes this key in every case, so an entry without it is damaged, and
    // load_tokens() then treats it as no sign-in.
    tokens.access = TRY(fields.required<std::string>("access"));
    tokens.refresh = TRY(fields.optional<std::string>("refresh"));
    tokens.expires_at = TRY(fields.optional<std::int64_t>("expiresAt"));
    tokens.refresh_expires_at = TRY(fields.optional<std::int64_t>("refreshExpiresAt"));
    tokens.oauth = TRY(fields.optional<custom_connectors::Refresh>("oauth"));
    using Environment = std::map<std::string, std::string>;
    tokens.env = TRY(fields.optional<Environment>("env"));
    return tokens;
}

Result<Connection> parse_connection(std::string_view text) {
    auto value = TRY(platform::parse_strict(text));
    return read_record(value, std::type_identity<Connection>());
}

// Strict parsing matters because load_tokens() takes a failure here to mean that the user has to
// connect again.
Result<Tokens> parse_tokens(std::string_view text) {
    auto value = TRY(platform::parse_strict(text));
    return read_record(value, std::type_identity<Tokens>());
}

// The counterpart of read_record() for a Connection. A new field has to be added to both,
// otherwise it is lost the next time the list is saved.
platform::Json connection_json(const Connection& connection) {
    platform::Json out = platform::Json::object();
    out["id"] = connection.id;
    out["account"] = connection.account;
    if (connection.account_name)
        out["accountName"] = *connection.account_name;
    out["connectedAt"] = connection.connected_at;
    // False flags and empty lists are left out to keep the text short; reading gives them back as
    // defaults. A record with neither args nor flags therefore has no "args", "allowRisky",
    // "readOnly" or "byToken" key.
    if (connection.allow_risky)
        out["allowRisky"] = true;
    if (connection.name)
        out["name"] = *connection.name;
    if (connection.url)
        out["url"] = *connection.url;
    if (connection.command)
        out["command"] = *connection.command;
    if (!connection.args.empty())
        out["args"] = connection.args;
    if (!connection.env_names.empty())
        out["envNames"] = connection.env_names;
    if (connection.read_only)
        out["readOnly"] = true;
    if (!connection.off_tools.empty())
        out["offTools"] = connection.off_tools;
    if (connection.by_token)
        out["byToken"] = true;
    if (connection.host)
        out["host"] = *connection.host;
    if (connection.login)
        out["login"] = *connection.login;
    return out;
}

// The counterpart of read_record() for Tokens, and the exact content of a keychain entry. Absent
// optionals get no key, so unset and empty stay apart: an env map that is present but empty is
// written as an empty object.
platform::Json tokens_json(const Tokens& tokens) {
    platform::Json out = platform::Json::object();
    out["access"] = tokens.access;
    if (tokens.refresh)
        out["refresh"] = *tokens.refresh;
    if (tokens.expires_at)
        out["expiresAt"] = *tokens.expires_at;
    if (tokens.refresh_expires_at)
        out["refreshExpiresAt"] = *tokens.refresh_expires_at;
    if (tokens.oauth) {
        platform::Json oauth = platform::Json::object();
        oauth["tokenEndpoint"] = tokens.oauth->token_endpoint;
        oauth["clientId"] = tokens.oauth->client_id;
        if (tokens.oauth->client_secret)
            oauth["clientSecret"] = *tokens.oauth->client_secret;
        oauth["resource"] = tokens.oauth->resource;
        out["oauth"] = std::move(oauth);
    }
    if (tokens.env) {
        // std::map already holds the names in ascending byte order.
        platform::Json env = platform::Json::object();
        for (const auto& [name, value] : *tokens.env)
            env[name] = value;
        out["env"] = std::move(env);
    }
    return out;
}

// The JSON library finds these overloads by argument-dependent lookup, so a record can be assigned
// to a JSON value directly and gets the same form as when it is saved.
void to_json(Json& target, const Connection& connection) {
    target = connection_json(connection);
}

void to_json(Json& target, const Tokens& tokens) {
    target = tokens_json(tokens);
}

// ---- the saved list -----------------------------------------------------------------------------

namespace {

// The saved list split by whether each element could be read. The order between the two halves is
// not kept: save_connections() writes the readable ones first and the others after them.
struct StoredConnections {
    std::vector<Connection> readable;
    // Elements that break the record rules, as their exact written text, so that they go back as
    // they were instead of being lost with the next change. Parsing and writing one again would
    // drop a key named twice and so make it readable with a value nobody chose.
    std::vector<std::string> unreadable;
};

// Missing text and text that is not a list both give an empty result, so a caller that must tell
// them apart uses stored_text() first. One bad element does not spoil its neighbours: of three
// elements where the second lacks "account", the first and third become readable and the second is
// kept as text.
StoredConnections read_stored(const std::optional<std::string>& text) {
    StoredConnections stored;
    if (!text)
        return stored;
    // The lenient parse only establishes that this is an array and how many elements it has. The
    // strict rules are applied below to one element at a time.
    auto parsed = platform::parse_lenient(*text);
    if (!parsed || !parsed->is_array())
        return stored;
    // Each element is read from its own text, so that a member named twice makes only that
    // element unreadable.
    const auto written = platform::array_element_texts(*text);
    // Should there be fewer element texts than parsed elements, the parsed element is written out
    // again, so that the index stays in range and nothing is skipped.
    for (std::size_t index = 0; index < parsed->size(); ++index) {
        std::string element =
            index < written.size() ? std::string(written[index]) : (*parsed)[index].dump();
        auto value = platform::parse_strict(element);
        // A parse error and a broken record rule end up in the same Result, so both lead to the
        // unreadable half.
        auto connection = value.ok() ? read_record(*value, std::type_identity<Connection>())
                                     : Result<Connection>(std::move(value).error());
        if (!connection) {
            stored.unreadable.push_back(std::move(element));
            continue;
        }
        stored.readable.push_back(std::move(connection).value());
    }
    return stored;
}

bool is_stored_list(std::string_view text) {
    auto parsed = platform::parse_lenient(text);
    return parsed && parsed->is_array();
}

// The stored list's text. Text that is no list at all moves to a key of its own, named by the
// time, in one transaction with its removal: nothing could be read from it, and without this the
// next change would write a new list over the connections and leave their keychain entries
// without a record.
Result<std::optional<std::string>> stored_text(platform::sqlite::Connection& connection) {
    auto text = TRY(store::get_setting(connection, k_connections_key));
    // Nothing saved yet, or a proper list, goes back as it is with no write. An array with broken
    // elements still counts as a list, since read_stored() can keep those one by one.
    if (!text || is_stored_list(*text))
        return text;
    const auto seconds = static_cast<std::time_t>(now());
    const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(seconds));
    std::string kept = fmt::format("{}{}", k_unreadable_prefix, stamp);
    // Two lists set aside in the same second must not overwrite each other. If the plain name is
    // taken, the loop tries it with "-2" added, then "-3", until a free key is found.
    for (int copy = 2; TRY(store::get_setting(connection, kept)); ++copy)
        kept = fmt::format("{}{}-{}", k_unreadable_prefix, stamp, copy);
    auto transaction = TRY(platform::sqlite::Transaction::begin(connection));
    TRY(store::put_setting(connection, kept, *text));
    // This remembers the key that holds the old text, so that set_aside_list() can report it until
    // the notice is dismissed.
    TRY(store::put_setting(connection, k_set_aside_key, kept));
    TRY(store::remove_setting(connection, k_connections_key));
    TRY(transaction.commit());
    spdlog::warn(
        "the saved connector list is not a JSON list; it was kept under the setting \"{}\" and a "
        "new list was started",
        kept);
    // The caller now sees the same state as when nothing has been saved, and may write a new list.
    return std::nullopt;
}

}  // namespace

// This looks like a plain read but can write, because stored_text() may set a broken list aside.
// Unreadable elements are missing from the result, yet they survive a later save_connections().
Result<std::vector<Connection>> connections(store::Db& db) {
    auto text = TRY(db.with(stored_text));
    return read_stored(text).readable;
}

// The result is the name of the setting that holds the old text, not the text itself. It is empty
// when nothing was set aside or the notice was dismissed.
Result<std::optional<std::string>> set_aside_list(store::Db& db) {
    return db.with([](platform::sqlite::Connection& connection) {
        return store::get_setting(connection, k_set_aside_key);
    });
}

// Only the pointer to the old text is removed; the text stays in the settings under its own key.
Status dismiss_set_aside(store::Db& db) {
    return db.with([](platform::sqlite::Connection& connection) {
        return store::remove_setting(connection, k_set_aside_key);
    });
}

// The given list replaces all readable records, so a caller must pass the complete list and not
// just the changed record. Leaving one out deletes it.
Status save_connections(store::Db& db, const std::vector<Connection>& list) {
    return db.with([&](platform::sqlite::Connection& connection) -> Status {
        // The unreadable elements are read again inside the same lock, so that none written
        // meanwhile is lost.
        auto kept = read_stored(TRY(stored_text(connection))).unreadable;
        // The array is put together by hand because the unreadable elements must go back byte for
        // byte, which a JSON value could not promise. One record A and one kept element B give
        // [A,B], and two empty halves give [].
        std::string text = "[";
        for (const Connection& record : list) {
            // A length above 1 means that something already follows the opening bracket, so a
            // comma is due. The same test in the second loop joins the two halves.
            if (text.size() > 1)
                text += ',';
            // With the replace handler, bytes that are not valid UTF-8 become the replacement
            // character. The library's default would throw here and the list would not be saved.
            text += connection_json(record).dump(-1, ' ', false,
                                                 platform::Json::error_handler_t::replace);
        }
        for (const std::string& element : kept) {
            if (text.size() > 1)
                text += ',';
            text += element;
        }
        text += ']';
        return store::put_setting(connection, k_connections_key, text);
    });
}

// An account is identified by both values together, so other accounts of the same connector stay.
// No match leaves the list as it was.
void remove(std::vector<Connection>& list, std::string_view id, std::string_view account) {
    std::erase_if(list, [&](const Connection& record) {
        return record.id == id && record.account == account;
    });
}

// Connecting an account again must not undo the user's choices about read-only use and
// switched-off tools, so these two come from the old record even if the new one sets them.
// Everything else, allow_risky included, comes from the new one.
void upsert(std::vector<Connection>& list, Connection connection) {
    for (const Connection& record : list) {
        if (record.id == connection.id && record.account == connection.account) {
            connection.read_only = record.read_only;
            connection.off_tools = record.off_tools;
            break;
        }
    }
    // Removing first keeps the list at one record for an id and account. It also means that a
    // reconnected account moves to the end of the list.
    remove(list, connection.id, connection.account);
    list.push_back(std::move(connection));
}

// Names an account's slot in both the client map and the tool map, for example "github:42". The
// keychain name has a prefix in front and is built separately.
std::string key(std::string_view id, std::string_view account) {
    return fmt::format("{}:{}", id, account);
}

std::int64_t now() {
    return now(platform::system_clock());
}

// Whole seconds, rounded down and not below zero: 1999 ms gives 1, and a clock set to before 1970
// gives 0. Expiry times are compared with this value, so they must be in seconds too.
std::int64_t now(const platform::Clock& clock) {
    return std::max<std::int64_t>(clock.now_ms() / 1000, 0);
}

// There are three outcomes that callers must keep apart: an error when the keychain could not be
// read, an empty value when there is no usable sign-in, and the tokens. Merging the first two
// would tell users to sign in again when their keychain was merely locked.
Result<std::optional<Tokens>> load_tokens(std::string_view id, std::string_view account) {
    auto text = secrets::get_password(keychain_account(id, account));
    if (!text) {
        if (secrets::is_no_entry(text.error()))
            return std::optional<Tokens>();
        return fail("Could not read the connector's sign-in from the system keychain: {}",
                    text.error().message);
    }
    // A damaged entry counts as no sign-in: the user connects again.
    auto tokens = parse_tokens(*text);
    if (!tokens)
        return std::optional<Tokens>();
    return std::optional<Tokens>(std::move(tokens).value());
}

// The whole sign-in is one JSON text in one entry, so a new access token and its refresh token are
// stored together and cannot drift apart.
Status save_tokens(std::string_view id, std::string_view account, const Tokens& tokens) {
    auto saved = secrets::set_password(keychain_account(id, account), tokens_json(tokens).dump());
    if (!saved)
        return fail("Could not save the connector's sign-in in the system keychain: {}",
                    saved.error().message);
    return ok();
}

Status delete_tokens(std::string_view id, std::string_view account) {
    auto deleted = secrets::delete_entry(keychain_account(id, account));
    if (!deleted)
        return fail("Could not remove the connector's sign-in from the system keychain: {}",
                    deleted.error().message);
    return ok();
}

// ---- built-in connectors and servers ------------------------------------------------------------

const Builtin* builtin(std::string_view id) {
    const Builtin& github = github_entry();
    return id == github.id ? &github : nullptr;
}

// The first record with this id and account decides, and an unknown account gives the "not
// connected" error unless the connector is built in.
Result<Server> server(const std::vector<Connection>& list, std::string_view id,
                      std::string_view account) {
    const Connection* record = nullptr;
    for (const Connection& entry : list) {
        if (entry.id == id && entry.account == account) {
            record = &entry;
            break;
        }
    }
    // A built-in resolves even without a record, since its address is known beforehand. The record
    // adds just the host, whose presence later makes build() choose the container over the hosted
    // service.
    if (const Builtin* entry = builtin(id))
        return Server(BuiltinServer{entry, record != nullptr ? record->host : std::nullopt});
    if (record == nullptr || !record->name)
        return Error(std::string(k_not_connected));
    // A record with both a URL and a command is treated as a remote server, because the URL is
    // tested first.
    if (record->url)
        return Server(RemoteServer{*record->name, *record->url});
    if (record->command)
        return Server(LocalServer{*record->name, *record->command, record->args});
    return Error(std::string(k_not_connected));
}

// ---- the registry -------------------------------------------------------------------------------

Connectors::Connectors(mcp_stdio::Options stdio_options, platform::Clock& clock)
    : m_stdio_options(std::move(stdio_options)), m_clock(clock) {
    // The hosted address is read here, at start, rather than at the first tool call.
    builtin("github");
}

// Chooses the transport for a resolved server. The tokens are looked at just in the container and
// local program branches; the HTTP clients are built without one and receive it with each request
// from list_tools() and call_tool().
Result<ClientRef> Connectors::build(const Server& server, std::string_view id,
                                    std::string_view account, ReadOnly read_only,
                                    const Result<std::optional<Tokens>>& tokens) {
    (void)id;
    (void)account;
    if (const auto* builtin_server = std::get_if<BuiltinServer>(&server)) {
        const Builtin& entry = *builtin_server->entry;
        if (!builtin_server->host) {
            mcp::McpClient::Headers headers(entry.headers.begin(), entry.headers.end());
            // The client is cached under id and account alone, so a change of the read-only choice
            // does not reach this header until forget() has dropped the cached client.
            if (read_only == ReadOnly::Yes)
                headers.emplace_back("X-MCP-Readonly", "true");
            auto http = TRY(mcp::McpClient::create(entry.url, std::move(headers)));
            return std::make_shared<const Client>(std::move(http));
        }
        // A keychain failure is passed on as it is, while a missing sign-in asks the user to
        // connect again. The order matters, as the optional may be opened only once the Result is
        // known to be good.
        if (!tokens)
            return tokens.error();
        if (!*tokens)
            return fail("{} needs to be connected again (Settings → Connectors).", entry.name);
        // The hosted service takes its tool groups from a header, the container from a variable.
        // Copying the value from the entry keeps both on the same groups.
        std::string toolsets;
        for (const auto& [name, value] : entry.headers) {
            if (name == "X-MCP-Toolsets")
                toolsets = value;
        }
        // The token reaches the container through the environment only: a command line is
        // visible to every user of the computer.
        mcp_stdio::Launch launch{
            .command = "docker",
            .args = {"run", "-i", "--rm", "-e", "GITHUB_PERSONAL_ACCESS_TOKEN", "-e", "GITHUB_HOST",
                     "-e", "GITHUB_TOOLSETS", std::string(k_github_image)},
            .env = {{"GITHUB_PERSONAL_ACCESS_TOKEN", (*tokens)->access},
                    {"GITHUB_HOST", fmt::format("https://{}", *builtin_server->host)},
                    {"GITHUB_TOOLSETS", toolsets}},
        };
        // The arguments name each variable after -e without a value, which tells docker to copy
        // the value from its own environment. A variable therefore has to appear both in args and
        // in env to reach the container.
        return std::make_shared<const Client>(
            mcp_stdio::StdioClient::create(std::move(launch), m_stdio_options));
    }
    if (const auto* remote = std::get_if<RemoteServer>(&server)) {
        // No extra headers are set for a server the user added.
        auto http = TRY(mcp::McpClient::create(remote->url, {}));
        return std::make_shared<const Client>(std::move(http));
    }
    const auto& local = std::get<LocalServer>(server);
    if (!tokens)
        return tokens.error();
    mcp_stdio::Launch launch{.command = local.command, .args = local.args, .env = {}};
    // Saved variables are optional: with no entry, or one without env, the program is launched
    // with none added.
    if (*tokens && (*tokens)->env)
        launch.env = *(*tokens)->env;
    return std::make_shared<const Client>(
        mcp_stdio::StdioClient::create(std::move(launch), m_stdio_options));
}

// Returns the shared client of an account, building it on first use. The steps are look up, build
// with no guard held, then insert, so a slow keychain does not hold up callers for other accounts.
platform::Task<Result<ClientRef>> Connectors::client(Server server, std::string id,
                                                     std::string account, ReadOnly read_only) {
    const std::string cache_key = key(id, account);
    // The reference is copied out under the guard, so the client stays alive for this caller even
    // if forget() removes it from the map a moment later.
    ClientRef cached = m_clients.with([&](ClientMap& clients) -> ClientRef {
        auto found = clients.find(cache_key);
        return found != clients.end() ? found->second : nullptr;
    });
    if (cached)
        co_return cached;

    // Only a program or an Enterprise host needs the keychain; no registry lock is held here.
    const bool needs_tokens =
        std::holds_alternative<LocalServer>(server) ||
        (std::holds_alternative<BuiltinServer>(server) && std::get<BuiltinServer>(server).host);
    // The starting value is a success with nothing in it, which suits the kinds of server for
    // which build() ignores the tokens.
    Result<std::optional<Tokens>> tokens = std::optional<Tokens>();
    if (needs_tokens) {
        auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
        // Capturing by reference works because id and account are the coroutine's own copies and
        // the read is awaited before it ends.
        auto reading = runtime.blocking([&] { return load_tokens(id, account); });
        tokens = co_await std::move(reading);
    }
    ClientRef built = CO_TRY(build(server, id, account, read_only, tokens));
    // Two callers may have built at once: the first insert wins, and the other's client, never
    // used, has started nothing.
    co_return m_clients.with([&](ClientMap& clients) -> ClientRef {
        // try_emplace leaves an existing entry alone, and returning the map's entry instead of the
        // one built here gives both callers the same client.
        auto [where, inserted] = clients.try_emplace(cache_key, built);
        return where->second;
    });
}

// Puts in place a client that has already been set up along with the tools it listed, so the next
// call neither builds a client nor asks for the list again.
void Connectors::adopt(std::string_view id, std::string_view account, ClientRef client,
                       std::vector<mcp::Tool> tools) {
    const std::string cache_key = key(id, account);
    // The old client is carried out of the guard and released when the function returns. Releasing
    // it may stop a program, which should not happen while others wait for the map.
    ClientRef replaced = m_clients.with([&](ClientMap& clients) {
        ClientRef& slot = clients[cache_key];
        return std::exchange(slot, std::move(client));
    });
    m_tools.with([&](ToolMap& lists) { lists[cache_key] = std::move(tools); });
}

void Connectors::forget(std::string_view id, std::string_view account) {
    const std::string cache_key = key(id, account);
    // The tool list has to go as well, because tools_of() answers from it before it asks for a
    // client and would go on offering the tools of a removed account.
    m_tools.with([&](ToolMap& lists) {
        if (auto found = lists.find(cache_key); found != lists.end())
            lists.erase(found);
    });
    // The client is released outside the lock: the last reference of a local program's client
    // stops its program.
    ClientRef released = m_clients.with([&](ClientMap& clients) -> ClientRef {
        auto found = clients.find(cache_key);
        if (found == clients.end())
            return nullptr;
        // The reference is moved out before the erase, so erasing destroys an empty slot and the
        // client itself lives on until the function returns.
        ClientRef taken = std::move(found->second);
        clients.erase(found);
        return taken;
    });
}

// An empty optional means the tools have not been listed yet, while an empty vector means the
// server was asked and has none. The caller gets a copy that later changes do not touch.
std::optional<std::vector<mcp::Tool>> Connectors::cached_tools(std::string_view id,
                                                               std::string_view account) {
    const std::string cache_key = key(id, account);
    return m_tools.with([&](ToolMap& lists) -> std::optional<std::vector<mcp::Tool>> {
        auto found = lists.find(cache_key);
        if (found == lists.end())
            return std::nullopt;
        return found->second;
    });
}

void Connectors::cache_tools(std::string_view id, std::string_view account,
                             std::vector<mcp::Tool> tools) {
    const std::string cache_key = key(id, account);
    m_tools.with([&](ToolMap& lists) { lists[cache_key] = std::move(tools); });
}

// Lets one login run at a time: the new abort function is stored and the previous one is then
// called. An empty argument simply cancels the current login.
void Connectors::replace_login(Abort abort) {
    Abort replaced = m_login.with([&](Abort& current) { return std::exchange(current, abort); });
    // The call is made after the guard is released, so an abort that itself uses the registry does
    // not meet a lock held by its own caller.
    if (replaced)
        replaced();
}

void Connectors::replace_pending(std::optional<custom_connectors::Pending> pending) {
    m_pending.with(
        [&](std::optional<custom_connectors::Pending>& current) { current = std::move(pending); });
}

// Returns a copy and leaves the pending sign-in in place; it ends when replace_pending() is given
// another value or none.
std::optional<custom_connectors::Pending> Connectors::pending() {
    return m_pending.with(
        [](std::optional<custom_connectors::Pending>& current) { return current; });
}

// The previous value goes back to the caller, who thereby decides when its client is released, and
// outside the guard.
std::optional<PendingLocal> Connectors::replace_pending_local(std::optional<PendingLocal> pending) {
    return m_pending_local.with(
        [&](std::optional<PendingLocal>& current) { return std::exchange(current, pending); });
}

std::optional<PendingLocal> Connectors::pending_local() {
    return m_pending_local.with([](std::optional<PendingLocal>& current) { return current; });
}

// Clears the slot if it still holds this very client. If another attempt has taken its place
// meanwhile, the pointers differ and the newer one stays.
void Connectors::take_pending_local(const ClientRef& client) {
    // The removed value is kept in a local until the function returns, so the client is released
    // after the guard.
    auto taken = m_pending_local.with([&](std::optional<PendingLocal>& current) {
        std::optional<PendingLocal> out;
        if (current && current->client == client)
            out = std::exchange(current, std::nullopt);
        return out;
    });
}

// Meant for program exit. It first collects the clients from the pending slot and the map,
// emptying both, and then stops the programs with no guard held.
void Connectors::stop_local() {
    std::vector<ClientRef> clients;
    if (auto pending = replace_pending_local(std::nullopt); pending && pending->client)
        clients.push_back(std::move(pending->client));
    // Emptying the map is not enough to end the programs, since a running request may hold its own
    // reference to a client. That is why the groups are stopped explicitly below.
    ClientMap taken = m_clients.with([](ClientMap& map) { return std::exchange(map, {}); });
    for (auto& [cache_key, client] : taken)
        clients.push_back(std::move(client));
    for (const ClientRef& client : clients) {
        // HTTP clients have no program behind them and are passed over.
        const auto* stdio = std::get_if<std::shared_ptr<mcp_stdio::StdioClient>>(client.get());
        if (stdio == nullptr || !*stdio)
            continue;
        // The group is stopped here and now, whatever request may still be running: the program
        // is about to end, and a group left behind would outlive it.
        if (std::uint32_t group = (*stdio)->take_process_id(); group != 0)
            platform::kill_group(group, k_exit_grace);
    }
}

// ---- clients ------------------------------------------------------------------------------------

platform::Task<mcp::McpResult<std::vector<mcp::Tool>>> list_tools(ClientRef client,
                                                                  std::string token) {
    // The client must not be null. HTTP servers get the token with the request; a local program
    // received its secrets in its environment at launch, so the token is unused for it.
    if (const auto* http = std::get_if<std::shared_ptr<mcp::McpClient>>(client.get()))
        co_return co_await (*http)->list_tools(std::move(token));
    const auto& stdio = std::get<std::shared_ptr<mcp_stdio::StdioClient>>(*client);
    co_return co_await stdio->list_tools();
}

platform::Task<mcp::McpResult<mcp::CallResult>> call_tool(ClientRef client, std::string token,
                                                          std::string name, Json arguments) {
    if (const auto* http = std::get_if<std::shared_ptr<mcp::McpClient>>(client.get())) {
        co_return co_await (*http)->call_tool(std::move(token), std::move(name),
                                              std::move(arguments));
    }
    const auto& stdio = std::get<std::shared_ptr<mcp_stdio::StdioClient>>(*client);
    auto called = co_await stdio->call_tool(std::move(name), std::move(arguments));
    // The two transports report errors in different types. Turning the local one into an McpError
    // message lets callers handle a single kind of result.
    if (!called.ok())
        co_return mcp::McpError::message(std::move(called).error().message);
    co_return std::move(called).value();
}

// ---- tokens -------------------------------------------------------------------------------------

std::string display_name(const Server& server) {
    if (const auto* builtin_server = std::get_if<BuiltinServer>(&server))
        return std::string(builtin_server->entry->name);
    if (const auto* remote = std::get_if<RemoteServer>(&server))
        return remote->name;
    return std::get<LocalServer>(server).name;
}

std::string needs_reconnect(std::string_view name) {
    return fmt::format("{} needs to be connected again (Settings → Connectors).", name);
}

// Only the access token is required. Without a refresh token or a lifetime the answer is still
// usable, and token() then hands the access token out with no early renewal.
Result<Swapped> read_swapped(std::string_view body) {
    auto parsed = TRY(platform::parse_strict(body, "the answer is not JSON"));
    auto fields = TRY(platform::JsonFields::of(parsed));
    Swapped swapped;
    swapped.access_token = TRY(fields.required<std::string>("accessToken"));
    swapped.expires_in = TRY(fields.optional<std::int64_t>("expiresIn"));
    swapped.refresh_token = TRY(fields.optional<std::string>("refreshToken"));
    swapped.refresh_token_expires_in = TRY(fields.optional<std::int64_t>("refreshTokenExpiresIn"));
    return swapped;
}

// The answer gives lifetimes counted from now, whereas saved tokens hold points in time, so each
// lifetime goes through expiry(). An absent lifetime stays unset instead of becoming zero, which
// would read as already expired.
Tokens swapped_tokens(const Swapped& swapped, std::int64_t now) {
    Tokens tokens;
    tokens.access = swapped.access_token;
    tokens.refresh = swapped.refresh_token;
    if (swapped.expires_in)
        tokens.expires_at = custom_connectors::expiry(now, *swapped.expires_in);
    if (swapped.refresh_token_expires_in)
        tokens.refresh_expires_at =
            custom_connectors::expiry(now, *swapped.refresh_token_expires_in);
    return tokens;
}

// The caller must have checked that a refresh token is present, as token() does, and must keep the
// saved tokens alive until this has finished, because they are taken by reference. An oauth part
// selects the server's own token endpoint; without it the account website does the exchange.
platform::Task<Result<Tokens>> Connectors::renew(const Tokens& saved, const std::string& id) {
    if (!saved.oauth) {
        // Only GitHub connections are renewed through the account website.
        Json body = {{"grant", "refresh"}, {"refreshToken", *saved.refresh}};
        co_return co_await swap(id, std::move(body), m_clock);
    }
    platform::FormFields pairs{{"grant_type", "refresh_token"}, {"refresh_token", *saved.refresh}};
    auto granting = custom_connectors::grant(*saved.oauth, std::move(pairs), m_clock);
    auto granted = co_await std::move(granting);
    // A server that sends no new refresh token lets the old one go on.
    if (granted.ok() && !granted->refresh)
        granted->refresh = saved.refresh;
    co_return granted;
}

// Gives back an access token that can be used now. Unforced, it prefers the saved one; with force,
// used after a server has refused that token, it must renew or fail.
platform::Task<Result<std::string>> Connectors::token(Server server, std::string id,
                                                      std::string account, bool force) {
    // Local programs get their secrets from the environment at launch, so there is no token to
    // pass and no need to wait for the lock.
    if (std::holds_alternative<LocalServer>(server))
        co_return std::string();
    const std::string name = display_name(server);
    // The lock is held through reading, renewing and saving. Many servers accept a refresh token
    // just once, so two renewals side by side could spend the same one; this way the second caller
    // reads what the first has saved.
    auto held = co_await m_token_lock.lock();

    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto reading = runtime.blocking([&] { return load_tokens(id, account); });
    auto answer = co_await std::move(reading);
    std::optional<Tokens> loaded = CO_TRY(std::move(answer));
    if (!loaded.has_value()) {
        // A server the user added may need no sign-in at all, until it says otherwise.
        if (std::holds_alternative<RemoteServer>(server) && !force)
            co_return std::string();
        co_return Error(needs_reconnect(name));
    }
    const Tokens saved = std::move(*loaded);
    // Tokens with no refresh token or no known expiry are used as they are. Otherwise renewal
    // starts a margin early: with an expiry of 5000 and a margin of m seconds, the saved token is
    // returned while now is below 5000 - m, and from that second on it is renewed.
    if (!force && (!saved.refresh || !saved.expires_at ||
                   now(m_clock) + k_renewal_margin < *saved.expires_at))
        co_return saved.access;
    // Reached only when forced, since an unforced call without a refresh token has returned above.
    // This check is also what allows renew() to open the optional.
    if (!saved.refresh)
        co_return Error(needs_reconnect(name));
    // The limit itself counts as spent: with a value of 5000, a call at 5000 no longer tries the
    // refresh token. If the time is unknown, the renewal is attempted.
    if (saved.refresh_expires_at && now(m_clock) >= *saved.refresh_expires_at) {
        // The refresh token is spent: the old token may still pass, and a refusal of it comes
        // back here forced.
        if (force)
            co_return Error(needs_reconnect(name));
        co_return saved.access;
    }

    auto renewing = renew(saved, id);
    auto renewed = co_await std::move(renewing);
    // Nothing has been written yet, so the old tokens stay in the keychain and a later call can
    // try again, for instance after a network failure. The cause follows in brackets.
    if (!renewed.ok())
        co_return fail("{} ({})", needs_reconnect(name), renewed.error().message);
    // Saving comes before the token is handed out and still under the lock, so the next caller
    // finds the new refresh token. If saving fails, the caller gets that error and not the token.
    auto saving = runtime.blocking([&] { return save_tokens(id, account, *renewed); });
    auto saved_now = co_await std::move(saving);
    CO_TRY(std::move(saved_now));
    co_return renewed->access;
}

// Lists an account's tools, from the cache unless a refresh is asked for. A refresh skips the
// saved tool list but still uses the shared client.
platform::Task<Result<std::vector<mcp::Tool>>> Connectors::tools_of(Server server, std::string id,
                                                                    std::string account,
                                                                    ReadOnly read_only,
                                                                    bool refresh) {
    if (!refresh) {
        if (auto cached = cached_tools(id, account))
            co_return std::move(*cached);
    }
    auto getting = client(server, id, account, read_only);
    auto got = co_await std::move(getting);
    ClientRef listing_client = CO_TRY(std::move(got));
    // The operation holds its own reference, so the client survives a forget() during the request.
    // It takes the token as an argument, which lets the same operation run with a different token.
    TokenOperation<std::vector<mcp::Tool>> listing = [listing_client](std::string token) {
        return list_tools(listing_client, std::move(token));
    };
    auto listed =
        co_await with_token<std::vector<mcp::Tool>>(server, id, account, std::move(listing));
    // Failures are not cached, so an earlier list stays in place and the next call without one
    // asks the server again.
    if (listed.ok())
        cache_tools(id, account, *listed);
    co_return listed;
}

// Posts to the account website on behalf of a connector and returns the raw body of a 2xx answer.
// All other outcomes become an error text that can be shown to the user.
platform::Task<Result<std::string>> website(std::string connector_id, Json body) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    std::string path = fmt::format("api/account/connectors/{}/token", connector_id);
    // The device token comes from the keychain, which blocks.
    auto preparing = runtime.blocking([&] { return account::device_request("POST", path); });
    auto answer = co_await std::move(preparing);
    auto prepared = CO_TRY(std::move(answer));
    prepared.request.set_header("Content-Type", "application/json");
    prepared.request.body = body.dump();
    // Abandoned (a tool call stopped during a renewal), the request ends at once.
    auto work = [client = std::move(prepared.client),
                 request = std::move(prepared.request)](const platform::http::CancelToken& cancel) {
        // The closure owns both the client and the request, so the work refers to nothing in this
        // coroutine's frame. The cancel token is what lets a running request be cut short.
        return client.send(request, cancel);
    };
    auto sending = platform::http::abandonable<platform::http::Result<platform::http::Response>>(
        std::move(work));
    auto sent = co_await std::move(sending);
    // This covers requests that got no HTTP answer at all; refusals by the website are sorted out
    // by status below.
    if (!sent)
        co_return Error(web::net_error("Couldn't reach the account website", sent.error()));
    const int status = sent->status;
    if (status >= 200 && status <= 299)
        co_return std::move(sent->body);
    if (status == 401)
        co_return Error("Your account sign-in has expired. Sign in again (Settings → Account).");
    if (status == 429)
        co_return Error("Too many attempts. Wait a minute and try again.");
    // A body that is not JSON becomes null and falls through to the general message. A 403 with
    // {"error":"Not allowed"} gives "Not allowed", while a 502 with an HTML page gives "The
    // account website answered HTTP 502."
    auto refusal = platform::parse_lenient(sent->body).value_or(nullptr);
    if (refusal.is_object()) {
        auto error = refusal.find("error");
        if (error != refusal.end() && error->is_string())
            co_return Error(error->get<std::string>());
    }
    co_return fail("The account website answered HTTP {}.", status);
}

// The clock is taken by reference and read after the request, so it must outlive the whole
// exchange; renew() passes the registry's own.
platform::Task<Result<Tokens>> swap(std::string connector_id, Json body,
                                    const platform::Clock& clock) {
    auto answer = co_await website(std::move(connector_id), std::move(body));
    const std::string answered = CO_TRY(std::move(answer));
    auto swapped = read_swapped(answered);
    // The parser's detail is dropped in favour of one plain sentence, as the user can do nothing
    // with a field name.
    if (!swapped.ok())
        co_return Error("The account website sent an unreadable answer.");
    // The time is taken when the answer has arrived, so the lifetimes are counted from then and
    // not from when the request was sent.
    co_return swapped_tokens(*swapped, now(clock));
}

}  // namespace talvoria::connectors
