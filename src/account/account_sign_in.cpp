/*
 * Runs a browser sign-in from its registration to the saved device token. start_login registers a
 * fresh state and challenge, spawns the task that waits on the loopback, then opens the browser;
 * the code comes back to that task or through submit_login_code. Either path must move the
 * session's phase from Waiting to Finishing before it calls finish_login, which exchanges the
 * code, saves the token and returns the profile. AccountLogin holds the current session with a
 * function that stops its waiting task, so a new start or a cancel ends the old one.
 */
#include "account/account_sign_in.hpp"

#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/custom_connectors_sign_in.hpp"
#include "core/net_error.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::account {

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::Json;

constexpr std::string_view k_already_connected =
    "This app is already connected to an account. Sign out first to connect another account.";
constexpr std::string_view k_not_waiting = "Sign-in isn't waiting. Start it again from the app.";
constexpr std::string_view k_already_finishing = "Sign-in is already finishing.";
constexpr std::string_view k_timed_out = "Sign-in timed out. Start again when you are ready.";
constexpr std::string_view k_code_used =
    "The sign-in code expired or was already used. Start sign-in again.";
constexpr std::string_view k_invalid_answer =
    "The account website returned an invalid sign-in response.";

// Adds the '?' itself, so the address must not have a query yet: one ending in "auth/desktop" with
// the pair state=S comes out ending in "auth/desktop?state=S".
std::string address_with_query(std::string address, const platform::FormFields& query) {
    address += '?';
    address += platform::form_encode(query);
    return address;
}

// Without an exchange limit the account client is used as it comes. With one, a second client is
// built from the same options and only its total timeout differs.
Result<http::Client> account_client(const LoginTimings& timings) {
    http::Client client = TRY(http_client());
    if (!timings.exchange_limit)
        return client;
    http::ClientOptions options = client.options();
    options.total_timeout = *timings.exchange_limit;
    auto limited = http::Client::create(std::move(options));
    if (!limited)
        return fail("Could not prepare account connection: {}", limited.error().message);
    return std::move(limited).value();
}

http::Request json_post(std::string url, const Json& body) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.set_header("Content-Type", "application/json");
    request.set_header("Accept", "application/json");
    request.body = body.dump();
    request.max_body = k_account_answer_limit;
    return request;
}

platform::Task<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// ---- starting -----------------------------------------------------------------------------------

struct Device {
    std::string install_id;
    std::string name;
    std::string os;
};

// Registers the sign-in's state and challenge with the website, with the device's description.
platform::Task<Status> register_request(shell::AppHandle& app, const LoginSession& session,
                                        const std::string& challenge, const std::string& redirect) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    std::filesystem::path local_data = app.paths().app_local_data;
    // The lambda borrows local_data from this coroutine's frame, which holds because the blocking
    // call is awaited before the frame can end.
    auto describing = runtime.blocking([&local_data]() -> Result<Device> {
        Device device;
        device.install_id = TRY(install_id(local_data));
        device.name = computer_name();
        device.os = os_label();
        return device;
    });
    Result<Device> described = co_await std::move(describing);
    Device device = CO_TRY(std::move(described));
    http::Client client = CO_TRY(http_client());
    std::string url = CO_TRY(endpoint("api/account/desktop-auth-request"));

    // Only the challenge goes out here. The verifier it was made from stays in the session until
    // the exchange, where the website can match the two.
    Json body = Json::object();
    body["state"] = session.state;
    body["codeChallenge"] = challenge;
    body["redirectUri"] = redirect;
    body["installId"] = device.install_id;
    body["deviceName"] = device.name;
    body["os"] = device.os;
    body["appVersion"] = TALVORIA_VERSION;
    auto sending = http::send_async(runtime, std::move(client), json_post(std::move(url), body));
    http::Result<http::Response> sent = co_await std::move(sending);
    if (!sent)
        co_return Error(
            web::net_error("Couldn't reach the account website to sign in", sent.error()));
    const int status = sent.value().status;
    if (status == 201)
        co_return ok();
    if (status == 429)
        co_return Error("Too many sign-in attempts. Wait a minute and try again.");
    co_return fail("The account website could not start sign-in (HTTP {}).", status_words(status));
}

// ---- waiting ------------------------------------------------------------------------------------

// What the waiting task owns. `aborted` is shared with the sign-in's abort function.
struct Waiting {
    explicit Waiting(oauth::Loopback listener) : loopback(std::move(listener)) {}

    // Must be set before the task is spawned, since wait_for_callback dereferences it near its
    // start. It owns nothing, so the app has to outlive the task.
    shell::AppHandle* app = nullptr;
    std::shared_ptr<LoginSession> session;
    LoginTimings timings;
    oauth::Loopback loopback;
    std::shared_ptr<std::atomic<bool>> aborted;
};

// Runs beside the waiting task with its own share of the session, so it can still read the phase
// after the sign-in was replaced. An abort doesn't wake it: it sleeps its full time, then looks
// once.
platform::Task<void> paste_hint(shell::AppHandle* app, std::shared_ptr<LoginSession> session,
                                std::chrono::milliseconds after) {
    auto sleeping = sleep_for(after);
    co_await std::move(sleeping);
    // A sign-in that was finished, cancelled or replaced meanwhile stays silent.
    if (session->phase.load(std::memory_order_seq_cst) == Phase::Waiting)
        app->emit("account-login-paste", nullptr);
}

// The first browser request that is this sign-in's callback. Wrapped in an optional, which the
// race against the time limit needs of its results.
platform::Task<std::optional<Result<oauth::Callback<std::string>>>> first_callback(Waiting& job) {
    auto classify = [state = job.session->state](std::string_view target) {
        return callback_code(target, state);
    };
    auto receiving = oauth::receive_callback<std::string>(job.loopback, std::move(classify),
                                                          job.timings.head_limit);
    Result<oauth::Callback<std::string>> received = co_await std::move(receiving);
    co_return std::optional<Result<oauth::Callback<std::string>>>(std::move(received));
}

// Holds its share of the job by value: the references below and those handed to finish_login point
// into the job, so it must live as long as this coroutine.
platform::Task<void> wait_for_callback(std::shared_ptr<Waiting> job) {
    using namespace asio::experimental::awaitable_operators;
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    shell::AppHandle& app = *job->app;
    LoginSession& session = *job->session;
    runtime.spawn(paste_hint(job->app, job->session, job->timings.paste_hint));

    asio::steady_timer timer(co_await asio::this_coro::executor, job->timings.limit);
    auto receiving = first_callback(*job);
    auto expiring = timer.async_wait(asio::use_awaitable);
    // Index 0 holds the browser's callback or the listener's error, index 1 means the time limit
    // passed. The limit covers only this wait, not the exchange that follows.
    auto first = co_await (std::move(receiving) || std::move(expiring));
    // Looked at before the result is used: replacing a sign-in sets its phase to Done, and the
    // claim loop below would take that for a pasted code's success and tell the browser it is
    // connected.
    if (*job->aborted)
        co_return;

    std::optional<std::string> failure;
    if (first.index() == 1)
        failure = std::string(k_timed_out);
    else if (!*std::get<0>(first))
        failure = std::get<0>(first)->error().message;
    if (failure) {
        job->loopback.close();
        // A pasted code that claimed the sign-in reports its own outcome.
        if (session.claim(Phase::Waiting, Phase::Finishing)) {
            // The claim comes before the end so that a Finishing set by a paste isn't overwritten
            // with Done. When the claim is lost, the phase stays as it is and no event goes out.
            session.end();
            app.emit("account-login-error", *failure);
        }
        co_return;
    }
    oauth::Callback<std::string> callback = std::move(*std::get<0>(first)).value();

    // A pasted code may be in its exchange: the browser's code waits until that one failed (then
    // it gets its turn) or signed in (then the browser is sent to the completion page).
    while (!session.claim(Phase::Waiting, Phase::Finishing)) {
        if (*job->aborted)
            co_return;
        if (session.phase.load(std::memory_order_seq_cst) == Phase::Done) {
            auto answering = send_browser_home(callback.connection, true);
            co_await std::move(answering);
            co_return;
        }
        // With the default poll of 100 ms, if a paste's exchange fails 250 ms after this loop
        // began, the phase is Waiting again and the browser's code claims it at the check near 300
        // ms.
        auto pausing = sleep_for(job->timings.claim_poll);
        co_await std::move(pausing);
    }

    auto finishing = finish_login(callback.reply, session.verifier, job->timings);
    Result<AccountProfile> finished = co_await std::move(finishing);
    if (*job->aborted)
        co_return;
    auto answering = send_browser_home(callback.connection, finished.ok());
    co_await std::move(answering);
    // Unlike a failed paste, a failed browser code does not return the phase to Waiting: the
    // sign-in is over either way.
    session.end();
    if (!finished) {
        app.emit("account-login-error", finished.error().message);
        co_return;
    }
    show_signed_in(app, finished.value());
}

// ---- exchanging ---------------------------------------------------------------------------------

struct Attempt {
    // Refused is a 403 that carries the website's own message, Rejected is another 4xx answer.
    // Retry covers what a second attempt might mend: no client or address, a failed request, an
    // unusable 201 body, or another status such as 500.
    enum class Kind { Success, Refused, Rejected, Retry };
    Kind kind = Kind::Retry;
    // Set only for Success, where exchange_code dereferences it; the other kinds fill the sentence
    // instead.
    std::optional<ExchangeResponse> response;
    std::string sentence;
};

Attempt attempt_failed(Attempt::Kind kind, std::string sentence) {
    Attempt attempt;
    attempt.kind = kind;
    attempt.sentence = std::move(sentence);
    return attempt;
}

platform::Task<Attempt> exchange_once(const std::string& code, const std::string& verifier,
                                      const LoginTimings& timings) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto client = account_client(timings);
    if (!client)
        co_return attempt_failed(Attempt::Kind::Retry, client.error().message);
    auto url = endpoint("api/account/device-token");
    if (!url)
        co_return attempt_failed(Attempt::Kind::Retry, url.error().message);

    Json body = Json::object();
    body["code"] = code;
    body["verifier"] = verifier;
    http::Request request = json_post(std::move(url).value(), body);
    auto sending = http::send_async(runtime, std::move(client).value(), std::move(request));
    http::Result<http::Response> sent = co_await std::move(sending);
    if (!sent) {
        co_return attempt_failed(Attempt::Kind::Retry,
                                 web::net_error("Couldn't finish signing in", sent.error()));
    }
    const http::Response& response = sent.value();
    if (response.status == 201) {
        auto read = read_answer<ExchangeResponse>(response.body);
        // An empty token would leave the app signed out after a sign-in that looked successful.
        if (!read || read.value().device_token.empty())
            co_return attempt_failed(Attempt::Kind::Retry, std::string(k_invalid_answer));
        Attempt attempt;
        attempt.kind = Attempt::Kind::Success;
        attempt.response = std::move(read).value();
        co_return attempt;
    }
    // A 403 whose body can't be read as a Refusal falls through to the 4xx case below and becomes
    // Rejected.
    if (response.status == 403) {
        if (auto refusal = read_answer<Refusal>(response.body))
            co_return attempt_failed(Attempt::Kind::Refused, std::move(refusal).value().message);
    }
    if (response.status >= 400 && response.status <= 499)
        co_return attempt_failed(Attempt::Kind::Rejected, std::string(k_code_used));
    co_return attempt_failed(Attempt::Kind::Retry,
                             fmt::format("The account website could not finish sign-in (HTTP {}).",
                                         status_words(response.status)));
}

// Makes at most two attempts. Only a Retry from the first leads to the pause and the second; a
// success, refusal or rejection is answered at once.
platform::Task<Result<ExchangeResponse>> exchange_code(const std::string& code,
                                                       const std::string& verifier,
                                                       const LoginTimings& timings) {
    auto trying = exchange_once(code, verifier, timings);
    Attempt first = co_await std::move(trying);
    switch (first.kind) {
        case Attempt::Kind::Success:
            co_return std::move(*first.response);
        case Attempt::Kind::Refused:
        case Attempt::Kind::Rejected:
            co_return Error(std::move(first.sentence));
        case Attempt::Kind::Retry:
            break;
    }
    auto pausing = sleep_for(timings.retry_pause);
    co_await std::move(pausing);
    auto retrying = exchange_once(code, verifier, timings);
    Attempt second = co_await std::move(retrying);
    switch (second.kind) {
        case Attempt::Kind::Success:
            co_return std::move(*second.response);
        case Attempt::Kind::Refused:
        case Attempt::Kind::Retry:
            co_return Error(std::move(second.sentence));
        case Attempt::Kind::Rejected:
            // The first attempt may have used the code although its answer was lost, so what
            // went wrong there is the user's news, not the code that is now spent.
            co_return Error(std::move(first.sentence));
    }
    co_return Error(std::move(second.sentence));
}

}  // namespace

// One atomic step, so of two paths claiming from Waiting at the same moment just one gets true.
// The strong form matters because submit_login_code asks only once: a weak exchange may fail for
// no reason and would report a waiting sign-in as already finishing.
bool LoginSession::claim(Phase from, Phase to) {
    return phase.compare_exchange_strong(from, to, std::memory_order_seq_cst);
}

// The swap, the end and the abort happen within one guarded call. Passing nothing leaves no
// sign-in pending.
void AccountLogin::replace(std::optional<InFlight> next) {
    m_current.with([&next](std::optional<InFlight>& current) {
        std::optional<InFlight> previous = std::exchange(current, std::move(next));
        if (previous) {
            // Ended before the abort: when the abort wakes the waiting task, a claim from Waiting
            // already fails, as does one by a paste that still holds this session.
            previous->session->end();
            if (previous->abort)
                previous->abort();
        }
    });
}

// Hands out a share of the session, so a paste can go on using its state and verifier after a
// replace has dropped it here.
std::shared_ptr<LoginSession> AccountLogin::session() {
    return m_current.with([](std::optional<InFlight>& current) -> std::shared_ptr<LoginSession> {
        if (!current)
            return nullptr;
        return current->session;
    });
}

std::optional<std::string> callback_code(std::string_view target, std::string_view state) {
    auto pairs = oauth::callback_query(target);
    if (!pairs || pairs->size() != 2)
        return std::nullopt;
    const std::string* code = nullptr;
    const std::string* given_state = nullptr;
    for (const auto& [key, value] : *pairs) {
        // The order of the pairs doesn't matter. With exactly two allowed, a repeated key leaves
        // the other one missing: code=A&code=B keeps A, finds no state and is turned down below.
        if (key == "code" && code == nullptr)
            code = &value;
        else if (key == "state")
            given_state = &value;
    }
    if (code == nullptr || !is_token(*code) || given_state == nullptr || *given_state != state)
        return std::nullopt;
    return *code;
}

Result<std::string> code_from_paste(std::string_view text, std::string_view state) {
    std::string_view pasted = platform::trim_white_space(text);
    if (pasted.empty())
        return Error("Paste the sign-in code.");
    // Finds the path anywhere in the text, so the scheme, host and port before it are not
    // compared; the state in the query ties the address to this sign-in. Once the path is found, a
    // mismatch gets its own error and the text isn't tried as a bare code.
    if (std::size_t start = pasted.find("/callback?"); start != std::string_view::npos) {
        std::string_view target = pasted.substr(start);
        const platform::Characters walked = platform::characters(target);
        // Cuts the address at the first white space, so words pasted after it don't end up in the
        // state: "/callback?code=C&state=S thanks" is read as far as S.
        for (auto walk = walked.begin(); walk != walked.end(); ++walk) {
            if (platform::is_white_space(walk->code_point)) {
                target = target.substr(0, walk.offset());
                break;
            }
        }
        if (auto code = callback_code(target, state))
            return std::move(*code);
        return Error(
            "That address isn't this sign-in. Copy the address from the browser's address bar "
            "and paste it again.");
    }
    // A bare code carries no state to compare, so only its form is checked here; the exchange
    // sends it with this session's verifier.
    if (is_token(pasted))
        return std::string(pasted);
    return Error("Paste the sign-in code, or the whole address from the browser's address bar.");
}

platform::Task<Result<AccountProfile>> finish_login(const std::string& code,
                                                    const std::string& verifier,
                                                    const LoginTimings& timings) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto exchanging = exchange_code(code, verifier, timings);
    Result<ExchangeResponse> exchanged = co_await std::move(exchanging);
    ExchangeResponse response = CO_TRY(std::move(exchanged));

    // A reference into the response, used by the save and the revocation, so the response must
    // stay in place until both were awaited. Only the profile leaves this function.
    const std::string& token = response.device_token;
    auto saving = runtime.blocking([&token] { return save_token(token); });
    Status saved = co_await std::move(saving);
    if (!saved) {
        // A token that only the website knows would stay valid there with nobody to use it.
        auto revoking = revoke_remote(token);
        // Whether the revocation worked is only logged; the user gets the keychain's error in both
        // cases.
        bool revoked = co_await std::move(revoking);
        if (!revoked)
            spdlog::warn("the device token the keychain refused could not be revoked");
        co_return fail("Could not save the account token in the system keychain: {}",
                       saved.error().message);
    }
    co_return std::move(response.profile);
}

void show_signed_in(shell::AppHandle& app, const AccountProfile& profile) {
    app.present_main_window();
    app.emit("account-signed-in", Json(profile));
}

platform::Task<void> send_browser_home(oauth::BrowserConnection& connection, bool signed_in) {
    std::optional<std::string> location;
    if (auto page = endpoint("auth/desktop/complete")) {
        location = address_with_query(std::move(page).value(),
                                      {{"result", signed_in ? "connected" : "failed"}});
    }
    auto answering = oauth::respond(connection, "303 See Other", std::move(location));
    co_await std::move(answering);
}

platform::Task<Status> start_login(shell::AppHandle& app, AccountLogin& login) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto reading = runtime.blocking([] { return saved_token(); });
    Result<std::optional<std::string>> read = co_await std::move(reading);
    std::optional<std::string> token = CO_TRY(std::move(read));
    // Checked before anything is replaced, so a start on a connected app leaves a pending sign-in
    // alone.
    if (token)
        co_return Error(std::string(k_already_connected));

    // The old sign-in stops before the new loopback is bound. This start puts nothing in its place
    // until its job is spawned, so a step that fails in between has nothing to take back from the
    // login.
    login.replace(std::nullopt);
    auto state = oauth::random_token();
    auto verifier = oauth::random_token();
    auto session = std::make_shared<LoginSession>(std::move(state), std::move(verifier));
    oauth::Loopback loopback = CO_TRY(oauth::bind_loopback(runtime));
    const std::string challenge = custom_connectors::s256_challenge(session->verifier);

    // On any failure from here until the waiting task owns it, the loopback closes as it goes.
    auto registering = register_request(app, *session, challenge, loopback.redirect());
    Status registered = co_await std::move(registering);
    if (!registered)
        co_return registered;
    std::string address = CO_TRY(endpoint("auth/desktop"));
    address = address_with_query(std::move(address), {{"state", session->state}});

    auto aborted = std::make_shared<std::atomic<bool>>(false);
    // Fetched while the local still owns the listener. The next line moves the loopback into the
    // job, and the closer is how the abort reaches it there.
    std::function<void()> close_loopback = loopback.closer();
    auto job = std::make_shared<Waiting>(std::move(loopback));
    job->app = &app;
    job->session = session;
    job->timings = login.timings();
    job->aborted = aborted;
    runtime.spawn(wait_for_callback(job));
    // Also ends a sign-in that an overlapping start put here while this one awaited the website.
    // The abort sets the flag before it closes the loopback, so a waiting task woken by the close
    // finds it set and leaves without an event.
    login.replace(InFlight{session, [aborted, close_loopback] {
                               *aborted = true;
                               close_loopback();
                           }});

    // Opened last, when the loopback is bound, the waiting task spawned and the session stored, so
    // that a quick browser or paste finds the sign-in in place.
    auto opening = custom_connectors::open_browser(app, std::move(address));
    Status opened = co_await std::move(opening);
    if (!opened) {
        // Stops the waiting task, which would otherwise run to its limit and report a timeout
        // after this call had already failed.
        login.replace(std::nullopt);
        co_return opened;
    }
    co_return ok();
}

platform::Task<Status> submit_login_code(shell::AppHandle& app, AccountLogin& login,
                                         const std::string& pasted) {
    std::shared_ptr<LoginSession> session = login.session();
    if (!session)
        co_return Error(std::string(k_not_waiting));
    // Read before the claim, so text that can't be used leaves the phase at Waiting and the user
    // may paste again.
    std::string code = CO_TRY(code_from_paste(pasted, session->state));
    if (!session->claim(Phase::Waiting, Phase::Finishing))
        co_return Error(std::string(k_already_finishing));

    auto finishing = finish_login(code, session->verifier, login.timings());
    Result<AccountProfile> finished = co_await std::move(finishing);
    if (!finished) {
        // The browser and further pastes may still sign in, unless the sign-in ended meanwhile.
        session->claim(Phase::Finishing, Phase::Waiting);
        co_return std::move(finished).error();
    }
    session->end();
    show_signed_in(app, finished.value());
    login.replace(std::nullopt);
    co_return ok();
}

// With no sign-in pending this changes nothing, so it can be called more than once.
void cancel_login(AccountLogin& login) {
    login.replace(std::nullopt);
}

}  // namespace talvoria::account
