// Applying a reviewed change set and undoing it, on this machine's disk: every file is flushed
// before its rename, as the user's project files are. The project lives in the temporary folder.
//
//   Changes/Apply200: the apply task of 200 edited files of 10 KB each, with its checkpoint and
//     the pruning after it. Target: < 1 s.
//   Changes/Undo200: the undo of such a change set. Target: < 1 s.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/fs.hpp"
#include "projects/project_changes.hpp"

namespace talvoria::project_changes {
namespace {

namespace fs = std::filesystem;

constexpr int k_bench_files = 200;
constexpr std::size_t k_bench_file_bytes = 10 * 1024;

// A project of 200 files and its checkpoint folder, removed when the benchmark ends.
class ChangeBenchProject {
public:
    ChangeBenchProject() {
        std::string pattern = fs::temp_directory_path() / "talvoria-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("could not create a temporary folder");
        m_folder = fs::canonical(pattern);
        fs::create_directories(root() / "src");
        for (int index = 0; index < k_bench_files; ++index)
            write(index, 'a');
    }
    ~ChangeBenchProject() {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    fs::path root() const { return m_folder / "project"; }
    fs::path checkpoints() const { return m_folder / "checkpoints"; }

    static std::string name(int index) { return fmt::format("src/file{:03}.txt", index); }

    void write(int index, char letter) const {
        (void)platform::write_file_atomic(root() / name(index),
                                          std::string(k_bench_file_bytes, letter));
    }

    // Edits of every file from all `from` to all `to`.
    static std::vector<Change> edits(char from, char to) {
        std::vector<Change> changes;
        auto expected = hash_bytes(std::string(k_bench_file_bytes, from));
        for (int index = 0; index < k_bench_files; ++index)
            changes.push_back(
                Change{Write{name(index), std::string(k_bench_file_bytes, to), expected}});
        return changes;
    }

private:
    fs::path m_folder;
};

void BM_ChangesApply(benchmark::State& state) {
    ChangeBenchProject project;
    Checkpoints checkpoints(project.checkpoints());
    char letter = 'a';
    for (auto _ : state) {
        char next = letter == 'a' ? 'b' : 'a';
        auto applied = project_apply(project.root(), checkpoints, project.edits(letter, next));
        if (!applied.ok() || !applied->checkpoint) {
            state.SkipWithError("the change set was not applied");
            break;
        }
        letter = next;
    }
}

void BM_ChangesUndo(benchmark::State& state) {
    ChangeBenchProject project;
    Checkpoints checkpoints(project.checkpoints());
    for (auto _ : state) {
        state.PauseTiming();
        auto applied = project_apply(project.root(), checkpoints, project.edits('a', 'b'));
        state.ResumeTiming();
        if (!applied.ok() || !applied->checkpoint) {
            state.SkipWithError("the change set was not applied");
            break;
        }
        auto undone =
            project_undo(project.root(), checkpoints.folder() / *applied->checkpoint, false);
        if (!undone.ok() || !undone->done) {
            state.SkipWithError("the change set was not undone");
            break;
        }
    }
}

BENCHMARK(BM_ChangesApply)->Name("Changes/Apply200")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangesUndo)->Name("Changes/Undo200")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::project_changes
