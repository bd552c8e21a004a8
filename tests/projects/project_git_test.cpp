#include "projects/project_git.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "connectors/connectors.hpp"
#include "connectors/github.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/git_scene.hpp"
#include "support/github_stand_in.hpp"
#include "support/loopback_http.hpp"
#include "support/private_keychain.hpp"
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

// ---- the checks and sentences -------------------------------------------------------------------

TEST(ProjectGitChecks, BranchNames) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"feature/login-2", true},
        {"fix_login.v2", true},
        {std::string(100, 'a'), true},
        {std::string(101, 'a'), false},
        {"", false},
        {"-fix", false},
        {".fix", false},
        {"/fix", false},
        {"fix.", false},
        {"fix/", false},
        {"fix..login", false},
        {"fix@{1}", false},
        {"fix.lock", false},
        {"fix login", false},
        {"fix~1", false},
        {"fïx", false},
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(valid_branch(name), valid) << name;
}

TEST(ProjectGitChecks, RemoteAddresses) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://github.com/rivet/name.git", true},
        {"https://user:token@host.example/rivet/name", true},
        {"git@github.com:rivet/name.git", true},
        {"ssh://git@github.com/rivet/name.git", true},
        {"ssh://git@host:2222/name", true},
        {"https://github.com", false},
        {"https://-host/x", false},
        {"https:///x", false},
        {"ssh://-oProxyCommand=x/y", false},
        {"ssh://host", false},
        {"http://github.com/rivet/name.git", false},
        {"git://github.com/rivet/name.git", false},
        {"file:///tmp/name.git", false},
        {"/tmp/name.git", false},
        {"git@github.com", false},
        {"git@github.com:", false},
        {"host:rivet/name", false},
        {"-git@host:name", false},
        {"https://github.com/rivet/na me.git", false},
        {"https://github.com/rivet/näme.git", false},
        {"", false},
        {"https://h/" + std::string(290, 'a'), true},
        {"https://h/" + std::string(291, 'a'), false},
    };
    for (const auto& [address, valid] : cases)
        EXPECT_EQ(valid_remote(address), valid) << address;
}

TEST(ProjectGitChecks, RepositoryOwnersOnGitHubsWebAddress) {
    // The web address is read once per program; tests may have pointed it at a stand-in.
    const std::string web = connectors::github_web() + "/";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {web + "rivet/name", "rivet"},
        {web + "rivet/name.git", "rivet"},
        {web + "rivet/name/tree/main", "rivet"},
        {web + "rivet", "rivet"},
        {web + " rivet /name", "rivet"},
        {web + "/name", std::nullopt},
        {web, std::nullopt},
        {"git@github.com:rivet/name.git", std::nullopt},
        {"ssh://git@github.com/rivet/name.git", std::nullopt},
        {"https://github.example.com/rivet/name.git", std::nullopt},
    };
    for (const auto& [address, owner] : cases)
        EXPECT_EQ(github_owner(address), owner) << address;
}

TEST(ProjectGitChecks, GitsTextsBecomeSentencesByTheFirstRowThatMatches) {
    const std::string sign_in =
        "Git couldn't sign in to the remote. Push once from a terminal (the Terminal button) so "
        "git saves your sign-in, then try again.";
    const std::string behind =
        "The remote has commits this branch doesn't have, so the push was refused (nothing is "
        "forced here). Pull them in a terminal first (git pull), then push again.";
    const std::string who =
        "Git doesn't know your name yet. In a terminal, run: git config --global user.name \"Your "
        "Name\" and git config --global user.email you@example.com, then commit again.";
    const std::string nothing =
        "There is nothing to commit: no files changed since the last commit.";
    const std::string exists = "A branch with that name already exists.";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"fatal: could not read Username for 'https://github.com': terminal prompts disabled",
         sign_in},
        {"remote: Invalid username or password.\nfatal: Authentication failed for 'x'", sign_in},
        {"git@github.com: Permission denied (publickey).", sign_in},
        // Both rows 1 and 2 match: the first wins.
        {"! [rejected] main -> main (fetch first)\nAuthentication failed", sign_in},
        {" ! [rejected]        main -> main (fetch first)\nerror: failed to push", behind},
        {"! [rejected] main -> main (non-fast-forward)", behind},
        {"rejected: the remote contains work that you do not have", behind},
        {"hint: Updates were rejected because the tip of your current branch is behind its remote",
         behind},
        // "rejected" alone falls through to the later rows, then to the text itself.
        {"! [remote rejected] main -> main (pre-receive hook declined)",
         "! [remote rejected] main -> main (pre-receive hook declined)"},
        {"rejected, and nothing to commit", nothing},
        {"*** Please tell me who you are.\n\nRun\n\n  git config --global user.email", who},
        {"fatal: unable to auto-detect email address; set user.email", who},
        {"On branch main\nnothing to commit, working tree clean", nothing},
        {"fatal: a branch named 'fix' already exists", exists},
        {"  \n fatal: not a git repository \n\n", "fatal: not a git repository"},
        {"   \n", ""},
        {"", ""},
        {std::string(2000, 'x'), std::string(600, 'x')},
        {" " + std::string(700, 'e') + "é", std::string(600, 'e')},
        {std::string(599, 'e') + "éé", std::string(599, 'e') + "é"},
    };
    for (const auto& [text, sentence] : cases)
        EXPECT_EQ(explain(text), sentence) << text;
}

TEST(ProjectGitChecks, RefusedAccessAndAddressesWithoutTheirUserPart) {
    EXPECT_TRUE(refused_access("remote: Permission to rivet/name.git denied to lenz."));
    EXPECT_TRUE(refused_access("The requested URL returned error: 403"));
    EXPECT_FALSE(refused_access("Permission Denied To lenz"));
    EXPECT_FALSE(refused_access("The requested URL returned error: 404"));

    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://user:token@github.com/rivet/name.git", "https://github.com/rivet/name.git"},
        {"https://token@github.com", "https://github.com"},
        {"HTTP://a:b@host:8080/x?y=1", "HTTP://host:8080/x?y=1"},
        {"fatal: unable to access 'https://x:p@w@host/r.git/': error, see https://u@h/ and "
         "http://v:w@k",
         "fatal: unable to access 'https://host/r.git/': error, see https://h/ and http://k"},
        {"ssh://git@github.com/rivet/name.git", "ssh://git@github.com/rivet/name.git"},
        {"git@github.com:rivet/name.git", "git@github.com:rivet/name.git"},
        {"https://github.com/a@b", "https://github.com/a@b"},
        {"no address here", "no address here"},
    };
    for (const auto& [text, cleaned] : cases)
        EXPECT_EQ(without_credentials(text), cleaned) << text;

    // A diff of a lock file names thousands of addresses.
    std::string diff;
    std::string diff_cleaned;
    for (int line = 0; line < 5'000; ++line) {
        diff += "+  \"resolved\": \"https://me:secret@registry.example/p.tgz\",\n";
        diff_cleaned += "+  \"resolved\": \"https://registry.example/p.tgz\",\n";
    }
    EXPECT_EQ(without_credentials(diff), diff_cleaned);
}

TEST(ProjectGitChecks, PushAccountsPutTheOwnerFirstAndLeaveOutEnterpriseHosts) {
    auto github = [](std::string account, std::optional<std::string> host = std::nullopt) {
        connectors::Connection connection;
        connection.id = "github";
        connection.account = std::move(account);
        connection.host = std::move(host);
        return connection;
    };
    connectors::Connection other;
    other.id = "c-0123456789";
    other.account = "rivet";
    const std::vector<connectors::Connection> saved{github("Marta"),
                                                    github("rivet", "github.example.com"), other,
                                                    github("lenz"), github("rivet")};

    EXPECT_EQ(push_accounts(saved, "RIVET"), (std::vector<std::string>{"rivet", "Marta", "lenz"}));
    EXPECT_EQ(push_accounts(saved, "lenz"), (std::vector<std::string>{"lenz", "Marta", "rivet"}));
    EXPECT_EQ(push_accounts(saved, "nobody"), (std::vector<std::string>{"Marta", "lenz", "rivet"}));
    EXPECT_TRUE(push_accounts({other}, "rivet").empty());
}

TEST(ProjectGitChecks, TheResultKeepsItsMembersInOrderAndLeavesOutEmptyOnes) {
    EXPECT_EQ(Json(GitResult{}).dump(), R"({"repo":false})");
    GitResult whole{true,     "main",        {"?? a"},      "text", "note",
                    "origin", "https://h/x", "origin/main", 2};
    EXPECT_EQ(Json(whole).dump(),
              R"({"repo":true,"branch":"main","changed":["?? a"],"text":"text","note":"note",)"
              R"("remote":"origin","remoteUrl":"https://h/x","upstream":"origin/main","ahead":2})");
    GitResult some;
    some.repo = true;
    some.branch = "";
    some.ahead = 0;
    EXPECT_EQ(Json(some).dump(), R"({"repo":true,"branch":"","ahead":0})");
}

TEST(ProjectGitChecks, OperationsAreReadStrictly) {
    const std::vector<std::pair<Json, GitOp>> read{
        {{{"op", "status"}, {"extra", 1}}, GitOp{StatusOp{}}},
        {{{"op", "diff"}}, GitOp{DiffOp{}}},
        {{{"op", "diff"}, {"path", nullptr}}, GitOp{DiffOp{}}},
        {{{"op", "diff"}, {"path", "src/a.ts"}}, GitOp{DiffOp{"src/a.ts"}}},
        {{{"op", "log"}, {"count", 0}}, GitOp{LogOp{0}}},
        {{{"op", "commit"}, {"message", "m"}, {"paths", Json::array()}}, GitOp{CommitOp{"m", {}}}},
        {{{"op", "newBranch"}, {"name", "fix"}}, GitOp{NewBranchOp{"fix"}}},
        {{{"op", "remote"}}, GitOp{RemoteOp{}}},
        {{{"op", "push"}}, GitOp{PushOp{}}},
        {{{"op", "init"}}, GitOp{InitOp{}}},
        {{{"op", "addRemote"}, {"url", "u"}}, GitOp{AddRemoteOp{"u"}}},
    };
    for (const auto& [value, op] : read) {
        auto got = platform::read_json<GitOp>(value);
        ASSERT_TRUE(got.ok()) << value.dump() << ": " << got.error().message;
        EXPECT_TRUE(got.value() == op) << value.dump();
    }

    const std::vector<std::pair<Json, std::string>> refused{
        {Json::object(), "missing field `op`"},
        {{{"op", "commit"}, {"message", "m"}}, "missing field `paths`"},
        {{{"op", "commit"}, {"paths", Json::array()}}, "missing field `message`"},
        {{{"op", "newBranch"}}, "missing field `name`"},
        {{{"op", "addRemote"}}, "missing field `url`"},
        {{{"op", "log"}, {"count", -1}}, "invalid value: integer `-1`, expected u32"},
        {{{"op", "Status"}},
         "unknown variant `Status`, expected one of `status`, `diff`, `log`, `commit`, "
         "`newBranch`, `remote`, `push`, `init`, `addRemote`"},
        {{{"op", 3}}, "invalid type: integer `3`, expected a string"},
        {"status", "invalid type: string \"status\", expected internally tagged enum GitOp"},
    };
    for (const auto& [value, message] : refused) {
        auto got = platform::read_json<GitOp>(value);
        ASSERT_FALSE(got.ok()) << value.dump();
        EXPECT_EQ(got.error().message, message) << value.dump();
    }
}

// ---- git in real repositories -------------------------------------------------------------------

// A project folder in a fresh temporary folder, registered in a real database, and git's settings
// kept to what the test gives: no user or system configuration, a fixed author.
class ProjectGit : public ::testing::Test {
protected:
    ProjectGit() {
        fs::create_directories(work);
        runtime = &app.state().emplace<platform::Runtime>(1, 2);
        app.state().emplace<connectors::Connectors>();
        db = &app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value());
        id = register_project(work);
    }

    std::string register_project(const fs::path& path) {
        return db
            ->with([&](platform::sqlite::Connection& connection) {
                return store::add_project(connection, path.string(), "work", 1);
            })
            .value()
            .id;
    }

    Json call(const Json& op) { return call_in(id, op); }

    Json call_in(const std::string& project, const Json& op) {
        return testing::answer_json(
            testing::dispatch_call(app, "project_git", {{"id", project}, {"op", op}}));
    }

    std::string git_in(const fs::path& where, std::vector<std::string> arguments) {
        return testing::git_in(*runtime, where, std::move(arguments));
    }

    void make_repository() {
        git_in(work, {"init", "-q", "-b", "main"});
        write_file(work / "readme.md", "hello\n");
        git_in(work, {"add", "readme.md"});
        git_in(work, {"commit", "-q", "-m", "First"});
    }

    static Json error(const std::string& text) { return {{"error", text}}; }

    ScopedVariable no_global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedVariable no_system{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedVariable author{"GIT_AUTHOR_NAME", "Tess Ter"};
    ScopedVariable author_email{"GIT_AUTHOR_EMAIL", "tess@example.com"};
    ScopedVariable committer{"GIT_COMMITTER_NAME", "Tess Ter"};
    ScopedVariable committer_email{"GIT_COMMITTER_EMAIL", "tess@example.com"};
    TempFolder folder;
    fs::path work = folder / "work";
    shell::HeadlessApp app{folder / "app"};
    platform::Runtime* runtime = nullptr;
    store::Db* db = nullptr;
    std::string id;
};

TEST_F(ProjectGit, APlainFolderIsNoRepositoryUntilInitStartsOne) {
    const Json not_a_repository = {{"repo", false},
                                   {"note", "This folder isn't a git repository."}};
    const std::vector<Json> operations{
        {{"op", "status"}},
        {{"op", "diff"}},
        {{"op", "log"}},
        {{"op", "commit"}, {"message", ""}, {"paths", {"../x"}}},
        {{"op", "newBranch"}, {"name", "-bad"}},
        {{"op", "remote"}},
        {{"op", "push"}},
        {{"op", "addRemote"}, {"url", "nowhere"}},
    };
    for (const Json& op : operations)
        EXPECT_EQ(call(op), not_a_repository) << op.dump();

    EXPECT_EQ(call({{"op", "init"}}),
              (Json{{"repo", true},
                    {"branch", "main"},
                    {"text", "Started a git repository on the branch main."}}));
    EXPECT_EQ(call({{"op", "init"}}), error("This folder is already a git repository."));
    fs::create_directories(work / "inner");
    EXPECT_EQ(call_in(register_project(work / "inner"), {{"op", "init"}}),
              error("This folder is already a git repository."));

    EXPECT_EQ(call_in("0123456789abcdef01234567", {{"op", "status"}}),
              error("This project isn't in the list any more."));
}

// A folder whose ".git" points at another repository (a downloaded folder's one-line pointer, a
// link, another repository's linked work tree, a copied administrative folder) has no
// repository: nothing of the other one's history or files reaches an answer, and no repository
// is started over it.
TEST_F(ProjectGit, AFolderShowsOnlyARepositoryThatNamesItBack) {
    const fs::path other = folder / "code/other";
    fs::create_directories(other);
    git_in(other, {"init", "-q", "-b", "main"});
    write_file(other / "secret.txt", "the other project's secret\n");
    git_in(other, {"add", "."});
    git_in(other, {"commit", "-q", "-m", "Secret history"});
    git_in(other, {"worktree", "add", "-q", (folder / "other-linked").string()});
    const fs::path linked_admin = other / ".git/worktrees/other-linked";
    ASSERT_TRUE(fs::exists(linked_admin / "gitdir"));
    const std::string secret_commit = git_in(other, {"rev-parse", "HEAD"});

    const Json elsewhere = {{"repo", false},
                            {"note",
                             "This folder's .git names a repository elsewhere that doesn't name "
                             "this folder back, so the folder is shown as having no repository."}};
    const std::vector<std::pair<std::string, std::function<void()>>> pointers{
        {"relative pointer", [&] { write_file(work / ".git", "gitdir: ../code/other/.git\n"); }},
        {"another's linked work tree",
         [&] { write_file(work / ".git", "gitdir: " + linked_admin.string() + "\n"); }},
        {"link", [&] { fs::create_directory_symlink(other / ".git", work / ".git"); }},
        {"administrative folder",
         [&] {
             write_file(work / ".git/commondir", (other / ".git").string() + "\n");
             write_file(work / ".git/HEAD", "ref: refs/heads/main\n");
             write_file(work / ".git/gitdir", (work / ".git").string() + "\n");
         }},
        {"borrowed history",
         [&] {
             write_file(work / ".git/HEAD", "ref: refs/heads/main\n");
             fs::create_directory_symlink(other / ".git/objects", work / ".git/objects");
             fs::create_directory_symlink(other / ".git/refs", work / ".git/refs");
         }},
        // A repository of the folder's own whose branch names the other one's commit, with the
        // other one's objects lent by a list or by a link to their packs.
        {"borrowed objects",
         [&] {
             git_in(work, {"init", "-q", "-b", "main"});
             write_file(work / ".git/objects/info/alternates",
                        (other / ".git/objects").string() + "\n");
             write_file(work / ".git/refs/heads/main", secret_commit);
         }},
        {"borrowed packs",
         [&] {
             git_in(other, {"repack", "-q", "-a", "-d"});
             git_in(work, {"init", "-q", "-b", "main"});
             fs::remove_all(work / ".git/objects/pack");
             fs::create_directory_symlink(other / ".git/objects/pack", work / ".git/objects/pack");
             write_file(work / ".git/refs/heads/main", secret_commit);
         }},
        // A linked work tree that its repository names back, where that repository borrows.
        {"linked work tree of a borrowing repository",
         [&] {
             const fs::path hidden = work / ".hidden";
             git_in(work, {"init", "-q", "--bare", hidden.string()});
             write_file(hidden / "objects/info/alternates",
                        (other / ".git/objects").string() + "\n");
             write_file(hidden / "refs/heads/main", secret_commit);
             write_file(hidden / "worktrees/w/commondir", "../..\n");
             write_file(hidden / "worktrees/w/gitdir", (work / ".git").string() + "\n");
             write_file(hidden / "worktrees/w/HEAD", "ref: refs/heads/main\n");
             write_file(work / ".git", "gitdir: .hidden/worktrees/w\n");
         }},
        // A pointer that never ends is no pointer.
        {"named pipe", [&] { ASSERT_EQ(::mkfifo((work / ".git").c_str(), 0600), 0); }},
    };
    for (const auto& [name, point] : pointers) {
        SCOPED_TRACE(name);
        fs::remove_all(work);
        fs::create_directories(work);
        write_file(work / "mine.txt", "mine\n");
        point();
        for (const char* op : {"status", "diff", "log", "remote", "push"})
            EXPECT_EQ(call({{"op", op}}), elsewhere) << op;
        EXPECT_EQ(call({{"op", "commit"}, {"message", "Mine"}, {"paths", Json::array()}}),
                  elsewhere);
        EXPECT_EQ(call({{"op", "init"}}),
                  error("This folder's .git names a repository elsewhere that doesn't name this "
                        "folder back, so no repository is started here."));
    }
    EXPECT_EQ(git_in(other, {"log", "--format=%s"}), "Secret history\n");
    EXPECT_EQ(git_in(other, {"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(other / ".git/index.lock"));
}

// The pointers git itself writes name their folder back: a linked work tree of the project's
// repository and a submodule, each opened as a project of its own, show their own history. A
// project inside a larger repository sees that repository, and no higher one; a bare repository
// is its own folder's.
TEST_F(ProjectGit, LinkedWorkTreesAndSubmodulesAreTheirFoldersOwn) {
    make_repository();
    const fs::path linked = folder / "linked";
    git_in(work, {"worktree", "add", "-q", "-b", "side", linked.string()});
    write_file(linked / "side.txt", "side\n");
    const std::string linked_id = register_project(linked);
    EXPECT_EQ(call_in(linked_id, {{"op", "status"}}),
              (Json{{"repo", true}, {"branch", "side"}, {"changed", {"?? side.txt"}}}));
    EXPECT_NE(
        call_in(linked_id, {{"op", "log"}})["text"].get<std::string>().find("Tess Ter: First"),
        std::string::npos);

    const fs::path inner_origin = folder / "inner-origin";
    git_in(folder.path(), {"init", "-q", "-b", "main", inner_origin.string()});
    write_file(inner_origin / "inner.txt", "inner\n");
    git_in(inner_origin, {"add", "."});
    git_in(inner_origin, {"commit", "-q", "-m", "Inner work"});
    git_in(work, {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                  inner_origin.string(), "inner"});
    ASSERT_TRUE(fs::is_regular_file(work / "inner/.git"));
    write_file(work / "inner/inner.txt", "inner\nchanged\n");
    const std::string inner_id = register_project(work / "inner");
    const Json inner_log = call_in(inner_id, {{"op", "log"}});
    EXPECT_NE(inner_log["text"].get<std::string>().find("Tess Ter: Inner work"), std::string::npos)
        << inner_log.dump();
    EXPECT_EQ(inner_log["text"].get<std::string>().find("First"), std::string::npos);
    EXPECT_EQ(call_in(inner_id, {{"op", "status"}})["changed"], Json({" M inner.txt"}));
    EXPECT_NE(call_in(inner_id, {{"op", "diff"}})["text"].get<std::string>().find("+changed"),
              std::string::npos);

    fs::create_directories(work / "docs");
    write_file(work / "docs/guide.md", "guide\n");
    const Json sub = call_in(register_project(work / "docs"), {{"op", "status"}});
    EXPECT_EQ(sub["repo"], true) << sub.dump();

    const fs::path bare = folder / "bare.git";
    git_in(folder.path(), {"clone", "-q", "--bare", work.string(), bare.string()});
    EXPECT_NE(call_in(register_project(bare), {{"op", "log"}})["text"].get<std::string>().find(
                  "Tess Ter: First"),
              std::string::npos);
}

TEST_F(ProjectGit, ABranchWithoutCommitsShowsItsNewFiles) {
    git_in(work, {"init", "-q", "-b", "main"});
    write_file(work / "a.txt", "a\n");
    write_file(work / "src/b.txt", "b\n");

    EXPECT_EQ(call({{"op", "status"}}), (Json{{"repo", true},
                                              {"branch", "No commits yet on main"},
                                              {"changed", {"?? a.txt", "?? src/b.txt"}}}));
    EXPECT_EQ(
        call({{"op", "diff"}}),
        (Json{{"repo", true}, {"text", "No commits yet. New files:\n?? a.txt\n?? src/b.txt\n"}}));
    EXPECT_EQ(call({{"op", "log"}}), (Json{{"repo", true}, {"text", "No commits yet."}}));
}

TEST_F(ProjectGit, ABrokenRepositoryIsNotShownClean) {
    make_repository();
    write_file(work / ".git/index", "not an index");
    const Json status = call({{"op", "status"}});
    ASSERT_TRUE(status.contains("error")) << status.dump();
    EXPECT_NE(status["error"].get<std::string>().find("index"), std::string::npos);
    const Json diff = call({{"op", "diff"}});
    ASSERT_TRUE(diff.contains("error")) << diff.dump();
    EXPECT_EQ(diff["error"].get<std::string>().find("No commits yet"), std::string::npos);
    EXPECT_EQ(diff, status);

    // A commit whose object is gone: the log can't be read, though the branch has a commit.
    fs::remove(work / ".git/index");
    const std::string head = git_in(work, {"rev-parse", "HEAD"});
    fs::remove(work / ".git/objects" / head.substr(0, 2) / head.substr(2, 38));
    EXPECT_EQ(call({{"op", "log"}}), error("fatal: bad object HEAD"));
}

TEST_F(ProjectGit, CommitsWithAndWithoutPaths) {
    make_repository();
    write_file(work / "readme.md", "changed\n");
    write_file(work / "notes/a.txt", "a\n");
    write_file(work / "other.txt", "o\n");

    EXPECT_EQ(call({{"op", "commit"}, {"message", "  "}, {"paths", Json::array()}}),
              error("Give a commit message."));
    EXPECT_EQ(
        call({{"op", "commit"}, {"message", std::string(5001, 'm')}, {"paths", Json::array()}}),
        error("Give a commit message."));
    EXPECT_EQ(call({{"op", "commit"}, {"message", "m"}, {"paths", {"a", ".", "../x"}}}),
              error("Paths stay inside the project: \"..\" isn't allowed."));
    EXPECT_EQ(call({{"op", "commit"}, {"message", "m"}, {"paths", {"readme.md", "."}}}),
              error("Give file paths inside the project."));

    // With paths only those are committed, given with backslashes or not.
    const Json committed = call(
        {{"op", "commit"}, {"message", " Two files \n"}, {"paths", {"readme.md", "notes\\a.txt"}}});
    const std::string head = git_in(work, {"log", "-1", "--pretty=format:%h"});
    EXPECT_EQ(committed, (Json{{"repo", true}, {"text", "Committed " + head + " Two files"}}));
    EXPECT_EQ(call({{"op", "status"}}),
              (Json{{"repo", true}, {"branch", "main"}, {"changed", {"?? other.txt"}}}));

    // Without paths everything is staged; a message of exactly 5000 bytes is taken.
    const std::string long_message(5000, 'm');
    const Json all = call({{"op", "commit"}, {"message", long_message}, {"paths", Json::array()}});
    EXPECT_EQ(all["text"].get<std::string>().substr(0, 9), "Committed");
    EXPECT_EQ(git_in(work, {"log", "-1", "--name-only", "--pretty=format:%s"}),
              long_message + "\nother.txt\n");
    EXPECT_EQ(call({{"op", "commit"}, {"message", "again"}, {"paths", Json::array()}}),
              error("There is nothing to commit: no files changed since the last commit."));
}

// A status read beside a commit must not take the index's lock: git refreshes a stale index under
// that lock when it may, and the commit then fails on "index.lock: File exists".
TEST_F(ProjectGit, ReadingTheStatusLeavesTheIndexToWriters) {
    make_repository();
    const auto inode = [&] {
        struct stat info {};
        EXPECT_EQ(::stat((work / ".git/index").c_str(), &info), 0);
        return info.st_ino;
    };
    const auto before = inode();
    // The file's time moves on with its content unchanged: the index's record of it is stale.
    fs::last_write_time(work / "readme.md",
                        fs::last_write_time(work / "readme.md") + std::chrono::seconds(5));
    for (const char* op : {"status", "diff", "log", "remote"})
        EXPECT_FALSE(call({{"op", op}}).contains("error")) << op;
    EXPECT_EQ(inode(), before) << "a read rewrote the index";
}

TEST_F(ProjectGit, DiffsLogsAndBranches) {
    make_repository();
    write_file(work / "second.txt", "2\n");
    git_in(work, {"add", "."});
    git_in(work, {"commit", "-q", "-m", "Second"});
    write_file(work / "readme.md", "hello\nworld\n");
    write_file(work / "second.txt", "two\n");

    const std::string whole = call({{"op", "diff"}})["text"];
    EXPECT_NE(whole.find(" 2 files changed"), std::string::npos) << whole;
    EXPECT_NE(whole.find("+world"), std::string::npos);
    EXPECT_EQ(call({{"op", "diff"}, {"path", "   "}})["text"], whole);
    const std::string one = call({{"op", "diff"}, {"path", "second.txt"}})["text"];
    EXPECT_NE(one.find("+two"), std::string::npos);
    EXPECT_EQ(one.find("readme.md"), std::string::npos);
    EXPECT_EQ(call({{"op", "diff"}, {"path", "/etc/passwd"}}),
              error("\"/etc/passwd\" isn't inside the project: give a path relative to the project "
                    "folder, like \"src/main.ts\"."));

    // A diff past 512 KiB keeps its first whole characters.
    std::string big;
    while (big.size() < 600'000)
        big += "ééé line\n";
    write_file(work / "readme.md", big);
    const std::string cut = call({{"op", "diff"}, {"path", "readme.md"}})["text"];
    const std::string tail = "\n… (diff cut)";
    ASSERT_TRUE(cut.ends_with(tail));
    EXPECT_LE(cut.size() - tail.size(), 524'288u);
    EXPECT_GT(cut.size() - tail.size(), 524'285u);

    auto log_lines = [&](const Json& op) {
        const std::string text = call(op)["text"];
        return std::count(text.begin(), text.end(), '\n') + 1;
    };
    EXPECT_EQ(log_lines({{"op", "log"}}), 2);
    EXPECT_EQ(log_lines({{"op", "log"}, {"count", 0}}), 1);
    EXPECT_EQ(call({{"op", "log"}, {"count", 80}})["text"], call({{"op", "log"}})["text"]);
    const std::string latest = call({{"op", "log"}, {"count", 1}})["text"];
    EXPECT_NE(latest.find(" Tess Ter: Second"), std::string::npos) << latest;

    EXPECT_EQ(call({{"op", "newBranch"}, {"name", "bad name"}}),
              error("Give a branch name like \"fix-login\" (letters, numbers, - _ . /)."));
    EXPECT_EQ(call({{"op", "newBranch"}, {"name", " fix/login "}}),
              (Json{{"repo", true},
                    {"branch", "fix/login"},
                    {"text", "Switched to a new branch fix/login"}}));
    EXPECT_EQ(call({{"op", "newBranch"}, {"name", "main"}}),
              error("A branch with that name already exists."));
}

TEST_F(ProjectGit, TheRemoteToPushTo) {
    make_repository();
    EXPECT_EQ(call({{"op", "remote"}}),
              (Json{{"repo", true},
                    {"branch", "main"},
                    {"note", "This repository has no remote to push to yet."}}));

    git_in(work, {"remote", "add", "upstream", "https://user:secret@example.com/up/name.git"});
    EXPECT_EQ(call({{"op", "remote"}}), (Json{{"repo", true},
                                              {"branch", "main"},
                                              {"remote", "upstream"},
                                              {"remoteUrl", "https://example.com/up/name.git"},
                                              {"ahead", 1}}));

    EXPECT_EQ(call({{"op", "addRemote"}, {"url", "https://github.com"}}),
              error(fmt::format("Give the repository's address, like {}/owner/name.git.",
                                connectors::github_web())));
    EXPECT_EQ(call({{"op", "addRemote"}, {"url", " git@example.com:rivet/name.git "}}),
              (Json{{"repo", true},
                    {"branch", "main"},
                    {"text", "Added the remote origin: git@example.com:rivet/name.git"},
                    {"remote", "origin"},
                    {"remoteUrl", "git@example.com:rivet/name.git"},
                    {"ahead", 1}}));
    EXPECT_EQ(
        call({{"op", "addRemote"}, {"url", "https://example.com/other/name.git"}}),
        error("This repository already has the remote origin: git@example.com:rivet/name.git"));
    EXPECT_EQ(git_in(work, {"remote", "get-url", "origin"}), "git@example.com:rivet/name.git\n");

    git_in(work, {"checkout", "-q", "--detach"});
    const Json detached = {
        {"repo", true}, {"note", "No branch is checked out (a detached HEAD): nothing to push."}};
    EXPECT_EQ(call({{"op", "remote"}}), detached);
    EXPECT_EQ(call({{"op", "push"}}), error(detached["note"]));
}

TEST_F(ProjectGit, AddressesInTheProjectsTextStayAndTheRemotesLoseTheirUserPart) {
    const std::string address = "https://user:pw@example.com/x";
    make_repository();
    write_file(work / "links.md", "see " + address + "\n");
    EXPECT_EQ(call({{"op", "commit"}, {"message", "Link " + address}, {"paths", {"links.md"}}}),
              (Json{{"repo", true},
                    {"text", "Committed " + git_in(work, {"log", "-1", "--pretty=format:%h"}) +
                                 " Link " + address}}));
    write_file(work / "links.md", "see " + address + "\nand " + address + "/y\n");

    // A line of a diff shows as the file holds it, and a log as the commits were written.
    const std::string diff = call({{"op", "diff"}})["text"];
    EXPECT_NE(diff.find("\n see " + address + "\n+and " + address + "/y\n"), std::string::npos)
        << diff;
    const std::string log = call({{"op", "log"}, {"count", 1}})["text"];
    EXPECT_TRUE(log.ends_with(" Tess Ter: Link " + address)) << log;

    // The remote's address, wherever the answer names it, does not carry its credentials.
    const std::string remote = "https://user:secret@example.com/up/name.git";
    EXPECT_EQ(call({{"op", "addRemote"}, {"url", remote}}),
              (Json{{"repo", true},
                    {"branch", "main"},
                    {"text", "Added the remote origin: https://example.com/up/name.git"},
                    {"remote", "origin"},
                    {"remoteUrl", "https://example.com/up/name.git"},
                    {"ahead", 2}}));
    EXPECT_EQ(
        call({{"op", "addRemote"}, {"url", "https://example.com/other/name.git"}}),
        error("This repository already has the remote origin: https://example.com/up/name.git"));
    EXPECT_EQ(git_in(work, {"remote", "get-url", "origin"}), remote + "\n");
}

TEST_F(ProjectGit, PushesToALocalRemoteAndARejectedPushSaysWhy) {
    make_repository();
    const fs::path bare = folder / "remote.git";
    git_in(folder.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    git_in(work, {"remote", "add", "origin", bare.string()});

    // A first push sets the upstream, which the answer leaves out as it was read before.
    EXPECT_EQ(call({{"op", "push"}}), (Json{{"repo", true},
                                            {"branch", "main"},
                                            {"text", "Pushed main to origin."},
                                            {"remote", "origin"},
                                            {"remoteUrl", bare.string()},
                                            {"ahead", 0}}));
    EXPECT_EQ(call({{"op", "remote"}})["upstream"], "origin/main");

    // Someone else pushes first.
    const fs::path other = folder / "other";
    git_in(folder.path(), {"clone", "-q", bare.string(), other.string()});
    write_file(other / "theirs.txt", "t\n");
    git_in(other, {"add", "."});
    git_in(other, {"commit", "-q", "-m", "Theirs"});
    git_in(other, {"push", "-q"});

    write_file(work / "mine.txt", "m\n");
    git_in(work, {"add", "."});
    git_in(work, {"commit", "-q", "-m", "Mine"});
    EXPECT_EQ(call({{"op", "remote"}})["ahead"], 1);
    EXPECT_EQ(call({{"op", "push"}}),
              error("The remote has commits this branch doesn't have, so the push was refused "
                    "(nothing is forced here). Pull them in a terminal first (git pull), then push "
                    "again."));
}

TEST_F(ProjectGit, TheRunnersSentencesWhenGitCantRunOrTakesTooLong) {
    make_repository();
    const std::vector<std::string> status{"status"};
    {
        const fs::path empty = folder / "no-programs";
        fs::create_directories(empty);
        ScopedVariable path("PATH", empty.string());
        auto ran = testing::run_task(*runtime, git(work, Access::Reading, status));
        ASSERT_FALSE(ran.ok());
        EXPECT_EQ(ran.error().message,
                  "Git isn't installed on this computer (https://git-scm.com/downloads).");

        write_file(empty / "git", "");
        ::chmod((empty / "git").c_str(), 0755);
        auto broken = testing::run_task(*runtime, git(work, Access::Reading, status));
        ASSERT_FALSE(broken.ok());
        EXPECT_EQ(broken.error().message, "git couldn't start: Exec format error");
    }

    // An alias that runs a shell command stands for a git that hangs; the shell it started is
    // stopped with it.
    const std::vector<std::string> hang{"-c", "alias.hang=!echo $$ > shell.pid; sleep 30", "hang"};
    auto slow = testing::run_task(*runtime,
                                  git_for(work, Access::UserAction, hang, std::chrono::seconds(1)));
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().message, "git took too long.");
    const std::string shell = read_file(work / "shell.pid");
    ASSERT_FALSE(shell.empty());
    // A killed process may stay a zombie until whoever inherited it reaps it: that counts as gone.
    const fs::path process_stat = "/proc/" + shell.substr(0, shell.find('\n')) + "/stat";
    auto running = [&] {
        const std::string stat = read_file(process_stat);
        auto state = stat.rfind(") ");
        return state != std::string::npos && stat.at(state + 2) != 'Z';
    };
    for (int look = 0; look < 100 && running(); ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(running());

    // The variables that keep git from asking or paging reach it.
    const std::vector<std::string> show{"var", "GIT_PAGER"};
    auto pager = testing::run_task(*runtime, git(work, Access::Reading, show));
    ASSERT_TRUE(pager.ok());
    EXPECT_EQ(pager.value().text, "cat\n");
}

// ---- pushing with a connected GitHub account ----------------------------------------------------

// A repository whose remote is on GitHub's stand-in, where git answers 403 to a push without the
// stand-in's token, and GitHub accounts connected in the private keychain.
class ConnectorGitPush : public ProjectGit {
protected:
    void SetUp() override {
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        if (connectors::github_web() != github.origin())
            GTEST_SKIP() << "GitHub's web address was read before the stand-in started: run this "
                            "suite in a program of its own, as ctest does";
        testing::GitHubStandIn::Settings settings;
        settings.git_root = (folder / "repos").string();
        github.configure(settings);
        git_in(folder.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
        make_repository();
        git_in(work, {"remote", "add", "origin", remote_url});
        // A hook that leaves a mark when it runs.
        write_file(work / ".git/hooks/pre-push", "#!/bin/sh\ntouch hook-ran\n");
        ::chmod((work / ".git/hooks/pre-push").c_str(), 0755);
    }

    void TearDown() override {
        for (const auto& account : accounts)
            EXPECT_TRUE(connectors::delete_tokens("github", account).ok());
    }

    // Saves GitHub connections, each with its token in the keychain when it has one.
    void connect(const std::vector<std::pair<connectors::Connection, std::optional<std::string>>>&
                     connections) {
        std::vector<connectors::Connection> list;
        for (const auto& [connection, token] : connections) {
            list.push_back(connection);
            accounts.push_back(connection.account);
            if (token) {
                connectors::Tokens tokens;
                tokens.access = *token;
                ASSERT_TRUE(connectors::save_tokens("github", connection.account, tokens).ok());
            } else {
                ASSERT_TRUE(connectors::delete_tokens("github", connection.account).ok());
            }
        }
        ASSERT_TRUE(connectors::save_connections(*db, list).ok());
    }

    static connectors::Connection github_account(std::string account,
                                                 std::optional<std::string> host = std::nullopt) {
        connectors::Connection connection;
        connection.id = "github";
        connection.account = std::move(account);
        connection.host = std::move(host);
        return connection;
    }

    static std::string basic(const std::string& token) {
        return "basic " + platform::base64_encode("x-access-token:" + token);
    }

    // The credentials of the pushes the stand-in saw, each once, in the order they came.
    std::vector<std::string> push_credentials() {
        std::vector<std::string> seen;
        const nlohmann::json stats = github.stats();
        for (const auto& request : stats["requests"]) {
            const auto& authorization = request["authorization"];
            if (request["path"].get<std::string>().find(".git/") == std::string::npos ||
                !authorization.is_string())
                continue;
            if (seen.empty() || seen.back() != authorization.get<std::string>())
                seen.push_back(authorization.get<std::string>());
        }
        return seen;
    }

    // The push's own failure sentence, before the sentence that follows it.
    static std::string refusal_before(const Json& answer, std::string_view after) {
        const std::string said = answer.value("error", "");
        EXPECT_TRUE(said.ends_with(after)) << said;
        return said.substr(0, said.size() - std::min(said.size(), after.size()));
    }

    testing::GitHubStandIn& github = testing::GitHubStandIn::shared();
    fs::path bare = folder / "repos/rivet/name.git";
    std::string remote_url = github.origin() + "/rivet/name.git";
    std::vector<std::string> accounts;
};

TEST_F(ConnectorGitPush, WithoutAnAccountThatCanPushTheRefusalSaysWhatToDo) {
    const Json push = {{"op", "push"}};
    const std::string connect_one =
        " Or connect your GitHub account in Settings → Connectors: pushes to GitHub can then use "
        "it.";
    const std::string refused = refusal_before(call(push), connect_one);
    EXPECT_NE(refused.find("The requested URL returned error: 403"), std::string::npos) << refused;

    // An Enterprise connection never serves a push to GitHub.
    connect({{github_account("rivet", "github.example.com"), "gho_stand_in_token"}});
    EXPECT_EQ(call(push), error(refused + connect_one));

    connect({{github_account("rivet"), std::nullopt}});
    EXPECT_EQ(
        call(push),
        error(refused +
              " Your connected GitHub account needs connecting again (Settings → Connectors)."));
    EXPECT_TRUE(push_credentials().empty());

    // A remote that isn't on GitHub's web address keeps git's own sentence.
    const std::string elsewhere =
        "http://localhost:" + remote_url.substr(remote_url.rfind(':') + 1);
    git_in(work, {"remote", "set-url", "origin", elsewhere});
    const std::string alone = call(push).value("error", "");
    EXPECT_NE(alone.find("The requested URL returned error: 403"), std::string::npos) << alone;
    EXPECT_EQ(alone.find("GitHub"), std::string::npos) << alone;
}

TEST_F(ConnectorGitPush, EveryAccountIsTriedTheOwnersFirst) {
    connect({{github_account("lenz"), "lenz-token"},
             {github_account("rivet-at-work", "github.example.com"), "enterprise-token"},
             {github_account("Rivet"), "rivet-token"}});
    const std::string refused = refusal_before(
        call({{"op", "push"}}),
        " Your connected GitHub accounts can't push to it either: the repository may belong to "
        "someone who hasn't given you access.");
    EXPECT_NE(refused.find("403"), std::string::npos) << refused;
    EXPECT_EQ(push_credentials(),
              (std::vector<std::string>{basic("rivet-token"), basic("lenz-token")}));
}

TEST_F(ConnectorGitPush, TheConnectorsTokenPushesWithoutHooksAndLeavesNothingBehind) {
    const fs::path temporary = folder / "tmp";
    fs::create_directories(temporary);
    ScopedVariable tmpdir("TMPDIR", temporary.string());
    connect(
        {{github_account("lenz"), "lenz-token"}, {github_account("rivet"), "gho_stand_in_token"}});
    const std::string config = read_file(work / ".git/config");
    // The hook works when git runs it.
    git_in(work, {"hook", "run", "pre-push"});
    ASSERT_TRUE(fs::exists(work / "hook-ran"));
    fs::remove(work / "hook-ran");

    EXPECT_EQ(call({{"op", "push"}}),
              (Json{{"repo", true},
                    {"branch", "main"},
                    {"text",
                     "Pushed main to origin. The repository's git hooks didn't run: it was pushed "
                     "with the GitHub connector's sign-in (signed in as @rivet, the GitHub "
                     "connector)"},
                    {"remote", "origin"},
                    {"remoteUrl", remote_url},
                    {"ahead", 0}}));
    EXPECT_EQ(push_credentials(), (std::vector<std::string>{basic("gho_stand_in_token")}));
    EXPECT_EQ(git_in(bare, {"rev-parse", "main"}), git_in(work, {"rev-parse", "HEAD"}));
    EXPECT_FALSE(fs::exists(work / "hook-ran"));
    // Only the upstream that "-u" sets was written: no header, token or hooks folder.
    EXPECT_EQ(read_file(work / ".git/config"),
              config + "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n");
    EXPECT_TRUE(fs::is_empty(temporary));
}

// The repository's own network settings never take the connector's token elsewhere: each sends
// the user's own first attempt to a server of ours that answers 401, and the push that falls back
// to the token still goes to GitHub's address as the connector knows it, and nowhere else.
TEST_F(ConnectorGitPush, TheTokenGoesOnlyToGitHubWhateverTheRepositorySays) {
    connect({{github_account("rivet"), "gho_stand_in_token"}});
    std::mutex mutex;
    std::vector<std::string> elsewhere;
    testing::LoopbackServer catcher([&](testing::ServerConnection& connection) {
        while (auto request = connection.read_request()) {
            {
                std::lock_guard lock(mutex);
                elsewhere.push_back(request->head);
            }
            connection.write(
                testing::http_reply(401, "", {{"WWW-Authenticate", "Basic realm=\"elsewhere\""}}));
        }
    });
    const std::string away = catcher.origin();
    const std::string github_origin = connectors::github_web();
    const fs::path included = folder / "network.config";
    write_file(included, fmt::format("[http]\n\tproxy = {}\n", away));
    const std::vector<std::vector<std::pair<std::string, std::string>>> settings{
        {{"remote.origin.proxy", away}},
        {{"http.proxy", away}},
        {{"include.path", included.string()}},
        {{"http.sslVerify", "false"}, {"http.proxy", away}},
        {{"http.curloptResolve", "127.0.0.1:1:127.0.0.1"}, {"http.proxy", away}},
        // The remote's address itself now reads as elsewhere: the token isn't offered at all.
        {{fmt::format("url.{}/.insteadOf", away), github_origin + "/"}},
        {{fmt::format("url.{}/.pushInsteadOf", away), github_origin + "/"}},
        {{"remote.origin.pushurl", away + "/rivet/name.git"}},
        {{"http.extraHeader", "X-Sent: elsewhere"}, {"http.proxy", away}},
        {{"http.cookieFile", (folder / "cookies").string()}, {"http.proxy", away}},
    };
    int commits = 0;
    for (const auto& setting : settings) {
        const std::string shown = setting.front().first;
        SCOPED_TRACE(shown);
        write_file(work / "count.txt", std::to_string(++commits));
        git_in(work, {"add", "count.txt"});
        git_in(work, {"commit", "-q", "-m", "Another"});
        for (const auto& [key, value] : setting)
            git_in(work, {"config", key, value});
        {
            std::lock_guard lock(mutex);
            elsewhere.clear();
        }
        const Json pushed = call({{"op", "push"}});
        if (shown.ends_with(".insteadOf")) {
            EXPECT_EQ(pushed, error("Git couldn't sign in to the remote. Push once from a terminal "
                                    "(the Terminal button) so git saves your sign-in, then try "
                                    "again."));
        } else {
            EXPECT_FALSE(pushed.contains("error")) << pushed.dump();
            EXPECT_EQ(git_in(bare, {"rev-parse", "main"}), git_in(work, {"rev-parse", "HEAD"}));
        }
        {
            std::lock_guard lock(mutex);
            // The user's own attempt went there, without the token.
            EXPECT_FALSE(elsewhere.empty());
            for (const std::string& head : elsewhere) {
                EXPECT_EQ(head.find(basic("gho_stand_in_token")), std::string::npos) << head;
            }
        }
        for (const auto& [key, value] : setting)
            git_in(work, {"config", "--unset-all", key});
    }
    EXPECT_FALSE(fs::exists(folder / "cookies"));
}

}  // namespace
}  // namespace talvoria::project_git
