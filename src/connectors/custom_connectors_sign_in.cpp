/*
 * Runs a browser sign-in in two halves. `sign_in` discovers the authorization server, binds the
 * loopback, chooses a client and moves everything into a `SignIn` job; `wait` then owns that job
 * in the background and turns the browser's return into tokens, a tool list and a pending server.
 * The halves share one `aborted` flag, which the closure stored in `Connectors` sets before it
 * closes the loopback. `wait` looks at the flag after its long waits, so a replaced sign-in
 * neither reports nor stores anything. The GitHub sign-in uses the same challenge, browser and
 * reply helpers.
 */
#include "connectors/custom_connectors_sign_in.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/mcp.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::custom_connectors {

namespace asio = boost::asio;

namespace {

// Appears both as the client name sent at registration and on the page that ends a successful
// sign-in.
constexpr std::string_view k_sign_in_product = "Talvoria";
constexpr std::string_view k_no_sign_in =
    "This server doesn't say how to sign in. Paste an access token instead.";
constexpr std::string_view k_no_client =
    "This server needs a client ID from its maker. Enter it, or paste an access token instead.";

// A given text without its surrounding blanks; an empty one counts as not given.
std::optional<std::string> trimmed_given(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    // A field holding only blanks becomes `nullopt`, so `sign_in` goes on to the next way of
    // choosing a client instead of sending an empty ID.
    std::string_view trimmed = platform::trim_white_space(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// The client the app signs in as, whichever way it was chosen. The secret stays empty for the
// metadata document and is optional for the other two.
struct ChosenClient {
    std::string id;
    std::optional<std::string> secret;
};

// Registers the app as a client of the authorization server, for this redirect address.
platform::Task<Result<ChosenClient>> register_client(platform::http::Client client,
                                                     platform::WebUrl endpoint,
                                                     std::string redirect,
                                                     platform::http::Reach reach) {
    // Keys in alphabetical order, as the JSON writer keeps them.
    platform::Json body = {
        {"client_name", k_sign_in_product},
        {"grant_types", {"authorization_code", "refresh_token"}},
        {"redirect_uris", {redirect}},
        {"response_types", {"code"}},
        {"token_endpoint_auth_method", "none"},
    };
    // The body is an OAuth dynamic client registration. Its auth method `none` declares a public
    // client, which proves itself with the PKCE verifier and not with a secret.
    platform::http::Request request;
    request.method = "POST";
    request.url = endpoint.href();
    request.reach = reach;
    request.set_header("Content-Type", "application/json");
    request.set_header("Accept", "application/json");
    request.body = body.dump();
    auto sending =
        read_limited(std::move(client), std::move(request), "Couldn't reach the server's sign-in");
    auto answer = co_await std::move(sending);
    const platform::http::Response answered = CO_TRY(std::move(answer));
    // Any 2xx passes, because servers differ in whether they answer a registration with 200 or
    // 201.
    if (answered.status < 200 || answered.status > 299) {
        co_return fail(
            "The server didn't register the app (HTTP {}). Enter a client ID from the server's "
            "maker, or paste an access token.",
            answered.status);
    }
    // Text that is not JSON reads as null, which is no registration either.
    auto parsed = platform::parse_lenient(answered.body).value_or(nullptr);
    auto registered = read_record(parsed, std::type_identity<Registered>());
    if (!registered)
        co_return Error("The server's registration answer is unreadable.");
    // A server may hand out a secret although none was asked for; it is kept, so that the token
    // request can carry it.
    co_return ChosenClient{std::move(registered->client_id), std::move(registered->client_secret)};
}

// The first valid callback, in the form its race with a timer takes. Runs on a strand.
platform::Task<std::optional<Result<oauth::Callback<Reply>>>> first_reply(
    oauth::Loopback& loopback, ReplyClassifier classify) {
    auto receiving = oauth::receive_callback<Reply>(loopback, std::move(classify));
    Result<oauth::Callback<Reply>> received = co_await std::move(receiving);
    // The optional is filled on this single path, for a failed wait as well, which is why
    // `await_reply` may dereference it unchecked.
    co_return std::optional<Result<oauth::Callback<Reply>>>(std::move(received));
}

}  // namespace

std::string s256_challenge(std::string_view verifier) {
    // The digest comes as hex text and must be turned back into its 32 bytes before encoding,
    // giving 43 characters. Encoding the 64 hex characters themselves would give 86, and the
    // authorization server would reject the verifier. A hex digest always decodes, hence the
    // unchecked dereference.
    auto digest = platform::hex_decode(platform::sha256_hex(verifier));
    return platform::base64url_encode(*digest);
}

platform::Task<Status> open_browser(shell::AppHandle& app, std::string address) {
    // The desktop may take its time: the opener runs on the pool for blocking work.
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    // Capturing by reference works because this coroutine awaits the job, so `address` stays alive
    // in its frame until the opener has returned.
    auto opening = runtime.blocking([&app, &address] { return app.open_in_browser(address); });
    Status opened = co_await std::move(opening);
    if (!opened)
        co_return fail("Could not open the browser: {}", opened.error().message);
    co_return ok();
}

platform::Task<std::optional<oauth::Callback<Reply>>> await_reply(
    oauth::Loopback& loopback, ReplyClassifier classify, std::chrono::steady_clock::duration limit,
    const std::atomic<bool>& aborted, std::function<void(std::string)> report,
    std::string timed_out) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto receiving = first_reply(loopback, std::move(classify));
    auto expiring = timer.async_wait(asio::use_awaitable);
    // Whichever side finishes first cancels the other. Index 0 of the result is the browser's
    // reply, index 1 the timer.
    auto first = co_await (std::move(receiving) || std::move(expiring));
    // Looked at before the result: aborting also closes the loopback, and the failure this causes
    // must not be reported as an error of the sign-in.
    if (aborted)
        co_return std::nullopt;
    if (first.index() == 1) {
        report(std::move(timed_out));
        co_return std::nullopt;
    }
    Result<oauth::Callback<Reply>> received = std::move(*std::get<0>(first));
    if (!received) {
        report(received.error().message);
        co_return std::nullopt;
    }
    co_return std::move(received).value();
}

platform::Task<void> wait(SignIn sign_in, std::shared_ptr<std::atomic<bool>> aborted,
                          std::chrono::steady_clock::duration limit) {
    // `sign_in` has usually returned by now, so the job is held by value in this coroutine's
    // frame. The app and the connectors are only pointed to and must outlive the task.
    shell::AppHandle& app = *sign_in.app;
    // The flag is read when the event is sent, not when the error arose, so a sign-in replaced in
    // between stays silent. The id `custom` tells the page which sign-in failed.
    auto report = [&](std::string sentence) {
        if (!*aborted)
            app.emit("connector-connect-error", {{"error", std::move(sentence)}, {"id", "custom"}});
    };

    // State and issuer are copied into the closure, as it is moved into the callback wait while
    // `sign_in` is still needed here.
    auto classify = [state = sign_in.state, issuer = sign_in.auth.issuer](std::string_view target) {
        return reply(target, state, issuer);
    };
    auto waiting = await_reply(sign_in.loopback, std::move(classify), limit, *aborted, report,
                               "Signing in timed out. Start again when you are ready.");
    std::optional<oauth::Callback<Reply>> received = co_await std::move(waiting);
    if (!received)
        co_return;
    // The browser's request stays unanswered during the token exchange and the tool listing, so
    // that its tab can show how the whole sign-in ended.
    oauth::BrowserConnection& browser = received->connection;

    // The first text goes on the browser page, the second to the app. For a refusal
    // `access_denied` the page says "access_denied." and the app "The server didn't allow the
    // sign-in: access_denied."
    auto fail_page = [&](std::string title_message, std::string sentence) -> platform::Task<void> {
        if (*aborted)
            co_return;
        oauth::Page page{"Not signed in", std::move(title_message), std::nullopt, false};
        auto answering = oauth::respond_page(browser, page);
        co_await std::move(answering);
        report(std::move(sentence));
    };

    if (received->reply.kind == Reply::Kind::Error) {
        const std::string& refusal = received->reply.text;
        auto failing = fail_page(fmt::format("{}.", refusal),
                                 fmt::format("The server didn't allow the sign-in: {}.", refusal));
        co_await std::move(failing);
        co_return;
    }
    const std::string& code = received->reply.text;

    // Holds what identifies the client to the token endpoint; the fields below add only what
    // belongs to this one code.
    Refresh refresh{sign_in.auth.token_endpoint.href(), sign_in.client_id, sign_in.client_secret,
                    sign_in.auth.resource};
    // The redirect address must equal the one in the authorization request, and the verifier must
    // be the one whose challenge was sent there; otherwise the server refuses the code.
    platform::FormFields pairs = {{"grant_type", "authorization_code"},
                                  {"code", code},
                                  {"redirect_uri", sign_in.loopback.redirect()},
                                  {"code_verifier", sign_in.verifier}};
    auto granting = grant(refresh, std::move(pairs));
    Result<connectors::Tokens> tokens = co_await std::move(granting);
    // Another sign-in may have started during the exchange. Going on would let this one overwrite
    // the newer one's pending server.
    if (*aborted)
        co_return;
    if (!tokens) {
        std::string sentence = tokens.error().message;
        auto failing = fail_page(sentence, sentence);
        co_await std::move(failing);
        co_return;
    }

    // The tools, listed with the new token by a client of the server's own.
    std::string address = sign_in.server.href();
    // The empty error is only a starting value; each of the three outcomes below replaces it.
    Result<std::vector<mcp::Tool>> tools = Error("");
    auto made = mcp::McpClient::create(address, {});
    if (!made) {
        tools = std::move(made).error();
    } else {
        auto listing = (*made)->list_tools(tokens->access);
        auto listed = co_await std::move(listing);
        if (listed) {
            tools = std::move(listed).value();
        } else {
            tools = Error(listed.error().sentence());
        }
    }
    if (*aborted)
        co_return;
    if (!tools) {
        std::string sentence = tools.error().message;
        auto failing = fail_page(sentence, sentence);
        co_await std::move(failing);
        co_return;
    }

    // Stored before the page and the event go out, so that an add made in reaction to
    // `connector-signed-in` finds its pending server. The tools are copied here because the event
    // still needs them.
    sign_in.connectors->replace_pending(Pending{address, std::move(*tokens), *tools});
    oauth::Page page{"Signed in",
                     fmt::format("The connector is ready to use in {}.", k_sign_in_product),
                     std::nullopt, true};
    auto answering = oauth::respond_page(browser, page);
    co_await std::move(answering);
    app.present_main_window();
    // The event carries the same `ready` probe that `connector_probe` answers, so the page can
    // continue the same way after either.
    app.emit("connector-signed-in", Probe{address, "ready", std::move(*tools)});
}

platform::Task<Status> sign_in(shell::AppHandle& app, connectors::Connectors& connectors,
                               std::string url, std::optional<std::string> client_id,
                               std::optional<std::string> client_secret, SignInOptions options) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    platform::WebUrl server = CO_TRY(checked_url(url));
    platform::http::Client client = CO_TRY(http(server));
    // The client is passed as a copy, since registration and the background job use it again.
    auto discovering = discover(client, server);
    auto discovered = co_await std::move(discovering);
    std::optional<AuthServer> auth = CO_TRY(std::move(discovered));
    if (!auth)
        co_return Error(std::string(k_no_sign_in));

    // Done only after discovery succeeded: a bad address or an unreachable server leaves a sign-in
    // that is already running alone.
    connectors.replace_login(nullptr);
    oauth::Loopback loopback = CO_TRY(oauth::bind_loopback(runtime));

    ChosenClient chosen;
    // A client ID from the user wins over the document, and the document over registration. A
    // secret given without an ID is ignored.
    if (auto given = trimmed_given(client_id)) {
        chosen = ChosenClient{std::move(*given), trimmed_given(client_secret)};
    } else if (auth->client_document_supported && options.client_document) {
        chosen = ChosenClient{*options.client_document, std::nullopt};
    } else if (auth->registration_endpoint) {
        // Registration names the redirect address, which is why the loopback is bound before a
        // client is chosen.
        auto registering =
            register_client(client, *auth->registration_endpoint, loopback.redirect(), auth->reach);
        auto registered = co_await std::move(registering);
        chosen = CO_TRY(std::move(registered));
    } else {
        co_return Error(std::string(k_no_client));
    }

    // The state goes out in the address and must come back in the reply. The verifier stays in the
    // app until the token exchange; only its challenge is sent now.
    std::string state = oauth::random_token();
    std::string verifier = oauth::random_token();
    std::string address =
        authorize_url(*auth, chosen.id, state, s256_challenge(verifier), loopback.redirect());

    auto aborted = std::make_shared<std::atomic<bool>>(false);
    // Taken before the loopback moves into the job, because the closure below must still be able
    // to close it afterwards.
    std::function<void()> close_loopback = loopback.closer();
    SignIn job{&app,
               &connectors,
               std::move(client),
               std::move(server),
               std::move(*auth),
               std::move(chosen.id),
               std::move(chosen.secret),
               std::move(verifier),
               std::move(state),
               std::move(loopback)};
    // Registered before the task starts, so there is no moment in which a running sign-in can't be
    // ended.
    connectors.replace_login([aborted, close_loopback] {
        *aborted = true;
        // The flag is set first: when closing wakes the waiting task, it must already see that it
        // was aborted.
        close_loopback();
    });
    // The task starts before the browser opens, so a quick return, for example from a user who is
    // already signed in, finds someone waiting.
    runtime.spawn(wait(std::move(job), aborted, options.limit));

    auto opening = open_browser(app, std::move(address));
    Status opened = co_await std::move(opening);
    // Without a browser no reply can come. The waiting task is ended now instead of running into
    // its time limit, and the caller gets the error directly.
    if (!opened) {
        connectors.replace_login(nullptr);
        co_return opened;
    }
    co_return ok();
}

}  // namespace talvoria::custom_connectors
