/*
 * Adds a remote MCP server in two steps joined by one shared value, the pending server held in
 * `Connectors`. A probe that can list the server's tools stores it there, and so does the
 * background task behind the browser sign-in. The add reads it back, refuses any other address,
 * writes the tokens and then the connection record, and clears it. An add therefore works only
 * after a successful probe or sign-in for that address. The last function binds these handlers to
 * the names and arguments the page calls them with.
 */
#include "connectors/custom_connectors_commands.hpp"

#include <algorithm>
#include <utility>

#include "commands/registry.hpp"
#include "connectors/custom_connectors_sign_in.hpp"
#include "platform/text.hpp"
#include "store/db.hpp"

namespace talvoria::commands::custom_connectors {

using ::talvoria::custom_connectors::account_of;
using ::talvoria::custom_connectors::checked_name;
using ::talvoria::custom_connectors::checked_url;
using ::talvoria::custom_connectors::client_document;
using ::talvoria::custom_connectors::discover;
using ::talvoria::custom_connectors::http;
using ::talvoria::custom_connectors::new_id;
using ::talvoria::custom_connectors::pasted_token;
using ::talvoria::custom_connectors::Pending;
using ::talvoria::custom_connectors::Probe;
using ::talvoria::custom_connectors::sign_in_needs;

platform::Task<Result<Probe>> connector_probe(::talvoria::connectors::Connectors& connectors,
                                              std::string url, std::optional<std::string> token) {
    const platform::WebUrl address = CO_TRY(checked_url(url));
    const std::string text = address.href();
    // A missing token is handled as an empty text; from here on, an empty `access` means the
    // server is asked without one.
    const std::string access = CO_TRY(pasted_token(token.value_or("")));

    auto client = CO_TRY(mcp::McpClient::create(text, {}));
    auto listing = client->list_tools(access);
    auto listed = co_await std::move(listing);
    if (listed) {
        std::optional<::talvoria::connectors::Tokens> tokens;
        if (!access.empty()) {
            tokens.emplace();
            tokens->access = access;
        }
        // The tools are copied into the pending server first and moved into the answer afterwards;
        // the other way round would store an emptied list.
        connectors.replace_pending(Pending{text, std::move(tokens), *listed});
        co_return Probe{text, "ready", std::move(listed).value()};
    }
    // Only an Unauthorized answer leads on to looking for a sign-in. Other failures, such as an
    // unreachable server, end the probe with their own sentence.
    if (listed.error().kind() != mcp::McpError::Kind::Unauthorized)
        co_return Error(listed.error().sentence());
    if (!access.empty())
        co_return Error("The server refused this token. Check it and try again.");

    auto sign_in_client = CO_TRY(http(address));
    auto discovering = discover(std::move(sign_in_client), address);
    auto discovered = co_await std::move(discovering);
    auto found = CO_TRY(std::move(discovered));
    // Nothing was found that describes a sign-in, so the page is told that only a pasted token can
    // help.
    if (!found)
        co_return Probe{text, "token", {}};
    co_return Probe{text, std::string(sign_in_needs(*found, client_document())), {}};
}

Result<::talvoria::connectors::Connection> connector_add_custom(
    store::Db& db, ::talvoria::connectors::Connectors& connectors, std::string name,
    std::string url, std::optional<std::string> replace) {
    std::string accepted = TRY(checked_name(name));
    auto pending = connectors.pending();
    // The texts are compared exactly. The stored address is the `href()` of the checked one, as
    // returned in the `Probe`, so the caller must send that back; a spelling that differs by a
    // trailing slash is refused.
    if (!pending || pending->url != url)
        return Error("Check the address again first.");
    platform::WebUrl address = TRY(platform::parse_web_url(pending->url));
    const std::string account = account_of(address);

    auto list = TRY(::talvoria::connectors::connections(db));
    std::string id;
    if (replace) {
        // Only records that have a `url` can be replaced, so the id of a built-in connection such
        // as GitHub counts as not found.
        auto found =
            std::ranges::find_if(list, [&](const ::talvoria::connectors::Connection& record) {
                return record.id == *replace && record.url.has_value();
            });
        if (found == list.end())
            return Error(std::string(::talvoria::connectors::k_not_connected));
        // The account is derived from the address, and tokens are stored under id and account. An
        // unchanged address keeps a reconnected server under the pair it already has.
        if (*found->url != url)
            return Error(
                "Reconnecting signs in to the same address. For another address, add a new "
                "connector.");
        id = *replace;
    } else {
        id = new_id();
    }

    // The sign-in reaches the keychain before the record that needs it.
    if (pending->tokens)
        TRY(::talvoria::connectors::save_tokens(id, account, *pending->tokens));
    else
        TRY(::talvoria::connectors::delete_tokens(id, account));

    ::talvoria::connectors::Connection record;
    record.id = id;
    record.account = account;
    record.name = accepted;
    record.url = pending->url;
    record.connected_at = ::talvoria::connectors::now();
    // Answering `saved_list.back()` relies on `upsert` leaving the record last in the list.
    auto saved = TRY(connectors.change_connections(
        db,
        [&](std::vector<::talvoria::connectors::Connection>& saved_list)
            -> Result<::talvoria::connectors::Connection> {
            ::talvoria::connectors::upsert(saved_list, record);
            // A reconnected server keeps its read-only flag and switched-off tools, and the page
            // shows them: answer the record as saved, not as built.
            return saved_list.back();
        }));

    // Cleared only after the save succeeded: an error further up leaves the pending server in
    // place, so the add can be repeated without another probe.
    connectors.replace_pending(std::nullopt);
    // The next use builds a new client with the saved sign-in; the probe's tools serve until then.
    connectors.forget(id, account);
    // Cached after `forget`, so that forgetting the old state can't take the new tools with it.
    connectors.cache_tools(id, account, std::move(pending->tools));
    return saved;
}

platform::Task<Status> connector_sign_in(shell::AppHandle& app,
                                         ::talvoria::connectors::Connectors& connectors,
                                         std::string url, std::optional<std::string> client_id,
                                         std::optional<std::string> client_secret) {
    ::talvoria::custom_connectors::SignInOptions options;
    options.client_document = client_document();
    auto signing = ::talvoria::custom_connectors::sign_in(
        app, connectors, std::move(url), std::move(client_id), std::move(client_secret),
        std::move(options));
    // Success here means only that the browser was asked to open. The outcome comes later as a
    // `connector-signed-in` or `connector-connect-error` event.
    co_return co_await std::move(signing);
}

// The entries after each handler follow the order of its parameters. The texts are the names the
// page sends, which can differ from the C++ ones: `clientId` fills `client_id`.
void register_commands(CommandTable& table) {
    table.add("connector_probe", connector_probe, state<::talvoria::connectors::Connectors>(),
              arg<std::string>("url"), arg<std::optional<std::string>>("token"));
    table.add("connector_add_custom", connector_add_custom, state<store::Db>(),
              state<::talvoria::connectors::Connectors>(), arg<std::string>("name"),
              arg<std::string>("url"), arg<std::optional<std::string>>("replace"));
    table.add("connector_sign_in", connector_sign_in, app_handle(),
              state<::talvoria::connectors::Connectors>(), arg<std::string>("url"),
              arg<std::optional<std::string>>("clientId"),
              arg<std::optional<std::string>>("clientSecret"));
}

}  // namespace talvoria::commands::custom_connectors
