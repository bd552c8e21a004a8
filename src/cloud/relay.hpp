#pragma once

// Relays the body of a streamed HTTP reply to the page as text, piece by piece, as it arrives.
// A piece never ends inside a UTF-8 character, so the page can treat every piece as text, and the
// relay stops at once when the request's cancel flag is set.
//
// The transfer itself runs on the runtime's blocking pool; each piece is handed to the sink on
// that thread as soon as its bytes have arrived. Nothing of the reply is accumulated beyond one
// unfinished character (or the decoder's own unfinished unit).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace talvoria::relay {

// The answer when the reply broke off while it streamed.
inline constexpr std::string_view k_cut_off = "The answer was cut off. Try again.";

// Joins body bytes into text that never ends inside a character. Between two calls it holds at
// most the beginning of one character.
class Utf8Chunks {
public:
    // The text that can be passed on now: everything but an unfinished character at the very
    // end, with each invalid sequence replaced by U+FFFD.
    std::string push(std::string_view bytes);

    // Whatever is left, with an unfinished last character replaced by U+FFFD; the buffer
    // becomes empty.
    std::string finish();

private:
    std::string m_pending;
};

// Turns body bytes into the text sent to the page. The plain relay uses Utf8Chunks; a reply in
// another encoding (AWS's binary event stream) brings its own.
class Decoder {
public:
    virtual ~Decoder() = default;

    // The text for these bytes (possibly empty), or the sentence that ends the relay.
    virtual Result<std::string> push(std::string_view bytes) = 0;

    // At the end of the body: the rest of the text, or the sentence that ends the relay (a reply
    // that stopped before its own end).
    virtual Result<std::string> finish() = 0;
};

// The plain relay's decoder.
class TextDecoder final : public Decoder {
public:
    Result<std::string> push(std::string_view bytes) override { return m_chunks.push(bytes); }
    Result<std::string> finish() override { return m_chunks.finish(); }

private:
    Utf8Chunks m_chunks;
};

// Receives each piece of text that is not empty. Runs on a blocking-pool thread, in order.
using TextSink = std::function<void(std::string text)>;

// How a relayed request ended.
struct Outcome {
    enum class End {
        Finished,   // the body ended and everything was passed on
        Cancelled,  // the cancel flag was set (or closed) once the reply had begun
        NoReply,    // the request failed before a reply arrived: `failure`
        Refused,    // the status was outside 200-299: `status` and `body`; nothing was relayed
        CutOff,     // reading the body failed part-way: `failure`
        Failed,     // the decoder refused the body: `sentence`
    };

    End end = End::Finished;
    int status = 0;
    // The body of a refused reply as it arrived (empty when it could not be read).
    std::string body;
    std::optional<platform::http::Failure> failure;
    std::string sentence;
};

// Sends `request` and relays the body of a successful reply through `decoder` to `sink`.
//
// The cancel flag is watched once the reply has begun: while the body streams, a cancel ends the
// relay at once (also while it waits for the next bytes) and no buffered rest is flushed. A cancel
// that comes while the request is still connecting or waiting for the status takes effect when
// the reply begins. A refused reply's body is read whole, without relaying anything.
platform::Task<Outcome> stream(platform::Runtime& runtime, const platform::http::Client& client,
                               platform::http::Request request, const platform::CancelFlag& cancel,
                               Decoder& decoder, TextSink sink);

}  // namespace talvoria::relay
