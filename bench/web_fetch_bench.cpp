// What the guarded fetch costs over a plain request: a stand-in site on 127.0.0.1 serves a page
// of 1 MiB or 8 MiB of HTML, read once through net_fetch (guard, pinned client, capped body,
// charset choice and decoding) and once with a single plain GET of the HTTP client. Each prints
// its p50 in milliseconds; the difference is what the fetch adds. The site is the configured
// search server, the one loopback address the guard lets through, so no name is looked up.
//
// BM_NetFetchPeakMemory prints how far the memory held by the program's own allocations (every
// operator new of this binary is counted) rose during one fetch, in MiB and as a multiple of the
// byte cap (8 MiB).

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "loopback_listener.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "web/fetch.hpp"
#include "web/web_commands.hpp"

// Every allocation of the program's own code, counted: what is held now and the most held since
// the counter was last reset.
std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};

void* operator new(std::size_t size) {
    void* block = std::malloc(size);
    if (block == nullptr)
        throw std::bad_alloc();
    std::size_t live =
        g_live_bytes.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
    std::size_t peak = g_peak_bytes.load();
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
    }
    return block;
}

void operator delete(void* block) noexcept {
    if (block == nullptr)
        return;
    g_live_bytes.fetch_sub(malloc_usable_size(block));
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}

namespace talvoria::web {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int k_rounds = 30;

// Answers every connection with the same page and closes it.
class PageSite {
public:
    explicit PageSite(std::size_t size) {
        std::string body = "<!doctype html><meta charset=utf-8><title>bench</title><p>";
        body.resize(size, 'x');
        m_reply =
            fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: "
                "close\r\n\r\n",
                body.size()) +
            body;
        const auto listener = bench::listen_on_loopback(16);
        m_listener = listener.socket;
        m_port = listener.port;
        m_thread = std::thread([this] { serve(); });
    }
    ~PageSite() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}/page", m_port); }
    std::string origin() const { return fmt::format("http://127.0.0.1:{}/", m_port); }

private:
    void serve() {
        for (;;) {
            int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            char buffer[4096];
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto received = ::recv(connection, buffer, sizeof buffer, 0);
                if (received <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(received));
            }
            std::size_t sent = 0;
            while (sent < m_reply.size()) {
                auto written =
                    ::send(connection, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
                if (written <= 0)
                    break;
                sent += static_cast<std::size_t>(written);
            }
            ::close(connection);
        }
    }

    std::string m_reply;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

Result<FetchedText> net_fetch_once(platform::Runtime& runtime, WebConfig& config,
                                   const std::string& url) {
    FetchOptions options;
    options.max_bytes = k_largest_max_bytes;
    auto future = boost::asio::co_spawn(
        runtime.strand(),
        [&]() -> platform::Task<std::optional<Result<FetchedText>>> {
            auto fetching = commands::web::net_fetch(config, url, options);
            co_return co_await std::move(fetching);
        },
        boost::asio::use_future);
    return std::move(*future.get());
}

void BM_NetFetch(benchmark::State& run) {
    PageSite site(static_cast<std::size_t>(run.range(0)) * 1024 * 1024);
    platform::Runtime runtime(2, 4);
    WebConfig config(runtime, platform::parse_web_url(site.origin()).value());
    std::vector<double> times_ms;
    for (auto _ : run) {
        for (int round = 0; round < k_rounds; ++round) {
            auto started = Clock::now();
            auto fetched = net_fetch_once(runtime, config, site.url());
            times_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            if (!fetched.ok() || fetched.value().truncated)
                run.SkipWithError("the fetch failed or was cut");
        }
    }
    run.counters["p50_ms"] = percentile(times_ms, 0.50);
}
BENCHMARK(BM_NetFetch)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlainGet(benchmark::State& run) {
    PageSite site(static_cast<std::size_t>(run.range(0)) * 1024 * 1024);
    std::vector<double> times_ms;
    for (auto _ : run) {
        for (int round = 0; round < k_rounds; ++round) {
            auto started = Clock::now();
            platform::http::ClientOptions options;
            options.redirects = platform::http::RedirectPolicy::none();
            auto client = platform::http::Client::create(options).value();
            platform::http::Request request;
            request.url = site.url();
            auto response = client.send(request);
            times_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            if (!response.ok())
                run.SkipWithError("the request failed");
        }
    }
    run.counters["p50_ms"] = percentile(times_ms, 0.50);
}
BENCHMARK(BM_PlainGet)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NetFetchPeakMemory(benchmark::State& run) {
    PageSite site(static_cast<std::size_t>(run.range(0)) * 1024 * 1024);
    platform::Runtime runtime(2, 4);
    WebConfig config(runtime, platform::parse_web_url(site.origin()).value());
    std::size_t rise = 0;
    for (auto _ : run) {
        const std::size_t before = g_live_bytes.load();
        g_peak_bytes = before;
        auto fetched = net_fetch_once(runtime, config, site.url());
        rise = g_peak_bytes.load() - before;
        if (!fetched.ok())
            run.SkipWithError("the fetch failed");
    }
    run.counters["peak_MiB"] = static_cast<double>(rise) / (1024.0 * 1024.0);
    run.counters["times_cap"] =
        static_cast<double>(rise) / static_cast<double>(k_largest_max_bytes);
}
BENCHMARK(BM_NetFetchPeakMemory)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::web
