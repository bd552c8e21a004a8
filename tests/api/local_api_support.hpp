#pragma once

// What the local API's tests share: a plain socket client that writes exactly the bytes a test
// wants and reads the answer as it comes, and a stand-in for the page that answers each
// "local-api-request" event through the real `local_api_send` and `local_api_end` commands.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"

namespace talvoria::testing {

// One HTTP answer as it arrived, with a chunked body joined.
struct RawReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    platform::Json json() const { return platform::Json::parse(body); }
};

// Joins the pieces of a chunked body; a body cut short yields what arrived.
inline std::string dechunk(std::string_view body) {
    std::string joined;
    while (!body.empty()) {
        auto line_end = body.find("\r\n");
        if (line_end == std::string_view::npos)
            break;
        std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
        if (size == 0)
            break;
        joined.append(body.substr(line_end + 2, size));
        if (body.size() < line_end + 2 + size + 2)
            break;
        body.remove_prefix(line_end + 2 + size + 2);
    }
    return joined;
}

inline RawReply parse_reply(std::string_view raw) {
    RawReply reply;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string_view::npos)
        return reply;
    std::string_view head = raw.substr(0, head_end);
    std::string_view body = raw.substr(head_end + 4);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    reply.status = std::stoi(std::string(status_line.substr(9, 3)));
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        reply.headers[platform::ascii_lower(line.substr(0, colon))] =
            std::string(platform::trim_ascii_space(line.substr(colon + 1)));
    }
    if (reply.header("transfer-encoding") == "chunked")
        reply.body = dechunk(body);
    else
        reply.body = std::string(body);
    return reply;
}

// A connection to 127.0.0.1 (or ::1) that writes raw bytes and reads what comes back.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, bool ipv6 = false) {
        m_socket = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(port);
        address6.sin6_addr = in6addr_loopback;
        const int connected =
            ipv6 ? ::connect(m_socket, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
                 : ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (connected != 0)
            throw std::runtime_error("could not connect to the local API");
        // A reply that never comes fails the test instead of hanging it.
        timeval limit{30, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t sent = ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Reads until `done` holds for what arrived so far, or the connection ends.
    const std::string& read_until(const std::function<bool(const std::string&)>& done) {
        char piece[16384];
        while (!done(m_received)) {
            ssize_t count = ::recv(m_socket, piece, sizeof piece, 0);
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                m_ended = true;
            if (count <= 0)
                break;
            m_received.append(piece, static_cast<std::size_t>(count));
        }
        return m_received;
    }
    // Whether the server ended the connection, rather than the wait for it running out.
    bool ended() const { return m_ended; }
    const std::string& read_to_end() {
        return read_until([](const std::string&) { return false; });
    }

    void close() {
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }

private:
    int m_socket = -1;
    std::string m_received;
    bool m_ended = false;
};

// One request on a connection of its own, answered and closed.
inline RawReply ask_raw(std::uint16_t port, const std::string& request) {
    RawClient client(port);
    client.write(request);
    return parse_reply(client.read_to_end());
}

// The page: every "local-api-request" announced from its making on goes to `answer`, in order, on
// a thread of its own.
class PageStandIn {
public:
    using Answer = std::function<void(const platform::Json& request, PageStandIn& page)>;

    PageStandIn(shell::HeadlessApp& app, Answer answer)
        : m_app(app),
          m_answer(std::move(answer)),
          m_seen(app.events().size()),
          m_thread([this] { run(); }) {}
    ~PageStandIn() {
        m_stopping = true;
        m_thread.join();
    }
    PageStandIn(const PageStandIn&) = delete;
    PageStandIn& operator=(const PageStandIn&) = delete;

    void send(const std::string& id, const std::string& line) {
        dispatch_call(m_app, "local_api_send", {{"id", id}, {"line", line}});
    }
    void send(const std::string& id, const platform::Json& line) { send(id, line.dump()); }
    void send_lines(const std::string& id, const std::vector<std::string>& lines) {
        dispatch_call(m_app, "local_api_send_lines", {{"id", id}, {"lines", lines}});
    }
    void end(const std::string& id) { dispatch_call(m_app, "local_api_end", {{"id", id}}); }

private:
    void run() {
        std::size_t seen = m_seen;
        while (!m_stopping) {
            if (!m_app.wait_for_events(seen + 1, std::chrono::milliseconds(50)))
                continue;
            auto events = m_app.events();
            for (; seen < events.size(); ++seen) {
                if (events[seen].name == "local-api-request")
                    m_answer(events[seen].payload, *this);
            }
        }
    }

    shell::HeadlessApp& m_app;
    Answer m_answer;
    std::size_t m_seen;
    std::atomic<bool> m_stopping = false;
    std::thread m_thread;
};

}  // namespace talvoria::testing
