#include "cloud/relay.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "platform/encoding.hpp"

namespace talvoria::relay {

namespace {

namespace http = platform::http;

// A refused reply explains itself in a few hundred bytes; anything past this is not read, so a
// server cannot make the program hold an endless error page.
constexpr std::size_t k_refused_body_limit = 1 << 20;

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// The number of bytes at the end of `text` that begin a character whose remaining bytes have not
// arrived yet: a lead byte followed by fewer continuation bytes than it announces, each of them
// allowed in its place. Zero when the text does not end inside a character.
std::size_t unfinished_tail(std::string_view text) {
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80)
            continue;  // a continuation byte: its lead byte is further back
        std::size_t length = 0;
        if (byte >= 0xC2 && byte <= 0xDF)
            length = 2;
        else if (byte >= 0xE0 && byte <= 0xEF)
            length = 3;
        else if (byte >= 0xF0 && byte <= 0xF4)
            length = 4;
        if (length <= back)
            return 0;  // not a lead byte, or its character is complete (valid or not)
        if (back >= 2) {
            // The second byte's range is narrower after some lead bytes (no overlong forms, no
            // surrogates, nothing past U+10FFFF).
            const auto second = static_cast<unsigned char>(text[size - back + 1]);
            unsigned char low = 0x80;
            unsigned char high = 0xBF;
            if (byte == 0xE0)
                low = 0xA0;
            else if (byte == 0xED)
                high = 0x9F;
            else if (byte == 0xF0)
                low = 0x90;
            else if (byte == 0xF4)
                high = 0x8F;
            if (second < low || second > high)
                return 0;
        }
        return back;
    }
    return 0;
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
    m_pending.append(bytes);
    const std::size_t keep = unfinished_tail(m_pending);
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
                               http::Request request, const commands::local::CancelFlag& cancel,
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
