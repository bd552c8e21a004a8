// A local model's streamed answer, read directly from the engine and through local chat.
//
// The stand-in engine (tests/support/engine) streams 2,000 pieces as fast as it can. Each
// iteration reads that answer twice, side by side: once with a plain streaming request to the
// engine, once through `Runtime::chat`, the relay that `local_chat` runs. Targets for local chat:
// at most 5 ms added before the first piece (first_added_ms), at most 1 ms added per piece at p99
// (gap_p99_added_ms, from the gaps between pieces), and at least 98 % of the direct throughput
// (throughput_share).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "local/runtime.hpp"
#include "platform/cancel.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "support/engine_stand_in.hpp"
#include "support/run_task.hpp"

namespace talvoria::runtime {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int k_pieces = 2000;

class ChatScratch {
public:
    ChatScratch() {
        std::string pattern = (fs::temp_directory_path() / "talvoria-bench-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~ChatScratch() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

double share_of(std::vector<double> values, double share) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// When each piece of one answer arrived, counted from the request's start.
struct Reading {
    std::vector<double> arrivals_ms;
    std::size_t bytes = 0;

    void take(Clock::time_point start, std::string_view piece) {
        arrivals_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        bytes += piece.size();
    }
    double first_ms() const { return arrivals_ms.empty() ? 0 : arrivals_ms.front(); }
    double total_ms() const { return arrivals_ms.empty() ? 0 : arrivals_ms.back(); }
    std::vector<double> gaps_ms() const {
        std::vector<double> gaps;
        for (std::size_t index = 1; index < arrivals_ms.size(); ++index)
            gaps.push_back(arrivals_ms[index] - arrivals_ms[index - 1]);
        return gaps;
    }
};

const nlohmann::json k_body = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}},
                               {"stream", true}};

void BM_LocalChatRelay(benchmark::State& run) {
    ChatScratch scratch;
    const fs::path record = scratch.path() / "record.jsonl";
    ::setenv("TALVORIA_STAND_IN_RECORD", record.c_str(), 1);
    ::setenv("TALVORIA_STAND_IN_PIECES", std::to_string(k_pieces).c_str(), 1);
    platform::Runtime tasks(2, 4);
    auto engines = Runtime::create(tasks, scratch.path() / "data").value();
    testing::install_stand_in_engine(*engines);
    models::ModelDirs dirs(scratch.path() / "data" / "models", {});
    testing::write_model_file(dirs, "tiny", "tiny.gguf", 1024);
    StartServer request{
        .role = "chat-tiny", .model_id = "tiny", .backend = "cpu", .context_size = 4096};
    auto start = start_server(*engines, dirs, request, "tiny.gguf", [](const LoadProgress&) {});
    auto info = testing::run_task(tasks, std::move(start));
    ::unsetenv("TALVORIA_STAND_IN_RECORD");
    ::unsetenv("TALVORIA_STAND_IN_PIECES");
    if (!info.ok()) {
        run.SkipWithError(info.error().message.c_str());
        return;
    }
    std::string started_line;
    std::getline(std::ifstream(record), started_line);
    const std::string key = nlohmann::json::parse(started_line)["env"]["LLAMA_API_KEY"];

    platform::http::Request direct_request;
    direct_request.method = "POST";
    direct_request.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", info->port);
    direct_request.set_header("Content-Type", "application/json");
    direct_request.set_header("Authorization", "Bearer " + key);
    direct_request.body = k_body.dump();

    std::vector<double> first_added_ms, gap_p99_added_ms, shares;
    platform::ChatCancels cancels;
    for (auto _ : run) {
        Reading direct;
        {
            const auto started = Clock::now();
            auto streamed = engines->client().stream(
                direct_request, [&](const platform::http::Response&, std::string_view chunk) {
                    direct.take(started, chunk);
                    return platform::http::Flow::Continue;
                });
            if (!streamed.ok()) {
                run.SkipWithError(streamed.error().describe().c_str());
                break;
            }
        }
        Reading relayed;
        {
            auto flag = cancels.register_request("bench").value();
            const auto started = Clock::now();
            // The sink runs on one thread at a time, and the task's end orders it before the
            // reading below.
            auto chatting = engines->chat("chat-tiny", k_body, flag,
                                          [&](std::string piece) { relayed.take(started, piece); });
            auto chatted = testing::run_task(tasks, std::move(chatting));
            cancels.done("bench", flag);
            if (!chatted.ok()) {
                run.SkipWithError(chatted.error().message.c_str());
                break;
            }
        }
        if (direct.bytes != relayed.bytes) {
            run.SkipWithError("the relay passed on a different answer");
            break;
        }
        first_added_ms.push_back(relayed.first_ms() - direct.first_ms());
        gap_p99_added_ms.push_back(share_of(relayed.gaps_ms(), 0.99) -
                                   share_of(direct.gaps_ms(), 0.99));
        shares.push_back(relayed.total_ms() > 0 ? direct.total_ms() / relayed.total_ms() : 0);
    }
    engines->stop_all_and_wait();
    run.counters["first_added_ms"] = share_of(first_added_ms, 0.5);
    run.counters["gap_p99_added_ms"] = share_of(gap_p99_added_ms, 0.5);
    run.counters["throughput_share"] = share_of(shares, 0.5);
}
BENCHMARK(BM_LocalChatRelay)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::runtime
