// The image engine's server and the end of a picture job.
//
// BM_ImageServerStartAnswer starts a model on the stand-in image engine (tests/support/engine)
// with the real waits of a start, 50 times, and measures the time from the engine's first 2xx
// answer to its capabilities request until the start answers: what the readiness wait adds once
// the engine is ready (target: p50 at most 150 ms, the worst at most 300 ms; the 250 ms poll is
// the floor of the worst case).
//
// BM_ImageJobCompletedToAnswer asks the stand-in for a 2000 × 2000 picture, which it draws as
// 2048 × 2048 RGB, and measures from the moment the engine sends its "completed" poll until the
// job answers: the transfer, base64, decoding, the centred crop, encoding and the write (target:
// at most 400 ms). BM_ImageCropAndStore does the crop and the write alone on one 2048 × 2048 RGB
// PNG, and BM_ImageMagickCrop does the same cut with ImageMagick's `convert -crop` on that file,
// as the figure of an established tool (target: the job at most 1.5 times `convert`). The crop's
// compression level (imagegen_store.cpp) was chosen with these figures.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "support/png_pictures.hpp"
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

void BM_ImageJobCompletedToAnswer(benchmark::State& run) {
    ImageScratch scratch;
    const fs::path jobs = scratch.path() / "jobs.json";
    const fs::path completed_file = scratch.path() / "completed";
    std::ofstream(jobs) << R"({"polls": [{"status": "completed",)"
                           R"( "picture": {"width": 2048, "height": 2048}}]})";
    ::setenv("TALVORIA_STAND_IN_JOBS", jobs.c_str(), 1);
    ::setenv("TALVORIA_STAND_IN_COMPLETED_FILE", completed_file.c_str(), 1);
    platform::Runtime tasks(2, 4);
    auto engine = ImageEngine::create(tasks, scratch.path() / "data").value();
    const fs::path program = engine->backend_folder("cpu") / "build" / "bin" / "sd-server";
    fs::create_directories(program.parent_path());
    fs::copy_file(TALVORIA_STAND_IN_IMAGE_ENGINE, program);
    std::ofstream(engine->backend_folder("cpu") / "ready") << "";
    models::ModelDirs dirs(scratch.path() / "data" / "models", {});
    testing::write_model_file(dirs, "flux", "flux.gguf", 1024);
    StartImageServer start{"flux", "cpu", {{"diffusion", "flux.gguf"}}, false};
    auto starting = engine->start(dirs, std::move(start));
    auto started = testing::run_task(tasks, std::move(starting));
    if (!started.ok()) {
        run.SkipWithError(started.error().message.c_str());
        return;
    }
    std::vector<double> gaps_ms;
    for (auto _ : run) {
        GenerateRequest request{"a cat", "", 2000, 2000, 20, 7, std::nullopt, 1};
        auto generating = engine->generate(std::move(request), [](const GenerateProgress&) {});
        auto made = testing::run_task(tasks, std::move(generating));
        const std::int64_t answered_ns = wall_now_ns();
        if (!made.ok()) {
            run.SkipWithError(made.error().message.c_str());
            break;
        }
        std::int64_t completed_ns = 0;
        std::ifstream(completed_file) >> completed_ns;
        gaps_ms.push_back(static_cast<double>(answered_ns - completed_ns) / 1e6);
        run.SetIterationTime(gaps_ms.back() / 1e3);
    }
    ::unsetenv("TALVORIA_STAND_IN_JOBS");
    ::unsetenv("TALVORIA_STAND_IN_COMPLETED_FILE");
    engine->stop_and_wait();
    run.counters["p50_ms"] = image_percentile(gaps_ms, 0.5);
}
BENCHMARK(BM_ImageJobCompletedToAnswer)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The 2048 × 2048 RGB picture both crops start from, written once.
const fs::path& image_crop_source(const ImageScratch& scratch) {
    static const fs::path source = [&] {
        const fs::path file = scratch.path() / "source.png";
        std::ofstream(file, std::ios::binary)
            << testing::png_picture(2048, 2048, {"RGB", PNG_COLOR_TYPE_RGB, 8});
        return file;
    }();
    return source;
}

ImageScratch& image_crop_scratch() {
    static ImageScratch scratch;
    return scratch;
}

void BM_ImageCropAndStore(benchmark::State& run) {
    const fs::path& source = image_crop_source(image_crop_scratch());
    std::ifstream input(source, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(input), {});
    const platform::Bytes png(text.begin(), text.end());
    platform::Runtime tasks(2, 4);
    auto engine = ImageEngine::create(tasks, image_crop_scratch().path() / "data").value();
    std::size_t stored_bytes = 0;
    for (auto _ : run) {
        auto cropped = crop_center(png, 2000, 2000);
        if (!cropped.ok()) {
            run.SkipWithError(cropped.error().message.c_str());
            break;
        }
        stored_bytes = cropped->size();
        platform::Bytes picture = std::move(cropped).value();
        auto adding = engine->add_image(std::move(picture));
        auto added = testing::run_task(tasks, std::move(adding));
        if (!added.ok()) {
            run.SkipWithError(added.error().message.c_str());
            break;
        }
    }
    run.counters["source_MB"] = static_cast<double>(png.size()) / 1e6;
    run.counters["stored_MB"] = static_cast<double>(stored_bytes) / 1e6;
}
BENCHMARK(BM_ImageCropAndStore)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ImageMagickCrop(benchmark::State& run) {
    const fs::path& source = image_crop_source(image_crop_scratch());
    const fs::path target = image_crop_scratch().path() / "convert.png";
    for (auto _ : run) {
        auto started = std::chrono::steady_clock::now();
        pid_t child = fork();
        if (child == 0) {
            execlp("convert", "convert", source.c_str(), "-crop", "2000x2000+24+24", "+repage",
                   target.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            run.SkipWithError("convert failed (scripts/bench installs imagemagick)");
            break;
        }
        run.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::error_code ignored;
    run.counters["stored_MB"] = static_cast<double>(fs::file_size(target, ignored)) / 1e6;
}
BENCHMARK(BM_ImageMagickCrop)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::imagegen
