#pragma once

// Git in a project: nine fixed operations (status, diff, log, commit, new branch, the push remote,
// push, init, new remote) run with the user's own `git` in the project folder, each answering one
// small record for the git panel and the assistant's git tools.
//
// git runs with options and variables that keep it from prompting, paging, colouring or opening
// an editor, in a session of its own (so that ssh can't stop to ask on the terminal the app was
// started from), and with a time limit. Every run says whom it serves (`Access`): a run that only
// reads the repository runs nothing that the repository's own settings name. Its failure texts
// become short sentences (`explain`). A push that git can't sign in for, to a repository on GitHub,
// is tried again with the token of each GitHub account the user connected as a connector; the token
// reaches git only through the child's environment, and the repository's hooks don't run for that
// push.
//
// Addresses with a user part ("https://user:token@host/…") never reach an answer whole: the user
// part is removed from the remote's address and from every text git wrote.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::store {
class Db;
}
namespace talvoria::connectors {
class Connectors;
struct Connection;
}  // namespace talvoria::connectors

namespace talvoria::project_git {

namespace fs = std::filesystem;

// ---- the request --------------------------------------------------------------------------------

struct StatusOp {
    bool operator==(const StatusOp&) const = default;
};
struct DiffOp {
    std::optional<std::string> path;
    bool operator==(const DiffOp&) const = default;
};
struct LogOp {
    std::optional<std::uint32_t> count;
    bool operator==(const LogOp&) const = default;
};
struct CommitOp {
    std::string message;
    std::vector<std::string> paths;
    bool operator==(const CommitOp&) const = default;
};
struct NewBranchOp {
    std::string name;
    bool operator==(const NewBranchOp&) const = default;
};
struct RemoteOp {
    bool operator==(const RemoteOp&) const = default;
};
struct PushOp {
    bool operator==(const PushOp&) const = default;
};
struct InitOp {
    bool operator==(const InitOp&) const = default;
};
struct AddRemoteOp {
    std::string url;
    bool operator==(const AddRemoteOp&) const = default;
};

// One operation, named by the member "op" ({"op": "log", "count": 15}); members an operation
// doesn't use are ignored.
struct GitOp {
    std::variant<StatusOp, DiffOp, LogOp, CommitOp, NewBranchOp, RemoteOp, PushOp, InitOp,
                 AddRemoteOp>
        operation;
    bool operator==(const GitOp&) const = default;
};

Result<GitOp> read_record(const platform::Json& value, std::type_identity<GitOp>);

// ---- the answer ---------------------------------------------------------------------------------

struct GitResult {
    bool repo = false;
    std::optional<std::string> branch;
    // One line of git's short status per changed path, as git wrote it.
    std::vector<std::string> changed;
    std::string text;
    std::optional<std::string> note;
    std::optional<std::string> remote;
    std::optional<std::string> remote_url;
    std::optional<std::string> upstream;
    std::optional<std::uint32_t> ahead;
};

// Members in this order; everything but "repo" is left out when it has no value.
void to_json(platform::Json& out, const GitResult& result);

// Reads git's short status with its branch header ("## main...origin/main [ahead 1]") into the
// branch and the changed paths of `result`.
void read_status(std::string_view output, GitResult& result);

// ---- running git --------------------------------------------------------------------------------

inline constexpr std::chrono::seconds k_git_limit{30};
inline constexpr std::chrono::seconds k_commit_limit{300};
inline constexpr std::chrono::seconds k_push_limit{180};

// Whom a git run serves, which decides what the repository's own settings may make git do.
enum class Access {
    // The app looks at the repository: the panel's status, a diff, the log, the remote, the
    // refresh after a file change, the assistant's reading tools. A folder may arrive with a
    // ".git" of someone else's making (a zip, a tarball, a shared drive), so no program that the
    // repository's settings name runs (hooks, filters, diff and merge drivers, the file monitor,
    // pagers, editors, signature checks, credential helpers, ssh), no transport starts, and
    // nothing in the folder is written, not even git's own index.
    Reading,
    // What the user asked for as such (commit, push, a new branch, a new remote, a new
    // repository): git runs as it would in the user's own terminal, hooks, filters and
    // credential helpers included, since that is how the repository is meant to work.
    UserAction,
};

// One finished git run: whether git exited with 0, and its standard output when it did; when it
// didn't, its standard error, or its standard output when the error stream held only white space.
// Both streams are read as UTF-8 with bad bytes replaced; the text is not trimmed.
struct Run {
    bool success = false;
    std::string text;
    // Set, with the note for the user, when the folder has no repository of its own: git said so,
    // or git didn't run since the folder has no ".git" or one that borrows another repository.
    std::optional<std::string> outside;
};

inline constexpr std::string_view k_not_a_repository = "This folder isn't a git repository.";
inline constexpr std::string_view k_repository_elsewhere =
    "This folder's .git names a repository elsewhere that doesn't name this folder back, so the "
    "folder is shown as having no repository.";

// The note of a project folder without a repository of its own, judged without running git: the
// nearest ".git" at or above it is missing, or it names a repository (a linked work tree's, a
// submodule's) that doesn't name that folder back, or borrows another's history through links.
// Nothing when the folder has a repository. Every git run is judged the same way: a run on a
// folder without a repository of its own answers this note as `outside` without starting git,
// apart from `init` in a plain folder.
std::optional<std::string> outside_note(const fs::path& root);

// Configuration given to one run as (key, value) pairs; they outrank every configuration file.
using Settings = std::vector<std::pair<std::string, std::string>>;

// git in `root` with the fixed options before `arguments`; for a reading run `arguments` begin
// with git's command ("status", "diff", …). Fails with a sentence when git isn't installed, can't
// start, or hasn't finished within the limit (git and what it started are then asked to end, so
// that git removes its lock files, and killed after a short grace, as when the caller goes away).
// Every run works on the folder that holds the repository's ".git", whatever its configuration
// says of its work tree, and git looks for the repository no higher than that folder.
platform::Task<Result<Run>> git_with(fs::path root, Access access,
                                     std::vector<std::string> arguments, std::chrono::seconds limit,
                                     Settings settings);
platform::Task<Result<Run>> git_for(fs::path root, Access access,
                                    std::vector<std::string> arguments, std::chrono::seconds limit);
// As `git_for` with the usual limit, and after the other local commands of the same folder.
platform::Task<Result<Run>> git(fs::path root, Access access, std::vector<std::string> arguments);

// ---- the operations -----------------------------------------------------------------------------

// The branch and where a push of it goes: the remote "origin" when there is one, else the first
// remote git lists, with its address, the branch's upstream and how many commits it is ahead.
// Without a branch or a remote the answer holds a note saying so.
platform::Task<Result<GitResult>> remote(fs::path root);

// One operation in the project folder `root` (canonical). A folder outside any git work tree
// answers {repo: false} with a note, except for "init".
platform::Task<Result<GitResult>> run(fs::path root, GitOp op);

// Pushes the current branch to its push remote, with the user's own sign-in, or with `token` as
// GitHub's sign-in: then to the repository's address on GitHub's web address as the connector
// knows it, with none of the repository's own settings and hooks, and the upstream recorded as
// "push -u" records it.
platform::Task<Result<GitResult>> push(fs::path root, std::optional<std::string> token);

// The command: the operation in the project's folder; a push that git couldn't sign in for, or
// that the remote refused, is tried again with the connected GitHub accounts.
platform::Task<Result<GitResult>> project_git(store::Db& db, connectors::Connectors& connectors,
                                              std::string id, GitOp op);

// Opens the desktop's own terminal program on the project's folder and does not wait for it.
platform::Task<Status> project_terminal(store::Db& db, std::string id);

// ---- checks and sentences -----------------------------------------------------------------------

// 1 to 100 bytes of ASCII letters, digits and "-_./", not beginning with "-", "." or "/", not
// ending with "." or "/" or ".lock", without ".." or "@{".
bool valid_branch(std::string_view name);

// An https or ssh address with a path, or git's short form "user@host:path", of at most 300 bytes
// of ASCII letters, digits and "-_.~/:@%+".
bool valid_remote(std::string_view address);

// The owner of a repository address on GitHub's web address ("{web}/{owner}/…"), or nothing.
std::optional<std::string> github_owner(std::string_view address);

// Whether git's text says that the remote refused access.
bool refused_access(std::string_view text);

// The sentence for git's failure text: one of a few known causes, else the text itself, trimmed
// and cut to 600 characters.
std::string explain(std::string_view text);

// The GitHub accounts a push may fall back to: the saved connections of the built-in GitHub
// connector on GitHub itself (no Enterprise host), in stored order, accounts named like the
// repository's owner (ASCII letters compared without case) first.
std::vector<std::string> push_accounts(const std::vector<connectors::Connection>& connections,
                                       std::string_view owner);

// `text` with the user part of every http and https address in it removed
// ("https://user:token@host/x" becomes "https://host/x").
std::string without_credentials(std::string_view text);

}  // namespace talvoria::project_git

namespace talvoria::platform {
// An operation given with a member twice would be read with only one of the two.
template <>
inline constexpr bool refuses_repeated_members<project_git::GitOp> = true;
}  // namespace talvoria::platform
