// The local API's own cost, on top of what answers a request.
//
// BM_LocalApiForward: the stand-in engine (tests/support/engine) streams 2,000 pieces; each
// iteration reads that answer directly from the engine and through the local API, where the page
// forwards it to the engine. Targets: at most 1 ms added per piece at p99 (gap_p99_added_ms, from
// the gaps between pieces), at least 90 % of the direct throughput (throughput_share) and at most
// 10 ms added before the first byte of the answer (first_byte_added_ms, the median; the slowest
// of the iterations beside it, first_byte_added_max_ms).
//
// BM_LocalApiSmallAnswer: a page in this process answers every request with a small JSON value;
// 1 and 64 clients ask at once, each on its own connection. Targets: p50 under 0.5 ms and p99
// under 2 ms (p50_ms, p99_ms).
//
// BM_LocalApiKeyedHealth: 50 and 200 callers poll /health with the key, each on the connection it
// keeps for as long as the server lets it, for 2 s; then the same callers poll the engine's own
// server, the real llama.cpp server when TALVORIA_REAL_ENGINE names the folder scripts/real-engine
// prints (else the stand-in engine, which closes every connection and so is no reference; the
// figure "reference_is_real_engine" says which). Figures: requests per second of each (api_rps,
// engine_rps), their ratio (api_share; target about 1), and the connections each caller opened
// beyond its first (api_reconnects; 0 when the API keeps a key holder's connection).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "api/local_api.hpp"
#include "api/local_api_support.hpp"
#include "local/runtime.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/engine_stand_in.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::local_api {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = platform::Json;

constexpr int k_pieces = 2000;
constexpr std::string_view k_bench_key = "tv-00112233445566778899aabbccddeeff0011223344556677";

double share_of(std::vector<double> values, double share) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Arrivals {
    std::vector<double> ms;
    std::size_t bytes = 0;

    std::vector<double> gaps() const {
        std::vector<double> gaps;
        for (std::size_t index = 1; index < ms.size(); ++index)
            gaps.push_back(ms[index] - ms[index - 1]);
        return gaps;
    }
    double total() const { return ms.empty() ? 0 : ms.back(); }
};

Arrivals read_stream(const platform::http::Client& client, const platform::http::Request& request,
                     bool& failed) {
    Arrivals arrivals;
    const auto started = Clock::now();
    auto streamed =
        client.stream(request, [&](const platform::http::Response&, std::string_view chunk) {
            arrivals.ms.push_back(ms_since(started));
            arrivals.bytes += chunk.size();
            return platform::http::Flow::Continue;
        });
    failed = !streamed.ok() || streamed->status != 200;
    return arrivals;
}

// The application side: a runtime, the local API on a free port with a known key.
struct ApiUnderTest {
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    std::uint16_t port = 0;

    ApiUnderTest() {
        app.state().emplace<platform::Runtime>(4, 8);
        auto& api = app.state().emplace<LocalApi>();
        (void)api.key.with([](std::string& key) { key = k_bench_key; });
    }
    bool start() {
        json started = testing::answer_json(
            testing::dispatch_call(app, "local_api_start", {{"port", 0}, {"cors", false}}));
        if (!started.is_number())
            return false;
        port = started.get<std::uint16_t>();
        return true;
    }
};

const json k_chat_body = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"stream", true}};

void BM_LocalApiForward(benchmark::State& run) {
    ApiUnderTest under_test;
    auto& tasks = *under_test.app.state().try_get<platform::Runtime>();
    const fs::path data = under_test.folder / "data";
    const fs::path record = under_test.folder / "record.jsonl";
    ::setenv("TALVORIA_STAND_IN_RECORD", record.c_str(), 1);
    ::setenv("TALVORIA_STAND_IN_PIECES", std::to_string(k_pieces).c_str(), 1);
    auto& engines = under_test.app.state().manage(runtime::Runtime::create(tasks, data).value());
    testing::install_stand_in_engine(engines);
    models::ModelDirs dirs(data / "models", {});
    testing::write_model_file(dirs, "tiny", "tiny.gguf", 1024);
    runtime::StartServer request{
        .role = "chat-tiny", .model_id = "tiny", .backend = "cpu", .context_size = 4096};
    auto starting = runtime::start_server(engines, dirs, request, "tiny.gguf",
                                          [](const runtime::LoadProgress&) {});
    auto info = testing::run_task(tasks, std::move(starting));
    ::unsetenv("TALVORIA_STAND_IN_RECORD");
    ::unsetenv("TALVORIA_STAND_IN_PIECES");
    if (!info.ok() || !under_test.start()) {
        run.SkipWithError("the engine or the local API did not start");
        return;
    }
    std::string started_line;
    std::getline(std::ifstream(record), started_line);
    const std::string engine_key = json::parse(started_line)["env"]["LLAMA_API_KEY"];

    testing::PageStandIn page(under_test.app, [](const json& asked, testing::PageStandIn& page) {
        std::string id = asked["id"];
        page.send(id, json{{"forward",
                            {{"path", "/v1/chat/completions"},
                             {"body", asked["body"]},
                             {"role", "chat-tiny"}}}});
        page.end(id);
    });

    platform::http::Request direct;
    direct.method = "POST";
    direct.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", info->port);
    direct.set_header("Content-Type", "application/json");
    direct.set_header("Authorization", "Bearer " + engine_key);
    direct.body = k_chat_body.dump();
    platform::http::Request through = direct;
    through.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", under_test.port);
    through.set_header("Authorization", "Bearer " + std::string(k_bench_key));

    std::vector<double> gap_p99_added_ms, shares, first_byte_added_ms;
    for (auto _ : run) {
        bool failed = false;
        Arrivals straight = read_stream(engines.client(), direct, failed);
        Arrivals forwarded = read_stream(engines.client(), through, failed);
        if (failed || straight.bytes != forwarded.bytes) {
            run.SkipWithError("the forwarded answer differs from the engine's");
            break;
        }
        gap_p99_added_ms.push_back(share_of(forwarded.gaps(), 0.99) -
                                   share_of(straight.gaps(), 0.99));
        shares.push_back(forwarded.total() > 0 ? straight.total() / forwarded.total() : 0);
        if (!straight.ms.empty() && !forwarded.ms.empty())
            first_byte_added_ms.push_back(forwarded.ms.front() - straight.ms.front());
    }
    engines.stop_all_and_wait();
    run.counters["gap_p99_added_ms"] = share_of(gap_p99_added_ms, 0.5);
    run.counters["throughput_share"] = share_of(shares, 0.5);
    run.counters["first_byte_added_ms"] = share_of(first_byte_added_ms, 0.5);
    run.counters["first_byte_added_max_ms"] = share_of(first_byte_added_ms, 1.0);
}
BENCHMARK(BM_LocalApiForward)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LocalApiSmallAnswer(benchmark::State& run) {
    const int clients = static_cast<int>(run.range(0));
    constexpr int k_requests_per_client = 100;
    ApiUnderTest under_test;
    if (!under_test.start()) {
        run.SkipWithError("the local API did not start");
        return;
    }
    testing::PageStandIn page(under_test.app, [](const json& asked, testing::PageStandIn& page) {
        std::string id = asked["id"];
        page.send(id, json{{"json", {{"object", "list"}, {"data", json::array()}}}});
        page.end(id);
    });
    const std::string request =
        fmt::format("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Api-Key: {}\r\n\r\n",
                    under_test.port, k_bench_key);

    std::vector<double> latencies;
    for (auto _ : run) {
        std::vector<std::vector<double>> measured(static_cast<std::size_t>(clients));
        std::vector<std::thread> threads;
        for (int client_index = 0; client_index < clients; ++client_index) {
            threads.emplace_back([&, client_index] {
                testing::RawClient client(under_test.port);
                std::size_t answered = 0;
                for (int index = 0; index < k_requests_per_client; ++index) {
                    const auto started = Clock::now();
                    client.write(request);
                    // Each answer ends with the list's closing brace.
                    client.read_until([&](const std::string& raw) {
                        return static_cast<std::size_t>(std::count(raw.begin(), raw.end(), ']')) >
                               answered;
                    });
                    ++answered;
                    measured[static_cast<std::size_t>(client_index)].push_back(ms_since(started));
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (auto& values : measured)
            latencies.insert(latencies.end(), values.begin(), values.end());
    }
    run.counters["p50_ms"] = share_of(latencies, 0.5);
    run.counters["p99_ms"] = share_of(latencies, 0.99);
}
BENCHMARK(BM_LocalApiSmallAnswer)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One caller polling a server with the same request: it keeps its connection while the server
// does, and opens a new one when the server has closed it.
class PollingCaller {
public:
    PollingCaller(std::uint16_t port, std::string request)
        : m_port(port), m_request(std::move(request)) {}
    ~PollingCaller() { close(); }

    // Asks once; false when no answer came.
    bool ask() {
        if (m_socket < 0 && !connect())
            return false;
        if (!send_all() || !read_answer()) {
            close();
            return false;
        }
        return true;
    }
    int reconnects() const { return m_connects > 0 ? m_connects - 1 : 0; }

private:
    bool connect() {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        timeval limit{10, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ++m_connects;
        return true;
    }
    bool send_all() {
        std::string_view rest = m_request;
        while (!rest.empty()) {
            ssize_t sent = ::send(m_socket, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Reads one answer with a Content-Length body; closes a connection the server ends after it.
    bool read_answer() {
        std::string received;
        char piece[4096];
        for (;;) {
            auto head_end = received.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                auto reply = testing::parse_reply(received);
                auto length = reply.header("content-length");
                const std::size_t body = length.empty() ? 0 : std::stoul(length);
                if (received.size() >= head_end + 4 + body) {
                    if (platform::ascii_lower(reply.header("connection")) == "close")
                        close();
                    return reply.status == 200;
                }
            }
            ssize_t count = ::recv(m_socket, piece, sizeof piece, 0);
            if (count <= 0)
                return false;
            received.append(piece, static_cast<std::size_t>(count));
        }
    }
    void close() {
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }

    std::uint16_t m_port;
    std::string m_request;
    int m_socket = -1;
    int m_connects = 0;
};

struct PollFigures {
    double per_second = 0;
    double reconnects = 0;
    bool failed = false;
};

// `callers` threads poll `port` with `request` for `length`.
PollFigures poll_for(std::uint16_t port, const std::string& request, int callers,
                     std::chrono::milliseconds length) {
    std::atomic<std::uint64_t> answered{0}, reconnects{0};
    std::atomic<bool> failed{false};
    const auto until = Clock::now() + length;
    std::vector<std::thread> threads;
    for (int index = 0; index < callers; ++index) {
        threads.emplace_back([&] {
            PollingCaller caller(port, request);
            while (Clock::now() < until) {
                if (!caller.ask()) {
                    failed = true;
                    break;
                }
                ++answered;
            }
            reconnects += static_cast<std::uint64_t>(caller.reconnects());
        });
    }
    for (auto& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(length).count();
    return {static_cast<double>(answered) / seconds, static_cast<double>(reconnects) / callers,
            failed.load()};
}

// The engine's own server on `port`: the real one with its tiny model when it is built, else the
// stand-in.
std::optional<platform::Process> start_engine(std::uint16_t port, bool& real) {
    const char* folder = std::getenv("TALVORIA_REAL_ENGINE");
    real = folder != nullptr && fs::exists(fs::path(folder) / "bin" / "llama-server");
    platform::Command command;
    if (real) {
        command.argv = {(fs::path(folder) / "bin" / "llama-server").string(),
                        "-m",
                        (fs::path(folder) / "tiny.gguf").string(),
                        "--host",
                        "127.0.0.1",
                        "--port",
                        std::to_string(port),
                        "--no-webui",
                        "-np",
                        "1",
                        "-t",
                        "1"};
    } else {
        command.argv = {TALVORIA_STAND_IN_ENGINE, "--port", std::to_string(port)};
    }
    command.environment = {{"LLAMA_API_KEY", std::string(k_bench_key)}};
    command.output = platform::Stdio::Null;
    command.errors = platform::Stdio::Null;
    auto started = platform::spawn(command, platform::ProcessGroup::New);
    if (!started.ok())
        return std::nullopt;
    return std::move(started).value();
}

void BM_LocalApiKeyedHealth(benchmark::State& run) {
    const int callers = static_cast<int>(run.range(0));
    constexpr auto k_length = std::chrono::milliseconds(2000);
    ApiUnderTest under_test;
    if (!under_test.start()) {
        run.SkipWithError("the local API did not start");
        return;
    }
    auto engine_port = runtime::free_port();
    bool real = false;
    auto engine = engine_port.ok() ? start_engine(*engine_port, real) : std::nullopt;
    if (!engine) {
        run.SkipWithError("the engine did not start");
        return;
    }
    auto health = [](std::uint16_t port) {
        return fmt::format(
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port,
            k_bench_key);
    };
    // The engine answers once it has loaded its model.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!PollingCaller(*engine_port, health(*engine_port)).ask() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<double> api_rps, engine_rps, shares, reconnects;
    for (auto _ : run) {
        PollFigures api = poll_for(under_test.port, health(under_test.port), callers, k_length);
        PollFigures own = poll_for(*engine_port, health(*engine_port), callers, k_length);
        if (api.failed || own.failed) {
            run.SkipWithError("a caller got no answer");
            break;
        }
        api_rps.push_back(api.per_second);
        engine_rps.push_back(own.per_second);
        shares.push_back(own.per_second > 0 ? api.per_second / own.per_second : 0);
        reconnects.push_back(api.reconnects);
    }
    engine->kill();
    (void)engine->wait_for(std::chrono::seconds(5));
    run.counters["api_rps"] = share_of(api_rps, 0.5);
    run.counters["engine_rps"] = share_of(engine_rps, 0.5);
    run.counters["api_share"] = share_of(shares, 0.5);
    run.counters["api_reconnects"] = share_of(reconnects, 0.5);
    run.counters["reference_is_real_engine"] = real ? 1 : 0;
}
BENCHMARK(BM_LocalApiKeyedHealth)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::local_api
