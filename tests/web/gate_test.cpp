#include "web/gate.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/listener.hpp"
#include "platform/runtime.hpp"
#include "support/flood.hpp"
#include "support/net_namespace.hpp"

namespace talvoria::web {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A site that sends back every byte it receives and closes once its client has finished
// sending, so that what comes back through the gate is exactly what reached the site.
class EchoSite {
public:
    EchoSite(std::string_view address, std::uint16_t port)
        : m_acceptor(m_context, tcp::endpoint(asio::ip::make_address(address), port)) {
        m_thread = std::thread([this] {
            for (;;) {
                boost::system::error_code error;
                tcp::socket socket(m_context);
                m_acceptor.accept(socket, error);
                if (error)
                    return;
                m_connections.emplace_back([socket = std::move(socket)]() mutable {
                    std::vector<char> buffer(4096);
                    boost::system::error_code failure;
                    for (;;) {
                        std::size_t count = socket.read_some(asio::buffer(buffer), failure);
                        if (failure)
                            break;
                        asio::write(socket, asio::buffer(buffer.data(), count), failure);
                        if (failure)
                            break;
                    }
                    socket.shutdown(tcp::socket::shutdown_send, failure);
                });
            }
        });
    }

    ~EchoSite() {
        boost::system::error_code ignored;
        // Unblocks the accept: shutting the listener down wakes a thread blocked in accept().
        m_acceptor.cancel(ignored);
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
        m_thread.join();
        for (auto& connection : m_connections)
            connection.join();
    }

private:
    asio::io_context m_context;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
    std::vector<std::thread> m_connections;
};

// Sends `request` to the gate, ends the sending side, and answers everything the gate sends back
// until it closes.
std::string through_gate(const tcp::endpoint& gate, std::string_view request) {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(gate);
    // An answer that never comes fails the test instead of hanging it.
    timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::system::error_code error;
    asio::write(socket, asio::buffer(request), error);
    socket.shutdown(tcp::socket::shutdown_send, error);
    std::string answer;
    std::vector<char> buffer(4096);
    for (;;) {
        std::size_t count = socket.read_some(asio::buffer(buffer), error);
        if (error)
            break;
        answer.append(buffer.data(), count);
    }
    return answer;
}

constexpr std::string_view k_secret = "run-secret";

// The request with the gate's credentials for `k_secret` after its request line.
std::string with_credentials(std::string_view request) {
    std::size_t line_end = request.find("\r\n");
    if (line_end == std::string_view::npos)
        return std::string(request);
    return std::string(request.substr(0, line_end + 2)) +
           "Proxy-Authorization: Basic dGFsdm9yaWE6cnVuLXNlY3JldA==\r\n" +
           std::string(request.substr(line_end + 2));
}

TEST(WebGate, AcceptsOnlyTheRunsOwnCredentials) {
    struct Case {
        std::string_view head;
        bool accepted;
    };
    const Case cases[] = {
        {"CONNECT public.test:443 HTTP/1.1\r\n"
         "Proxy-Authorization: Basic dGFsdm9yaWE6cnVuLXNlY3JldA==\r\n\r\n",
         true},
        {"GET http://public.test/ HTTP/1.1\r\nHost: public.test\r\n"
         "proxy-authorization :  basic   dGFsdm9yaWE6cnVuLXNlY3JldA==  \r\n\r\n",
         true},
        {"CONNECT public.test:443 HTTP/1.1\r\nHost: public.test\r\n\r\n", false},
        // Another secret, another user, the right secret cut short, and another scheme.
        {"CONNECT public.test:443 HTTP/1.1\r\n"
         "Proxy-Authorization: Basic dGFsdm9yaWE6b3RoZXI=\r\n\r\n",
         false},
        {"CONNECT public.test:443 HTTP/1.1\r\n"
         "Proxy-Authorization: Basic bWU6cnVuLXNlY3JldA==\r\n\r\n",
         false},
        {"CONNECT public.test:443 HTTP/1.1\r\n"
         "Proxy-Authorization: Basic dGFsdm9yaWE6cnVuLXNlY3J\r\n\r\n",
         false},
        {"CONNECT public.test:443 HTTP/1.1\r\n"
         "Proxy-Authorization: Bearer dGFsdm9yaWE6cnVuLXNlY3JldA==\r\n\r\n",
         false},
        // The credentials must be a header of their own, not a part of the request line.
        {"CONNECT Proxy-Authorization:dGFsdm9yaWE6cnVuLXNlY3JldA== HTTP/1.1\r\n\r\n", false},
    };
    for (const Case& test : cases)
        EXPECT_EQ(gate::authorized(test.head, k_secret), test.accepted) << test.head;
}

TEST(WebGate, RewritesPlainRequestsAndRefusesEveryOtherForm) {
    struct Case {
        std::string_view head;
        std::string_view authority;  // empty: refused
        std::string_view rewritten;
    };
    const Case cases[] = {
        {"GET http://public.test/a/b?q=1#part HTTP/1.1\r\nHost: public.test\r\n"
         "Proxy-Connection: keep-alive\r\n CONNECTION : x\r\nKeep-Alive: 5\r\n"
         "proxy-authorization: Basic eA==\r\nAccept: */*\r\n\r\n",
         "public.test:80",
         "GET /a/b?q=1 HTTP/1.1\r\nHost: public.test\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"POST http://[2001:db8::10]:8080 HTTP/1.0 extra\r\n\r\n", "[2001:db8::10]:8080",
         "POST / HTTP/1.0\r\nConnection: close\r\n\r\n"},
        {"GET /a HTTP/1.1\r\nHost: public.test\r\n\r\n", "", ""},
        {"GET https://public.test/ HTTP/1.1\r\n\r\n", "", ""},
        {"GET ws://public.test/socket HTTP/1.1\r\n\r\n", "", ""},
        {"GET ftp://public.test/ HTTP/1.1\r\n\r\n", "", ""},
        {"GET http://public.test/\r\n\r\n", "", ""},
    };
    for (const Case& test : cases) {
        gate::Request request = gate::parse(test.head);
        if (test.authority.empty()) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(request)) << test.head;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<gate::Forward>(request)) << test.head;
        EXPECT_EQ(std::get<gate::Forward>(request).authority, test.authority);
        EXPECT_EQ(std::get<gate::Forward>(request).head, test.rewritten);
    }
    // The target of CONNECT, in any letter case, is passed on as it came, to be judged by the
    // guard.
    auto tunnel = gate::parse("connect user@127.0.0.1:22 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(std::holds_alternative<gate::Tunnel>(tunnel));
    EXPECT_EQ(std::get<gate::Tunnel>(tunnel).authority, "user@127.0.0.1:22");
}

TEST(WebGate, RelaysOnlyToCheckedPublicAddresses) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    EchoSite plain("192.0.2.10", 80);
    EchoSite secure("192.0.2.10", 443);
    // A site on this computer that the gate must never reach.
    EchoSite local("127.0.0.1", 22);
    platform::Runtime runtime(2, 2);
    auto started = gate::start(runtime, {std::string(k_secret), std::chrono::milliseconds(1000)});
    ASSERT_TRUE(started.ok()) << started.error().message;
    const tcp::endpoint gate = started.value();
    EXPECT_TRUE(gate.address().is_loopback());

    // Clients that go quiet before their head ends are dropped when its time is up, without a
    // byte; they wait while the other cases run.
    asio::io_context idle_context;
    tcp::socket silent(idle_context);
    tcp::socket unfinished(idle_context);
    silent.connect(gate);
    unfinished.connect(gate);
    asio::write(unfinished, asio::buffer(std::string_view("GET http://public.test/ HTTP/1.1\r\n")));

    const std::string forbidden(gate::k_forbidden);
    const std::string long_head(20'000, 'a');
    // More than a few relay buffers' worth, every byte value included.
    std::string payload;
    for (int index = 0; index < 50'000; ++index)
        payload += static_cast<char>(index * 7 % 256);
    struct Case {
        std::string request;
        std::string expected;
    };
    const Case cases[] = {
        // The site receives the rewritten head, then the body that came with it.
        {"PUT http://public.test/a?b=1#c HTTP/1.1\r\nHost: public.test\r\n"
         "Proxy-Connection: keep-alive\r\nContent-Length: 4\r\n\r\nbody",
         "PUT /a?b=1 HTTP/1.1\r\nHost: public.test\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\nbody"},
        // A tunnel carries bytes both ways unchanged, the early ones included.
        {"connect public.test:443 HTTP/1.1\r\nHost: public.test:443\r\n\r\n\x16\x03\x01 hello",
         std::string(gate::k_established) + "\x16\x03\x01 hello"},
        {"CONNECT public.test:443 HTTP/1.1\r\n\r\n" + payload,
         std::string(gate::k_established) + payload},
        {"CONNECT 127.0.0.1:22 HTTP/1.1\r\n\r\n", forbidden},
        {"CONNECT localhost:22 HTTP/1.1\r\n\r\n", forbidden},
        {"CONNECT private.test:443 HTTP/1.1\r\n\r\n", forbidden},
        {"CONNECT mixed.test:443 HTTP/1.1\r\n\r\n", forbidden},
        {"CONNECT user@public.test:443 HTTP/1.1\r\n\r\n", forbidden},
        {"CONNECT nowhere.test:443 HTTP/1.1\r\n\r\n", forbidden},
        {"CONNECT public.test:notaport HTTP/1.1\r\n\r\n", forbidden},
        // Nothing listens there: the connect fails.
        {"CONNECT public.test:81 HTTP/1.1\r\n\r\n", forbidden},
        {"GET http://127.0.0.1:22/ HTTP/1.1\r\n\r\n", forbidden},
        {"GET http://10.0.0.5/ HTTP/1.1\r\n\r\n", forbidden},
        {"GET /a HTTP/1.1\r\nHost: public.test\r\n\r\n", forbidden},
        {"GET https://public.test/ HTTP/1.1\r\n\r\n", forbidden},
        {"GET ws://public.test/ HTTP/1.1\r\n\r\n", forbidden},
        {"GARBAGE\r\n\r\n", forbidden},
        // A head that never ends, or a client that leaves mid-head, gets no answer at all.
        {long_head, ""},
        {"GET http://public.test/ HTTP/1.1\r\nHost: public.test\r\n", ""},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(through_gate(gate, with_credentials(test.request)), test.expected)
            << test.request.substr(0, 60);
    }
    // Without the run's credentials nothing is relayed, whatever the request.
    const std::string required(gate::k_proxy_auth_required);
    for (std::string_view request :
         {"CONNECT public.test:443 HTTP/1.1\r\n\r\nhello",
          "GET http://public.test/ HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\n\r\n"})
        EXPECT_EQ(through_gate(gate, request), required) << request;

    // A tunnel on which nothing moves either way is closed once its idle time is up, while one
    // that keeps talking stays open past that time.
    asio::io_context tunnel_context;
    tcp::socket stalled(tunnel_context);
    tcp::socket talking(tunnel_context);
    for (tcp::socket* tunnel : {&stalled, &talking}) {
        tunnel->connect(gate);
        asio::write(*tunnel,
                    asio::buffer(with_credentials("CONNECT public.test:443 HTTP/1.1\r\n\r\n")));
        std::string established(gate::k_established.size(), '\0');
        asio::read(*tunnel, asio::buffer(established));
        EXPECT_EQ(established, gate::k_established);
    }
    for (int round = 0; round < 6; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::array<char, 4> echoed{};
        asio::write(talking, asio::buffer(std::string_view("ping")));
        asio::read(talking, asio::buffer(echoed));
        EXPECT_EQ(std::string_view(echoed.data(), echoed.size()), "ping");
    }
    std::array<char, 64> buffer{};
    boost::system::error_code closed;
    // The stalled tunnel was idle throughout: it is closed by now or closes soon.
    EXPECT_EQ(stalled.read_some(asio::buffer(buffer), closed), 0u);
    EXPECT_TRUE(closed == asio::error::eof || closed == asio::error::connection_reset)
        << closed.message();

    for (tcp::socket* quiet : {&silent, &unfinished}) {
        std::array<char, 64> buffer{};
        boost::system::error_code error;
        std::size_t count = quiet->read_some(asio::buffer(buffer), error);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset)
            << error.message();
    }
}

// A site that takes no connection holds the client no longer than the connect limit of every
// outbound request: without it the system retries for about two minutes, and the client's 30 s
// wait in through_gate would end with no answer at all.
TEST(WebGate, GivesUpOnASilentSiteAtTheConnectLimit) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    // A listener whose backlog is full: the system drops every further attempt unanswered.
    asio::io_context context;
    tcp::acceptor silent(context);
    silent.open(tcp::v4());
    silent.bind(tcp::endpoint(asio::ip::make_address("192.0.2.11"), 443));
    silent.listen(0);
    std::vector<tcp::socket> fillers;
    for (int index = 0; index < 2; ++index) {
        fillers.emplace_back(context);
        fillers.back().open(tcp::v4());
        fillers.back().non_blocking(true);
        boost::system::error_code pending;
        fillers.back().connect(silent.local_endpoint(), pending);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    platform::Runtime runtime(2, 2);
    gate::GateSettings settings{.secret = std::string(k_secret)};
    settings.connect_limit = std::chrono::milliseconds(300);
    auto started = gate::start(runtime, settings);
    ASSERT_TRUE(started.ok()) << started.error().message;
    for (std::string_view request : {"CONNECT other.test:443 HTTP/1.1\r\n\r\n",
                                     "GET http://other.test:443/ HTTP/1.1\r\n\r\n"}) {
        EXPECT_EQ(through_gate(started.value(), with_credentials(request)), gate::k_forbidden)
            << request;
    }
}

TEST(WebGate, KeepsServingTheViewsWhileAnotherProgramFloodsIt) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    EchoSite secure("192.0.2.10", 443);
    // A limit low enough that the floods below would use it up if the gate took them all.
    constexpr std::size_t k_limit = 512;
    testing::LoweredDescriptorLimit lowered(k_limit);
    platform::Runtime runtime(2, 2);
    // The gate's cap comes from the lowered limit.
    auto started = gate::start(runtime, {std::string(k_secret), gate::k_idle_limit});
    ASSERT_TRUE(started.ok()) << started.error().message;
    const tcp::endpoint gate = started.value();
    const std::size_t cap = platform::connection_cap(platform::k_gate_share, k_limit);

    const std::vector<testing::FloodCase> cases = {
        {"idle connections", {testing::Hold::Once, "", k_limit + 100}},
        {"heads cut short",
         {testing::Hold::Once, "CONNECT public.test:443 HTTP/1.1\r\nHost: pub", k_limit + 100}},
        {"requests without the run's credentials, again and again",
         {testing::Hold::Unread, "CONNECT public.test:443 HTTP/1.1\r\n\r\n", 2 * cap}},
    };
    for (const testing::FloodCase& test : cases) {
        SCOPED_TRACE(test.what);
        testing::Flood flood(gate.port(), test.plan);
        flood.wait_until_held();
        // The views' tunnels are made and carry their bytes, one after another.
        for (int round = 0; round < 5; ++round) {
            EXPECT_EQ(through_gate(
                          gate, with_credentials("CONNECT public.test:443 HTTP/1.1\r\n\r\nhello")),
                      std::string(gate::k_established) + "hello");
        }
        // The process has descriptors left for its own needs.
        EXPECT_TRUE(testing::can_open_descriptors(64));
    }
}

}  // namespace
}  // namespace talvoria::web
