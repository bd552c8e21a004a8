#include "connectors/connectors_commands.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>

#include "commands/registry.hpp"
#include "connectors/custom_connectors.hpp"
#include "core/account.hpp"
#include "core/web.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "store/db.hpp"

namespace talvoria::connectors {

namespace {

// The longest tool name kept in a connection's switched-off list, in bytes.
constexpr std::size_t k_tool_name_limit = 200;

// The frame of every change command: the one record of (id, account) is changed in the saved
// list, the list written back, and the changed record answered.
template <typename Change>
Result<Connection> change_one(store::Db& db, std::string_view id, std::string_view account,
                              Change&& change) {
    return change_connections(db, [&](std::vector<Connection>& list) -> Result<Connection> {
        auto found = std::ranges::find_if(list, [&](const Connection& record) {
            return record.id == id && record.account == account;
        });
        if (found == list.end())
            return Error(std::string(k_not_connected));
        TRY(change(*found));
        return *found;
    });
}

}  // namespace

platform::Task<Result<std::string>> website(std::string connector_id, Json body) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    std::string path = fmt::format("api/account/connectors/{}/token", connector_id);
    // The device token comes from the keychain, which blocks.
    auto preparing = runtime.blocking([&] { return account::device_request("POST", path); });
    auto prepared = co_await std::move(preparing);
    if (!prepared)
        co_return std::move(prepared).error();
    prepared->request.set_header("Content-Type", "application/json");
    prepared->request.body = body.dump();
    auto sending = platform::http::send_async(runtime, std::move(prepared->client),
                                              std::move(prepared->request));
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return Error(web::net_error("Couldn't reach the account website", sent.error()));
    const int status = sent->status;
    if (status >= 200 && status <= 299)
        co_return std::move(sent->body);
    if (status == 401)
        co_return Error("Your account sign-in has expired. Sign in again (Settings → Account).");
    if (status == 429)
        co_return Error("Too many attempts. Wait a minute and try again.");
    auto refusal = Json::parse(sent->body, nullptr, false);
    if (refusal.is_object()) {
        auto error = refusal.find("error");
        if (error != refusal.end() && error->is_string())
            co_return Error(error->get<std::string>());
    }
    co_return fail("The account website answered HTTP {}.", status);
}

Result<std::vector<Connection>> connectors_list(store::Db& db) {
    return connections(db);
}

Result<Connection> connector_rename(store::Db& db, std::string id, std::string account,
                                    std::string name) {
    std::string accepted = TRY(custom_connectors::checked_name(name));
    return change_one(db, id, account, [&](Connection& record) -> Status {
        if (!record.url && !record.command)
            return Error("Only connectors you added can be renamed.");
        record.name = accepted;
        return ok();
    });
}

Result<Connection> connector_allow_risky(store::Db& db, std::string id, std::string account,
                                         bool allow) {
    return change_one(db, id, account, [&](Connection& record) -> Status {
        record.allow_risky = allow;
        return ok();
    });
}

Result<Connection> connector_set_read_only(store::Db& db, Connectors& connectors, std::string id,
                                           std::string account, bool read_only) {
    auto changed = TRY(change_one(db, id, account, [&](Connection& record) -> Status {
        record.read_only = read_only;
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

Result<Connection> connector_set_tools_off(store::Db& db, std::string id, std::string account,
                                           std::vector<std::string> off) {
    std::erase_if(off, [](const std::string& name) {
        return name.empty() || name.size() > k_tool_name_limit;
    });
    std::ranges::sort(off);
    off.erase(std::unique(off.begin(), off.end()), off.end());
    return change_one(db, id, account, [&](Connection& record) -> Status {
        record.off_tools = off;
        return ok();
    });
}

platform::Task<Status> connector_disconnect(store::Db& db, Connectors& connectors, std::string id,
                                            std::string account) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto list = connections(db);
    if (!list)
        co_return std::move(list).error();
    bool by_token = false;
    for (const Connection& record : *list) {
        if (record.id == id && record.account == account) {
            by_token = record.by_token;
            break;
        }
    }

    // A browser sign-in of GitHub is handed back to the account website. The disconnection goes
    // on whatever the outcome: the user may be offline or signed out.
    if (id == "github" && !by_token) {
        auto reading = runtime.blocking([&] { return load_tokens(id, account); });
        auto tokens = co_await std::move(reading);
        if (tokens && *tokens) {
            Json body = {{"accessToken", (*tokens)->access}, {"grant", "revoke"}};
            auto revoked = co_await website(id, std::move(body));
            if (!revoked)
                spdlog::info("the GitHub sign-in was not revoked: {}", revoked.error().message);
        }
    }

    auto deleting = runtime.blocking([&] { return delete_tokens(id, account); });
    auto deleted = co_await std::move(deleting);
    if (!deleted)
        co_return deleted;

    auto removed = change_connections(db, [&](std::vector<Connection>& saved) -> Status {
        remove(saved, id, account);
        return ok();
    });
    if (!removed)
        co_return removed;
    connectors.forget(id, account);
    co_return ok();
}

void connector_cancel_connect(Connectors& connectors) {
    connectors.replace_login(nullptr);
}

void register_commands(commands::CommandTable& table) {
    using commands::arg;
    using commands::state;
    table.add("connectors_list", connectors_list, state<store::Db>());
    table.add("connector_rename", connector_rename, state<store::Db>(), arg<std::string>("id"),
              arg<std::string>("account"), arg<std::string>("name"));
    table.add("connector_allow_risky", connector_allow_risky, state<store::Db>(),
              arg<std::string>("id"), arg<std::string>("account"), arg<bool>("allow"));
    table.add("connector_set_read_only", connector_set_read_only, state<store::Db>(),
              state<Connectors>(), arg<std::string>("id"), arg<std::string>("account"),
              arg<bool>("readOnly"));
    table.add("connector_set_tools_off", connector_set_tools_off, state<store::Db>(),
              arg<std::string>("id"), arg<std::string>("account"),
              arg<std::vector<std::string>>("off"));
    table.add("connector_disconnect", connector_disconnect, state<store::Db>(), state<Connectors>(),
              arg<std::string>("id"), arg<std::string>("account"));
    table.add("connector_cancel_connect", connector_cancel_connect, state<Connectors>());
}

}  // namespace talvoria::connectors
