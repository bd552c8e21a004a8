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

#include <stdlib.h>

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

}  // namespace
}  // namespace talvoria::local_api
