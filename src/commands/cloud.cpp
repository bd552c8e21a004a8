/*
 * Connects the page's chat command to the provider code: it registers the request id, starts the
 * chat and sends each piece of the answer to the page's channel as a JSON string. The registration
 * lives in the coroutine's frame and so covers the whole awaited chat.
 */
#include "commands/cloud.hpp"

#include <exception>
#include <utility>

#include "commands/registry.hpp"

namespace talvoria::commands::cloud {

namespace {

// Forgets the request id when the command ends, however it ends.
class Registration {
public:
    Registration(local::ChatCancels& cancels, std::string request_id, local::CancelFlag flag)
        : m_cancels(cancels), m_request_id(std::move(request_id)), m_flag(std::move(flag)) {}
    // A copy would report the same request as done twice.
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { m_cancels.done(m_request_id, m_flag); }

private:
    local::ChatCancels& m_cancels;
    std::string m_request_id;
    local::CancelFlag m_flag;
};

}  // namespace

platform::Task<Status> cloud_chat(talvoria::cloud::Cloud& cloud, local::ChatCancels& cancels,
                                  std::string request_id, std::string connection_id,
                                  std::string model, shell::Json body, std::optional<bool> ollama,
                                  shell::Channel on_chunk) {
    auto flag = cancels.register_request(request_id);
    if (!flag.ok())
        co_return std::move(flag).error();
    // Created only once registering has succeeded, so a refused request does not release an id it
    // never held.
    Registration registration(cancels, request_id, flag.value());
    // A cancel may already be in force here; the command then ends as a success without contacting
    // the provider.
    if (flag->cancelled())
        co_return ok();

    auto sink = [on_chunk](std::string text) {
        // A piece that cannot be delivered is dropped: the page has gone, and the answer with it.
        try {
            on_chunk.send(shell::Json(std::move(text)));
        } catch (const std::exception&) {
        }
    };
    // A missing `ollama` argument counts as false.
    auto chat = cloud.chat(flag.value(), std::move(connection_id), std::move(model),
                           std::move(body), ollama.value_or(false), std::move(sink));
    co_return co_await std::move(chat);
}

void register_commands(CommandTable& table) {
    table.add("cloud_chat", cloud_chat, state<talvoria::cloud::Cloud>(),
              state<local::ChatCancels>(), arg<std::string>("requestId"),
              arg<std::string>("connectionId"), arg<std::string>("model"), arg<Json>("body"),
              arg<std::optional<bool>>("ollama"), channel<std::string>("onChunk"));
}

}  // namespace talvoria::commands::cloud
