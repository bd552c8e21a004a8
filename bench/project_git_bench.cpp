// The project's git reads beside the same git command started directly (no shell), in a repository
// made here (400 commits of 200 files, a few files changed in the work tree).
//
//   ProjectGit/Log, /Status, /Diff: `project_git::run` of the operation, which judges the
//     folder's ".git" and runs git once with the reading settings. Beside each, /git: the same
//     git command (`git log -15 …`, `git status --porcelain=v1 -b --untracked-files=all`,
//     `git diff HEAD --stat --patch`) started with posix_spawn, output read and thrown away.
//     Target: the project's read within 1.2 times its git command.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/runtime.hpp"
#include "projects/project_git.hpp"
#include "support/run_task.hpp"

namespace talvoria::project_git {
namespace {

namespace fs = std::filesystem;

class GitBenchRepository {
public:
    GitBenchRepository() {
        std::string pattern = fs::temp_directory_path() / "talvoria-git-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("could not create a temporary folder");
        m_root = fs::canonical(pattern);
        const std::string script = fmt::format(
            "cd '{}' && export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Bench "
            "GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=Bench "
            "GIT_COMMITTER_EMAIL=bench@example.com && git init -q -b main && "
            "for f in $(seq 1 200); do printf 'line %s\\n' $(seq 1 40) > file$f.txt; done && "
            "git add . && git commit -q -m start && "
            "for c in $(seq 1 400); do echo $c >> file$((c % 200 + 1)).txt; "
            "git commit -q -am \"change $c\"; done && "
            "for f in 1 2 3 4 5; do echo changed >> file$f.txt; done && echo new > new.txt",
            m_root.string());
        if (std::system(script.c_str()) != 0)
            throw std::runtime_error("could not make the repository");
    }
    ~GitBenchRepository() {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    const fs::path& root() const { return m_root; }

private:
    fs::path m_root;
};

const fs::path& bench_root() {
    static const GitBenchRepository repository;
    return repository.root();
}

platform::Runtime& bench_runtime() {
    static platform::Runtime runtime(1, 2);
    return runtime;
}

void project_read(benchmark::State& state, GitOp op) {
    const fs::path& root = bench_root();
    for (auto _ : state) {
        auto answer = testing::run_task(bench_runtime(), run(root, op));
        if (!answer.ok() || !answer->repo)
            state.SkipWithError("the read failed");
        benchmark::DoNotOptimize(answer);
    }
}

extern "C" char** environ;

// Runs git with `arguments` in the bench repository, its output read and thrown away; false when
// it could not start or failed.
bool run_git(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {
        "git", "-C", bench_root().string(), "-c", "core.quotepath=false", "-c", "color.ui=false"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int started = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buffer[65536];
    while (started == 0 && read(out[0], buffer, sizeof buffer) > 0) {
    }
    close(out[0]);
    int status = 0;
    return started == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void git_command(benchmark::State& state, const std::vector<std::string>& arguments) {
    for (auto _ : state) {
        if (!run_git(arguments))
            state.SkipWithError("git failed");
    }
}

void ProjectGit_Log(benchmark::State& state) {
    project_read(state, GitOp{LogOp{}});
}
void ProjectGit_Log_git(benchmark::State& state) {
    git_command(state, {"log", "-15", "--date=short", "--pretty=format:%h %ad %an: %s"});
}
void ProjectGit_Status(benchmark::State& state) {
    project_read(state, GitOp{StatusOp{}});
}
void ProjectGit_Status_git(benchmark::State& state) {
    git_command(state, {"status", "--porcelain=v1", "-b", "--untracked-files=all"});
}
void ProjectGit_Diff(benchmark::State& state) {
    project_read(state, GitOp{DiffOp{}});
}
void ProjectGit_Diff_git(benchmark::State& state) {
    git_command(state, {"diff", "HEAD", "--stat", "--patch"});
}

BENCHMARK(ProjectGit_Log)->Unit(benchmark::kMillisecond);
BENCHMARK(ProjectGit_Log_git)->Unit(benchmark::kMillisecond);
BENCHMARK(ProjectGit_Status)->Unit(benchmark::kMillisecond);
BENCHMARK(ProjectGit_Status_git)->Unit(benchmark::kMillisecond);
BENCHMARK(ProjectGit_Diff)->Unit(benchmark::kMillisecond);
BENCHMARK(ProjectGit_Diff_git)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::project_git
