/*
 * Connects GitHub in two ways and lists the account's repositories. A pasted token works for
 * github.com and for Enterprise hosts; the browser sign-in goes to the public site and has its
 * code exchanged through the account website. Both read the profile first, because its login names
 * the account, then write the tokens to the keychain, save the record and make `Connectors` forget
 * what it held for that account. The browser path splits like the one for custom servers:
 * `connect_github` prepares and returns, while `wait_for_github` finishes in the background and
 * stops once the shared `aborted` flag is set.
 */
#include "connectors/github.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/this_coro.hpp>

#include "connectors/custom_connectors_sign_in.hpp"
#include "connectors/oauth.hpp"
#include "core/account_access.hpp"
#include "core/net_error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "shell/app_handle.hpp"
#include "store/db.hpp"

namespace talvoria::connectors {

namespace asio = boost::asio;

namespace {

// Ties the parts together: tokens are stored under this id, records carry it, and error events
// name it.
constexpr std::string_view k_github_id = "github";
constexpr std::string_view k_public_api = "https://api.github.com";
constexpr std::string_view k_public_web = "https://github.com";
constexpr std::string_view k_public_host = "github.com";
// Hosts under this domain are GitHub Enterprise Cloud's; their API has a host of its own.
constexpr std::string_view k_enterprise_cloud_suffix = ".ghe.com";
constexpr std::string_view k_product_name = "Talvoria";

constexpr std::size_t k_token_limit = 500;
constexpr std::size_t k_github_code_limit = 256;
constexpr int k_repo_page_size = 100;
constexpr int k_repo_pages = 3;
// 100 names a page times 3 pages, so a listing ends at 300 names.
constexpr std::size_t k_repo_limit = k_repo_page_size * k_repo_pages;
// One answer of GitHub's API: a page of repositories is the longest the app asks for.
constexpr std::uint64_t k_github_answer_limit = 8 << 20;

constexpr std::string_view k_paste_token = "Paste a GitHub personal access token.";
constexpr std::string_view k_host_sentence =
    "Give the Enterprise host, like github.example.com or example.ghe.com.";
constexpr std::string_view k_not_signed_in = "Sign in to your account first (Settings → Account).";
constexpr std::string_view k_not_connected_title = "GitHub wasn't connected";

// A variable's value without trailing "/", or `fallback` when it is unset or empty.
std::string configured_base(std::string_view variable, std::string_view fallback) {
    // `getenv` needs a terminated string, which a `string_view` doesn't promise, hence the
    // temporary copy.
    const char* value = std::getenv(std::string(variable).c_str());
    std::string base =
        value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
    // Callers append paths such as `/user`, so a slash left at the end would double. The loop
    // removes several, and the fallback passes through it too.
    while (base.ends_with('/'))
        base.pop_back();
    return base;
}

const std::string& public_api() {
    // The variable is read once, at the first call; changing it later in the same process has no
    // effect.
    static const std::string base = configured_base(k_github_api_variable, k_public_api);
    return base;
}

std::string status_text(int status) {
    // Gives "401 Unauthorized", or the bare number when there is no phrase for it. The number has
    // to come first, since `connect_with_token` looks for "HTTP 401" in the finished message.
    std::string_view reason = platform::http::reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// One GET of GitHub's REST API with the token. An abandoned request ends at once.
platform::Task<Result<platform::http::Response>> github_get(std::string address,
                                                            std::string token) {
    auto client = CO_TRY(account::http_client());
    platform::http::Request request;
    request.url = std::move(address);
    request.max_body = k_github_answer_limit;
    // Marked sensitive because the value is the user's access token.
    request.set_header("Authorization", "Bearer " + token, platform::http::Sensitive::Yes);
    request.set_header("Accept", "application/vnd.github+json");
    request.set_header("X-GitHub-Api-Version", "2022-11-28");
    // The work owns its client and request, so it doesn't depend on this coroutine's frame if the
    // request is abandoned.
    auto work = [client = std::move(client),
                 request = std::move(request)](const platform::http::CancelToken& cancel) {
        return client.send(request, cancel);
    };
    auto sending = platform::http::abandonable<platform::http::Result<platform::http::Response>>(
        std::move(work));
    auto sent = co_await std::move(sending);
    // Only a failed exchange is an error here. A 404 or 500 is returned as a response, so callers
    // must check the status themselves.
    if (!sent)
        co_return Error(web::net_error("Couldn't reach GitHub", sent.error()));
    co_return std::move(sent).value();
}

// Blocking work (the keychain) on the runtime's pool.
template <typename Work>
auto off_the_runtime(Work work) -> platform::Task<std::invoke_result_t<Work&>> {
    // The calling coroutine stays suspended until the work is done, so the callers' lambdas may
    // capture their locals by reference.
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto running = runtime.blocking(std::move(work));
    co_return co_await std::move(running);
}

// Saves `record` into the list in place of the connection of its pair, and answers it as saved.
Result<Connection> save_connection(store::Db& db, Connectors& connectors, Connection record) {
    // The answer is read from the end of the list, which relies on `upsert` leaving the record
    // there.
    return connectors.change_connections(db,
                                         [&](std::vector<Connection>& list) -> Result<Connection> {
                                             upsert(list, std::move(record));
                                             // A connection made again keeps the read-only flag and
                                             // switched-off tools of the one it replaces, and the
                                             // page shows them: answer the record as saved, not as
                                             // built.
                                             return list.back();
                                         });
}

}  // namespace

const std::string& github_web() {
    // Read once, like the API base; this one serves the page the browser opens, not the API
    // requests.
    static const std::string origin = configured_base(k_github_web_variable, k_public_web);
    return origin;
}

std::string_view github_client_id() {
    // Filled in by a macro, so it is fixed when the program is built.
    return TALVORIA_GITHUB_CLIENT_ID;
}

// Without a host this is the public API. `example.ghe.com` gets the API host
// `api.example.ghe.com`, whereas `github.example.com` keeps its host and gets the path `/api/v3`.
// The result has no trailing slash, as callers add their own.
std::string github_api(const std::optional<std::string>& host) {
    if (!host)
        return public_api();
    if (host->ends_with(k_enterprise_cloud_suffix))
        return fmt::format("https://api.{}", *host);
    return fmt::format("https://{}/api/v3", *host);
}

// An empty optional is a success and means github.com, both for a blank field and for someone who
// types the public host. An error means that the text can't be an Enterprise host.
Result<std::optional<std::string>> checked_host(const std::optional<std::string>& text) {
    if (!text || platform::trim_white_space(*text).empty())
        return std::optional<std::string>();
    auto checked = custom_connectors::checked_url(*text);
    // The address must use https and its host must contain a dot, so a bare name such as
    // `localhost` is refused. All these cases share one sentence that shows what a host looks
    // like.
    if (!checked || checked->scheme != "https" || !checked->host ||
        checked->host->find('.') == std::string::npos)
        return Error(std::string(k_host_sentence));
    std::string host = custom_connectors::account_of(*checked);
    if (host == k_public_host)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(host));
}

std::optional<Reply> github_reply(std::string_view target, std::string_view state) {
    // Tests the code before it is used: ASCII letters, digits, "-" and "_" only, and at most 256
    // characters, so 256 pass and 257 don't. The ranges are spelled out so that the result doesn't
    // depend on the locale.
    auto fits = [](std::string_view code) {
        const bool plain = std::ranges::all_of(code, [](char character) {
            return (character >= 'a' && character <= 'z') ||
                   (character >= 'A' && character <= 'Z') ||
                   (character >= '0' && character <= '9') || character == '-' || character == '_';
        });
        return code.size() <= k_github_code_limit && plain;
    };
    // GitHub's answer is not checked against an issuer.
    return custom_connectors::callback_reply(target, state, std::nullopt, fits);
}

std::string github_authorize_url(std::string_view state, std::string_view code_challenge,
                                 std::string_view redirect_uri) {
    // `code_challenge_method` must match how the challenge was made, by `s256_challenge`. The
    // redirect address and the state have to be the ones the waiting task uses later, or the reply
    // and the exchange won't fit this request.
    platform::FormFields pairs{
        {"client_id", std::string(github_client_id())},
        {"redirect_uri", std::string(redirect_uri)},
        {"scope", "repo read:org workflow"},
        {"state", std::string(state)},
        {"code_challenge", std::string(code_challenge)},
        {"code_challenge_method", "S256"},
        {"prompt", "select_account"},
    };
    // The fields are encoded as a form, because the scope contains spaces and a colon and the
    // redirect address contains slashes.
    return fmt::format("{}/login/oauth/authorize?{}", github_web(), platform::form_encode(pairs));
}

Result<User> read_user(std::string_view body) {
    // An object naming a member twice is as unreadable as text that is not JSON.
    auto document = platform::parse_strict(body);
    if (!document.ok())
        return Error("the profile is not one JSON document");
    auto fields = TRY(platform::JsonFields::of(*document));
    User user;
    // A profile without a login is an error, since the login becomes the account name. The display
    // name may be missing.
    user.login = TRY(fields.required<std::string>("login"));
    user.name = TRY(fields.optional<std::string>("name"));
    // A name of blanks only counts as no name, so later code needs to check for just one kind of
    // absence.
    if (user.name && platform::trim_white_space(*user.name).empty())
        user.name.reset();
    return user;
}

Result<std::vector<Repo>> read_repos(std::string_view body) {
    auto document = platform::parse_strict(body);
    if (!document.ok())
        return Error("the list is not one JSON document");
    // GitHub describes failures in an object, so anything but an array is refused instead of being
    // read as an empty list.
    if (!document->is_array())
        return Error(platform::json_type_error("a sequence", *document));
    std::vector<Repo> repos;
    for (const platform::Json& element : *document) {
        auto fields = TRY(platform::JsonFields::of(element));
        // One element without a `full_name` fails the whole list; no shortened list is returned.
        // An empty array is valid and gives no repositories.
        repos.push_back(Repo{TRY(fields.required<std::string>("full_name"))});
    }
    return repos;
}

Result<std::string> checked_token(std::string_view pasted) {
    std::string token = custom_connectors::cleaned_token(pasted);
    // Accepts the characters from "!" to "~", so no blanks, control characters or non-ASCII bytes.
    // The token goes into a header value, where a line break would end the header early.
    const bool printable = std::ranges::all_of(
        token, [](char character) { return character > ' ' && character <= '~'; });
    // An empty token, one of 501 characters and one with a blank inside all get the same sentence;
    // 500 characters still pass.
    if (token.empty() || token.size() > k_token_limit || !printable)
        return Error(std::string(k_paste_token));
    return token;
}

platform::Task<Result<User>> github_user(std::string base, std::string token) {
    // The token is used for nothing else here, so a successful answer shows that GitHub accepts it
    // and also tells whose it is.
    auto answer = co_await github_get(fmt::format("{}/user", base), std::move(token));
    const platform::http::Response answered = CO_TRY(std::move(answer));
    // The wording matters beyond display: `connect_with_token` recognizes a refused token by the
    // "HTTP 401" in this message.
    if (answered.status < 200 || answered.status > 299)
        co_return fail("GitHub didn't accept the new sign-in (HTTP {}).",
                       status_text(answered.status));
    // The reader's detailed reason is replaced by one general sentence for the user.
    auto user = read_user(answered.body);
    if (!user)
        co_return Error("GitHub sent an unreadable profile.");
    co_return std::move(user).value();
}

platform::Task<mcp::McpResult<std::vector<std::string>>> github_repos(std::string base,
                                                                      std::string token) {
    std::vector<std::string> names;
    // Pages count from 1. With pages of 100, 100 and 40 names the loop ends with 240. A first page
    // of exactly 100 costs one more request, as only a short page shows that the list is over.
    for (int page = 1; page <= k_repo_pages; ++page) {
        auto address = fmt::format("{}/user/repos?per_page={}&sort=pushed&page={}", base,
                                   k_repo_page_size, page);
        // The token is copied for each request, because the next page needs it again.
        auto answered = co_await github_get(std::move(address), token);
        if (!answered)
            co_return mcp::McpError::message(std::move(answered).error().message);
        // A 401 gets a kind of its own, so the caller can tell a refused token from other failures
        // without reading the message. As with the errors below, names from earlier pages are
        // dropped.
        if (answered->status == 401)
            co_return mcp::McpError::unauthorized();
        if (answered->status < 200 || answered->status > 299)
            co_return mcp::McpError::message(
                fmt::format("GitHub didn't list the repositories (HTTP {}).", answered->status));
        auto repos = read_repos(answered->body);
        if (!repos)
            co_return mcp::McpError::message("GitHub sent an unreadable list.");
        // GitHub may serve more than the page size asked for: the cap counts names, not pages.
        for (Repo& repo : *repos) {
            if (names.size() == k_repo_limit)
                break;
            names.push_back(std::move(repo.full_name));
        }
        // The page's size is still right after the loop above: the names were moved out of its
        // elements, but the elements are still there.
        if (names.size() == k_repo_limit ||
            repos->size() < static_cast<std::size_t>(k_repo_page_size))
            break;
    }
    co_return names;
}

// ---- connecting ---------------------------------------------------------------------------------

platform::Task<Result<Connection>> connect_with_token(store::Db& db, Connectors& connectors,
                                                      std::string token,
                                                      std::optional<std::string> host) {
    // Both inputs are checked before anything is sent, so a malformed token or host never reaches
    // the network.
    std::string access = CO_TRY(checked_token(token));
    std::optional<std::string> enterprise = CO_TRY(checked_host(host));

    // Asks GitHub before anything is stored; a refused token leaves the keychain and the saved
    // connections as they were.
    auto profile = co_await github_user(github_api(enterprise), access);
    if (!profile) {
        // For a pasted token the general sentence about a new sign-in would mislead, so a 401 gets
        // advice on the token instead. Other errors pass through unchanged.
        if (profile.error().message.find("HTTP 401") != std::string::npos)
            co_return Error("GitHub refused this token. Check it, and that it hasn't expired.");
        co_return std::move(profile).error();
    }
    const std::string account =
        enterprise ? fmt::format("{}@{}", profile->login, *enterprise) : profile->login;

    Tokens tokens;
    tokens.access = access;
    // The tokens are kept before the record is saved: if the keychain fails, no connection is left
    // that has no sign-in behind it.
    Status kept =
        co_await off_the_runtime([&] { return save_tokens(k_github_id, account, tokens); });
    CO_TRY(std::move(kept));

    Connection record;
    record.id = std::string(k_github_id);
    record.account = account;
    record.account_name = profile->name;
    record.connected_at = now(connectors.clock());
    // Tells this connection from one made in the browser, where `finish_github` leaves the flag
    // unset.
    record.by_token = true;
    record.host = enterprise;
    // On an Enterprise host the account also contains the host, so the bare login is kept
    // separately. On github.com the account already is the login.
    if (enterprise)
        record.login = profile->login;
    Connection saved = CO_TRY(save_connection(db, connectors, std::move(record)));
    // Drops what was held for this account under an earlier token, now that the new one is saved.
    connectors.forget(k_github_id, account);
    co_return saved;
}

platform::Task<Result<std::vector<std::string>>> repository_names(store::Db& db,
                                                                  Connectors& connectors,
                                                                  std::string id,
                                                                  std::string account) {
    // Other connectors have no repositories, so they get an empty list and not an error.
    if (id != k_github_id)
        co_return std::vector<std::string>();
    auto list = CO_TRY(connections(db));
    Server found = CO_TRY(server(list, id, account));
    // Points into `found`, so it may only be used until `found` is moved into the call below.
    const auto* github = std::get_if<BuiltinServer>(&found);
    if (github == nullptr)
        co_return std::vector<std::string>();
    // The API base is worked out now, while `github` is still valid. The closure keeps it and
    // passes a copy on each call, so it can run again with another token.
    Connectors::TokenOperation<std::vector<std::string>> listing =
        [base = github_api(github->host)](std::string token) {
            return github_repos(base, std::move(token));
        };
    co_return co_await connectors.with_token<std::vector<std::string>>(
        std::move(found), std::move(id), std::move(account), std::move(listing));
}

// ---- the browser sign-in ------------------------------------------------------------------------

namespace {

// What the waiting task needs.
struct GithubSignIn {
    // These three are borrowed and must outlive the waiting task. The rest belongs to this one
    // sign-in and moves into the task with it.
    shell::AppHandle* app = nullptr;
    store::Db* db = nullptr;
    Connectors* connectors = nullptr;
    std::string state;
    std::string verifier;
    oauth::Loopback loopback;
};

// Exchanges the code through the account website, reads the profile, keeps the tokens under the
// login and saves the connection; answers it as saved.
platform::Task<Result<Connection>> finish_github(GithubSignIn& sign_in, std::string code) {
    Connectors& connectors = *sign_in.connectors;
    // The verifier and redirect address must be the ones behind the authorization request, because
    // GitHub checks the code against both.
    Json grant = {{"grant", "code"},
                  {"code", std::move(code)},
                  {"codeVerifier", sign_in.verifier},
                  {"redirectUri", sign_in.loopback.redirect()}};
    auto swapped = co_await swap(std::string(k_github_id), std::move(grant), connectors.clock());
    const Tokens tokens = CO_TRY(std::move(swapped));
    // No host is passed, as the browser sign-in exists for github.com only.
    auto read_profile = co_await github_user(github_api(std::nullopt), tokens.access);
    const User profile = CO_TRY(std::move(read_profile));
    const std::string login = profile.login;
    // The login that names the keychain entry is known only now, after the profile. The record
    // follows afterwards, so a keychain failure leaves none behind.
    Status kept = co_await off_the_runtime([&] { return save_tokens(k_github_id, login, tokens); });
    CO_TRY(std::move(kept));

    Connection record;
    record.id = std::string(k_github_id);
    record.account = login;
    record.account_name = profile.name;
    record.connected_at = now(connectors.clock());
    // Host and `by_token` keep their defaults, which marks the record as a github.com connection
    // made in the browser.
    Connection saved = CO_TRY(save_connection(*sign_in.db, *sign_in.connectors, std::move(record)));
    connectors.forget(k_github_id, saved.account);
    co_return saved;
}

// Waits for the browser, finishes the connection and reports the outcome. Ends quietly once
// `aborted` is set.
platform::Task<void> wait_for_github(GithubSignIn sign_in,
                                     std::shared_ptr<std::atomic<bool>> aborted,
                                     std::chrono::steady_clock::duration limit) {
    shell::AppHandle& app = *sign_in.app;
    // Reads the flag at the moment of sending, so an attempt that was cancelled or replaced shows
    // no error.
    auto report = [&](std::string sentence) {
        if (!*aborted)
            app.emit("connector-connect-error",
                     {{"error", std::move(sentence)}, {"id", std::string(k_github_id)}});
    };

    // The closure gets a copy of the state, as it is moved away while `sign_in` stays in use.
    auto classify = [state = sign_in.state](std::string_view target) {
        return github_reply(target, state);
    };
    auto waiting = custom_connectors::await_reply(
        sign_in.loopback, std::move(classify), limit, *aborted, report,
        "Connecting GitHub timed out. Start again when you are ready.");
    std::optional<oauth::Callback<Reply>> received = co_await std::move(waiting);
    if (!received)
        co_return;
    // Left open until the exchange, the profile and the save are done, so the browser tab can show
    // the final result.
    oauth::BrowserConnection& browser = received->connection;

    // The page and the app can get different texts. After a refusal the page shows GitHub's own
    // reason, while the app shows a fixed sentence.
    auto fail_page = [&](std::string message, std::string sentence) -> platform::Task<void> {
        if (*aborted)
            co_return;
        oauth::Page page{std::string(k_not_connected_title), std::move(message), std::nullopt,
                         false};
        co_await oauth::respond_page(browser, std::move(page));
        report(std::move(sentence));
    };

    if (received->reply.kind == Reply::Kind::Error) {
        co_await fail_page(fmt::format("{}.", received->reply.text),
                           "GitHub access wasn't allowed.");
        co_return;
    }

    auto finished = co_await finish_github(sign_in, received->reply.text);
    // From here on the flag only silences the outcome; a connection that `finish_github` has
    // already saved stays saved.
    if (*aborted)
        co_return;
    if (!finished) {
        std::string sentence = finished.error().message;
        co_await fail_page(sentence, sentence);
        co_return;
    }
    oauth::Page page{"GitHub is connected",
                     fmt::format("{} can now use your GitHub repositories, issues and pull "
                                 "requests.",
                                 k_product_name),
                     finished->account, true};
    co_await oauth::respond_page(browser, std::move(page));
    // Checked again because answering the browser takes time, and a replaced attempt shouldn't
    // bring the window to the front.
    if (*aborted)
        co_return;
    app.present_main_window();
    app.emit("connector-connected", Json(*finished));
}

}  // namespace

platform::Task<Status> connect_github(shell::AppHandle& app, Connectors& connectors, std::string id,
                                      std::chrono::steady_clock::duration limit) {
    if (id != k_github_id)
        co_return fail("Unknown connector: {}", id);
    // Setup opens the database before any command can run, and it lives until exit.
    store::Db* db = app.state().try_get<store::Db>();
    // A null pointer is turned into a readable error here, since the background task uses the
    // database without checking it.
    if (db == nullptr)
        co_return Error("The application is still starting");
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    // Only the account website can exchange GitHub's code; the token itself is sent there later.
    auto read_device = co_await off_the_runtime([] { return account::saved_token(); });
    // Only its presence is tested here, so that a user without an account session learns it before
    // the browser opens and not after approving the access.
    const std::optional<std::string> device = CO_TRY(std::move(read_device));
    if (!device)
        co_return Error(std::string(k_not_signed_in));

    // All connectors share this one login slot, so starting GitHub also ends a custom server's
    // sign-in, and the reverse. The checks above come first, so a start they refuse ends nothing.
    connectors.replace_login(nullptr);
    std::string state = oauth::random_token();
    std::string verifier = oauth::random_token();
    oauth::Loopback loopback = CO_TRY(oauth::bind_loopback(runtime));
    // Built before the state, verifier and loopback are moved into the job. Only the challenge
    // goes into the address; the verifier stays in the app.
    std::string address = github_authorize_url(state, custom_connectors::s256_challenge(verifier),
                                               loopback.redirect());

    auto aborted = std::make_shared<std::atomic<bool>>(false);
    // The closer is taken while the loopback is still here; after the move only the task could
    // reach it.
    std::function<void()> close_loopback = loopback.closer();
    GithubSignIn job{
        &app, db, &connectors, std::move(state), std::move(verifier), std::move(loopback)};
    // In place before the task starts, so a cancel can reach it from its first moment.
    connectors.replace_login([aborted, close_loopback] {
        *aborted = true;
        // Closing wakes the waiting task, so the flag must already be set by then or the closed
        // loopback would be reported as an error.
        close_loopback();
    });
    // Starts listening before the browser opens, because GitHub may send a user who approved
    // earlier straight back.
    runtime.spawn(wait_for_github(std::move(job), aborted, limit));

    Status opened = co_await custom_connectors::open_browser(app, std::move(address));
    // With no browser there is nothing to wait for: the task is ended quietly, and the reason goes
    // back to the caller instead of out as an event.
    if (!opened) {
        connectors.replace_login(nullptr);
        co_return opened;
    }
    co_return ok();
}

}  // namespace talvoria::connectors
