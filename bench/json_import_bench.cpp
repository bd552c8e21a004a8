// Reading large JSON files, whose objects used to take time in the square of their member count.
// The file is made here.
//
//   JsonParse/Object200kKeys: `parse_strict` of one object of 200,000 members (about 2.3 MB), as
//     every reader of outside JSON parses it. Target: well under a second.
//   JsonDocument/Object200kKeys: the knowledge base's reading of the same text as a ".json"
//     document (`docs::read_document`: the file read, parsed once, looked at for a list of
//     records, kept as text). Target: well under a second.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "data/docs.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace talvoria {
namespace {

namespace fs = std::filesystem;

constexpr int k_members = 200'000;

std::string object_text() {
    std::string text = "{";
    for (int index = 0; index < k_members; ++index)
        text += fmt::format("{}\"key{}\":{}", index == 0 ? "" : ",", index, index);
    text += "}";
    return text;
}

void JsonParse_Object200kKeys(benchmark::State& state) {
    const std::string text = object_text();
    for (auto _ : state) {
        auto parsed = platform::parse_strict(text);
        if (!parsed.ok() || parsed->size() != k_members)
            state.SkipWithError("the object wasn't read whole");
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["file_MB"] = static_cast<double>(text.size()) / (1024 * 1024);
}
BENCHMARK(JsonParse_Object200kKeys)->Unit(benchmark::kMillisecond);

void JsonDocument_Object200kKeys(benchmark::State& state) {
    const fs::path file =
        fs::temp_directory_path() / fmt::format("talvoria-bench-{}.json", ::getpid());
    if (!platform::write_file_atomic(file, object_text()).ok()) {
        state.SkipWithError("couldn't write the file");
        return;
    }
    for (auto _ : state) {
        auto read = data::docs::read_document(file);
        if (!read.ok())
            state.SkipWithError(read.error().message.c_str());
        benchmark::DoNotOptimize(read);
    }
    std::error_code ignored;
    fs::remove(file, ignored);
}
BENCHMARK(JsonDocument_Object200kKeys)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria
