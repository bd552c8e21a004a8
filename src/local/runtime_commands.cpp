/*
 * Turns the page's commands into calls on the engine runtime and sends progress and answer text
 * back while they run. `register_commands` binds each handler's parameters to shared state, the
 * app handle, a request argument or a channel. Loads and installs emit events from callbacks while
 * the handler waits for the result. A chat is first registered under its request id, and the flag
 * it gets is shared by the runtime, the sink's wait for the page and the registration that is
 * released at the end.
 */
#include "local/runtime_commands.hpp"

#include <exception>
#include <utility>

#include "commands/registry.hpp"

namespace talvoria::commands::runtime {

namespace {

// Forgets the request id when the chat ends, however it ends.
class ChatRegistration {
public:
    // To be built only after `register_request` succeeded, since the destructor calls `done`
    // without asking. The table is held by reference and must outlive this object.
    ChatRegistration(platform::ChatCancels& cancels, std::string request_id,
                     platform::CancelFlag flag)
        : m_cancels(cancels), m_request_id(std::move(request_id)), m_flag(std::move(flag)) {}
    // A copy would report the same request as done twice.
    ChatRegistration(const ChatRegistration&) = delete;
    ChatRegistration& operator=(const ChatRegistration&) = delete;
    ~ChatRegistration() { m_cancels.done(m_request_id, m_flag); }

private:
    platform::ChatCancels& m_cancels;
    std::string m_request_id;
    platform::CancelFlag m_flag;
};

}  // namespace

platform::Task<Result<talvoria::runtime::ServerInfo>> server_start(
    const talvoria::models::ModelDirs& dirs, talvoria::runtime::Runtime& engines,
    shell::AppHandle& app, talvoria::runtime::StartServer request, std::string file) {
    // The callback refers to `app`, which has to stay valid until the load awaited below has
    // ended.
    auto progress = [&app](const talvoria::runtime::LoadProgress& loaded) {
        app.emit("server-progress", Json(loaded));
    };
    auto starting = talvoria::runtime::start_server(engines, dirs, std::move(request),
                                                    std::move(file), progress);
    co_return co_await std::move(starting);
}

platform::Task<std::vector<talvoria::runtime::ServerInfo>> servers_list(
    talvoria::runtime::Runtime& engines) {
    co_return co_await engines.list();
}

platform::Task<void> server_stop(talvoria::runtime::Runtime& engines, std::string role) {
    co_await engines.stop(std::move(role));
}

platform::Task<Status> runtime_ensure(talvoria::runtime::Runtime& engines, shell::AppHandle& app,
                                      std::string backend, std::vector<std::string> assets) {
    auto progress = [&app](const talvoria::runtime::RuntimeProgress& installing) {
        app.emit("runtime-progress", Json(installing));
    };
    auto ensuring = engines.ensure(std::move(backend), std::move(assets), progress);
    auto installed = co_await std::move(ensuring);
    // The path of the installed program is dropped here; the page learns only whether the install
    // succeeded.
    CO_TRY(std::move(installed));
    co_return ok();
}

platform::Task<Result<std::string>> local_chat(talvoria::runtime::Runtime& engines,
                                               platform::ChatCancels& cancels,
                                               std::string request_id, std::string role,
                                               shell::Json body, shell::Channel on_chunk) {
    // A refused registration returns before the guard below exists, so `done` is not called for an
    // id this call didn't register.
    auto flag = CO_TRY(cancels.register_request(request_id));
    // From here on each way out, the early returns included, releases the request id.
    ChatRegistration registration(cancels, request_id, flag);
    // The flag can already be set when it is handed out; the model is then not asked at all.
    if (flag.cancelled())
        co_return std::string();

    // The answer goes no faster than the page takes it; a cancel ends the wait at once.
    auto sink = [on_chunk, flag](std::string text) {
        // A piece that cannot be delivered is dropped: the page has gone, and the answer with it.
        try {
            on_chunk.send(shell::Json(std::move(text)),
                          [&flag] { return flag.cancelled() || flag.closed(); });
        } catch (const std::exception&) {
        }
    };
    auto chatting = engines.chat(std::move(role), std::move(body), flag, std::move(sink));
    auto chatted = co_await std::move(chatting);
    CO_TRY(std::move(chatted));
    // The text is empty because the answer itself has already gone out through the channel.
    co_return std::string();
}

void register_commands(CommandTable& table) {
    // The bindings follow the order of the handler's parameters, so both must change together. The
    // quoted argument names are the page's keys: "requestId" fills `request_id`.
    table.add("server_start", server_start, state<talvoria::models::ModelDirs>(),
              state<talvoria::runtime::Runtime>(), app_handle(),
              arg<talvoria::runtime::StartServer>("request"), arg<std::string>("file"));
    table.add("runtime_ensure", runtime_ensure, state<talvoria::runtime::Runtime>(), app_handle(),
              arg<std::string>("backend"), arg<std::vector<std::string>>("assets"));
    table.add("local_chat", local_chat, state<talvoria::runtime::Runtime>(),
              state<platform::ChatCancels>(), arg<std::string>("requestId"),
              arg<std::string>("role"), arg<Json>("body"), channel<std::string>("onChunk"));
    table.add("servers_list", servers_list, state<talvoria::runtime::Runtime>());
    table.add("server_stop", server_stop, state<talvoria::runtime::Runtime>(),
              arg<std::string>("role"));
}

}  // namespace talvoria::commands::runtime
