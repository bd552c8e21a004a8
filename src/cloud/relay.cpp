#include "cloud/relay.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "platform/encoding.hpp"
#include "platform/text.hpp"

namespace talvoria::relay {

namespace {

namespace http = platform::http;

// A refused reply explains itself in a few hundred bytes; anything past this is not read, so a
// server cannot make the program hold an endless error page.
constexpr std::size_t k_refused_body_limit = 1 << 20;

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

std::string as_text(std::string_view bytes) {
    return platform::is_valid_utf8(bytes) ? std::string(bytes) : platform::utf8_lossy(bytes);
}

// Shared between the transfer and the cancel flag's watch, which may outlive neither.
struct Watched {
    http::CancelToken token;
    // Set once a successful reply has begun: only then does a cancel stop the transfer.
    std::atomic<bool> streaming{false};
};

}  // namespace

// ---- Utf8Chunks ---------------------------------------------------------------------------------

std::string Utf8Chunks::push(std::string_view bytes) {
    if (m_pending.empty()) {
        // The usual case: no character left over from the last piece, so the text is read
        // straight from the bytes, copied once.
        const std::size_t keep = platform::incomplete_tail(bytes);
        std::string text = as_text(bytes.substr(0, bytes.size() - keep));
        m_pending.assign(bytes.substr(bytes.size() - keep));
        return text;
    }
    m_pending.append(bytes);
    const std::size_t keep = platform::incomplete_tail(m_pending);
    std::string text = as_text(std::string_view(m_pending).substr(0, m_pending.size() - keep));
    m_pending.erase(0, m_pending.size() - keep);
    return text;
}

std::string Utf8Chunks::finish() {
    std::string text = as_text(m_pending);
    m_pending.clear();
    return text;
}

// ---- the relay ----------------------------------------------------------------------------------

platform::Task<Outcome> stream(platform::Runtime& runtime, const http::Client& client,
                               http::Request request, const platform::CancelFlag& cancel,
                               Decoder& decoder, TextSink sink) {
    auto watched = std::make_shared<Watched>();
    // The watch stops a transfer that waits for the next bytes. The flag is set under its own
    // lock, so the order of `streaming` and the flag below leaves no gap: either this wake sees
    // the reply begun, or the chunk handler sees the flag set.
    auto watch = cancel.on_change([watched] {
        if (watched->streaming.load())
            watched->token.cancel();
    });

    auto work = [&, watched] {
        Outcome outcome;
        bool stopped_by_cancel = false;
        std::optional<std::string> refused_by_decoder;
        std::string refused_body;

        auto on_chunk = [&](const http::Response& head, std::string_view chunk) -> http::Flow {
            if (!is_success(head.status)) {
                if (refused_body.size() + chunk.size() > k_refused_body_limit)
                    return http::Flow::Stop;
                refused_body.append(chunk);
                return http::Flow::Continue;
            }
            watched->streaming.store(true);
            if (cancel.cancelled() || cancel.closed()) {
                stopped_by_cancel = true;
                return http::Flow::Stop;
            }
            auto text = decoder.push(chunk);
            if (!text.ok()) {
                refused_by_decoder = std::move(text).error().message;
                return http::Flow::Stop;
            }
            if (!text->empty())
                sink(std::move(text).value());
            return http::Flow::Continue;
        };
        auto response = client.stream(request, on_chunk, watched->token);

        if (!response.ok()) {
            const http::Failure& failure = response.error();
            outcome.status = failure.status.value_or(0);
            if (failure.kind == http::FailureKind::Cancelled) {
                outcome.end = Outcome::End::Cancelled;
            } else if (!failure.status) {
                outcome.end = Outcome::End::NoReply;
                outcome.failure = failure;
            } else if (is_success(*failure.status)) {
                outcome.end = Outcome::End::CutOff;
                outcome.failure = failure;
            } else {
                // A refused reply whose body broke off: its body counts as unreadable.
                outcome.end = Outcome::End::Refused;
            }
            return outcome;
        }

        outcome.status = response->status;
        if (!is_success(response->status)) {
            outcome.end = Outcome::End::Refused;
            outcome.body = std::move(refused_body);
            return outcome;
        }
        if (refused_by_decoder) {
            outcome.end = Outcome::End::Failed;
            outcome.sentence = std::move(*refused_by_decoder);
            return outcome;
        }
        if (stopped_by_cancel || cancel.cancelled() || cancel.closed()) {
            outcome.end = Outcome::End::Cancelled;
            return outcome;
        }
        auto rest = decoder.finish();
        if (!rest.ok()) {
            outcome.end = Outcome::End::Failed;
            outcome.sentence = std::move(rest).error().message;
            return outcome;
        }
        if (!rest->empty())
            sink(std::move(rest).value());
        outcome.end = Outcome::End::Finished;
        return outcome;
    };
    auto transfer = runtime.blocking(std::move(work));
    co_return co_await std::move(transfer);
}

}  // namespace talvoria::relay
