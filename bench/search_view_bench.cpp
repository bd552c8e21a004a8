// The hidden search view and its gate, on sites at a public-looking address (inside the test
// network namespace, where public.test names 192.0.2.10).
//
// What the gate costs a tunnelled connection, against the same connection made directly: the
// site either streams 256 MiB as fast as it can or sends one byte at once, and a client reads it
// once straight from the site and once through a CONNECT tunnel of the gate.
//
// BM_GateTunnelThroughput: megabytes per second, direct and through the gate (target: at least
// 300 MB/s through the gate).
// BM_GateFirstByte: the time from starting the connection to the site's first byte, p50 in
// milliseconds, direct (name lookup and connect) and through the gate (connect, CONNECT, answer);
// added_ms is the difference (target: under 1 ms).
//
// BM_SearchViewMemory: the PSS that the hidden view adds, summed over this program and every
// process it started, once `rendered_page` has read one page through it; prints megabytes
// (target: at most 130 MB). It also needs a display.
//
// All three need the test network namespace: scripts/bench runs them inside it, under Xvfb.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "loopback_listener.hpp"
#include "platform/runtime.hpp"
#include "process_memory.hpp"
#include "support/loopback_http.hpp"
#include "support/test_window.hpp"
#include "web/gate.hpp"
#include "web/search_view_commands.hpp"

namespace talvoria::gate {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t k_streamed = std::size_t{256} << 20;
constexpr std::string_view k_site_name = "public.test";

bool in_test_namespace() {
    const char* marker = std::getenv("TALVORIA_NET_NAMESPACE");
    return marker != nullptr && std::string_view(marker) == "inner";
}

// The site on 192.0.2.10:443. Streaming, it sends `k_streamed` bytes to each client and closes;
// otherwise it sends one byte and waits for the client to leave.
class BenchSite {
public:
    explicit BenchSite(bool streaming) : m_streaming(streaming) {
        m_listener = bench::listen_on("192.0.2.10", 443, 64).socket;
        m_thread = std::thread([this] { accept_loop(); });
    }

    ~BenchSite() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
        for (auto& connection : m_connections)
            connection.join();
    }

private:
    void accept_loop() {
        for (;;) {
            int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            m_connections.emplace_back([this, connection] { serve(connection); });
        }
    }

    void serve(int connection) {
        int on = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (m_streaming) {
            std::vector<char> block(64 * 1024, 'x');
            for (std::size_t sent = 0; sent < k_streamed;) {
                long count = ::send(connection, block.data(),
                                    std::min(block.size(), k_streamed - sent), MSG_NOSIGNAL);
                if (count <= 0)
                    break;
                sent += static_cast<std::size_t>(count);
            }
        } else {
            ::send(connection, "!", 1, MSG_NOSIGNAL);
            char ignored[256];
            while (::recv(connection, ignored, sizeof ignored, 0) > 0) {
            }
        }
        ::close(connection);
    }

    bool m_streaming;
    int m_listener = -1;
    std::thread m_thread;
    std::vector<std::thread> m_connections;
};

int connect_to(const sockaddr* address, socklen_t length) {
    int socket = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(socket, address, length) != 0)
        std::abort();
    return socket;
}

inline constexpr std::string_view k_gate_secret = "bench-secret";

// Straight to the site, looking its name up first as any client would.
int open_direct() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(std::string(k_site_name).c_str(), "443", &hints, &found) != 0)
        std::abort();
    int socket = connect_to(found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return socket;
}

// Through the gate: CONNECT, then the gate's answer, after which the tunnel carries the site.
int open_tunnel(const boost::asio::ip::tcp::endpoint& gate) {
    int socket = connect_to(gate.data(), static_cast<socklen_t>(gate.size()));
    // The gate's credentials for k_gate_secret ("talvoria:bench-secret" in base64).
    const std::string request = "CONNECT " + std::string(k_site_name) +
                                ":443 HTTP/1.1\r\n"
                                "Proxy-Authorization: Basic dGFsdm9yaWE6YmVuY2gtc2VjcmV0\r\n\r\n";
    ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char byte = 0;
    while (answer.size() < k_established.size() && ::recv(socket, &byte, 1, 0) == 1)
        answer += byte;
    if (answer != k_established)
        std::abort();
    return socket;
}

// Reads to the end; answers the number of bytes.
std::size_t drain(int socket) {
    std::vector<char> buffer(256 * 1024);
    std::size_t total = 0;
    for (;;) {
        long count = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (count <= 0)
            return total;
        total += static_cast<std::size_t>(count);
    }
}

double p50(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_GateTunnelThroughput(benchmark::State& state) {
    if (!in_test_namespace()) {
        state.SkipWithError("runs inside the test network namespace (scripts/bench starts it)");
        return;
    }
    BenchSite site(true);
    platform::Runtime runtime(2, 2);
    auto gate = start(runtime, GateSettings{std::string(k_gate_secret)});
    if (!gate.ok()) {
        state.SkipWithError(gate.error().message.c_str());
        return;
    }
    double direct_seconds = 0;
    double gate_seconds = 0;
    std::size_t direct_bytes = 0;
    std::size_t gate_bytes = 0;
    for (auto _ : state) {
        auto started = Clock::now();
        int direct = open_direct();
        direct_bytes += drain(direct);
        direct_seconds += std::chrono::duration<double>(Clock::now() - started).count();
        ::close(direct);

        started = Clock::now();
        int tunnel = open_tunnel(gate.value());
        gate_bytes += drain(tunnel);
        gate_seconds += std::chrono::duration<double>(Clock::now() - started).count();
        ::close(tunnel);
    }
    if (direct_bytes != gate_bytes)
        state.SkipWithError("the tunnel lost bytes");
    state.counters["direct_MBps"] = static_cast<double>(direct_bytes) / 1e6 / direct_seconds;
    state.counters["gate_MBps"] = static_cast<double>(gate_bytes) / 1e6 / gate_seconds;
}
BENCHMARK(BM_GateTunnelThroughput)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GateFirstByte(benchmark::State& state) {
    if (!in_test_namespace()) {
        state.SkipWithError("runs inside the test network namespace (scripts/bench starts it)");
        return;
    }
    BenchSite site(false);
    platform::Runtime runtime(2, 2);
    auto gate = start(runtime, GateSettings{std::string(k_gate_secret)});
    if (!gate.ok()) {
        state.SkipWithError(gate.error().message.c_str());
        return;
    }
    std::vector<double> direct_ms;
    std::vector<double> gate_ms;
    auto first_byte = [](int socket) {
        char byte = 0;
        if (::recv(socket, &byte, 1, 0) != 1 || byte != '!')
            std::abort();
    };
    for (auto _ : state) {
        auto started = Clock::now();
        int direct = open_direct();
        first_byte(direct);
        direct_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        ::close(direct);

        started = Clock::now();
        int tunnel = open_tunnel(gate.value());
        first_byte(tunnel);
        gate_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        ::close(tunnel);
    }
    state.counters["direct_ms"] = p50(direct_ms);
    state.counters["gate_ms"] = p50(gate_ms);
    state.counters["added_ms"] = p50(gate_ms) - p50(direct_ms);
}
BENCHMARK(BM_GateFirstByte)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An article of a few thousand words, the kind of page the view is asked to read.
std::string article() {
    std::string page = "<!doctype html><title>An article</title><h1>An article</h1>";
    for (int paragraph = 0; paragraph < 60; ++paragraph) {
        page += "<p>";
        for (int sentence = 0; sentence < 6; ++sentence)
            page += "Paragraph " + std::to_string(paragraph) +
                    " goes on with a sentence of ordinary length about the subject at hand. ";
        page += "</p>";
    }
    return page;
}

void BM_SearchViewMemory(benchmark::State& state) {
    if (!in_test_namespace()) {
        state.SkipWithError("runs inside the test network namespace (scripts/bench starts it)");
        return;
    }
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        state.SkipWithError("needs a display (xvfb-run)");
        return;
    }
    const std::string page = article();
    testing::LoopbackServer site(
        [&page](testing::ServerConnection& connection) {
            if (connection.read_request())
                connection.write(testing::http_reply(200, page, {{"Content-Type", "text/html"}}));
        },
        nullptr, {"192.0.2.10", 80});
    auto& window = testing::test_window();
    testing::turn_main_loop_for(std::chrono::seconds(2));
    browser::SearchLock lock;
    double added = 0;
    for (auto _ : state) {
        const double before = bench::tree_pss_mb();
        auto read = testing::run_in_window(commands::search_view::rendered_page(
            *window.shell, lock, "http://public.test/", 20'000));
        if (!read) {
            state.SkipWithError(read.error().message.c_str());
            return;
        }
        testing::turn_main_loop_for(std::chrono::seconds(2));
        added = bench::tree_pss_mb() - before;
    }
    state.counters["added_MB"] = added;
}
BENCHMARK(BM_SearchViewMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvoria::gate
