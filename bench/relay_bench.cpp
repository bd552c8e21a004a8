// What the stream relay adds between a provider and the page: a stand-in provider on 127.0.0.1
// streams 2,000 small server-sent events, and each piece's time from leaving the provider to
// arriving on the page's channel is measured (p50 and p99 per event), with the throughput in
// events per second. With the argument 0 the provider writes as fast as it can, so the
// throughput is the most the relay passes on (and the times include the queue that builds up);
// with a rate it writes that many events a second, so the times are what the relay adds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/relay.hpp"
#include "loopback_listener.hpp"
#include "platform/cancel.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::relay {
namespace {

using Clock = std::chrono::steady_clock;
using shell::Json;
constexpr int k_events = 2000;

// A provider that answers one request with `k_events` events, one write each, and notes when
// each left.
class StreamingProvider {
public:
    // `per_second` 0: as fast as it can.
    explicit StreamingProvider(int per_second) : m_per_second(per_second), m_sent(k_events) {
        const auto listener = bench::listen_on_loopback(4);
        m_listener = listener.socket;
        m_port = listener.port;
        m_thread = std::thread([this] { serve(); });
    }

    ~StreamingProvider() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }

    std::string url() const {
        return fmt::format("http://127.0.0.1:{}/v1/chat/completions", m_port);
    }
    std::uint16_t port() const { return m_port; }
    const std::vector<Clock::time_point>& sent() const { return m_sent; }

private:
    void serve() {
        int connection = ::accept(m_listener, nullptr, nullptr);
        if (connection < 0)
            return;
        int on = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::string request;
        char buffer[4096];
        std::size_t head_end = std::string::npos;
        while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
            long received = ::recv(connection, buffer, sizeof buffer, 0);
            if (received <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(received));
        }
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
        const auto start = Clock::now();
        for (int index = 0; index < k_events; ++index) {
            if (m_per_second > 0) {
                const auto due =
                    start + std::chrono::nanoseconds(1'000'000'000LL * index / m_per_second);
                while (Clock::now() < due)
                    std::this_thread::yield();
            }
            const std::string event = fmt::format(
                "data: {{\"i\":{},\"choices\":[{{\"delta\":{{\"content\":\"tök\"}}}}]}}\n\n",
                index);
            m_sent[index] = Clock::now();
            ::send(connection, event.data(), event.size(), MSG_NOSIGNAL);
        }
        ::close(connection);
    }

    int m_per_second;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::vector<Clock::time_point> m_sent;
    std::thread m_thread;
};

// The page's side: notes when each channel message arrived.
class TimingApp final : public shell::AppHandle {
public:
    const shell::Paths& paths() const override { return m_paths; }
    void emit(std::string_view, Json) override {}
    void run_on_main(std::function<void()> work) override { work(); }
    void channel_send(std::uint64_t, Json value) override {
        const auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        m_arrivals.emplace_back(now, value.get<std::string>());
    }

    std::vector<std::pair<Clock::time_point, std::string>> take() {
        std::lock_guard lock(m_mutex);
        return std::move(m_arrivals);
    }

private:
    shell::Paths m_paths;
    std::mutex m_mutex;
    std::vector<std::pair<Clock::time_point, std::string>> m_arrivals;
};

double percentile(std::vector<double> values, double share) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

void BM_RelayStreamedEvents(benchmark::State& run) {
    platform::Runtime runtime(2, 4);
    auto client = platform::http::Client::create({}).value();
    platform::ChatCancels cancels;
    std::vector<double> latencies_us;
    double busy_seconds = 0;
    std::int64_t relayed = 0;

    for (auto _ : run) {
        StreamingProvider provider(static_cast<int>(run.range(0)));
        TimingApp app;
        shell::Channel channel(app, 1);
        auto flag = cancels.register_request("bench").value();
        platform::http::Request request;
        request.method = "POST";
        request.url = provider.url();
        request.body = R"({"stream":true})";
        TextDecoder decoder;
        auto sink = [&channel](std::string text) { channel.send(Json(std::move(text))); };

        auto task = stream(runtime, client, request, flag, decoder, sink);
        auto done =
            boost::asio::co_spawn(runtime.strand(), std::move(task), boost::asio::use_future);
        Outcome outcome = done.get();
        cancels.done("bench", flag);
        if (outcome.end != Outcome::End::Finished)
            run.SkipWithError("the relay did not finish");

        auto arrivals = app.take();
        for (const auto& [arrived, text] : arrivals) {
            for (std::size_t at = text.find("{\"i\":"); at != std::string::npos;
                 at = text.find("{\"i\":", at + 1)) {
                const int index = std::atoi(text.c_str() + at + 5);
                latencies_us.push_back(
                    std::chrono::duration<double, std::micro>(arrived - provider.sent()[index])
                        .count());
                ++relayed;
            }
        }
        if (!arrivals.empty())
            busy_seconds +=
                std::chrono::duration<double>(arrivals.back().first - provider.sent().front())
                    .count();
    }
    run.counters["p50_us"] = percentile(latencies_us, 0.50);
    run.counters["p99_us"] = percentile(latencies_us, 0.99);
    run.counters["events_per_s"] =
        busy_seconds > 0 ? static_cast<double>(relayed) / busy_seconds : 0;
    run.SetItemsProcessed(relayed);
}
BENCHMARK(BM_RelayStreamedEvents)
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor on this machine: the same stream read by a plain socket loop, without HTTP parsing,
// decoding or the channel.
void BM_PlainSocketReader(benchmark::State& run) {
    std::vector<double> latencies_us;
    for (auto _ : run) {
        StreamingProvider provider(static_cast<int>(run.range(0)));
        int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(provider.port());
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            std::abort();
        const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
        ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[16384];
        for (;;) {
            long received = ::recv(socket, buffer, sizeof buffer, 0);
            if (received <= 0)
                break;
            const auto now = Clock::now();
            std::string_view text(buffer, static_cast<std::size_t>(received));
            for (std::size_t at = text.find("{\"i\":"); at != std::string_view::npos;
                 at = text.find("{\"i\":", at + 1)) {
                const int index = std::atoi(std::string(text.substr(at + 5, 8)).c_str());
                latencies_us.push_back(
                    std::chrono::duration<double, std::micro>(now - provider.sent()[index])
                        .count());
            }
        }
        ::close(socket);
    }
    run.counters["p50_us"] = percentile(latencies_us, 0.50);
    run.counters["p99_us"] = percentile(latencies_us, 0.99);
}
BENCHMARK(BM_PlainSocketReader)
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::relay
