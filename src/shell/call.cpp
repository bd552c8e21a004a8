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
    auto send = std::move(m_send);
    m_send = nullptr;
    send(std::move(answer));
}

Responder::Send Responder::release() {
    auto send = std::move(m_send);
    m_send = nullptr;
    return send;
}

std::string channel_error(const Json& value) {
    return "invalid channel reference: expected an object {\"__channel\": id}, got " + value.dump();
}

}  // namespace talvoria::shell
