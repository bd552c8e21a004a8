// The conversion of a whole recording to 16 kHz mono, at its largest: the five-minute cap of a
// 48 kHz stereo microphone (28.8 million values, 115 MB). It runs once, after the user stops, and
// transcription waits for it; the aim is at most 250 ms, with extra memory at most twice the
// captured buffer. Beside it, sox converts the same samples, as a figure from an established tool
// (its time includes reading and writing the raw files, and its memory is its whole process).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "media/speech.hpp"

namespace talvoria::speech {
namespace {

constexpr std::uint32_t k_rate = 48'000;
constexpr std::uint16_t k_channels = 2;
constexpr std::size_t k_values = std::size_t{k_rate} * k_channels * 300;

std::vector<float> five_minutes_of_sound() {
    std::vector<float> samples(k_values);
    std::minstd_rand noise(7);
    std::uniform_real_distribution<float> spread(-0.05F, 0.05F);
    for (std::size_t frame = 0; frame < k_values / k_channels; ++frame) {
        auto tone = static_cast<float>(
            0.4 * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(frame) / k_rate));
        for (std::uint16_t channel = 0; channel < k_channels; ++channel)
            samples[frame * k_channels + channel] = tone + spread(noise);
    }
    return samples;
}

// This process's resident memory now and at its peak since the last reset, in kilobytes.
long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    }
    return 0;
}

void reset_peak_memory() {
    // Writing 5 sets the peak back to the present resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_SpeechTo16kMono(benchmark::State& run) {
    const auto sound = five_minutes_of_sound();
    const double buffer_mb = static_cast<double>(k_values * sizeof(float)) / 1e6;
    double extra_mb = 0;
    for (auto _ : run) {
        run.PauseTiming();
        auto samples = sound;
        reset_peak_memory();
        long before_kb = status_kb("VmRSS:");
        run.ResumeTiming();
        auto converted = to_16k_mono(std::move(samples), k_rate, k_channels);
        run.PauseTiming();
        extra_mb = std::max(extra_mb, static_cast<double>(status_kb("VmHWM:") - before_kb) / 1e3);
        benchmark::DoNotOptimize(converted.data());
        run.ResumeTiming();
    }
    run.counters["buffer_MB"] = buffer_mb;
    run.counters["extra_MB"] = extra_mb;
    run.counters["extra_per_buffer"] = extra_mb / buffer_mb;
}
BENCHMARK(BM_SpeechTo16kMono)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SoxTo16kMono(benchmark::State& run) {
    const auto folder = std::filesystem::temp_directory_path() / "talvoria-bench-speech";
    std::filesystem::create_directories(folder);
    const auto input = folder / "in.raw";
    const auto output = folder / "out.raw";
    {
        const auto sound = five_minutes_of_sound();
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(sound.data()),
                   static_cast<std::streamsize>(sound.size() * sizeof(float)));
    }
    const std::string rate = std::to_string(k_rate);
    const std::string channels = std::to_string(k_channels);
    const std::string input_name = input.string();
    const std::string output_name = output.string();
    double peak_mb = 0;
    for (auto _ : run) {
        auto started = std::chrono::steady_clock::now();
        pid_t child = fork();
        if (child == 0) {
            execlp("sox", "sox", "-t", "raw", "-e", "floating-point", "-b", "32", "-r",
                   rate.c_str(), "-c", channels.c_str(), input_name.c_str(), "-t", "raw", "-e",
                   "floating-point", "-b", "32", "-r", "16000", "-c", "1", output_name.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            run.SkipWithError("sox failed (scripts/bench installs it)");
            break;
        }
        run.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        peak_mb = std::max(peak_mb, static_cast<double>(usage.ru_maxrss) / 1e3);
    }
    run.counters["process_peak_MB"] = peak_mb;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_SoxTo16kMono)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace talvoria::speech
