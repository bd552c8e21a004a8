// Searching and listing a large project, beside ripgrep (Debian's `rg`) on the same tree with the
// same rules: hidden files included, ignore files honoured outside a repository, files over
// 1 MiB and the heavy folders left out, smart case.
//
// The tree is a copy of the front end's npm packages (ui/node_modules, which scripts/install
// puts there) under the folder name "packages", so that the walk goes into it. Run from the
// repository's top folder, as scripts/bench does. Every figure is warm: the copy is read once
// before the first measurement.
//
//   Search/Literal, Search/Regex: `projects::search` of the whole tree, which reads and
//     searches the files on every core while it walks; beside each, `rg -j1` (one thread) and
//     `rg` (all cores). Target: within 1.5x of `rg`.
//   List/WholeTree: `projects::list` of the whole tree without a depth. Target: < 50 ms.

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "projects/projects.hpp"

namespace talvoria::projects {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_literal_query = "serializetostring";
constexpr const char* k_regex_query = "function [a-z]+Sync\\(";

// The copied tree, removed when the program ends.
class ProjectsBenchTree {
public:
    ProjectsBenchTree() {
        std::string pattern = fs::temp_directory_path() / "talvoria-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("could not create a temporary folder");
        m_folder = pattern;
        fs::path source = fs::current_path() / "ui" / "node_modules";
        if (!fs::is_directory(source))
            return;
        // -H: the packages folder itself may be a link (a worktree shares another's); the links
        // inside it are copied as links.
        auto copy =
            fmt::format("cp -RH '{}' '{}'", source.string(), (m_folder / "packages").string());
        if (std::system(copy.c_str()) == 0)
            m_root = fs::canonical(m_folder);
    }
    ~ProjectsBenchTree() {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // Empty when the packages are not installed.
    const fs::path& root() const { return m_root; }

private:
    fs::path m_folder;
    fs::path m_root;
};

const fs::path& bench_root() {
    static const ProjectsBenchTree tree;
    return tree.root();
}

// The lines that `rg` prints for the query, counted.
std::size_t ripgrep(const fs::path& root, const char* query, bool regex, const char* threads) {
    std::string globs;
    for (const char* heavy :
         {"node_modules", ".git", "dist", "build", "out", "target", "vendor", ".next", ".venv",
          "venv", "__pycache__", ".cache", "coverage", ".idea", ".gradle", "Pods"})
        globs += fmt::format(" -g '!{}/'", heavy);
    auto command = fmt::format(
        "rg {} --hidden --no-require-git --smart-case --max-filesize 1M --no-heading -n {}{} -- "
        "'{}' '{}'",
        threads, regex ? "" : "-F", globs, query, root.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    std::array<char, 64 * 1024> buffer;
    std::size_t lines = 0;
    std::size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        for (std::size_t index = 0; index < count; ++index)
            lines += buffer[index] == '\n';
    }
    ::pclose(pipe);
    return lines;
}

void search_bench(benchmark::State& state, const char* query, bool regex) {
    const auto& root = bench_root();
    if (root.empty()) {
        state.SkipWithError("ui/node_modules is missing: run scripts/install first");
        return;
    }
    std::size_t matches = 0;
    for (auto _ : state) {
        auto found = search(root, root, query, regex);
        if (!found.ok()) {
            state.SkipWithError(found.error().message.c_str());
            break;
        }
        matches = found->matches.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["matches"] = static_cast<double>(matches);
}

void ripgrep_bench(benchmark::State& state, const char* query, bool regex, const char* threads) {
    const auto& root = bench_root();
    if (root.empty()) {
        state.SkipWithError("ui/node_modules is missing: run scripts/install first");
        return;
    }
    std::size_t lines = 0;
    for (auto _ : state)
        lines = ripgrep(root, query, regex, threads);
    if (lines == 0 && std::system("rg --version >/dev/null 2>&1") != 0)
        state.SkipWithError("rg is missing: run scripts/install first");
    state.counters["matches"] = static_cast<double>(lines);
}

void BM_SearchLiteral(benchmark::State& state) {
    search_bench(state, k_literal_query, false);
}
void BM_SearchLiteral_RipgrepOneThread(benchmark::State& state) {
    ripgrep_bench(state, k_literal_query, false, "-j1");
}
void BM_SearchLiteral_Ripgrep(benchmark::State& state) {
    ripgrep_bench(state, k_literal_query, false, "");
}
void BM_SearchRegex(benchmark::State& state) {
    search_bench(state, k_regex_query, true);
}
void BM_SearchRegex_RipgrepOneThread(benchmark::State& state) {
    ripgrep_bench(state, k_regex_query, true, "-j1");
}
void BM_SearchRegex_Ripgrep(benchmark::State& state) {
    ripgrep_bench(state, k_regex_query, true, "");
}

void BM_ListWholeTree(benchmark::State& state) {
    const auto& root = bench_root();
    if (root.empty()) {
        state.SkipWithError("ui/node_modules is missing: run scripts/install first");
        return;
    }
    std::size_t entries = 0;
    for (auto _ : state) {
        auto listing = list(root, root, std::nullopt);
        entries = listing.entries.size();
        benchmark::DoNotOptimize(listing);
    }
    state.counters["entries"] = static_cast<double>(entries);
}

BENCHMARK(BM_SearchLiteral)->Name("Search/Literal")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchLiteral_RipgrepOneThread)
    ->Name("Search/Literal/rg-j1")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchLiteral_Ripgrep)->Name("Search/Literal/rg")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRegex)->Name("Search/Regex")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRegex_RipgrepOneThread)
    ->Name("Search/Regex/rg-j1")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRegex_Ripgrep)->Name("Search/Regex/rg")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListWholeTree)->Name("List/WholeTree")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::projects
