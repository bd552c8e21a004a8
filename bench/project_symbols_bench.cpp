// The code symbol index and the folder watch on large trees.
//
// The source tree holds 5,000 JavaScript and TypeScript files of at most 512 KiB, taken from the
// front end's npm packages (ui/node_modules, which scripts/install puts there) and spread over
// folders of 100. Run from the repository's top folder, as scripts/bench does.
//
//   Symbols/ColdIndex: `index` of a root that no cache knows (the tree is renamed before each
//     run, unmeasured). Target: 5 MB/s of source or better (bytes_per_second).
//   Symbols/UnchangedReindex: `index` after the result's 10 seconds have passed with nothing
//     changed: a walk and a look at each file's time and size. Target: < 300 ms.
//   Watch/Setup20000Folders: `project_watch` of a tree of 20,000 folders, until the command
//     answers with every folder watched. Target: < 1 s.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/clock.hpp"
#include "projects/project_copy.hpp"
#include "projects/project_symbols.hpp"
#include "projects/project_watch.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

namespace talvoria::project_symbols {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_source_files = 5000;
constexpr std::size_t k_watched_folders = 20'000;

fs::path make_temporary_folder() {
    std::string pattern = fs::temp_directory_path() / "talvoria-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("could not create a temporary folder");
    return fs::canonical(pattern);
}

bool is_script(const fs::path& path) {
    auto extension = path.extension().string();
    return extension == ".js" || extension == ".mjs" || extension == ".cjs" || extension == ".ts" ||
           extension == ".mts" || extension == ".tsx";
}

class SymbolsBenchTree {
public:
    SymbolsBenchTree() : m_folder(make_temporary_folder()) {
        fs::path source = fs::current_path() / "ui" / "node_modules";
        if (!fs::is_directory(source))
            return;
        std::error_code error;
        fs::recursive_directory_iterator walk(source, error), end;
        for (; walk != end && m_files < k_source_files; walk.increment(error)) {
            if (error)
                break;
            const auto& path = walk->path();
            if (!walk->is_regular_file(error) || !is_script(path))
                continue;
            auto size = walk->file_size(error);
            if (error || size > k_indexed_file_bytes)
                continue;
            auto target = m_folder / "tree" / "src" / std::to_string(m_files / 100) /
                          fmt::format("{}-{}", m_files, path.filename().string());
            fs::create_directories(target.parent_path());
            fs::copy_file(path, target, error);
            if (error)
                continue;
            m_bytes += size;
            ++m_files;
        }
        if (m_files == k_source_files)
            m_root = m_folder / "tree";
    }
    ~SymbolsBenchTree() {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // Empty when the packages are not installed.
    const fs::path& root() const { return m_root; }
    std::uint64_t bytes() const { return m_bytes; }

    // Moves the tree to a path no cache has seen.
    void move_to_new_root() {
        auto next = m_folder / fmt::format("tree-{}", ++m_moves);
        fs::rename(m_root, next);
        m_root = next;
    }

private:
    fs::path m_folder;
    fs::path m_root;
    std::size_t m_files = 0;
    std::uint64_t m_bytes = 0;
    std::size_t m_moves = 0;
};

SymbolsBenchTree& source_tree() {
    static SymbolsBenchTree tree;
    return tree;
}

void BM_ColdIndex(benchmark::State& state) {
    auto& tree = source_tree();
    if (tree.root().empty()) {
        state.SkipWithError("ui/node_modules is missing: run scripts/install first");
        return;
    }
    std::size_t symbols = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tree.move_to_new_root();
        state.ResumeTiming();
        auto built = index(tree.root());
        symbols = 0;
        for (const auto& [path, defined] : built.files)
            symbols += defined.size();
        benchmark::DoNotOptimize(built);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree.bytes()));
    state.counters["symbols"] = static_cast<double>(symbols);
}

void BM_UnchangedReindex(benchmark::State& state) {
    auto& tree = source_tree();
    if (tree.root().empty()) {
        state.SkipWithError("ui/node_modules is missing: run scripts/install first");
        return;
    }
    platform::ManualClock clock;
    index(tree.root(), clock);
    for (auto _ : state) {
        clock.advance(std::chrono::seconds(k_result_seconds));
        auto built = index(tree.root(), clock);
        benchmark::DoNotOptimize(built);
    }
}

void BM_WatchSetup(benchmark::State& state) {
    auto folder = make_temporary_folder();
    auto root = folder / "tree";
    std::size_t made = 0;
    for (std::size_t top = 0; made < k_watched_folders; ++top) {
        fs::create_directories(root / std::to_string(top));
        ++made;
        for (std::size_t below = 0; below < 99 && made < k_watched_folders; ++below, ++made)
            fs::create_directories(root / std::to_string(top) / std::to_string(below));
    }
    {
        shell::HeadlessApp app(folder / "app");
        auto& db = app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value());
        auto& watchers = app.state().emplace<project_watch::Watchers>();
        auto id = db.with([&](platform::sqlite::Connection& connection) {
                        return store::add_project(connection, root.string(), "tree", 1);
                    })->id;
        for (auto _ : state) {
            auto watched = project_watch::project_watch(app, db, watchers, id);
            if (!watched.ok()) {
                state.SkipWithError(watched.error().message.c_str());
                break;
            }
            state.PauseTiming();
            watchers.stop(id);
            state.ResumeTiming();
        }
        state.counters["folders"] = static_cast<double>(made);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

BENCHMARK(BM_ColdIndex)->Name("Symbols/ColdIndex")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnchangedReindex)->Name("Symbols/UnchangedReindex")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchSetup)->Name("Watch/Setup20000Folders")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::project_symbols
