// One chat request of the state: the connection's key and address, the request with its
// authentication, and the streamed reply relayed to the page through the decoder of the
// provider's stream format.

#include "cloud/cloud.hpp"

#include <memory>
#include <utility>

#include "cloud/aws.hpp"
#include "cloud/keys.hpp"
#include "cloud/provider_errors.hpp"
#include "cloud/text.hpp"
#include "core/net_error.hpp"
#include "platform/text.hpp"

namespace talvoria::cloud {

using platform::Task;

namespace {

// Anthropic's Messages stream ends with a "message_stop" event (or an "error" event that says
// why it stopped). A stream that ends without either broke off, even when the connection closed
// cleanly, and answers the cut-off sentence instead of a silent, partial success.
class MessagesDecoder final : public relay::Decoder {
public:
    Result<std::string> push(std::string_view bytes) override {
        std::string text = m_chunks.push(bytes);
        observe(text);
        return text;
    }

    Result<std::string> finish() override {
        std::string rest = m_chunks.finish();
        observe(rest);
        if (!m_ended)
            return Error(std::string(relay::k_cut_off));
        return rest;
    }

private:
    // Only the start of a line is kept: the lines that mark the end are short.
    static constexpr std::size_t k_line_limit = 256;

    void observe(std::string_view text) {
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            std::string_view piece = text.substr(0, end);
            if (m_line.size() < k_line_limit)
                m_line.append(piece.substr(0, k_line_limit - m_line.size()));
            if (piece.size() > k_line_limit)
                m_line_too_long = true;
            if (end == std::string_view::npos)
                return;
            check_line();
            m_line.clear();
            m_line_too_long = false;
            text.remove_prefix(end + 1);
        }
    }

    void check_line() {
        if (m_line.size() >= k_line_limit || m_line_too_long)
            return;
        std::string_view line = m_line;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with("event:")) {
            std::string_view name = platform::trim_white_space(line.substr(6));
            if (name == "message_stop" || name == "error")
                m_ended = true;
        } else if (line.starts_with("data:")) {
            Json data = platform::parse_lenient(line.substr(5)).value_or(nullptr);
            const Json* type = platform::find_member(data, "type");
            if (type != nullptr && (*type == "message_stop" || *type == "error"))
                m_ended = true;
        }
    }

    relay::Utf8Chunks m_chunks;
    std::string m_line;
    bool m_line_too_long = false;
    bool m_ended = false;
};

// Bedrock's binary event stream, re-encoded as server-sent events. A stream that ends inside a
// message broke off.
class EventStreamDecoder final : public relay::Decoder {
public:
    Result<std::string> push(std::string_view bytes) override { return m_stream.push(bytes); }

    Result<std::string> finish() override {
        if (!m_stream.at_boundary())
            return Error(std::string(relay::k_cut_off));
        return std::string();
    }

private:
    aws::EventStream m_stream;
};

}  // namespace

std::unique_ptr<relay::Decoder> messages_decoder() {
    return std::make_unique<MessagesDecoder>();
}

std::unique_ptr<relay::Decoder> event_stream_decoder() {
    return std::make_unique<EventStreamDecoder>();
}

Task<Status> Cloud::chat(const platform::CancelFlag& cancel, std::string connection_id,
                         std::string model, Json body, bool ollama, relay::TextSink sink) {
    const Connection connection = CO_TRY(get(connection_id));
    CO_TRY(check_model(connection.kind, model));

    auto read_key = [connection] { return key_for(connection); };
    auto key_task = m_runtime.blocking(std::move(read_key));
    auto key_read = co_await std::move(key_task);
    auto key = CO_TRY(std::move(key_read));
    const KeySent key_sent = key ? KeySent::Yes : KeySent::No;

    std::string address;
    if (ollama && connection.kind == Kind::Custom) {
        address = ollama_chat_url(connection.settings.base_url);
    } else {
        address = CO_TRY(chat_url(m_endpoints, connection, model));
    }

    auto prepare_task =
        prepare(connection, "POST", std::move(address), body.dump(), std::move(key));
    auto prepared = co_await std::move(prepare_task);
    auto request = CO_TRY(std::move(prepared));

    std::unique_ptr<relay::Decoder> decoder;
    if (connection.kind == Kind::Bedrock)
        decoder = event_stream_decoder();
    else if (connection.kind == Kind::Anthropic ||
             (connection.kind == Kind::Vertex && model.starts_with("claude")))
        decoder = messages_decoder();
    else
        decoder = std::make_unique<relay::TextDecoder>();

    auto stream_task =
        relay::stream(m_runtime, m_client, std::move(request), cancel, *decoder, std::move(sink));
    relay::Outcome outcome = co_await std::move(stream_task);
    switch (outcome.end) {
        case relay::Outcome::End::Finished:
        case relay::Outcome::End::Cancelled:
            co_return ok();
        case relay::Outcome::End::NoReply:
            co_return Error(web::net_error(k_unreachable, *outcome.failure));
        case relay::Outcome::End::Refused:
            if (connection.kind == Kind::Hosted)
                co_return Error(hosted_error(outcome.status, outcome.body));
            co_return check_status(outcome.status, outcome.body, key_sent);
        case relay::Outcome::End::CutOff:
            if (connection.kind == Kind::Bedrock)
                co_return Error(web::net_error("The answer was cut off", *outcome.failure));
            co_return Error(std::string(relay::k_cut_off));
        case relay::Outcome::End::Failed:
            co_return Error(std::move(outcome.sentence));
    }
    co_return ok();
}

}  // namespace talvoria::cloud
