/*
 * Connects the page's cloud commands to the shared `Cloud` state and keeps the stored list in step
 * with it. `load` builds the state from the settings row; the delete and save commands change the
 * state first and write the row through `persist` only when that succeeded. A chat registers its
 * request id for cancelling, then relays the reply through a sink that hands each piece to the
 * page's channel.
 */
#include "cloud/cloud_commands.hpp"

#include <exception>
#include <utility>

#include "commands/registry.hpp"
#include "store/store.hpp"

namespace talvoria::commands::cloud {

namespace {

// The settings row that holds the saved connections.
constexpr std::string_view k_connections_key = "cloud.connections";

// Forgets the request id when the command ends, however it ends.
class Registration {
public:
    // Takes over an id that is already registered. Copying is deleted because each copy would
    // report the same request as done again.
    Registration(platform::ChatCancels& cancels, std::string request_id, platform::CancelFlag flag)
        : m_cancels(cancels), m_request_id(std::move(request_id)), m_flag(std::move(flag)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { m_cancels.done(m_request_id, m_flag); }

private:
    platform::ChatCancels& m_cancels;
    std::string m_request_id;
    platform::CancelFlag m_flag;
};

}  // namespace

platform::Task<Status> cloud_chat(talvoria::cloud::Cloud& cloud, platform::ChatCancels& cancels,
                                  std::string request_id, std::string connection_id,
                                  std::string model, shell::Json body, std::optional<bool> ollama,
                                  shell::Channel on_chunk) {
    // When registering fails, the command returns before `registration` exists, so `done` is not
    // called for an id this call does not hold. From the next line on, every exit calls it,
    // including the early return for a cancelled request.
    auto flag = CO_TRY(cancels.register_request(request_id));
    Registration registration(cancels, request_id, flag);
    if (flag.cancelled())
        co_return ok();

    // The answer goes no faster than the page takes it; a cancel ends the wait at once.
    auto sink = [on_chunk, flag](std::string text) {
        // A piece that cannot be delivered is dropped: the page has gone, and the answer with it.
        try {
            // The check refers to the sink's own copy of the flag, so it is valid only while this
            // call runs.
            on_chunk.send(shell::Json(std::move(text)),
                          [&flag] { return flag.cancelled() || flag.closed(); });
        } catch (const std::exception&) {
        }
    };
    // `Cloud::chat` takes the flag by reference. The local `flag` lives in this coroutine's frame
    // and so outlasts the awaited chat. A missing `ollama` counts as false.
    auto chat = cloud.chat(flag, std::move(connection_id), std::move(model), std::move(body),
                           ollama.value_or(false), std::move(sink));
    co_return co_await std::move(chat);
}

Result<std::shared_ptr<talvoria::cloud::Cloud>> load(store::Db& db, platform::Runtime& runtime) {
    auto stored = db.with([](platform::sqlite::Connection& connection) {
        return store::get_setting(connection, k_connections_key);
    });
    // A missing row and a failed read both start an empty list here; only the failed read also
    // blocks changes below.
    auto cloud =
        TRY(talvoria::cloud::Cloud::create(runtime, stored.ok() ? stored.value() : std::nullopt));
    // Starting from an empty list would let the next change overwrite every stored connection.
    if (!stored.ok())
        cloud->set_stored_list_unread();
    return cloud;
}

Status persist(store::Db& db, const talvoria::cloud::Cloud& cloud) {
    if (!cloud.stored_list_read())
        return Error(std::string(talvoria::cloud::Cloud::k_list_unread));
    // The text is built before database access is taken, so the list's lock is already released
    // and the two are not held together.
    const std::string text = cloud.saved_json();
    auto access = TRY(db.access());
    TRY(store::put_setting(access.connection(), k_connections_key, text));
    return ok();
}

std::vector<talvoria::cloud::ConnectionView> cloud_connections(talvoria::cloud::Cloud& cloud) {
    return cloud.list();
}

Status cloud_connection_delete(talvoria::cloud::Cloud& cloud, store::Db& db, std::string id) {
    // A failed removal returns here and leaves the row as it was. Removing a built-in connection's
    // key also goes on to `persist`, which then writes the list without a change to it.
    TRY(cloud.remove(id));
    return persist(db, cloud);
}

platform::Task<Result<talvoria::cloud::Saved>> cloud_connection_save(
    talvoria::cloud::Cloud& cloud, store::Db& db, talvoria::cloud::Connection connection,
    std::optional<std::string> secret) {
    auto save = cloud.save(std::move(connection), std::move(secret));
    auto finished = co_await std::move(save);
    auto saved = CO_TRY(std::move(finished));
    // The kind is read from the result because `connection` was moved into `save`. Saving the
    // hosted connection writes no row.
    if (saved.connection.connection.kind != talvoria::cloud::Kind::Hosted)
        CO_TRY(persist(db, cloud));
    co_return std::move(saved);
}

platform::Task<Result<std::vector<talvoria::cloud::CloudModelInfo>>> cloud_models(
    talvoria::cloud::Cloud& cloud, std::string id) {
    auto models = cloud.models(std::move(id));
    co_return co_await std::move(models);
}

// The entries after each function follow its parameter order. In `cloud_chat`, "requestId",
// "connectionId" and "model" are all strings, so swapping two of them would still compile and pass
// the wrong values. The quoted names are what the page sends, so they must change together with
// it.
void register_commands(CommandTable& table) {
    table.add("cloud_chat", cloud_chat, state<talvoria::cloud::Cloud>(),
              state<platform::ChatCancels>(), arg<std::string>("requestId"),
              arg<std::string>("connectionId"), arg<std::string>("model"), arg<Json>("body"),
              arg<std::optional<bool>>("ollama"), channel<std::string>("onChunk"));
    table.add("cloud_connections", cloud_connections, state<talvoria::cloud::Cloud>());
    table.add("cloud_connection_delete", cloud_connection_delete, state<talvoria::cloud::Cloud>(),
              state<store::Db>(), arg<std::string>("id"));
    table.add("cloud_connection_save", cloud_connection_save, state<talvoria::cloud::Cloud>(),
              state<store::Db>(), arg<talvoria::cloud::Connection>("connection"),
              arg<std::optional<std::string>>("secret"));
    table.add("cloud_models", cloud_models, state<talvoria::cloud::Cloud>(),
              arg<std::string>("id"));
}

}  // namespace talvoria::commands::cloud
