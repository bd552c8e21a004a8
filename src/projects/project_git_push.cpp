// Pushing a project's branch: with git's own sign-in, and when the remote refuses that, with the
// GitHub connector's accounts that may push to the repository.

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "connectors/connectors.hpp"
#include "connectors/github.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "projects/project_git.hpp"
#include "projects/projects.hpp"

namespace talvoria::project_git {

namespace {

constexpr std::string_view k_nothing_to_push_to = "There is nothing to push to.";
// The sign-in sentence is recognised by its beginning once `explain` has made it.
constexpr std::string_view k_sign_in_start = "Git couldn't sign in";
constexpr std::string_view k_hooks_skipped =
    " The repository's git hooks didn't run: it was pushed with the GitHub connector's sign-in.";

bool push_refused(std::string_view sentence) {
    return sentence.starts_with(k_sign_in_start) || refused_access(sentence);
}

// "Pushed main to origin. The repository's … sign-in." becomes "Pushed main to origin. The
// repository's … sign-in (signed in as @account, the GitHub connector)".
std::string signed_in_text(std::string text, std::string_view account) {
    while (text.ends_with('.'))
        text.pop_back();
    return fmt::format("{} (signed in as @{}, the GitHub connector)", text, account);
}

platform::Task<Result<GitResult>> push_with_github(store::Db& db,
                                                   connectors::Connectors& connectors,
                                                   const fs::path& root,
                                                   const std::string& refused) {
    if (!push_refused(refused))
        co_return Error(refused);
    auto reading = remote(root);
    auto read = co_await std::move(reading);
    if (!read.ok() || !read.value().remote_url)
        co_return Error(refused);
    auto owner = github_owner(*read.value().remote_url);
    if (!owner)
        co_return Error(refused);

    // A list that can't be read has no account to offer.
    auto saved = connectors::connections(db);
    std::vector<connectors::Connection> list;
    if (saved.ok())
        list = std::move(saved).value();
    const std::vector<std::string> accounts = push_accounts(list, *owner);
    if (accounts.empty()) {
        co_return fail(
            "{} Or connect your GitHub account in Settings → Connectors: pushes to GitHub can "
            "then use it.",
            refused);
    }

    bool had_token = false;
    const std::string connector_id = "github";
    for (const std::string& account : accounts) {
        auto server = connectors::server(list, connector_id, account);
        if (!server.ok())
            continue;
        // Each await takes named values: g++ 12 mishandles temporaries made in the operand.
        const connectors::Server account_server = server.value();
        const std::string account_name = account;
        auto asking = connectors.token(account_server, connector_id, account_name, false);
        auto token = co_await std::move(asking);
        if (!token.ok() || token.value().empty())
            continue;
        had_token = true;
        const std::optional<std::string> given = std::move(token).value();
        auto pushing = push(root, given);
        auto pushed = co_await std::move(pushing);
        if (pushed.ok()) {
            GitResult result = std::move(pushed).value();
            result.text = signed_in_text(std::move(result.text), account);
            co_return result;
        }
        if (!push_refused(pushed.error().message))
            co_return std::move(pushed).error();
    }
    if (had_token) {
        co_return fail(
            "{} Your connected GitHub accounts can't push to it either: the repository may belong "
            "to someone who hasn't given you access.",
            refused);
    }
    co_return fail(
        "{} Your connected GitHub account needs connecting again (Settings → Connectors).",
        refused);
}

// The answer without the user part of the addresses that git reports: in its failure texts and
// in the remote's address and upstream. The text stays as git wrote it: a diff, a log or a commit
// message is the project's own content, and a line that showed otherwise than in its file could
// not be matched to it again.
Result<GitResult> answered(Result<GitResult> answer) {
    if (!answer.ok())
        return Error(without_credentials(answer.error().message));
    GitResult result = std::move(answer).value();
    for (auto* text : {&result.note, &result.remote_url, &result.upstream}) {
        if (*text)
            **text = without_credentials(**text);
    }
    return result;
}

// A folder of the push's own, new for each push and removed with it.
class PushFolder {
public:
    static Result<PushFolder> make() {
        std::error_code error;
        fs::path temporary = fs::temp_directory_path(error);
        if (error)
            return fail("Couldn't prepare the push: {}", error.message());
        fs::path folder = temporary / fmt::format("talvoria-push-{}",
                                                  platform::hex_encode(platform::random_bytes(8)));
        if (::mkdir(folder.c_str(), 0700) != 0)
            return fail("Couldn't prepare the push: {}", platform::describe_errno(errno));
        return PushFolder(std::move(folder));
    }

    PushFolder(PushFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    PushFolder& operator=(PushFolder&&) = delete;
    ~PushFolder() {
        std::error_code ignored;  // what is left behind holds no secret: the token is never written
        if (!m_path.empty())
            fs::remove_all(m_path, ignored);
    }

    const fs::path& path() const { return m_path; }

private:
    explicit PushFolder(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

// The repository's address on GitHub as the connector knows GitHub's: "{web}/{owner}/{name}" from
// a remote address on GitHub's web address, or nothing when it names no single repository there.
std::optional<std::string> github_repository(std::string_view remote_url) {
    const std::string prefix = connectors::github_web() + "/";
    if (!remote_url.starts_with(prefix))
        return std::nullopt;
    std::string_view path = remote_url.substr(prefix.size());
    if (path.ends_with('/'))
        path.remove_suffix(1);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size() ||
        path.find('/', slash + 1) != std::string_view::npos)
        return std::nullopt;
    for (char letter : path) {
        const bool alphanumeric = (letter >= 'a' && letter <= 'z') ||
                                  (letter >= 'A' && letter <= 'Z') ||
                                  (letter >= '0' && letter <= '9');
        if (!alphanumeric && std::string_view("-_./").find(letter) == std::string_view::npos)
            return std::nullopt;
    }
    if (path.starts_with('.') || path.find("..") != std::string_view::npos)
        return std::nullopt;
    return prefix + std::string(path);
}

// What "push -u" records in the project's repository after the push: the remote's branch and
// the upstream of the local one, with no hook of the repository run. The push has happened either
// way, so a failure here leaves only the "ahead" count to be read again from the remote the next
// time.
platform::Task<void> record_upstream(fs::path root, std::string remote, std::string branch,
                                     std::string commit, Settings without_hooks) {
    const std::string merge = "refs/heads/" + branch;
    const std::vector<std::vector<std::string>> steps{
        {"update-ref", fmt::format("refs/remotes/{}/{}", remote, branch), commit},
        {"config", fmt::format("branch.{}.remote", branch), remote},
        {"config", fmt::format("branch.{}.merge", branch), merge}};
    for (const auto& step : steps) {
        auto running = git_with(root, Access::UserAction, step, k_git_limit, without_hooks);
        (void)co_await std::move(running);  // see above: nothing to undo, nothing to tell
    }
}

// Pushes `branch` of the repository in `root` to `address` with `token` as its sign-in, from a
// repository of the push's own that borrows the project's objects. No file of the project's
// repository configures the run (its proxy, the addresses it rewrites or pushes to instead, its
// certificate checks, its headers and cookies), so the token goes only where the connector says
// GitHub is, the way the user's own settings reach it; and the push folder holds no hook.
platform::Task<Result<Run>> push_signed_in(fs::path root, std::string remote, std::string branch,
                                           std::string address, std::string token) {
    const std::vector<std::string> reading_arguments{
        "rev-parse", "--path-format=absolute", "--git-common-dir",
        fmt::format("refs/heads/{}^{{commit}}", branch)};
    auto reading = git(root, Access::Reading, reading_arguments);
    auto read = co_await std::move(reading);
    Run where = CO_TRY(std::move(read));
    if (!where.success)
        co_return where;
    const std::string_view answer = platform::trim_white_space(where.text);
    const auto line_break = answer.find('\n');
    if (line_break == std::string_view::npos)
        co_return fail("Couldn't prepare the push: git answered \"{}\"", answer);
    const fs::path common(answer.substr(0, line_break));
    const std::string commit(platform::trim_white_space(answer.substr(line_break + 1)));

    const PushFolder folder = CO_TRY(PushFolder::make());
    const fs::path repository = folder.path() / "repository";
    const fs::path no_hooks = folder.path() / "no-hooks";
    if (::mkdir(no_hooks.c_str(), 0700) != 0)
        co_return fail("Couldn't prepare the push: {}", platform::describe_errno(errno));
    const Settings without_hooks{{"core.hooksPath", platform::utf8_lossy(no_hooks.string())}};
    const std::vector<std::string> init_arguments{"init", "-q", "--bare", repository.string()};
    auto starting =
        git_with(folder.path(), Access::UserAction, init_arguments, k_git_limit, without_hooks);
    auto started = co_await std::move(starting);
    Run made = CO_TRY(std::move(started));
    if (!made.success)
        co_return made;
    CO_TRY(platform::write_file_atomic(repository / "objects/info/alternates",
                                       (common / "objects").string() + "\n"));
    // A shallow repository's history ends where its "shallow" file says.
    if (fs::exists(common / "shallow"))
        CO_TRY(platform::copy_file_atomic(common / "shallow", repository / "shallow"));

    const std::string header =
        "AUTHORIZATION: basic " + platform::base64_encode("x-access-token:" + token);
    Settings settings = without_hooks;
    settings.emplace_back("http." + connectors::github_web() + "/.extraheader", header);
    const std::vector<std::string> arguments{"--git-dir=" + repository.string(), "push",
                                             "--porcelain", address,
                                             fmt::format("{}:refs/heads/{}", commit, branch)};
    auto pushing =
        git_with(folder.path(), Access::UserAction, arguments, k_push_limit, std::move(settings));
    auto pushed = co_await std::move(pushing);
    if (pushed.ok() && pushed.value().success) {
        auto recording = record_upstream(root, remote, branch, commit, without_hooks);
        co_await std::move(recording);
    }
    co_return std::move(pushed);
}

}  // namespace

platform::Task<Result<GitResult>> push(fs::path root, std::optional<std::string> token) {
    auto reading = remote(root);
    auto read = co_await std::move(reading);
    GitResult result = CO_TRY(std::move(read));
    if (!result.branch || !result.remote)
        co_return Error(result.note.value_or(std::string(k_nothing_to_push_to)));

    std::optional<Result<Run>> pushed;
    if (!token) {
        const std::vector<std::string> arguments{"push", "--porcelain", "-u", *result.remote,
                                                 *result.branch};
        auto pushing = git_for(root, Access::UserAction, arguments, k_push_limit);
        pushed.emplace(co_await std::move(pushing));
    } else {
        auto address = result.remote_url ? github_repository(*result.remote_url) : std::nullopt;
        if (!address)
            co_return Error(std::string(k_nothing_to_push_to));
        // The token lives only in the push's environment, as a header for GitHub's web address
        // alone, and no script of the repository sees a push signed in as the connector.
        auto pushing = push_signed_in(root, *result.remote, *result.branch, *address, *token);
        pushed.emplace(co_await std::move(pushing));
    }
    Run run = CO_TRY(std::move(*pushed));
    if (!run.success)
        co_return Error(explain(run.text));
    result.ahead = 0;
    result.text = fmt::format("Pushed {} to {}.{}", *result.branch, *result.remote,
                              token ? k_hooks_skipped : std::string_view());
    co_return result;
}

platform::Task<Result<GitResult>> project_git(store::Db& db, connectors::Connectors& connectors,
                                              std::string id, GitOp op) {
    const fs::path root = CO_TRY(projects::root_of(db, id));
    auto running = run(root, op);
    auto answer = co_await std::move(running);
    if (answer.ok() || !std::holds_alternative<PushOp>(op.operation))
        co_return answered(std::move(answer));
    auto falling_back = push_with_github(db, connectors, root, answer.error().message);
    auto fallen = co_await std::move(falling_back);
    co_return answered(std::move(fallen));
}

}  // namespace talvoria::project_git
