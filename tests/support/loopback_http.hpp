#pragma once

// A small HTTP server on 127.0.0.1 for tests: each connection runs a handler on a thread of its
// own, which reads requests and writes whatever raw bytes the test wants (streamed chunks, a body
// cut short, a redirect, nothing at all), optionally over TLS with a certificate made for the test.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace talvoria::testing {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string head;  // the request line and header lines as received, without the blank line

    // The header's value, or an empty text when it is missing.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

class ServerConnection {
public:
    ServerConnection(int socket, ssl_st* tls) : m_socket(socket), m_tls(tls) {}
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // One request head and its Content-Length body; nothing when the client closed first.
    std::optional<ReceivedRequest> read_request();
    // Sends the bytes at once; false when the client has gone.
    bool write(std::string_view bytes);
    // Blocks until the client closes the connection or the server stops.
    void wait_until_closed();
    // Wakes a blocked read or write; used by the server when it stops.
    void interrupt();

    ssl_st* tls() const { return m_tls; }

private:
    long receive(char* buffer, std::size_t size);

    int m_socket;
    ssl_st* m_tls;
    std::string m_pending;
};

// A complete response with Content-Length, closing the connection afterwards.
std::string http_reply(int status, std::string_view body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {});

// Where a server listens: 127.0.0.1 on a free port unless a test says otherwise (inside the
// network namespace of with-net-namespace.sh, its test addresses and fixed ports).
struct ListenOn {
    std::string address = "127.0.0.1";  // an IPv4 or IPv6 address
    std::uint16_t port = 0;             // 0: a free port
};

class LoopbackServer {
public:
    using Handler = std::function<void(ServerConnection&)>;

    // `tls` serves TLS with that context; the server keeps its own reference to it.
    explicit LoopbackServer(Handler handler, std::shared_ptr<ssl_ctx_st> tls = nullptr,
                            ListenOn listen_on = {});
    // A listening socket on 127.0.0.1 that another process made (a child standing in for a
    // server program, which must hold its own listener); `descriptor` is this server's copy.
    struct Adopted {
        int descriptor;
    };
    LoopbackServer(Handler handler, Adopted listener);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT/path" (https with TLS); `path` begins with "/".
    std::string url(std::string_view path = "/") const;
    std::string origin() const;

private:
    void accept_loop();

    Handler m_handler;
    std::shared_ptr<ssl_ctx_st> m_tls;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::string m_address;
    std::mutex m_mutex;
    bool m_stopping = false;
    std::vector<std::shared_ptr<ServerConnection>> m_connections;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// A port on 127.0.0.1 where nothing listens (it was bound and released again).
std::uint16_t closed_port();

// A certificate authority made for one test, and a server identity for 127.0.0.1 and localhost
// signed by it.
struct TestCertificates {
    std::filesystem::path authority_file;  // the authority's certificate as PEM
    std::shared_ptr<ssl_ctx_st> server;    // a TLS server context with the signed identity
};

// `extra_names` adds subject names to the server identity ("DNS:search.test,IP:192.0.2.10").
TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        std::string_view extra_names = {});

}  // namespace talvoria::testing
