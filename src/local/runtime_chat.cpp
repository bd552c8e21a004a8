// A chat request to a running local model server, relayed to the page as it streams.

#include <fmt/core.h>

#include "cloud/relay.hpp"
#include "local/runtime.hpp"
#include "platform/text.hpp"

namespace talvoria::runtime {

namespace {

constexpr std::string_view k_not_responding =
    "The model isn't responding. Try again, or load it again on the Running page.";

}  // namespace

std::string error_message(std::string_view text) {
    if (auto parsed = platform::parse_lenient(text)) {
        const auto pointer = platform::Json::json_pointer("/error/message");
        if (parsed->contains(pointer) && (*parsed)[pointer].is_string())
            return (*parsed)[pointer].get<std::string>();
    }
    return std::string(platform::first_characters(text, 300));
}

platform::Task<Status> Runtime::chat(std::string role, platform::Json body,
                                     const platform::CancelFlag& cancel,
                                     std::function<void(std::string)> sink) {
    std::uint16_t port = 0;
    std::string key;
    std::optional<ServedModel> served;
    {
        // Only the look-up holds the table: the answer may stream for minutes, and starts and
        // stops of other roles must not wait for it.
        auto lock = co_await m_table_lock.lock();
        auto found = m_servers.find(role);
        if (found == m_servers.end())
            co_return fail("No local model is running for chat");
        port = found->second.port;
        key = found->second.key;
        served = found->second.served;
    }
    name_model(body, served);

    platform::http::Request request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
    request.set_header("Content-Type", "application/json");
    request.set_header("Authorization", "Bearer " + key, platform::http::Sensitive::Yes);
    request.body = body.dump(-1, ' ', false, platform::Json::error_handler_t::replace);

    relay::TextDecoder decoder;
    auto streaming =
        relay::stream(m_tasks, m_client, std::move(request), cancel, decoder, std::move(sink));
    relay::Outcome outcome = co_await std::move(streaming);
    switch (outcome.end) {
        case relay::Outcome::End::Finished:
        case relay::Outcome::End::Cancelled:
            co_return ok();
        case relay::Outcome::End::NoReply: {
            auto asking = stopped(role);
            auto sentence = co_await std::move(asking);
            co_return Error(sentence ? *sentence : std::string(k_not_responding));
        }
        case relay::Outcome::End::Refused:
            co_return Error(fmt::format("Chat request failed (HTTP {}): {}", outcome.status,
                                        error_message(outcome.body)));
        case relay::Outcome::End::CutOff: {
            auto asking = stopped(role);
            auto sentence = co_await std::move(asking);
            co_return Error(sentence ? *sentence : std::string(relay::k_cut_off));
        }
        case relay::Outcome::End::Failed:
            co_return Error(std::move(outcome.sentence));
    }
    co_return ok();
}

}  // namespace talvoria::runtime
