#pragma once

// One command call from the page, in a form that does not depend on how it arrived: the shell's
// ipc scheme builds it from a web request, tests build it directly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace talvoria::shell {

using Json = platform::Json;
using Bytes = std::vector<std::uint8_t>;

// A call's payload: a JSON object of named arguments, or raw bytes.
using Payload = std::variant<Json, Bytes>;

// Request headers, keys in lower case.
using Headers = std::map<std::string, std::string>;

struct ErrorText {
    std::string text;
};

// What a call answers: a JSON value, raw bytes, or an error text.
using Answer = std::variant<Json, Bytes, ErrorText>;

// Answers one call exactly once. Moving transfers the duty to answer; a responder destroyed
// without answering answers an error, so the page's promise never hangs.
class Responder {
public:
    using Send = std::function<void(Answer)>;

    Responder() = default;
    explicit Responder(Send send) : m_send(std::move(send)) {}
    Responder(Responder&& other) noexcept : m_send(std::move(other.m_send)) {
        other.m_send = nullptr;
    }
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void answer(Answer answer);
    void answer_json(Json value) { answer(Answer(std::move(value))); }
    void answer_bytes(Bytes bytes) { answer(Answer(std::move(bytes))); }
    void answer_error(std::string text) { answer(Answer(ErrorText{std::move(text)})); }

    bool pending() const { return static_cast<bool>(m_send); }

    // Gives up the duty to answer without answering (an unhandled call that the shell answers).
    Send release();

private:
    Send m_send;
};

struct Call {
    std::string name;
    Payload payload;
    Headers headers;
    Responder responder;
    // The JSON text the payload was parsed from; empty for bytes and for calls made in code. A
    // parsed object keeps one member of a name given twice, so the few readers that must refuse
    // such a member look here.
    std::string text = {};
};

// The page's reference to a channel it created for one call, as it appears among the arguments.
// A channel argument is the object {"__channel": <id>} with a positive integer id.
inline constexpr const char* k_channel_key = "__channel";

// The id a channel reference holds, or nothing when `value` is not a channel reference.
std::optional<std::uint64_t> channel_id(const Json& value);

// The shell's error for an argument that should be a channel reference and is not.
std::string channel_error(const Json& value);

}  // namespace talvoria::shell
