#pragma once

// Signing this computer in to the user's account on the account website.
//
// A sign-in registers a one-time state and a PKCE challenge with the website, opens the website's
// sign-in page in the browser and waits on a loopback address for the browser to come back with a
// one-time code. When the browser cannot reach this computer, the user pastes the address (or the
// bare code) into the app instead. Whichever path claims the sign-in first exchanges its code,
// with the verifier that only this process knows, for the device token; the other path's code is
// never sent. The two paths meet only in the session's phase byte.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.hpp"
#include "connectors/oauth.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::shell {
class AppHandle;
}

namespace talvoria::account {

// The sign-in's limits. Tests shorten them.
struct LoginTimings {
    // The paste hint appears this long after a start while the sign-in still waits.
    std::chrono::milliseconds paste_hint{30'000};
    // How long the browser has to come back.
    std::chrono::milliseconds limit{300'000};
    // How long one browser connection has to send its request head.
    std::chrono::milliseconds head_limit{5'000};
    // The pause before the exchange's second attempt.
    std::chrono::milliseconds retry_pause{1'000};
    // How often a browser callback held while a pasted code is exchanged looks at the phase.
    std::chrono::milliseconds claim_poll{100};
    // A whole-request limit for each exchange attempt in place of the account client's own.
    std::optional<std::chrono::milliseconds> exchange_limit;
};

enum class Phase : std::uint8_t { Waiting = 0, Finishing = 1, Done = 2 };

// One sign-in, shared by its waiting task, its paste hint and the paste command.
struct LoginSession {
    LoginSession(std::string state, std::string verifier)
        : state(std::move(state)), verifier(std::move(verifier)) {}

    const std::string state;
    const std::string verifier;
    std::atomic<Phase> phase = Phase::Waiting;

    // Claims the sign-in for one path: true when the phase went from `from` to `to`.
    bool claim(Phase from, Phase to);
    void end() { phase.store(Phase::Done, std::memory_order_seq_cst); }
};

// The running waiting task of a sign-in: its session, and how to stop it.
struct InFlight {
    std::shared_ptr<LoginSession> session;
    // Ends the waiting task at once: the loopback closes and a held browser connection is
    // dropped unanswered.
    std::function<void()> abort;
};

// The pending sign-in, one per application.
class AccountLogin {
public:
    explicit AccountLogin(LoginTimings timings = {}) : m_timings(timings) {}

    // Puts `next` in place of the current sign-in, which ends (its phase becomes done) and whose
    // waiting task stops.
    void replace(std::optional<InFlight> next);
    // The current sign-in's session, also after its waiting task ended.
    std::shared_ptr<LoginSession> session();

    const LoginTimings& timings() const { return m_timings; }

private:
    LoginTimings m_timings;
    platform::Guarded<std::optional<InFlight>, platform::AfterFailure::GoOn> m_current;
};

// The code of a callback request target that answers this sign-in: path "/callback", exactly the
// pairs "code" (43 URL-safe Base64 characters) and "state" (equal to `state`).
std::optional<std::string> callback_code(std::string_view target, std::string_view state);

// The code in text the user pasted: a copied callback address of this sign-in, or the bare code.
Result<std::string> code_from_paste(std::string_view text, std::string_view state);

// Exchanges the code for the device token and keeps it; answers the profile. A token the keychain
// refuses is revoked on the website again.
platform::Task<Result<AccountProfile>> finish_login(const std::string& code,
                                                    const std::string& verifier,
                                                    const LoginTimings& timings);

// Brings the window forward and announces the signed-in profile to the page.
void show_signed_in(shell::AppHandle& app, const AccountProfile& profile);

// Answers the browser's held callback request with the website's completion page.
platform::Task<void> send_browser_home(oauth::BrowserConnection& connection, bool signed_in);

// Starts a sign-in: answers once it waits and the browser was asked to open the sign-in page.
platform::Task<Status> start_login(shell::AppHandle& app, AccountLogin& login);

// Signs in with pasted text.
platform::Task<Status> submit_login_code(shell::AppHandle& app, AccountLogin& login,
                                         const std::string& pasted);

// Ends a waiting sign-in without a word.
void cancel_login(AccountLogin& login);

}  // namespace talvoria::account
