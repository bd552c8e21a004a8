/*
 * Plays the server side of an HTTP exchange so a benchmark can time its client against a peer that
 * does no work beyond a callback. The constructor opens the listener and starts one accepting
 * thread, which starts a serving thread for each connection. Each serving thread cuts requests out
 * of its own byte buffer and writes back what the callback returns. The connection and thread
 * lists are shared under one mutex, and the destructor takes everything down in a fixed order.
 * json_reply builds a complete reply for such a callback.
 */
#pragma once

// An HTTP/1.1 server on 127.0.0.1 for the benchmarks: it answers every request through a function
// (the request's body in, the whole reply out), one thread per connection, keeping connections
// open and writing each reply 16 KiB at a time.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "loopback_listener.hpp"
#include "platform/json.hpp"

namespace talvoria::bench {

class AnsweringServer {
public:
    static constexpr std::size_t k_reply_piece = 16 * 1024;
    using Answer = std::function<std::string(const std::string& body)>;

    // The accepting thread starts in the body, when all members are constructed, because
    // accept_all uses the mutex and the lists declared after m_acceptor.
    explicit AnsweringServer(Answer answer) : m_answer(std::move(answer)) {
        const auto listener = listen_on_loopback(16);
        m_listener = listener.socket;
        m_port = listener.port;
        m_acceptor = std::thread([this] { accept_all(); });
    }

    ~AnsweringServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        // Joined before the lock is taken: accept_all may need the mutex for a last connection,
        // and once it has ended neither list can grow.
        m_acceptor.join();
        std::lock_guard lock(m_mutex);
        for (int connection : m_connections)
            ::shutdown(connection, SHUT_RDWR);
        // Joining with the mutex held cannot deadlock, since serve never locks it; the shutdown
        // above wakes threads blocked in recv.
        for (std::thread& thread : m_threads)
            thread.join();
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", m_port); }

private:
    void accept_all() {
        for (;;) {
            int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                return;
            // Turns off Nagle's algorithm, so a short last piece is not held back until earlier
            // ones are acknowledged.
            int on = 1;
            ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard lock(m_mutex);
            m_connections.push_back(connection);
            m_threads.emplace_back([this, connection] { serve(connection); });
        }
    }

    void serve(int connection) {
        // Outlives a single request: bytes of the next request that arrive early stay here for the
        // next round.
        std::string received;
        char buffer[64 * 1024];
        for (;;) {
            std::size_t head_end;
            while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
                long count = ::recv(connection, buffer, sizeof buffer, 0);
                if (count <= 0) {
                    ::close(connection);
                    return;
                }
                received.append(buffer, static_cast<std::size_t>(count));
            }
            std::string head = received.substr(0, head_end);
            std::transform(head.begin(), head.end(), head.begin(), ::tolower);
            // Without the header the body counts as empty. The name with its colon is 15
            // characters, and stoul skips the space and stops at the first non-digit.
            std::size_t length = 0;
            if (auto at = head.find("content-length:"); at != std::string::npos)
                length = std::stoul(head.substr(at + 15));
            while (received.size() < head_end + 4 + length) {
                long count = ::recv(connection, buffer, sizeof buffer, 0);
                if (count <= 0) {
                    ::close(connection);
                    return;
                }
                received.append(buffer, static_cast<std::size_t>(count));
            }
            std::string body = received.substr(head_end + 4, length);
            received.erase(0, head_end + 4 + length);
            // Runs without a lock on the connection's thread, so the callback must bear concurrent
            // calls.
            const std::string reply = m_answer(body);
            // A reply of 40,000 bytes goes out as 16,384, 16,384 and 7,232.
            for (std::size_t at = 0; at < reply.size(); at += k_reply_piece) {
                const std::size_t size = std::min(k_reply_piece, reply.size() - at);
                if (::send(connection, reply.data() + at, size, MSG_NOSIGNAL) < 0)
                    break;
            }
        }
    }

    Answer m_answer;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_connections;
    std::vector<std::thread> m_threads;
};

// An MCP server's JSON answer to the request in `body`, with Content-Length; a notification gets
// 202 without a body.
inline std::string json_reply(const std::string& body, const nlohmann::json& result) {
    auto request = nlohmann::json::parse(body);
    if (!request.contains("id"))
        return "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
    // The id is copied as it came, number or string, so the client can match the answer to its
    // request.
    std::string answer =
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}}.dump();
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: s1\r\n"
        "Content-Length: {}\r\n\r\n{}",
        answer.size(), answer);
}

}  // namespace talvoria::bench
