/*
 * Carries out one git operation on a project folder by running git with a list of arguments and
 * turning its output into a GitResult or an error sentence. A JSON record becomes a GitOp, `run`
 * hands it to the coroutine for its kind, and `to_json` writes the result back. A folder without a
 * repository of its own gives a result with a note, except when starting a repository, where such
 * a note may become an error. When git itself reports a failure, `explain` turns its text into a
 * sentence for the user. The input checks come before the git run that would use the value, so
 * refused input changes nothing.
 */
#include "projects/project_git.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <system_error>

#include <fmt/core.h>

#include "connectors/connectors.hpp"
#include "connectors/github.hpp"
#include "platform/text.hpp"
#include "projects/projects.hpp"

namespace talvoria::project_git {

namespace {

using platform::Json;

constexpr std::string_view k_already_a_repository = "This folder is already a git repository.";
constexpr std::string_view k_init_elsewhere =
    "This folder's .git names a repository elsewhere that doesn't name this folder back, so no "
    "repository is started here.";
// Like the sentence about the missing remote, this is handed out as a note in a result that still
// has `repo` set, not as an error.
constexpr std::string_view k_detached =
    "No branch is checked out (a detached HEAD): nothing to push.";
constexpr std::string_view k_no_remote = "This repository has no remote to push to yet.";
constexpr std::string_view k_give_message = "Give a commit message.";
constexpr std::string_view k_give_paths = "Give file paths inside the project.";
constexpr std::string_view k_give_branch =
    "Give a branch name like \"fix-login\" (letters, numbers, - _ . /).";
constexpr std::string_view k_no_commits = "No commits yet.";
constexpr std::string_view k_signed_in_sentence =
    "Git couldn't sign in to the remote. Push once from a terminal (the Terminal button) so git "
    "saves your sign-in, then try again.";

constexpr std::uint32_t k_default_log_count = 15;
constexpr std::uint32_t k_most_log_count = 50;
// The limits for messages, branches and remotes are compared with size(), so they count bytes: of
// a three-byte UTF-8 character, 1666 fit into a message and 1667 (5001 bytes) do not.
constexpr std::size_t k_message_limit = 5000;
constexpr std::size_t k_branch_limit = 100;
constexpr std::size_t k_remote_limit = 300;
constexpr std::size_t k_diff_limit = 512 * 1024;
constexpr std::size_t k_explained_characters = 600;

std::string trimmed(std::string_view text) {
    return std::string(platform::trim_white_space(text));
}

bool is_blank(std::string_view text) {
    return platform::trim_white_space(text).empty();
}

// A plain search in which case counts: "Rejected" is not found by "rejected".
bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [text](std::string_view part) { return text.find(part) != text.npos; });
}

// The start of an answer for a folder with a repository. Callers fill in what they learned, and
// what stays unset is left out of the JSON.
GitResult in_repository() {
    GitResult result;
    result.repo = true;
    return result;
}

// The answer for a folder without a repository of its own.
GitResult outside_repository(std::string note) {
    GitResult result;
    result.note = std::move(note);
    return result;
}

// ---- small readings of git's output -------------------------------------------------------------

// Each line without its line ending.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so its storage has to outlive them.
    std::vector<std::string_view> lines;
    // A line ending at the very end adds no empty line, while one in the middle does: "a\r\nb\n"
    // gives "a" and "b", but "a\n\nb" gives three lines.
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        // This has to come before the prefix is removed: npos + 1 wraps to 0, nothing would be
        // taken off and the loop would never end.
        if (end == text.npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The whole text must be one number, apart from white space around it: "3\n" gives 3, while "", "3
// x", "-1" and 4294967296, which is too large, give nothing.
std::optional<std::uint32_t> read_count(std::string_view text) {
    std::string_view digits = platform::trim_white_space(text);
    std::uint32_t count = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return count;
}

}  // namespace

// Expects the output of `git status --porcelain=v1 -b`, whose first line is a header such as "##
// main...origin/main [ahead 1]" and whose further lines name one changed file each. Empty output
// leaves `result` as it was.
void read_status(std::string_view output, GitResult& result) {
    auto lines = lines_of(output);
    if (lines.empty())
        return;
    if (lines.front().starts_with("## ")) {
        std::string_view rest = lines.front().substr(3);
        // Git allows no ".." in a branch name, so the first "..." is the mark before the upstream.
        // Without an upstream find gives npos and the whole rest is taken: "## main" gives "main".
        result.branch = trimmed(rest.substr(0, rest.find("...")));
    }
    // The first line is skipped whether or not it was a header, so the output has to come from a
    // run with -b; otherwise the first changed file would be lost.
    for (std::size_t index = 1; index < lines.size(); ++index) {
        // Lines are kept untrimmed, because the two leading columns carry meaning: in " M a.cpp"
        // the blank says that the change is not staged.
        if (!is_blank(lines[index]))
            result.changed.emplace_back(lines[index]);
    }
}

namespace {

// A diff longer than the limit keeps its first whole characters within it.
std::string cut_diff(std::string text) {
    if (text.size() <= k_diff_limit)
        return text;
    std::string_view kept(text.data(), k_diff_limit);
    // The limit counts bytes and may fall inside a UTF-8 character. The text ends up in a JSON
    // string, which must not hold half a character. The closing mark is added afterwards, so a cut
    // diff may be slightly longer than the limit.
    kept.remove_suffix(platform::incomplete_tail(kept));
    return std::string(kept) + "\n… (diff cut)";
}

// A project-relative path as git takes it, "/" between its names.
Result<std::string> git_path(std::string_view text) {
    auto names = TRY(projects::parts(text));
    // Stays empty when the path names the project folder itself. Callers have to handle that:
    // diff_of then shows the whole tree, commit_of refuses it.
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty())
            joined += '/';
        joined += name;
    }
    return joined;
}

// Built when needed, as the web address comes from the connectors, the same source that
// github_owner compares addresses with.
std::string remote_sentence() {
    return fmt::format("Give the repository's address, like {}/owner/name.git.",
                       connectors::github_web());
}

// ---- the operations -----------------------------------------------------------------------------

// Whether the branch has a commit. Without one, diff and log fail for that alone, and say so
// as "No commits yet"; with one, their failure is a real fault that git's own text explains.
platform::Task<Result<bool>> has_commit(const fs::path& root) {
    // With --verify, rev-parse fails when HEAD leads to no commit, and -q keeps it from printing
    // an error for that, so the exit status alone is the answer.
    const std::vector<std::string> arguments{"rev-parse", "--verify", "-q", "HEAD"};
    auto verified = co_await git(root, Access::Reading, arguments);
    // CO_TRY passes on only that git could not be run. That git ran and failed shows in `success`,
    // which is the answer here rather than an error.
    Run run = CO_TRY(std::move(verified));
    co_return run.success;
}

platform::Task<Result<GitResult>> status_of(const fs::path& root) {
    // The porcelain format does not change with the user's git settings, and -b adds the header
    // that read_status needs. --untracked-files=all names each new file, where the default would
    // give just "new/" for a folder with nothing tracked in it.
    const std::vector<std::string> arguments{"status", "--porcelain=v1", "-b",
                                             "--untracked-files=all"};
    auto listed = co_await git(root, Access::Reading, arguments);
    Run run = CO_TRY(std::move(listed));
    // Looked at before `success`, so that a folder without a repository gives a note and not an
    // error.
    if (run.outside)
        co_return outside_repository(std::move(*run.outside));
    // A broken repository fails here; read as empty output it would look clean.
    if (!run.success)
        co_return Error(explain(run.text));
    GitResult result = in_repository();
    read_status(run.text, result);
    co_return result;
}

platform::Task<Result<GitResult>> diff_of(const fs::path& root, const DiffOp& op) {
    // Comparing with HEAD shows staged and unstaged changes together; a plain `git diff` would
    // leave out the staged ones. Files git does not track yet appear in neither.
    std::vector<std::string> arguments{"diff", "HEAD", "--stat", "--patch"};
    if (op.path && !is_blank(*op.path)) {
        std::string path = CO_TRY(git_path(*op.path));
        // "." names the project folder, which is the whole tree the diff shows anyway.
        if (!path.empty()) {
            // After "--" git reads the name as a path even if it looks like a revision or an
            // option, such as a file called "HEAD".
            arguments.emplace_back("--");
            arguments.push_back(std::move(path));
        }
    }
    auto diffed = co_await git(root, Access::Reading, arguments);
    Run run = CO_TRY(std::move(diffed));
    if (run.outside)
        co_return outside_repository(std::move(*run.outside));
    GitResult result = in_repository();
    if (run.success) {
        result.text = cut_diff(std::move(run.text));
        co_return result;
    }
    // On a branch without commits HEAD names nothing to compare with, so the diff fails although
    // the repository is in order. The list of new files then stands in for it.
    auto committed = co_await has_commit(root);
    const bool has_commits = CO_TRY(std::move(committed));
    if (has_commits)
        co_return Error(explain(run.text));
    // No -b here, as the text is shown as it comes and the "##" header would stand among the
    // files.
    const std::vector<std::string> status_arguments{"status", "--porcelain=v1",
                                                    "--untracked-files=all"};
    auto listed = co_await git(root, Access::Reading, status_arguments);
    Run status = CO_TRY(std::move(listed));
    result.text = cut_diff("No commits yet. New files:\n" + status.text);
    co_return result;
}

platform::Task<Result<GitResult>> log_of(const fs::path& root, const LogOp& op) {
    // No count gives 15, 0 gives 1 and 200 gives 50. The type of the 1 is spelled out because
    // std::clamp takes one type for all three values.
    std::uint32_t count =
        std::clamp(op.count.value_or(k_default_log_count), std::uint32_t{1}, k_most_log_count);
    // Each entry is one line with short hash, date, author and subject. "format:" puts line
    // endings between entries and none after the last.
    const std::vector<std::string> arguments{"log", fmt::format("-{}", count), "--date=short",
                                             "--pretty=format:%h %ad %an: %s"};
    auto logged = co_await git(root, Access::Reading, arguments);
    Run run = CO_TRY(std::move(logged));
    if (run.outside)
        co_return outside_repository(std::move(*run.outside));
    GitResult result = in_repository();
    if (run.success) {
        result.text = std::move(run.text);
        co_return result;
    }
    auto committed = co_await has_commit(root);
    const bool has_commits = CO_TRY(std::move(committed));
    if (has_commits)
        co_return Error(explain(run.text));
    result.text = std::string(k_no_commits);
    co_return result;
}

// Stages the given paths, or everything when the list is empty, commits them and reads the new
// commit back. Message and paths are all checked before the first git run, so a refused request
// leaves the index untouched.
platform::Task<Result<GitResult>> commit_of(const fs::path& root, const CommitOp& op) {
    std::string message = trimmed(op.message);
    if (message.empty() || message.size() > k_message_limit)
        co_return Error(std::string(k_give_message));
    std::vector<std::string> paths;
    for (const auto& entry : op.paths)
        paths.push_back(CO_TRY(git_path(entry)));
    // An empty path stands for the project folder itself. It is refused rather than silently
    // widening the commit to everything, which is what an empty list asks for.
    if (std::any_of(paths.begin(), paths.end(),
                    [](const std::string& path) { return path.empty(); }))
        co_return Error(std::string(k_give_paths));

    // Staging comes first even when paths are named, since `git commit -- path` does not accept a
    // file that git does not track yet.
    std::vector<std::string> add_arguments{"add", "--"};
    if (paths.empty())
        add_arguments.emplace_back(".");
    add_arguments.insert(add_arguments.end(), paths.begin(), paths.end());
    auto added = co_await git(root, Access::UserAction, add_arguments);
    Run add = CO_TRY(std::move(added));
    if (add.outside)
        co_return outside_repository(std::move(*add.outside));
    if (!add.success)
        co_return Error(explain(add.text));

    std::vector<std::string> commit_arguments{"commit", "-m", message};
    // With paths after "--", git commits just these and leaves other staged changes staged.
    // Without them it commits the whole index, including what was staged before this call.
    if (!paths.empty()) {
        commit_arguments.emplace_back("--");
        commit_arguments.insert(commit_arguments.end(), paths.begin(), paths.end());
    }
    auto committed = co_await git_for(root, Access::UserAction, commit_arguments, k_commit_limit);
    Run commit = CO_TRY(std::move(committed));
    // Also taken when nothing changed: add succeeds without staging anything, commit then exits
    // with a failure, and `explain` makes a plain sentence of "nothing to commit".
    if (!commit.success)
        co_return Error(explain(commit.text));

    // The hash and subject come from a run of their own rather than being picked out of commit's
    // output, so the answer reads like "Committed 1a2b3c4 Fix login".
    const std::vector<std::string> log_arguments{"log", "-1", "--pretty=format:%h %s"};
    auto logged = co_await git(root, Access::Reading, log_arguments);
    Run log = CO_TRY(std::move(logged));
    GitResult result = in_repository();
    result.text = "Committed " + log.text;
    co_return result;
}

platform::Task<Result<GitResult>> new_branch_of(const fs::path& root, const NewBranchOp& op) {
    std::string name = trimmed(op.name);
    if (!valid_branch(name))
        co_return Error(std::string(k_give_branch));
    // The branch starts at the current commit and uncommitted changes stay in the working tree. A
    // name that is taken makes -c fail, which `explain` puts into words. The name has no "--"
    // before it, so valid_branch must have refused a leading "-".
    const std::vector<std::string> arguments{"switch", "-c", name};
    auto switched = co_await git(root, Access::UserAction, arguments);
    Run run = CO_TRY(std::move(switched));
    if (run.outside)
        co_return outside_repository(std::move(*run.outside));
    if (!run.success)
        co_return Error(explain(run.text));
    GitResult result = in_repository();
    result.branch = name;
    result.text = "Switched to a new branch " + name;
    co_return result;
}

platform::Task<Result<GitResult>> add_remote_of(const fs::path& root, const AddRemoteOp& op) {
    std::string url = trimmed(op.url);
    if (!valid_remote(url))
        co_return Error(remote_sentence());
    // Asked first so that an existing origin is named in the answer and stays as it is; here the
    // failure of get-url is the case that lets the work go on.
    const std::vector<std::string> get_arguments{"remote", "get-url", "origin"};
    auto existing = co_await git(root, Access::Reading, get_arguments);
    Run origin = CO_TRY(std::move(existing));
    if (origin.outside)
        co_return outside_repository(std::move(*origin.outside));
    if (origin.success)
        co_return fail("This repository already has the remote origin: {}", trimmed(origin.text));
    const std::vector<std::string> add_arguments{"remote", "add", "origin", url};
    auto added = co_await git(root, Access::UserAction, add_arguments);
    Run add = CO_TRY(std::move(added));
    if (add.outside)
        co_return outside_repository(std::move(*add.outside));
    if (!add.success)
        co_return Error(explain(add.text));
    // The answer is a full reading of the remote, so the caller gets branch, address and commits
    // ahead at once. With a detached HEAD it still carries that note, and the text is added all
    // the same.
    auto reading = remote(root);
    auto read = co_await std::move(reading);
    GitResult result = CO_TRY(std::move(read));
    result.text = "Added the remote origin: " + without_credentials(url);
    co_return result;
}

platform::Task<Result<GitResult>> init_in(const fs::path& root) {
    // Whether the folder is inside a work tree already; the judgement of its ".git" answers
    // without git where it can.
    const std::vector<std::string> inside_arguments{"rev-parse", "--is-inside-work-tree"};
    auto inside = co_await git(root, Access::Reading, inside_arguments);
    const Run inside_run = CO_TRY(std::move(inside));
    // Just this one note stops the start. Any other means that the folder has no repository yet,
    // which is the state that init is for.
    if (inside_run.outside == k_repository_elsewhere)
        co_return Error(std::string(k_init_elsewhere));
    // The exit status is enough and the printed word is not read, since rev-parse fails where it
    // finds no repository.
    if (inside_run.success)
        co_return Error(std::string(k_already_a_repository));
    const std::vector<std::string> init_arguments{"init"};
    auto started = co_await git(root, Access::UserAction, init_arguments);
    Run init = CO_TRY(std::move(started));
    // A note becomes an error here: as a plain result it would read like an ordinary answer
    // although nothing was started.
    if (init.outside)
        co_return Error(std::string(k_init_elsewhere));
    if (!init.success)
        co_return Error(explain(init.text));
    // Only whether git could run counts: the branch name is a wish that an old git may not take.
    const std::vector<std::string> head_arguments{"symbolic-ref", "HEAD", "refs/heads/main"};
    // HEAD leads to no commit yet, so pointing it at refs/heads/main merely names the first
    // branch, whatever default name the user's git has. In a repository with commits this would
    // change branches without touching the files.
    auto named = co_await git(root, Access::UserAction, head_arguments);
    (void)CO_TRY(std::move(named));
    GitResult result = in_repository();
    result.branch = "main";
    result.text = "Started a git repository on the branch main.";
    co_return result;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

Result<GitOp> read_record(const Json& value, std::type_identity<GitOp>) {
    if (!value.is_object())
        return Error(platform::json_type_error("internally tagged enum GitOp", value));
    const auto fields = TRY(platform::JsonFields::of(value));
    // "op" decides which other fields are read: {"op":"log","count":5} gives a LogOp with 5, and a
    // "url" beside it would not be looked at.
    const auto op = TRY(fields.required<std::string>("op"));
    if (op == "status")
        return GitOp{StatusOp{}};
    if (op == "diff")
        return GitOp{DiffOp{TRY(fields.optional<std::string>("path"))}};
    if (op == "log")
        return GitOp{LogOp{TRY(fields.optional<std::uint32_t>("count"))}};
    // "paths" is required even though it may be empty: an empty list commits everything, so
    // leaving the field out must not pass for that.
    if (op == "commit") {
        return GitOp{CommitOp{TRY(fields.required<std::string>("message")),
                              TRY(fields.required<std::vector<std::string>>("paths"))}};
    }
    if (op == "newBranch")
        return GitOp{NewBranchOp{TRY(fields.required<std::string>("name"))}};
    if (op == "remote")
        return GitOp{RemoteOp{}};
    if (op == "push")
        return GitOp{PushOp{}};
    if (op == "init")
        return GitOp{InitOp{}};
    if (op == "addRemote")
        return GitOp{AddRemoteOp{TRY(fields.required<std::string>("url"))}};
    // The names in this sentence are written out by hand and have to be kept in step with the
    // comparisons above.
    return fail(
        "unknown variant `{}`, expected one of `status`, `diff`, `log`, `commit`, `newBranch`, "
        "`remote`, `push`, `init`, `addRemote`",
        op);
}

// Apart from "repo", a field is written only when it holds something, so a reader has to take a
// missing "changed" as no changed files.
void to_json(Json& out, const GitResult& result) {
    out = Json{{"repo", result.repo}};
    if (result.branch)
        out["branch"] = *result.branch;
    if (!result.changed.empty())
        out["changed"] = result.changed;
    if (!result.text.empty())
        out["text"] = result.text;
    if (result.note)
        out["note"] = *result.note;
    if (result.remote)
        out["remote"] = *result.remote;
    if (result.remote_url)
        out["remoteUrl"] = *result.remote_url;
    if (result.upstream)
        out["upstream"] = *result.upstream;
    // Zero is written too: it says that no commits are ahead, while a missing field says that the
    // number could not be found out.
    if (result.ahead)
        out["ahead"] = *result.ahead;
}

// ---- the operations -----------------------------------------------------------------------------

platform::Task<Result<GitResult>> remote(fs::path root) {
    // The steps build on each other: branch, remote, its address, upstream, commits ahead.
    // symbolic-ref names the branch even before its first commit and fails on a detached HEAD,
    // where the reading ends with a note.
    const std::vector<std::string> head_arguments{"symbolic-ref", "--short", "-q", "HEAD"};
    auto head_read = co_await git(root, Access::Reading, head_arguments);
    Run head = CO_TRY(std::move(head_read));
    if (head.outside)
        co_return outside_repository(std::move(*head.outside));
    GitResult result = in_repository();
    if (!head.success || is_blank(head.text)) {
        result.note = std::string(k_detached);
        co_return result;
    }
    result.branch = trimmed(head.text);

    const std::vector<std::string> list_arguments{"remote"};
    auto listed = co_await git(root, Access::Reading, list_arguments);
    Run list = CO_TRY(std::move(listed));
    std::vector<std::string> names;
    for (std::string_view line : lines_of(list.text)) {
        if (!is_blank(line))
            names.push_back(trimmed(line));
    }
    if (names.empty()) {
        result.note = std::string(k_no_remote);
        co_return result;
    }
    // "origin" wins wherever it stands in the list; otherwise the first name git gives is taken,
    // so "backup" and "fork" give "backup". The list cannot be empty here.
    const bool has_origin = std::find(names.begin(), names.end(), "origin") != names.end();
    result.remote = has_origin ? std::string("origin") : names.front();

    const std::vector<std::string> url_arguments{"remote", "get-url", *result.remote};
    auto url_read = co_await git(root, Access::Reading, url_arguments);
    Run url = CO_TRY(std::move(url_read));
    result.remote_url = trimmed(url.text);

    // "@{u}" stands for the branch's upstream, and --abbrev-ref shortens it to a form like
    // "origin/main". Without an upstream the run fails, which is an ordinary state: the field just
    // stays unset.
    const std::vector<std::string> upstream_arguments{"rev-parse", "--abbrev-ref",
                                                      "--symbolic-full-name", "@{u}"};
    auto upstream_read = co_await git(root, Access::Reading, upstream_arguments);
    Run upstream = CO_TRY(std::move(upstream_read));
    if (upstream.success && !is_blank(upstream.text))
        result.upstream = trimmed(upstream.text);

    // With an upstream, this counts the commits it lacks. Without one, it counts those on no
    // remote-tracking branch: a new branch two commits past origin/main gives 2. Both rest on what
    // was last fetched or pushed, as nothing asks the remote here.
    const std::vector<std::string> ahead_arguments =
        result.upstream
            ? std::vector<std::string>{"rev-list", "--count", "@{u}..HEAD"}
            : std::vector<std::string>{"rev-list", "--count", "HEAD", "--not", "--remotes"};
    auto ahead_read = co_await git(root, Access::Reading, ahead_arguments);
    Run ahead = CO_TRY(std::move(ahead_read));
    // Fails on a branch without commits, for instance, and `ahead` then stays unset instead of
    // turning the whole reading into an error.
    if (ahead.success)
        result.ahead = read_count(ahead.text);
    co_return result;
}

// `root` and `op` are taken by value, so they live in this coroutine's frame. The operations get
// references into them, which hold because each is awaited before the frame ends.
platform::Task<Result<GitResult>> run(fs::path root, GitOp op) {
    // Handled before the folder is judged, since a folder without a repository is what this
    // operation expects and would otherwise be turned away with a note.
    if (std::holds_alternative<InitOp>(op.operation)) {
        auto starting = init_in(root);
        co_return co_await std::move(starting);
    }
    // No git run asks first whether the folder is a repository: the folder's ".git" is judged
    // here, and a ".git" that holds none makes the operation's own run say so.
    if (auto note = outside_note(root))
        co_return outside_repository(std::move(*note));

    if (std::holds_alternative<StatusOp>(op.operation)) {
        auto reading = status_of(root);
        co_return co_await std::move(reading);
    }
    if (const auto* diff = std::get_if<DiffOp>(&op.operation)) {
        auto diffing = diff_of(root, *diff);
        co_return co_await std::move(diffing);
    }
    if (const auto* log = std::get_if<LogOp>(&op.operation)) {
        auto logging = log_of(root, *log);
        co_return co_await std::move(logging);
    }
    if (const auto* commit = std::get_if<CommitOp>(&op.operation)) {
        auto committing = commit_of(root, *commit);
        co_return co_await std::move(committing);
    }
    if (const auto* branch = std::get_if<NewBranchOp>(&op.operation)) {
        auto switching = new_branch_of(root, *branch);
        co_return co_await std::move(switching);
    }
    if (std::holds_alternative<RemoteOp>(op.operation)) {
        auto reading = remote(root);
        co_return co_await std::move(reading);
    }
    if (std::holds_alternative<PushOp>(op.operation)) {
        auto pushing = push(root, std::nullopt);
        co_return co_await std::move(pushing);
    }
    // The one kind left after the tests above. A new operation needs a test of its own before this
    // line, or std::get throws std::bad_variant_access for it.
    const auto& add_remote = std::get<AddRemoteOp>(op.operation);
    auto adding = add_remote_of(root, add_remote);
    co_return co_await std::move(adding);
}

// ---- checks and sentences -----------------------------------------------------------------------

bool valid_branch(std::string_view name) {
    if (name.empty() || name.size() > k_branch_limit)
        return false;
    // A leading "-" would make git read the name as an option; git itself refuses a part that
    // starts with "." and a name that starts with "/".
    if (name.front() == '-' || name.front() == '.' || name.front() == '/')
        return false;
    // Git refuses these endings too; ".lock" is what it adds to a ref's file name while writing
    // it.
    if (name.back() == '.' || name.back() == '/' || name.ends_with(".lock"))
        return false;
    // Both have a meaning in git's revision syntax: ".." makes a range and "@{" starts forms like
    // "@{u}".
    if (has_any(name, {"..", "@{"}))
        return false;
    // Stricter than git, which also takes letters outside ASCII. Comparing ranges keeps the result
    // free of the locale, which std::isalnum would bring in.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '/';
    });
}

// Takes three forms: https, ssh, and the short "git@host:owner/name.git". Blanks, quotes and
// backslashes already fail the list of allowed characters.
bool valid_remote(std::string_view address) {
    if (address.empty() || address.size() > k_remote_limit)
        return false;
    constexpr std::string_view k_allowed_marks = "-_.~/:@%+";
    const bool allowed = std::all_of(address.begin(), address.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               k_allowed_marks.find(c) != std::string_view::npos;
    });
    if (!allowed)
        return false;
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("ssh://")}) {
        if (address.starts_with(scheme)) {
            std::string_view rest = address.substr(scheme.size());
            if (rest.empty() || rest.front() == '-' ||
                (scheme == "https://" && rest.front() == '/'))
                return false;
            return rest.find('/') != std::string_view::npos;
        }
    }
    if (address.find("://") != std::string_view::npos || address.front() == '-')
        return false;
    // The short form needs text after the first colon and an "@" before it. "git@host:" fails the
    // first test, and "C:/work" fails the second.
    auto colon = address.find(':');
    if (colon == std::string_view::npos || colon + 1 >= address.size())
        return false;
    return address.substr(0, colon).find('@') != std::string_view::npos;
}

std::optional<std::string> github_owner(std::string_view address) {
    // The slash belongs to the prefix, so that a host whose name merely begins the same way does
    // not match. An ssh address gives no owner.
    const std::string prefix = connectors::github_web() + "/";
    if (!address.starts_with(prefix))
        return std::nullopt;
    std::string_view rest = address.substr(prefix.size());
    std::string owner = trimmed(rest.substr(0, rest.find('/')));
    if (owner.empty())
        return std::nullopt;
    return owner;
}

// Covers a remote that refuses an account the rights, unlike the first case in `explain`, where
// signing in itself fails. 403 is the HTTP status Forbidden.
bool refused_access(std::string_view text) {
    return has_any(text, {"denied to", "403"});
}

// The first match wins, and the patterns are git's English messages: text in another language
// falls through to the end and is shown as git wrote it, trimmed and shortened.
std::string explain(std::string_view text) {
    if (has_any(text, {"could not read Username", "Authentication failed",
                       "terminal prompts disabled", "Permission denied (publickey)"}))
        return std::string(k_signed_in_sentence);
    // "rejected" alone is not enough, since git also prints it when the server declines a push for
    // reasons of its own, and pulling would not help there.
    if (has_any(text, {"rejected"}) &&
        has_any(text,
                {"fetch first", "non-fast-forward", "remote contains work", "behind its remote"})) {
        return "The remote has commits this branch doesn't have, so the push was refused (nothing "
               "is forced here). Pull them in a terminal first (git pull), then push again.";
    }
    if (has_any(text, {"Please tell me who you are", "user.email"})) {
        return "Git doesn't know your name yet. In a terminal, run: git config --global user.name "
               "\"Your Name\" and git config --global user.email you@example.com, then commit "
               "again.";
    }
    if (has_any(text, {"nothing to commit"}))
        return "There is nothing to commit: no files changed since the last commit.";
    if (has_any(text, {"already exists"}))
        return "A branch with that name already exists.";
    return std::string(
        platform::first_characters(platform::trim_white_space(text), k_explained_characters));
}

std::vector<std::string> push_accounts(const std::vector<connectors::Connection>& connections,
                                       std::string_view owner) {
    std::vector<std::string> accounts;
    for (const auto& connection : connections) {
        // A GitHub connection with a host set is left out.
        if (connection.id == "github" && !connection.host)
            accounts.push_back(connection.account);
    }
    std::stable_sort(accounts.begin(), accounts.end(),
                     [owner](const std::string& left, const std::string& right) {
                         // The second half keeps the order strict: without it two accounts that
                         // both match would each come before the other, which sorting does not
                         // allow. With the owner "Ann", the accounts bob, ann, cy become ann, bob,
                         // cy; without a match the order stays.
                         return platform::equal_ignoring_ascii_case(left, owner) &&
                                !platform::equal_ignoring_ascii_case(right, owner);
                     });
    return accounts;
}

std::string without_credentials(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
        auto separator = text.find("://", from);
        if (separator == std::string_view::npos)
            break;
        const std::size_t authority = separator + 3;
        // Only the end of what stands before "://" can say "http" or "https": lowering all of
        // it at each address would take time that grows with the square of a long diff.
        const std::size_t tail = std::min<std::size_t>(separator, 5);
        const std::string scheme = platform::ascii_lower(text.substr(separator - tail, tail));
        const bool web = scheme.ends_with("http") || scheme.ends_with("https");
        auto end = text.find_first_of("/?#\"' \t\r\n<>`", authority);
        if (end == std::string_view::npos)
            end = text.size();
        // The last "@" counts, because a password may hold one itself: "a:p@q@host" leaves "host".
        auto at = text.substr(authority, end - authority).rfind('@');
        cleaned.append(text.substr(from, authority - from));
        // Set for every scheme, so that the next search starts behind this "://" and the loop
        // moves on even when nothing is left out.
        from = authority;
        if (web && at != std::string_view::npos)
            from = authority + at + 1;
    }
    cleaned.append(text.substr(from));
    return cleaned;
}

}  // namespace talvoria::project_git
