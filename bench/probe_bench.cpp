// The wall time of hardware_probe on this machine, from the page's call to its answer. The page
// waits for it at start, so it should stay well under 100 ms; on a machine without GPU tools the
// failed starts of nvidia-smi and vulkaninfo are part of the figure.

#include <atomic>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "commands/dispatcher.hpp"
#include "local/models.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"

namespace talvoria::commands {
namespace {

void BM_HardwareProbe(benchmark::State& run) {
    const auto root = std::filesystem::temp_directory_path() / "talvoria-bench-probe";
    shell::HeadlessApp app(root);
    app.state().emplace<platform::Runtime>(2, 2);
    app.state().emplace<models::ModelDirs>(root / "models",
                                           std::vector<models::ModelDirs::SourceFolder>{});
    std::atomic<int> answered = 0;
    int sent = 0;
    for (auto _ : run) {
        shell::Call call{
            "hardware_probe", Json::object(), {}, shell::Responder([&](shell::Answer answer) {
                benchmark::DoNotOptimize(answer);
                answered.fetch_add(1);
                answered.notify_one();
            })};
        dispatch(app, call);
        ++sent;
        for (int seen = answered.load(); seen < sent; seen = answered.load())
            answered.wait(seen);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_HardwareProbe)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::commands
