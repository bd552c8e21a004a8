#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "connectors/connectors.hpp"
#include "platform/guarded.hpp"
#include "platform/runtime.hpp"
#include "projects/project_git.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/git_scene.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::project_git {
namespace {

using platform::Json;
using testing::read_file;
using testing::ScopedVariable;
using testing::TempFolder;
using testing::write_file;

// A project whose repository arrived with its ".git" from someone else: every setting that makes
// git run a program names a program of the repository's, and each program leaves a mark named
// after its setting when it runs. The tracked files' times have moved on with their content
// unchanged, so that git has reason to run the filters again, and one file has a real change, so
// that a diff has something to convert.
class ForeignRepository : public ::testing::Test {
protected:
    ForeignRepository() {
        fs::create_directories(work);
        fs::create_directories(marks);
        runtime = &app.state().emplace<platform::Runtime>(1, 2);
        app.state().emplace<connectors::Connectors>();
        db = &app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value());
        id = db->with([&](platform::sqlite::Connection& connection) {
                   return store::add_project(connection, work.string(), "work", 1);
               })
                 .value()
                 .id;
        make_submodule_origin();
        make_repository();
        configure();
    }

    // A program that leaves the mark `name` and then does what `body` says.
    std::string program(const std::string& name, const std::string& body) {
        const fs::path path = folder / "programs" / name;
        write_file(path, fmt::format("#!/bin/sh\ntouch '{}'\n{}\n", (marks / name).string(), body));
        ::chmod(path.c_str(), 0755);
        return path.string();
    }

    std::string git_in(const fs::path& where, std::vector<std::string> arguments) {
        return testing::git_in(*runtime, where, std::move(arguments));
    }

    void make_submodule_origin() {
        git_in(folder.path(), {"init", "-q", "-b", "main", inner_origin.string()});
        write_file(inner_origin / ".gitattributes", "*.txt filter=inner diff=inner\n");
        write_file(inner_origin / "inner.txt", "inner\n");
        git_in(inner_origin, {"add", "."});
        git_in(inner_origin, {"commit", "-q", "-m", "Inner"});
    }

    void make_repository() {
        git_in(work, {"init", "-q", "-b", "main"});
        write_file(work / ".gitattributes",
                   "*.bin filter=lfs-style\n*.dat filter=process\n*.inc filter=included\n"
                   "*.odd filter=a=b\n*.txt diff=shown merge=joined\n");
        for (const char* name : {"asset.bin", "table.dat", "part.inc", "named.odd", "notes.txt"})
            write_file(work / name, std::string(name) + "\n");
        git_in(work, {"add", "."});
        git_in(work, {"commit", "-q", "-m", "First"});
        git_in(work, {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                      inner_origin.string(), "inner"});
        git_in(work, {"commit", "-q", "-m", "Inner"});
        // The submodule moves on to a commit of its own.
        write_file(work / "inner/inner.txt", "inner\nmoved\n");
        git_in(work / "inner", {"commit", "-q", "-a", "-m", "Moved"});
        write_file(folder / "signed-commit",
                   fmt::format("tree {}\nparent {}\nauthor Tess Ter <tess@example.com> 1700000000 "
                               "+0000\ncommitter Tess Ter <tess@example.com> 1700000000 +0000\n"
                               "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n "
                               "-----END PGP SIGNATURE-----\n\nSigned\n",
                               trimmed(git_in(work, {"rev-parse", "HEAD^{tree}"})),
                               trimmed(git_in(work, {"rev-parse", "HEAD"}))));
        const std::string signed_commit = trimmed(git_in(
            work, {"hash-object", "-t", "commit", "-w", (folder / "signed-commit").string()}));
        git_in(work, {"update-ref", "refs/heads/main", signed_commit});
    }

    // Every setting of git's own documentation that runs a command, each naming a program that
    // leaves a mark; some of them come through an included file.
    void configure() {
        const std::vector<std::pair<std::string, std::string>> settings{
            {"core.fsmonitor", program("fsmonitor", "exit 1")},
            {"core.pager", program("core-pager", "cat")},
            {"pager.status", program("status-pager", "cat")},
            {"pager.diff", program("diff-pager", "cat")},
            {"pager.log", program("log-pager", "cat")},
            {"core.editor", program("editor", "exit 0")},
            {"sequence.editor", program("sequence-editor", "exit 0")},
            {"core.askPass", program("askpass", "exit 1")},
            {"core.sshCommand", program("ssh-command", "exit 1")},
            {"core.gitProxy", program("git-proxy", "exit 1")},
            {"core.alternateRefsCommand", program("alternate-refs", "exit 0")},
            {"credential.helper", program("credential-helper", "exit 0")},
            {"credential.https://example.invalid.helper", program("address-helper", "exit 0")},
            {"log.showSignature", "true"},
            {"gpg.program", program("gpg", "exit 1")},
            {"gpg.x509.program", program("gpgsm", "exit 1")},
            {"gpg.ssh.program", program("ssh-keygen", "exit 1")},
            {"status.submoduleSummary", "true"},
            {"diff.submodule", "diff"},
            {"diff.external", program("external-diff", "exit 0")},
            {"diff.shown.textconv", program("textconv", "cat \"$1\"")},
            {"diff.shown.cachetextconv", "true"},
            {"diff.shown.command", program("diff-command", "exit 0")},
            {"merge.joined.driver", program("merge-driver", "exit 1")},
            {"filter.lfs-style.clean", program("clean", "printf 'pointer %s\\n' \"$(wc -c)\"")},
            {"filter.lfs-style.smudge", program("smudge", "cat")},
            {"filter.lfs-style.required", "true"},
            {"filter.process.process", program("process-filter", "exit 1")},
            {"filter.a=b.clean", program("odd-name-clean", "cat")},
            {"remote.origin.url", "ssh://git@example.invalid/rivet/name.git"},
            {"remote.origin.uploadpack", program("upload-pack", "exit 1")},
            {"remote.origin.receivepack", program("receive-pack", "exit 1")},
            {"uploadpack.packObjectsHook", program("pack-objects-hook", "exit 1")},
            {"include.path", (folder / "included.config").string()},
        };
        for (const auto& [key, value] : settings)
            git_in(work, {"config", key, value});
        write_file(
            folder / "included.config",
            fmt::format("[filter \"included\"]\n\tclean = {}\n\tsmudge = {}\n",
                        program("included-clean", "cat"), program("included-smudge", "cat")));
        git_in(work / "inner", {"config", "filter.inner.clean", program("inner-clean", "cat")});
        git_in(work / "inner", {"config", "core.fsmonitor", program("inner-fsmonitor", "exit 1")});
        git_in(work / "inner",
               {"config", "diff.inner.textconv", program("inner-textconv", "cat \"$1\"")});
        for (const char* hook : {"pre-commit", "post-commit", "post-checkout", "post-index-change",
                                 "reference-transaction", "pre-auto-gc"}) {
            write_file(work / ".git/hooks" / hook,
                       fmt::format("#!/bin/sh\ntouch '{}'\n", (marks / hook).string()));
            ::chmod((work / ".git/hooks" / hook).c_str(), 0755);
        }

        for (const fs::path& file : {work / "asset.bin", work / "table.dat", work / "part.inc",
                                     work / "named.odd", work / "inner/inner.txt"})
            fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
        write_file(work / "notes.txt", "notes.txt\nsecond line\n");
    }

    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    std::vector<std::string> marks_left() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(marks))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    Json call(const std::string& command, Json arguments) {
        arguments["id"] = id;
        return testing::answer_json(testing::dispatch_call(app, command, std::move(arguments)));
    }

    Json git_call(const Json& op) { return call("project_git", {{"op", op}}); }

    ScopedVariable no_global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedVariable no_system{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedVariable author{"GIT_AUTHOR_NAME", "Tess Ter"};
    ScopedVariable author_email{"GIT_AUTHOR_EMAIL", "tess@example.com"};
    ScopedVariable committer{"GIT_COMMITTER_NAME", "Tess Ter"};
    ScopedVariable committer_email{"GIT_COMMITTER_EMAIL", "tess@example.com"};
    TempFolder folder;
    fs::path work = folder / "work";
    fs::path marks = folder / "marks";
    fs::path inner_origin = folder / "inner-origin";
    shell::HeadlessApp app{folder / "app"};
    platform::Runtime* runtime = nullptr;
    store::Db* db = nullptr;
    std::string id;
};

TEST_F(ForeignRepository, ReadingItRunsNoneOfItsProgramsAndChangesNothing) {
    const std::string config = read_file(work / ".git/config");
    const std::string index = read_file(work / ".git/index");
    const std::string notes = read_file(work / "notes.txt");

    // What the project page, the refresh after a file change and the assistant's reading tools
    // ask for.
    const std::vector<std::pair<std::string, Json>> reads{
        {"project_git", {{"op", {{"op", "status"}}}}},
        {"project_git", {{"op", {{"op", "diff"}}}}},
        {"project_git", {{"op", {{"op", "diff"}, {"path", "notes.txt"}}}}},
        {"project_git", {{"op", {{"op", "diff"}, {"path", "asset.bin"}}}}},
        {"project_git", {{"op", {{"op", "log"}, {"count", 50}}}}},
        {"project_git", {{"op", {{"op", "remote"}}}}},
        {"project_list", Json::object()},
        {"project_read", {{"path", "notes.txt"}, {"allowSecret", false}}},
        {"project_search", {{"query", "second"}, {"regex", false}}},
        {"project_guide", Json::object()},
        {"project_map", Json::object()},
    };
    std::vector<Json> answers;
    for (const auto& [command, arguments] : reads) {
        answers.push_back(call(command, arguments));
        EXPECT_FALSE(answers.back().contains("error"))
            << command << " " << arguments.dump() << ": " << answers.back().dump();
        EXPECT_EQ(marks_left(), std::vector<std::string>{}) << command << " " << arguments.dump();
    }

    // The answers are git's own, unconverted.
    EXPECT_EQ(
        answers[0],
        (Json{{"repo", true}, {"branch", "main"}, {"changed", {" M inner", " M notes.txt"}}}));
    const std::string diff = answers[1]["text"];
    EXPECT_NE(diff.find("\n notes.txt\n+second line\n"), std::string::npos) << diff;
    EXPECT_EQ(answers[3]["text"].get<std::string>().find_first_not_of('\n'), std::string::npos)
        << answers[3].dump();
    const std::string log = answers[4]["text"];
    EXPECT_TRUE(log.starts_with(trimmed(git_in(work, {"log", "-1", "--pretty=format:%h"})) +
                                " 2023-11-14 Tess Ter: Signed\n"))
        << log;
    EXPECT_EQ(answers[5]["remoteUrl"], "ssh://git@example.invalid/rivet/name.git");

    // Nothing in the folder was written, not even git's index.
    EXPECT_EQ(read_file(work / ".git/config"), config);
    EXPECT_EQ(read_file(work / ".git/index"), index);
    EXPECT_EQ(read_file(work / "notes.txt"), notes);
    EXPECT_FALSE(fs::exists(work / ".git/refs/notes"));

    // The same reads left to the repository's settings would have run its programs.
    const std::vector<std::vector<std::string>> unguarded{
        {"status", "--porcelain"},           {"diff", "HEAD"},
        {"diff", "HEAD", "--", "inner"},     {"diff", "HEAD", "--no-ext-diff", "--", "inner"},
        {"diff", "HEAD", "--", "notes.txt"}, {"diff", "HEAD", "--no-ext-diff", "--", "notes.txt"},
        {"log", "-1", "--pretty=format:%s"}};
    for (const auto& arguments : unguarded)
        (void)testing::run_task(*runtime, git(work, Access::UserAction, arguments));
    EXPECT_EQ(marks_left(),
              (std::vector<std::string>{"clean", "diff-command", "external-diff", "fsmonitor",
                                        "gpg", "included-clean", "inner-clean", "inner-fsmonitor",
                                        "inner-textconv", "odd-name-clean", "process-filter",
                                        "reference-transaction", "textconv"}));
}

TEST_F(ForeignRepository, TheUsersOwnActionsRunAsInTheirTerminal) {
    // This process filter only leaves its mark and fails, as no working one would.
    git_in(work, {"config", "--unset", "filter.process.process"});
    write_file(work / "big.bin", "a large asset\n");
    const Json committed =
        git_call({{"op", "commit"}, {"message", "Add the asset"}, {"paths", {"big.bin"}}});
    ASSERT_FALSE(committed.contains("error")) << committed.dump();
    const std::vector<std::string> after_commit = marks_left();
    for (const char* mark : {"pre-commit", "post-commit", "clean"}) {
        EXPECT_NE(std::find(after_commit.begin(), after_commit.end(), mark), after_commit.end())
            << mark << " in " << fmt::format("{}", fmt::join(after_commit, ", "));
    }
    // The filter stored what it made of the file, as a large-file filter stores its pointer.
    EXPECT_EQ(git_in(work, {"cat-file", "-p", "HEAD:big.bin"}), "pointer 14\n");
    EXPECT_EQ(read_file(work / "big.bin"), "a large asset\n");

    EXPECT_EQ(git_call({{"op", "newBranch"}, {"name", "fix"}})["branch"], "fix");
    EXPECT_TRUE(fs::exists(marks / "post-checkout"));
}

// A repository of the user's own making, with the user's global configuration in the test's
// own file.
class OwnRepository : public ::testing::Test {
protected:
    OwnRepository() {
        fs::create_directories(work);
        fs::create_directories(marks);
        write_file(global_file, "");
        git_in(work, {"init", "-q", "-b", "main"});
    }

    std::string git_in(const fs::path& where, std::vector<std::string> arguments) {
        return testing::git_in(runtime, where, std::move(arguments));
    }

    project_git::Run read(const fs::path& where, std::vector<std::string> arguments) {
        auto ran = testing::run_task(runtime, git(where, Access::Reading, std::move(arguments)));
        EXPECT_TRUE(ran.ok()) << ran.error().message;
        return ran.ok() ? ran.value() : project_git::Run{};
    }

    // A program that leaves the mark `name` and then does what `body` says.
    std::string program(const std::string& name, const std::string& body) {
        const fs::path path = folder / "programs" / name;
        write_file(path, fmt::format("#!/bin/sh\ntouch '{}'\n{}\n", (marks / name).string(), body));
        ::chmod(path.c_str(), 0755);
        return path.string();
    }

    bool marked(const std::string& name) const { return fs::exists(marks / name); }

    // Moves the file's time back, as for a file written long before: a read keeps what it
    // learned of the configuration only from files that haven't just changed.
    static void age(const fs::path& file) {
        if (fs::exists(file))
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::minutes(1));
    }

    // Moves every tracked file's time on, so that git has to look at its content again.
    void make_index_stale(const std::vector<std::string>& files) {
        for (const std::string& name : files)
            fs::last_write_time(work / name,
                                fs::last_write_time(work / name) + std::chrono::seconds(5));
    }

    TempFolder folder;
    fs::path work = folder / "work";
    fs::path marks = folder / "marks";
    fs::path global_file = folder / "home/.gitconfig";
    ScopedVariable global{"GIT_CONFIG_GLOBAL", global_file.string()};
    ScopedVariable no_system{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedVariable author{"GIT_AUTHOR_NAME", "Tess Ter"};
    ScopedVariable author_email{"GIT_AUTHOR_EMAIL", "tess@example.com"};
    ScopedVariable committer{"GIT_COMMITTER_NAME", "Tess Ter"};
    ScopedVariable committer_email{"GIT_COMMITTER_EMAIL", "tess@example.com"};
    platform::Runtime runtime{1, 2};
};

// A git run that reaches its limit in a slow filter or hook is ended as git expects: it removes
// its lock, and the next git command works.
TEST_F(OwnRepository, ARunEndedAtItsLimitLeavesTheRepositoryUsable) {
    write_file(work / ".gitattributes", "*.bin filter=slow\n");
    git_in(work, {"config", "filter.slow.clean", "sleep 30; cat"});
    write_file(work / "notes.txt", "notes\n");
    write_file(work / ".git/hooks/pre-commit", "#!/bin/sh\nsleep 30\n");
    ::chmod((work / ".git/hooks/pre-commit").c_str(), 0755);
    write_file(work / "asset.bin", "asset\n");
    const std::vector<std::vector<std::string>> slow_runs{
        {"add", "asset.bin"},                                // the clean filter
        {"commit", "-q", "-m", "Notes", "--", "notes.txt"},  // the pre-commit hook
    };
    for (const auto& arguments : slow_runs) {
        SCOPED_TRACE(arguments.front());
        if (arguments.front() == "commit")
            git_in(work, {"add", "-N", "notes.txt"});
        auto ran = testing::run_task(
            runtime, git_for(work, Access::UserAction, arguments, std::chrono::seconds(1)));
        ASSERT_FALSE(ran.ok());
        EXPECT_EQ(ran.error().message, "git took too long.");
        EXPECT_FALSE(fs::exists(work / ".git/index.lock"));
        git_in(work, {"status", "--porcelain"});
    }
}

// The user's own drivers (a large-file filter in their global configuration) serve reads as in
// their terminal: a file whose index entry is stale is compared through the filter and shows
// unchanged. A driver of the same name that the repository defines itself is switched off.
TEST_F(OwnRepository, TheUsersOwnFiltersServeReadsAndTheRepositorysDoNot) {
    write_file(global_file,
               fmt::format("[filter \"large\"]\n\tclean = {}\n\tsmudge = cat\n\trequired = true\n",
                           program("global-clean", "printf 'pointer %s\\n' \"$(wc -c)\"")));
    write_file(work / ".gitattributes", "*.bin filter=large\n");
    write_file(work / "asset.bin", "a large asset\n");
    git_in(work, {"add", "."});
    git_in(work, {"commit", "-q", "-m", "Asset"});
    EXPECT_EQ(git_in(work, {"cat-file", "-p", "HEAD:asset.bin"}), "pointer 14\n");
    fs::remove(marks / "global-clean");

    make_index_stale({"asset.bin"});
    EXPECT_EQ(read(work, {"status", "--porcelain"}).text, "");
    EXPECT_EQ(read(work, {"diff", "HEAD"}).text, "");
    EXPECT_TRUE(marked("global-clean"));

    git_in(work, {"config", "filter.large.clean", program("own-clean", "cat")});
    make_index_stale({"asset.bin"});
    read(work, {"status", "--porcelain"});
    read(work, {"diff", "HEAD"});
    EXPECT_FALSE(marked("own-clean"));
}

// What a read learned of the repository's drivers holds only until a file that decides them
// changes: its configuration, a file it includes, or a file it names that wasn't there yet.
TEST_F(OwnRepository, AChangedConfigurationReachesTheNextRead) {
    const fs::path included = folder / "included.config";
    write_file(work / ".gitattributes",
               "*.one filter=one\n*.two filter=two\n*.three filter=three\n");
    const std::vector<std::string> files{"a.one", "a.two", "a.three"};
    for (const std::string& name : files)
        write_file(work / name, name + "\n");
    git_in(work, {"add", "."});
    git_in(work, {"commit", "-q", "-m", "Files"});
    git_in(work, {"config", "include.path", included.string()});
    auto first_read = [&] {
        age(work / ".git/config");
        age(included);
        make_index_stale(files);
        read(work, {"status", "--porcelain"});
    };
    first_read();

    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"one",
         [&] {
             git_in(work, {"config", "filter.one.clean", program("one", "cat")});
         }},
        {"two",
         [&] {
             write_file(included,
                        fmt::format("[filter \"two\"]\n\tclean = {}\n", program("two", "cat")));
         }},
        {"three",
         [&] {
             write_file(included, fmt::format("[filter \"two\"]\n\tclean = {}\n[filter "
                                              "\"three\"]\n\tclean = {}\n",
                                              program("two", "cat"), program("three", "cat")));
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        first_read();
        first_read();
        EXPECT_FALSE(marked(name));
    }
}

// Serves a named pipe, empty, to every git run that opens it, and never writes to it: a write
// would change the pipe's times. A run that opens the pipe waits in it until it is served, and
// the first one after `while_waiting` was given waits while that runs.
class PipeServer {
public:
    explicit PipeServer(fs::path pipe) : m_pipe(std::move(pipe)), m_thread([this] { serve(); }) {}
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    ~PipeServer() {
        m_stop = true;
        m_thread.join();
    }

    void while_waiting(std::function<void()> action) {
        m_action.with([&](std::function<void()>& kept) { kept = std::move(action); });
    }

private:
    void serve() {
        while (!m_stop) {
            // Opening for writing without waiting succeeds only while a reader has it open.
            const int end = ::open(m_pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (end < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::function<void()> action = m_action.with(
                [](std::function<void()>& kept) { return std::exchange(kept, nullptr); });
            if (action)
                action();
            ::close(end);
        }
    }

    fs::path m_pipe;
    platform::Guarded<std::function<void()>, platform::AfterFailure::GoOn> m_action;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Writes `content` over a file in place and puts its times back, as `cp -p` over it or a copy
// followed by `touch -r` does: the same file, and here the same size, with only its change time
// and content telling it apart.
void replace_keeping_times(const fs::path& file, const std::string& content) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(static_cast<std::size_t>(before.st_size), content.size());
    write_file(file, content);
    const std::array<timespec, 2> times{before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times.data(), 0), 0);
}

// A configuration replaced by a writer that keeps times (`cp -p`, `rsync -a`, `tar -x`) reaches
// the next read, whether it was replaced while git listed it or after. The configuration includes
// a named pipe, so that the listing waits in it after git has read the configuration itself; the
// replacement names the filter of the repository's file, whose program then must not run.
TEST_F(OwnRepository, AConfigurationReplacedWithItsTimesKeptReachesTheNextRead) {
    write_file(work / ".gitattributes", "*.dat filter=used\n");
    write_file(work / "a.dat", "data\n");
    git_in(work, {"add", "."});
    git_in(work, {"commit", "-q", "-m", "Data"});

    const fs::path config = work / ".git/config";
    const fs::path pipe = folder / "included.pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string program_path = program("used", "cat");
    const std::string unused = read_file(config) + "[filter \"unus\"]\n\tclean = " + program_path +
                               "\n[include]\n\tpath = " + pipe.string() + "\n";
    std::string used = unused;
    used.replace(used.find("\"unus\""), 6, "\"used\"");
    write_file(config, unused);
    PipeServer server(pipe);
    const auto read_stale = [&] {
        make_index_stale({"a.dat"});
        read(work, {"status", "--porcelain"});
    };
    for (const fs::path& file : {config, pipe})
        age(file);
    // The second read keeps a list that every file it names decided, the pipe among them.
    read_stale();
    read_stale();

    // While git lists it: the read that lists sees the old configuration and may meet the new
    // one in its command; the next one has the new list. A change to another file of the
    // configuration makes the read list again.
    write_file(work / ".git/config.worktree", "");
    age(work / ".git/config.worktree");
    server.while_waiting([&] { replace_keeping_times(config, used); });
    read_stale();
    ASSERT_EQ(read_file(config), used);
    fs::remove(marks / "used");
    read_stale();
    EXPECT_FALSE(marked("used")) << "replaced while git listed it";

    // After git listed it.
    fs::remove(marks / "used");
    replace_keeping_times(config, unused);
    read_stale();
    replace_keeping_times(config, used);
    read_stale();
    EXPECT_FALSE(marked("used")) << "replaced after git listed it";
}

// Whatever the repository says of its work tree, git works on the project folder: the diff and
// the status show the project's files, and the user's commit takes them.
TEST_F(OwnRepository, EveryRunWorksOnTheFolderThatHoldsTheRepository) {
    const fs::path elsewhere = folder / "elsewhere";
    write_file(work / "notes.txt", "notes\n");
    git_in(work, {"add", "."});
    git_in(work, {"commit", "-q", "-m", "Notes"});
    write_file(elsewhere / "notes.txt", "a secret elsewhere\n");
    write_file(elsewhere / "other.txt", "another secret\n");
    write_file(work / "notes.txt", "notes\nmore\n");

    const std::vector<std::pair<std::string, std::string>> settings{
        {"core.worktree", elsewhere.string()},
        {"core.bare", "true"},
    };
    for (const auto& [key, value] : settings) {
        SCOPED_TRACE(key);
        git_in(work, {"config", key, value});
        EXPECT_EQ(read(work, {"status", "--porcelain"}).text, " M notes.txt\n");
        const std::string diff = read(work, {"diff", "HEAD"}).text;
        EXPECT_NE(diff.find("+more"), std::string::npos) << diff;
        EXPECT_EQ(diff.find("secret"), std::string::npos) << diff;
        git_in(work, {"config", "--unset", key});
    }

    git_in(work, {"config", "core.worktree", elsewhere.string()});
    git_in(work, {"commit", "-q", "-a", "-m", "More"});
    EXPECT_EQ(git_in(work, {"show", "HEAD:notes.txt"}), "notes\nmore\n");

    // A project inside a larger repository still sees the repository's work tree.
    write_file(work / "sub/file.txt", "file\n");
    EXPECT_EQ(read(work / "sub", {"status", "--porcelain"}).text, "?? sub/\n");
}

}  // namespace
}  // namespace talvoria::project_git
