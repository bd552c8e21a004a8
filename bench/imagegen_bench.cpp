// The image engine's server.
//
// BM_ImageServerStartAnswer starts a model on the stand-in image engine (tests/support/engine)
// with the real waits of a start, 50 times, and measures the time from the engine's first 2xx
// answer to its capabilities request until the start answers: what the readiness wait adds once
// the engine is ready (target: p50 at most 150 ms, the worst at most 300 ms; the 250 ms poll is
// the floor of the worst case).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "local/models.hpp"
#include "media/imagegen.hpp"
#include "platform/runtime.hpp"
#include "support/engine_stand_in.hpp"
#include "support/run_task.hpp"

namespace talvoria::imagegen {
namespace {

namespace fs = std::filesystem;

// A folder under the system's temporary folder, removed afterwards.
class ImageScratch {
public:
    ImageScratch() {
        std::string pattern = (fs::temp_directory_path() / "talvoria-bench-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~ImageScratch() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

double image_percentile(std::vector<double> values, double share) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

std::int64_t wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void BM_ImageServerStartAnswer(benchmark::State& run) {
    ImageScratch scratch;
    platform::Runtime tasks(2, 4);
    auto engine = ImageEngine::create(tasks, scratch.path() / "data").value();
    const fs::path program = engine->backend_folder("cpu") / "build" / "bin" / "sd-server";
    fs::create_directories(program.parent_path());
    fs::copy_file(TALVORIA_STAND_IN_IMAGE_ENGINE, program);
    std::ofstream(engine->backend_folder("cpu") / "ready") << "";
    models::ModelDirs dirs(scratch.path() / "data" / "models", {});
    testing::write_model_file(dirs, "flux", "flux.gguf", 1024);
    const fs::path ready_file = scratch.path() / "first-ok";
    ::setenv("TALVORIA_STAND_IN_READY_FILE", ready_file.c_str(), 1);

    std::vector<double> gaps_ms;
    for (auto _ : run) {
        fs::remove(ready_file);
        StartImageServer request{"flux", "cpu", {{"diffusion", "flux.gguf"}}, false};
        auto starting = engine->start(dirs, std::move(request));
        auto started = testing::run_task(tasks, std::move(starting));
        const std::int64_t answered_ns = wall_now_ns();
        if (!started.ok()) {
            run.SkipWithError(started.error().message.c_str());
            break;
        }
        std::int64_t first_ok_ns = 0;
        std::ifstream(ready_file) >> first_ok_ns;
        gaps_ms.push_back(static_cast<double>(answered_ns - first_ok_ns) / 1e6);
    }
    ::unsetenv("TALVORIA_STAND_IN_READY_FILE");
    engine->stop_and_wait();
    run.counters["p50_ms"] = image_percentile(gaps_ms, 0.5);
    run.counters["worst_ms"] =
        gaps_ms.empty() ? 0 : *std::max_element(gaps_ms.begin(), gaps_ms.end());
}
BENCHMARK(BM_ImageServerStartAnswer)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::imagegen
