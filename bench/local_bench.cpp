// Local model servers and model folders.
//
// BM_ServerStartAnswer starts a model on the stand-in engine (tests/support/engine) with the
// real waits of a start, and measures the time from the engine's first 200 answer to its health
// check until server_start answers: what the wait adds once the model is ready (target: p50 at
// most 150 ms, the worst at most 300 ms).
//
// BM_ServerCheck: the check before each request to an engine server (the stand-in engine): that
// it runs and that only it listens on its port (target: well under 1 ms, so that no request
// notices it, however many sockets the computer has).
//
// BM_ModelsScan lists 200 model folders, each with a weight file and a description, on the
// calling thread, as models_scan does on the event-loop thread (target: under 5 ms).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "local/models.hpp"
#include "local/runtime.hpp"
#include "platform/runtime.hpp"
#include "platform/server_child.hpp"
#include "support/engine_stand_in.hpp"
#include "support/run_task.hpp"

namespace talvoria::runtime {
namespace {

namespace fs = std::filesystem;

// A folder under the system's temporary folder, removed afterwards.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "talvoria-bench-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

double percentile(std::vector<double> values, double share) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void BM_ServerStartAnswer(benchmark::State& run) {
    Scratch scratch;
    platform::Runtime tasks(2, 4);
    auto engines = Runtime::create(tasks, scratch.path() / "data").value();
    testing::install_stand_in_engine(*engines);
    models::ModelDirs dirs(scratch.path() / "data" / "models", {});
    testing::write_model_file(dirs, "tiny", "tiny.gguf", 4 * 1024 * 1024);
    const fs::path ready_file = scratch.path() / "first-ok";
    ::setenv("TALVORIA_STAND_IN_READY_FILE", ready_file.c_str(), 1);

    std::vector<double> gaps_ms;
    for (auto _ : run) {
        fs::remove(ready_file);
        StartServer request{
            .role = "chat-tiny", .model_id = "tiny", .backend = "cpu", .context_size = 4096};
        auto start = start_server(*engines, dirs, request, "tiny.gguf", [](const LoadProgress&) {});
        auto info = testing::run_task(tasks, std::move(start));
        const std::int64_t answered_ns = now_ns();
        if (!info.ok()) {
            run.SkipWithError(info.error().message.c_str());
            break;
        }
        std::int64_t first_ok_ns = 0;
        std::ifstream(ready_file) >> first_ok_ns;
        gaps_ms.push_back(static_cast<double>(answered_ns - first_ok_ns) / 1e6);
    }
    ::unsetenv("TALVORIA_STAND_IN_READY_FILE");
    engines->stop_all_and_wait();
    run.counters["p50_ms"] = percentile(gaps_ms, 0.5);
    run.counters["worst_ms"] =
        gaps_ms.empty() ? 0 : *std::max_element(gaps_ms.begin(), gaps_ms.end());
}
BENCHMARK(BM_ServerStartAnswer)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ServerCheck(benchmark::State& run) {
    auto port = free_port();
    if (!port.ok()) {
        run.SkipWithError("no free port");
        return;
    }
    platform::Command command;
    command.argv = {TALVORIA_STAND_IN_ENGINE, "--port", std::to_string(*port)};
    command.errors = platform::Stdio::Null;
    auto started = platform::spawn(command, platform::ProcessGroup::New);
    if (!started.ok()) {
        run.SkipWithError("the stand-in engine did not start");
        return;
    }
    platform::ServerChild child(std::move(started).value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!child.check(*port).serving() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto _ : run) {
        if (!child.check(*port).serving()) {
            run.SkipWithError("the engine stopped serving");
            break;
        }
    }
    child.kill();
}
BENCHMARK(BM_ServerCheck)->Unit(benchmark::kMicrosecond);

void BM_ModelsScan(benchmark::State& run) {
    Scratch scratch;
    models::ModelDirs dirs(scratch.path() / "models", {});
    for (int index = 0; index < 200; ++index) {
        std::string id = fmt::format("model-{:03}", index);
        testing::write_model_file(dirs, id, id + ".Q4_K_M.gguf", 1024);
        std::ofstream(dirs.own() / id / "model.json")
            << R"({"id":")" << id << R"(","name":"A model","params":"4B","ctx":32768})";
    }
    std::size_t found = 0;
    for (auto _ : run) {
        auto models = dirs.scan();
        found = models.size();
        benchmark::DoNotOptimize(models);
    }
    if (found != 200)
        run.SkipWithError("the scan did not find every model");
}
BENCHMARK(BM_ModelsScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::runtime
