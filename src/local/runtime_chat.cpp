// A chat request to a running local model server, relayed to the page as it streams.

#include <fmt/core.h>

#include "cloud/relay.hpp"
#include "local/runtime.hpp"
#include "platform/text.hpp"

namespace talvoria::runtime {

namespace {

// Used by `chat` when the request got no reply and `stopped` has no sentence of its own for the
// role.
constexpr std::string_view k_not_responding =
    "The model isn't responding. Try again, or load it again on the Running page.";

constexpr std::string_view k_forward_not_responding = "The model isn't responding. Try again.";

constexpr std::string_view k_not_listening =
    "The model server isn't taking requests any more. Load the model again to continue.";
constexpr std::string_view k_port_taken =
    "Another program is listening on the model server's port, so nothing was sent to it. Load "
    "the model again to continue.";

// The status and content type a forwarded answer goes out with.
int forwarded_status(int status) {
    // Only three-digit values go out as they came: 200 and 404 pass, while 0 or 1000 turns into
    // 502, so the receiver gets a status it can parse.
    return status >= 100 && status <= 999 ? status : 502;
}

std::string forwarded_type(const platform::http::Response& head) {
    // The engine's own type is kept only when present and made of visible ASCII; otherwise the
    // answer is labelled JSON, so no stray bytes end up in the forwarded header.
    auto type = head.header("Content-Type");
    if (type && platform::is_visible_ascii(*type))
        return std::string(*type);
    return "application/json";
}

}  // namespace

// Looks up the role's server, checks that its port still belongs to the child process, and hands
// back the port, key and served name. `chat` and `forward` both call it first and build their
// requests from nothing else. `missing` is the sentence for a role that has no entry.
platform::Task<Result<Runtime::Reached>> Runtime::reach(const std::string& role,
                                                        std::string_view missing) {
    // Only the look-up and the check hold the table: the answer may stream for minutes, and
    // starts and stops of other roles must not wait for it.
    auto lock = co_await m_table_lock.lock();
    auto found = m_servers.find(role);
    if (found == m_servers.end())
        co_return Error(std::string(missing));
    // This reference points into the table, so it holds only while the lock is held and the entry
    // is not erased.
    Server& server = found->second;
    // The port is only a number: once the server has ended, anyone may listen on it, and the
    // message and the key would go to them.
    const platform::ServerCheck check = server.child.check(server.port);
    switch (check.outcome) {
        case platform::ServerCheck::Outcome::Serving:
            co_return Reached{server.port, server.key, server.served};
        case platform::ServerCheck::Outcome::Ended: {
            // The sentence is built before the erase, because `server` and its tail belong to the
            // entry that the next step destroys.
            std::string sentence =
                stopped_sentence(*server.tail, "stopped while answering", check.status);
            m_servers.erase(found);
            co_return Error(std::move(sentence));
        }
        // Only an ended child loses its entry; here the entry stays in the table and just the
        // request is turned down.
        case platform::ServerCheck::Outcome::NotListening:
            co_return Error(std::string(k_not_listening));
        case platform::ServerCheck::Outcome::PortTaken:
            break;
    }
    // A port that isn't the child's ends up here. When the check brings a failure text of its own,
    // that is reported in place of the general sentence.
    if (check.failure)
        co_return fail("{}, so nothing was sent to the model.", *check.failure);
    co_return Error(std::string(k_port_taken));
}

// Takes the message out of an error body: {"error":{"message":"too long"}} gives "too long". A
// body of another shape, such as {"error":"busy"}, comes back as its own text, cut to 300
// characters.
std::string error_message(std::string_view text) {
    if (auto parsed = platform::parse_lenient(text)) {
        const auto pointer = platform::Json::json_pointer("/error/message");
        // `contains` has to come first: indexing by a pointer would add a missing member, or throw
        // where the parent is a plain string.
        if (parsed->contains(pointer) && (*parsed)[pointer].is_string())
            return (*parsed)[pointer].get<std::string>();
    }
    return std::string(platform::first_characters(text, 300));
}

// Streams one answer into `sink` and maps how the transfer ended to a status. A cancelled chat is
// ok just like a finished one, so a caller that needs to tell them apart must look at its own
// flag.
platform::Task<Status> Runtime::chat(std::string role, platform::Json body,
                                     const platform::CancelFlag& cancel,
                                     std::function<void(std::string)> sink) {
    // `reach` takes the role by reference. It stays whole in this coroutine's frame, and the
    // failure cases below need it again.
    auto reaching = reach(role, "No local model is running for chat");
    auto reached = co_await std::move(reaching);
    const Reached target = CO_TRY(std::move(reached));
    // Must come before the body is turned into text below, or a change to it would not reach the
    // request.
    name_model(body, target.served);

    platform::http::Request request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", target.port);
    request.set_header("Content-Type", "application/json");
    request.set_header("Authorization", "Bearer " + target.key, platform::http::Sensitive::Yes);
    // Invalid UTF-8 in the page's text is replaced by a substitute character; the default handling
    // would throw instead.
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
            // The answer broke off partway, so the cause may be the server ending; a sentence from
            // `stopped` takes precedence over the general one.
            auto asking = stopped(role);
            auto sentence = co_await std::move(asking);
            co_return Error(sentence ? *sentence : std::string(relay::k_cut_off));
        }
        case relay::Outcome::End::Failed:
            co_return Error(std::move(outcome.sentence));
    }
    co_return ok();
}

// Passes one answer on to `sink`, with `head` called at most once and before any piece. Refused
// means the sink was never touched, so the caller can still send an answer of its own; after
// BrokeOff a head may already be out.
platform::Task<Forwarded> Runtime::forward(std::string role, std::string path, platform::Json body,
                                           platform::http::CancelToken cancel, ForwardSink sink) {
    auto reaching = reach(role, "That model isn't running.");
    auto reached = co_await std::move(reaching);
    if (!reached.ok())
        co_return Forwarded{Forwarded::End::Refused, std::move(reached).error().message};
    const Reached target = std::move(reached).value();
    // Only MLX servers are started with a model name to serve.
    if (target.served && path != "/v1/chat/completions") {
        co_return Forwarded{Forwarded::End::Refused,
                            "This model runs on MLX, which answers only /v1/chat/completions."};
    }
    name_model(body, target.served);

    platform::http::Request request;
    request.method = "POST";
    // The path is appended as it stands, so it must begin with a slash.
    request.url = fmt::format("http://127.0.0.1:{}{}", target.port, path);
    request.set_header("Content-Type", "application/json");
    request.set_header("Authorization", "Bearer " + target.key, platform::http::Sensitive::Yes);
    request.body = body.dump(-1, ' ', false, platform::Json::error_handler_t::replace);

    // Written on the transfer's thread only; read here once the transfer has ended.
    bool headed = false;
    // The handler refers to `headed` and `sink` in this coroutine's frame, which stays alive
    // because the transfer is awaited below.
    platform::http::ChunkHandler on_chunk = [&headed, &sink](const platform::http::Response& head,
                                                             std::string_view chunk) {
        if (!headed) {
            headed = true;
            sink.head(forwarded_status(head.status), forwarded_type(head));
        }
        // An empty chunk can still bring the head, but it is not passed on as a piece.
        if (!chunk.empty())
            sink.piece(chunk);
        return platform::http::Flow::Continue;
    };
    auto streaming = platform::http::stream_async(m_tasks, m_client, std::move(request),
                                                  std::move(on_chunk), cancel);
    auto streamed = co_await std::move(streaming);
    if (streamed.ok()) {
        // An answer without a body never reached the chunk handler.
        if (!headed)
            sink.head(forwarded_status(streamed->status), forwarded_type(*streamed));
        co_return Forwarded{Forwarded::End::Finished, {}};
    }
    // Once the head is out, no sentence can take the answer's place. A cancel before the head ends
    // the same way, with the sink untouched.
    if (headed || cancel.cancelled())
        co_return Forwarded{Forwarded::End::BrokeOff, {}};
    if (auto status = streamed.error().status) {
        // The engine answered, and its body broke before the first byte of it arrived.
        sink.head(forwarded_status(*status), "application/json");
        co_return Forwarded{Forwarded::End::BrokeOff, {}};
    }

    // Nothing has reached the sink at this point, so a sentence can still stand in for the answer.
    auto asking = stopped(role);
    auto sentence = co_await std::move(asking);
    co_return Forwarded{Forwarded::End::Refused,
                        sentence ? *sentence : std::string(k_forward_not_responding)};
}

}  // namespace talvoria::runtime
