// Pushing a project's branch: with git's own sign-in, and when the remote refuses that, with the
// GitHub connector's accounts that may push to the repository.

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "connectors/connectors.hpp"
#include "connectors/github.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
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

// A folder for core.hooksPath that holds no hook, new for each push.
Result<fs::path> empty_hooks_folder() {
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error)
        return fail("Couldn't prepare the push: {}", error.message());
    fs::path folder = temporary / fmt::format("talvoria-no-hooks-{}",
                                              platform::hex_encode(platform::random_bytes(8)));
    if (::mkdir(folder.c_str(), 0777) != 0)
        return fail("Couldn't prepare the push: {}", platform::describe_errno(errno));
    return folder;
}

}  // namespace

platform::Task<Result<GitResult>> push(fs::path root, std::optional<std::string> token) {
    auto reading = remote(root);
    auto read = co_await std::move(reading);
    GitResult result = CO_TRY(std::move(read));
    if (!result.branch || !result.remote)
        co_return Error(result.note.value_or(std::string(k_nothing_to_push_to)));

    const std::vector<std::string> arguments{"push", "--porcelain", "-u", *result.remote,
                                             *result.branch};
    std::optional<Result<Run>> pushed;
    if (!token) {
        auto pushing = git_for(root, Access::UserAction, arguments, k_push_limit);
        pushed.emplace(co_await std::move(pushing));
    } else {
        const std::string header =
            "AUTHORIZATION: basic " + platform::base64_encode("x-access-token:" + *token);
        const fs::path hooks = CO_TRY(empty_hooks_folder());
        // The token lives only in this child's environment, as a header for GitHub's web address
        // alone; and the hooks folder holds no hook, so that no script of the repository sees a
        // push signed in as the connector.
        Settings settings{{"http." + connectors::github_web() + "/.extraheader", header},
                          {"core.hooksPath", platform::utf8_lossy(hooks.string())}};
        auto pushing =
            git_with(root, Access::UserAction, arguments, k_push_limit, std::move(settings));
        pushed.emplace(co_await std::move(pushing));
        std::error_code ignored;  // a folder left behind is empty and harmless
        fs::remove(hooks, ignored);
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
