/*
 * Keeps the duty to answer in m_send: while it is set, an answer is still owed. Answering,
 * releasing or moving away empties it; overwriting or destroying a responder that still owes one
 * sends an error.
 */
#include "shell/call.hpp"

namespace talvoria::shell {

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (m_send)
            m_send(ErrorText{"the call was dropped without an answer"});
        m_send = std::move(other.m_send);
        other.m_send = nullptr;
    }
    return *this;
}

Responder::~Responder() {
    if (m_send)
        m_send(ErrorText{"the call ended without an answer"});
}

void Responder::answer(Answer answer) {
    if (!m_send)
        return;
    // Emptied before sending, so a nested answer() on this responder does nothing.
    auto send = std::move(m_send);
    m_send = nullptr;
    send(std::move(answer));
}

Responder::Send Responder::release() {
    auto send = std::move(m_send);
    m_send = nullptr;
    return send;
}

std::optional<std::uint64_t> channel_id(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    auto id = value.find(k_channel_key);
    if (id == value.end() || !id->is_number_integer())
        return std::nullopt;
    // The sign is checked in the stored type, since -1 read as unsigned would pass as a huge id.
    bool positive =
        id->is_number_unsigned() ? id->get<std::uint64_t>() > 0 : id->get<std::int64_t>() > 0;
    if (!positive)
        return std::nullopt;
    return id->get<std::uint64_t>();
}

std::string channel_error(const Json& value) {
    return "invalid channel reference: expected an object {\"__channel\": id}, got " + value.dump();
}

}  // namespace talvoria::shell
