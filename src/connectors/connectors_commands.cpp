/*
 * Carries out the connector commands: reading the saved list, changing or disconnecting one
 * connection, listing a connection's tools and calling one. The commands that change a setting go
 * through `change_one`, which edits a single record inside `Connectors::change_connections`, so
 * two changes cannot overwrite each other. The tool commands first look up the server and saved
 * record with `find_connection`, then let the `Connectors` registry supply the tool list, client
 * and token. A tool call passes its checks first, then registers its request id and races against
 * that request's stop flag. `register_commands` ties each function to its command name.
 */
#include "connectors/connectors_commands.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/registry.hpp"
#include "connectors/custom_connectors.hpp"
#include "platform/cancel.hpp"
#include "platform/runtime.hpp"
#include "store/db.hpp"

namespace talvoria::commands::connectors {

using ::talvoria::connectors::Builtin;
using ::talvoria::connectors::builtin;
using ::talvoria::connectors::BuiltinServer;
using ::talvoria::connectors::call_tool;
using ::talvoria::connectors::ClientRef;
using ::talvoria::connectors::Connection;
using ::talvoria::connectors::connections;
using ::talvoria::connectors::Connectors;
using ::talvoria::connectors::delete_tokens;
using ::talvoria::connectors::Json;
using ::talvoria::connectors::k_not_connected;
using ::talvoria::connectors::load_tokens;
using ::talvoria::connectors::ReadOnly;
using ::talvoria::connectors::remove;
using ::talvoria::connectors::Server;
using ::talvoria::connectors::server;
using ::talvoria::connectors::website;

namespace {

// The longest tool name kept in a connection's switched-off list, in bytes.
constexpr std::size_t k_tool_name_limit = 200;

// The frame of every change command: the one record of (id, account) is changed in the saved
// list, the list written back, and the changed record answered.
template <typename Change>
Result<Connection> change_one(store::Db& db, Connectors& connectors, std::string_view id,
                              std::string_view account, Change&& change) {
    // An Error from this lambda makes `change_connections` return before it saves, so a refused
    // change leaves the stored list as it was, even if the record in memory was already altered.
    return connectors.change_connections(
        db, [&](std::vector<Connection>& list) -> Result<Connection> {
            auto found = std::ranges::find_if(list, [&](const Connection& record) {
                return record.id == id && record.account == account;
            });
            if (found == list.end())
                return Error(std::string(k_not_connected));
            // Passes on a refusal by `change`, such as renaming a built-in connector, before
            // anything is written.
            TRY(change(*found));
            // Answers a copy, because the list belongs to `change_connections` and ends with it.
            return *found;
        });
}

// A connector as the tool commands need it: the server to reach, and the saved record of the
// connection (none when the connector is known but not connected under that account).
struct FoundConnection {
    Server server;
    std::optional<Connection> record;
};

// Reads the list without the lock that orders changes, so the answer is a snapshot: a setting
// changed afterwards counts from the next command on.
Result<FoundConnection> find_connection(store::Db& db, std::string_view id,
                                        std::string_view account) {
    const std::vector<Connection> list = TRY(connections(db));
    Server found = TRY(server(list, id, account));
    auto saved = std::ranges::find_if(list, [&](const Connection& record) {
        return record.id == id && record.account == account;
    });
    // Stays empty when the server was resolved but the pair has no saved record. `connector_tools`
    // accepts that, `connector_call` refuses it.
    std::optional<Connection> record;
    if (saved != list.end())
        record = *saved;
    return FoundConnection{std::move(found), std::move(record)};
}

using CallOutcome = Result<mcp::CallResult>;

// The call's outcome, or nothing when the request was stopped first. The loser is dropped at
// once: an HTTP transfer is cancelled, and a local program's exchange is left half-way, so that
// program starts afresh with its next request. The two waits run side by side, which is safe only
// on a strand.
platform::Task<std::optional<CallOutcome>> unless_stopped(platform::CancelFlag flag,
                                                          platform::Task<CallOutcome> calling) {
    // The flag and the task come in as parameters rather than captures, so they live in the
    // coroutine's own frame for as long as it runs.
    auto race =
        [](platform::CancelFlag flag,
           platform::Task<CallOutcome> calling) -> platform::Task<std::optional<CallOutcome>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto stopping = platform::until_stopped(std::move(flag));
        // The first wait to finish wins and the other is cancelled. A call that failed still
        // finishes with a Result, so its error wins the race just as a success would.
        auto first = co_await (std::move(calling) || std::move(stopping));
        // The index follows the order of the operands above: 0 is the call, 1 is the stop.
        // Swapping them means swapping this test and the `get` below.
        if (first.index() == 1)
            co_return std::nullopt;
        co_return std::move(std::get<0>(first));
    };
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    // Runs the race on the strand, while this coroutine resumes on its own executor once the
    // outcome is there.
    co_return co_await boost::asio::co_spawn(strand, race(std::move(flag), std::move(calling)),
                                             boost::asio::use_awaitable);
}

// Forgets a registered request however the call ends.
class RegisteredRequest {
public:
    RegisteredRequest(platform::ChatCancels& cancels, std::string id, platform::CancelFlag flag)
        : m_cancels(cancels), m_id(std::move(id)), m_flag(std::move(flag)) {}
    // A copy would report the same request done twice, the first time while the call may still be
    // running.
    RegisteredRequest(const RegisteredRequest&) = delete;
    RegisteredRequest& operator=(const RegisteredRequest&) = delete;
    ~RegisteredRequest() { m_cancels.done(m_id, m_flag); }

    const platform::CancelFlag& flag() const { return m_flag; }

private:
    // Held by reference, so the `ChatCancels` must outlive the request.
    platform::ChatCancels& m_cancels;
    std::string m_id;
    platform::CancelFlag m_flag;
};

// Whether the list has a tool of exactly this name and, with `read_only`, one marked as read-only.
// A tool whose server says nothing about it counts as one that makes changes: with no mark,
// `value_or(false)` gives false and the tool is not accepted.
bool lists_tool(const std::vector<mcp::Tool>& tools, std::string_view name, bool read_only) {
    return std::ranges::any_of(tools, [&](const mcp::Tool& tool) {
        return tool.name == name && (!read_only || tool.read_only.value_or(false));
    });
}

}  // namespace

Result<std::vector<Connection>> connectors_list(store::Db& db) {
    return connections(db);
}

Result<std::optional<std::string>> connectors_set_aside(store::Db& db) {
    return ::talvoria::connectors::set_aside_list(db);
}

Status connectors_set_aside_dismiss(store::Db& db) {
    return ::talvoria::connectors::dismiss_set_aside(db);
}

Result<Connection> connector_rename(store::Db& db, Connectors& connectors, std::string id,
                                    std::string account, std::string name) {
    // Checked before the list is touched, so a name that is not accepted answers its error without
    // taking the lock.
    std::string accepted = TRY(::talvoria::custom_connectors::checked_name(name));
    return change_one(db, connectors, id, account, [&](Connection& record) -> Status {
        // Connections the user added carry an address or a command; a record with neither is a
        // built-in one and keeps its name.
        if (!record.url && !record.command)
            return Error("Only connectors you added can be renamed.");
        record.name = accepted;
        return ok();
    });
}

// `connector_call` reads this flag from the saved record on each call, so no cached client has to
// be dropped. Turning it on does not lift `read_only`, which is checked separately.
Result<Connection> connector_allow_risky(store::Db& db, Connectors& connectors, std::string id,
                                         std::string account, bool allow) {
    return change_one(db, connectors, id, account, [&](Connection& record) -> Status {
        record.allow_risky = allow;
        return ok();
    });
}

Result<Connection> connector_set_read_only(store::Db& db, Connectors& connectors, std::string id,
                                           std::string account, bool read_only) {
    // A failed change or save returns here, so the client is dropped below only when the new
    // setting is stored.
    auto changed = TRY(change_one(db, connectors, id, account, [&](Connection& record) -> Status {
        record.read_only = read_only;
        // Read-only withdraws the permission to merge and delete. Turning read-only off again does
        // not bring it back: the user has to allow it anew.
        if (read_only)
            record.allow_risky = false;
        return ok();
    }));
    // The hosted GitHub service learns read-only from a header its client sends with every
    // request, so that client is built again. The others check it on every call.
    if (!changed.host && builtin(changed.id) != nullptr)
        connectors.forget(changed.id, changed.account);
    return changed;
}

// Replaces the whole switched-off list instead of adding to it, so the caller sends every name
// that is to stay off; an empty list turns all tools on again. Names are not compared with the
// server's tools.
Result<Connection> connector_set_tools_off(store::Db& db, Connectors& connectors, std::string id,
                                           std::string account, std::vector<std::string> off) {
    // Unusable names are dropped silently rather than failing the command: a name of 200 bytes is
    // kept, one of 201 is not.
    std::erase_if(off, [](const std::string& name) {
        return name.empty() || name.size() > k_tool_name_limit;
    });
    // `unique` removes only neighbouring duplicates, so the sort has to come first: b, a, b
    // becomes a, b, b and then a, b.
    std::ranges::sort(off);
    off.erase(std::unique(off.begin(), off.end()), off.end());
    return change_one(db, connectors, id, account, [&](Connection& record) -> Status {
        record.off_tools = off;
        return ok();
    });
}

// The order matters: the sign-in is revoked while its token can still be read, then the secrets
// go, then the record, then the cached client and tools. A failure to delete the secrets or to
// save the list ends the command there.
platform::Task<Status> connector_disconnect(store::Db& db, Connectors& connectors, std::string id,
                                            std::string account) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    const std::vector<Connection> list = CO_TRY(connections(db));
    // Stays false when the pair is not in the list, so a GitHub sign-in left in the keychain
    // without a record is still handed back.
    bool by_token = false;
    for (const Connection& record : list) {
        if (record.id == id && record.account == account) {
            by_token = record.by_token;
            break;
        }
    }

    // A browser sign-in of GitHub is handed back to the account website. The disconnection goes
    // on whatever the outcome: the user may be offline or signed out.
    if (id == "github" && !by_token) {
        // The keychain read may block, so it goes through `blocking`. The lambda refers to `id`
        // and `account`, which stay alive in this coroutine's frame while it waits.
        auto reading = runtime.blocking([&] { return load_tokens(id, account); });
        auto tokens = co_await std::move(reading);
        // A failed read and a missing sign-in both skip the revocation; neither stops the
        // disconnection.
        if (tokens && *tokens) {
            Json body = {{"accessToken", (*tokens)->access}, {"grant", "revoke"}};
            auto revoked = co_await website(id, std::move(body));
            if (!revoked)
                spdlog::info("the GitHub sign-in was not revoked: {}", revoked.error().message);
        }
    }

    // The secrets go before the record: if deleting them fails, the connection is still listed and
    // can be disconnected again, instead of leaving secrets that no record points to.
    auto deleting = runtime.blocking([&] { return delete_tokens(id, account); });
    auto deleted = co_await std::move(deleting);
    if (!deleted)
        co_return deleted;

    // Works on the list as it is now, not on the copy read at the start, which may have gone stale
    // during the waits. A pair that is already gone is no error.
    auto removed = connectors.change_connections(db, [&](std::vector<Connection>& saved) -> Status {
        remove(saved, id, account);
        return ok();
    });
    if (!removed)
        co_return removed;
    // Comes after the removal, since a tool request arriving earlier could still find the record
    // and fill the caches again.
    connectors.forget(id, account);
    co_return ok();
}

platform::Task<Result<std::vector<mcp::Tool>>> connector_tools(store::Db& db,
                                                               Connectors& connectors,
                                                               std::string id, std::string account,
                                                               bool refresh) {
    FoundConnection found = CO_TRY(find_connection(db, id, account));
    // Without a saved record the tools are listed as for a connection that is not read-only.
    // Switched-off tools are not filtered out here; `connector_call` is what refuses them.
    const ReadOnly read_only =
        found.record && found.record->read_only ? ReadOnly::Yes : ReadOnly::No;
    co_return co_await connectors.tools_of(std::move(found.server), std::move(id),
                                           std::move(account), read_only, refresh);
}

platform::Task<Result<mcp::CallResult>> connector_call(store::Db& db, Connectors& connectors,
                                                       platform::ChatCancels& cancels,
                                                       std::string request_id, std::string id,
                                                       std::string account, std::string name,
                                                       Json arguments) {
    // Every check comes before anything reaches the server.
    FoundConnection found = CO_TRY(find_connection(db, id, account));
    const Server target = std::move(found.server);
    if (!found.record)
        co_return Error(std::string(k_not_connected));
    // The checks below use this one copy, so a setting changed while the call is under way does
    // not affect it.
    const Connection record = std::move(*found.record);
    if (std::ranges::find(record.off_tools, name) != record.off_tools.end())
        co_return fail("{} is turned off for this connector (Settings → Connectors).", name);
    const ReadOnly read_only = record.read_only ? ReadOnly::Yes : ReadOnly::No;

    // A built-in connector has a fixed list of tools, so an unknown or risky name is refused
    // without asking its server.
    if (const auto* builtin_server = std::get_if<BuiltinServer>(&target)) {
        const Builtin& entry = *builtin_server->entry;
        if (std::ranges::find(entry.tools, name) == entry.tools.end())
            co_return fail("{} isn't one of the tools this app uses.", name);
        if (std::ranges::find(entry.risky, name) != entry.risky.end() && !record.allow_risky)
            co_return Error(
                "Merging and deleting are turned off for this account: turn on \"Allow merging "
                "and deleting\" in Settings → Connectors.");
    } else {
        // An added server has no fixed list, so its own one decides. With `refresh` false the
        // cached list will do, and the server is asked only when there is none.
        auto listing = connectors.tools_of(target, id, account, read_only, false);
        auto listed = co_await std::move(listing);
        const std::vector<mcp::Tool> tools = CO_TRY(std::move(listed));
        if (!lists_tool(tools, name, false))
            co_return fail("{} has no tool named {}.", display_name(target), name);
    }
    // Applies to both kinds of server. Only the listing tells which tools are read-only, so a
    // built-in connector, whose listing was not needed above, may have to fetch it here.
    if (record.read_only) {
        auto listing = connectors.tools_of(target, id, account, ReadOnly::Yes, false);
        auto listed = co_await std::move(listing);
        const std::vector<mcp::Tool> tools = CO_TRY(std::move(listed));
        if (!lists_tool(tools, name, true))
            co_return Error(
                "This connector is set to read only: turn that off in Settings → Connectors to "
                "make changes.");
    }

    auto getting = connectors.client(target, id, account, read_only);
    auto got = co_await std::move(getting);
    ClientRef client = CO_TRY(std::move(got));

    // Registered only after the checks, so a refused call never holds a request id. From the next
    // line on, each way out gives the id back.
    platform::CancelFlag flag = CO_TRY(cancels.register_request(request_id));
    const RegisteredRequest request(cancels, request_id, std::move(flag));
    // A flag that is already set ends the call before a token is fetched or the tool is called.
    if (request.flag().cancelled())
        co_return Error("Stopped.");

    // `with_token` may run this twice, the second time with a renewed token after a refusal, so
    // the name and arguments are copied into each call rather than moved out.
    Connectors::TokenOperation<mcp::CallResult> calling_with = [client = std::move(client), name,
                                                                arguments](std::string token) {
        return call_tool(client, std::move(token), name, arguments);
    };
    auto calling =
        connectors.with_token<mcp::CallResult>(target, id, account, std::move(calling_with));
    // The race covers all of `with_token`, so a stop also ends the wait for a token or its
    // renewal, not just the tool call.
    auto raced = co_await unless_stopped(request.flag(), std::move(calling));
    if (!raced)
        co_return Error("Stopped.");
    co_return std::move(*raced);
}

// Installing no abort makes `replace_login` abort the sign-in that was running.
void connector_cancel_connect(Connectors& connectors) {
    connectors.replace_login(nullptr);
}

// The `state` and `arg` entries stand in the order of each function's parameters, so a parameter
// added or moved there must be added or moved here. The texts are the names the caller uses, such
// as "readOnly" for `read_only`.
void register_commands(CommandTable& table) {
    table.add("connectors_list", connectors_list, state<store::Db>());
    table.add("connectors_set_aside", connectors_set_aside, state<store::Db>());
    table.add("connectors_set_aside_dismiss", connectors_set_aside_dismiss, state<store::Db>());
    table.add("connector_rename", connector_rename, state<store::Db>(), state<Connectors>(),
              arg<std::string>("id"), arg<std::string>("account"), arg<std::string>("name"));
    table.add("connector_allow_risky", connector_allow_risky, state<store::Db>(),
              state<Connectors>(), arg<std::string>("id"), arg<std::string>("account"),
              arg<bool>("allow"));
    table.add("connector_set_read_only", connector_set_read_only, state<store::Db>(),
              state<Connectors>(), arg<std::string>("id"), arg<std::string>("account"),
              arg<bool>("readOnly"));
    table.add("connector_set_tools_off", connector_set_tools_off, state<store::Db>(),
              state<Connectors>(), arg<std::string>("id"), arg<std::string>("account"),
              arg<std::vector<std::string>>("off"));
    table.add("connector_disconnect", connector_disconnect, state<store::Db>(), state<Connectors>(),
              arg<std::string>("id"), arg<std::string>("account"));
    table.add("connector_tools", connector_tools, state<store::Db>(), state<Connectors>(),
              arg<std::string>("id"), arg<std::string>("account"), arg<bool>("refresh"));
    table.add("connector_call", connector_call, state<store::Db>(), state<Connectors>(),
              state<platform::ChatCancels>(), arg<std::string>("requestId"), arg<std::string>("id"),
              arg<std::string>("account"), arg<std::string>("name"), arg<Json>("arguments"));
    table.add("connector_cancel_connect", connector_cancel_connect, state<Connectors>());
}

}  // namespace talvoria::commands::connectors
