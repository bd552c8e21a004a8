#pragma once

// This computer's account on the account website, apart from the sign-in (account_sign_in.hpp):
// the device token that the sign-in leaves in the keychain, the description of the device that it
// gives the website (install id, computer name, system label), the profile records that the
// account's commands share with the page, the account's status, sign-out and hosted services.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/account_access.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::shell {
class AppHandle;
}

namespace talvoria::account {

// ---- profile records ----------------------------------------------------------------------------

struct AccountUser {
    std::string id;
    std::string name;  // may be empty
    std::string email;
};

// Passed through to the page as the website gives it; the app never interprets a plan.
struct AccountPlan {
    std::string id;
    std::string name;
    std::string status;
};

struct AccountProfile {
    AccountUser user;
    AccountPlan plan;
};

// The website's answer to a code exchange.
struct ExchangeResponse {
    std::string device_token;
    AccountProfile profile;
};

// The body of a refused code exchange.
struct Refusal {
    std::string message;
};

// Every key is required; keys the app does not know are ignored.
Result<AccountUser> read_record(const platform::Json& value, std::type_identity<AccountUser>);
Result<AccountPlan> read_record(const platform::Json& value, std::type_identity<AccountPlan>);
Result<AccountProfile> read_record(const platform::Json& value, std::type_identity<AccountProfile>);
Result<ExchangeResponse> read_record(const platform::Json& value,
                                     std::type_identity<ExchangeResponse>);
Result<Refusal> read_record(const platform::Json& value, std::type_identity<Refusal>);

// Written with their keys in the records' order.
void to_json(platform::Json& out, const AccountUser& user);
void to_json(platform::Json& out, const AccountPlan& plan);
void to_json(platform::Json& out, const AccountProfile& profile);

// Reads a record from the website's answer text. A key given twice anywhere makes the whole
// answer unreadable: the app cannot know which of the two the website meant.
template <typename T>
Result<T> read_answer(std::string_view text) {
    auto value = TRY(platform::parse_strict(text));
    return read_record(value, std::type_identity<T>());
}

// An HTTP status as the website's sentences name it: "500 Internal Server Error", or the number
// alone for a status without a known phrase.
std::string status_words(int status);

// ---- the device ---------------------------------------------------------------------------------

// The text split at every white-space and control character, the pieces joined with single
// spaces and cut to `max` characters; nothing when no name is left.
std::optional<std::string> clean_name(std::string_view text, std::size_t max);

// The computer's name as the desktop shows it: PRETTY_HOSTNAME of `machine_info` (the text of
// /etc/machine-info) when it names one, else `host_name`; "Linux" when neither gives a name.
std::string computer_name_from(std::optional<std::string_view> machine_info,
                               std::string_view host_name);
std::string computer_name();

// The system's label: PRETTY_NAME of `os_release` (the text of os-release), else "Linux".
std::string os_label_from(std::optional<std::string_view> os_release);
std::string os_label();

// The installation id kept in "install-id" in `local_data`: the saved one when it is valid, else
// a new one, saved before it is answered. Fails when `local_data` is not an absolute folder.
Result<std::string> install_id(const std::filesystem::path& local_data);

// 43 characters of the URL-safe Base64 alphabet: the shape of a code, a state and an install id.
bool is_token(std::string_view text);

// ---- the device token ---------------------------------------------------------------------------

Status save_token(std::string_view token);
// Removes the saved token; when there is none, there is nothing to do.
Status delete_token();

// Asks the website to revoke `token`; answers whether it is revoked (a token the website no
// longer knows counts as revoked).
platform::Task<bool> revoke_remote(const std::string& token);

// ---- status, sign-out and hosted services ------------------------------------------------------

// The website's answer to the profile request.
struct ProfileResponse {
    AccountProfile profile;
};

Result<ProfileResponse> read_record(const platform::Json& value,
                                    std::type_identity<ProfileResponse>);

// Who is signed in, as far as the website could tell. Written as an object tagged by "state":
// "signedIn" with the profile, "signedOut", or "unverified" with the sentence why the saved token
// could not be checked now.
struct AccountStatus {
    enum class State { SignedIn, SignedOut, Unverified };
    State state = State::SignedOut;
    std::optional<AccountProfile> profile;  // with SignedIn
    std::string error;                      // with Unverified
};

void to_json(platform::Json& out, const AccountStatus& status);

// Whether the website confirmed the revocation (also true when there was no token to revoke).
struct SignOutResult {
    bool remote_revoked = true;
};

void to_json(platform::Json& out, const SignOutResult& result);

// What the website says about a token.
struct ProfileCheck {
    enum class Kind { Profile, Rejected, Failed };
    Kind kind = Kind::Failed;
    std::optional<AccountProfile> profile;  // with Profile
    std::string sentence;                   // with Failed: why the check gave no answer
};

// Asks the website for the profile of `token`: the profile, a refusal of the token (401), or a
// sentence for any other outcome.
platform::Task<ProfileCheck> fetch_profile(const std::string& token);

// Checks the saved token with the website. A token the website refuses is removed, but only when
// it is still the saved one once the answer arrived: a sign-in or sign-out meanwhile makes the
// check fail instead of acting on the other token.
platform::Task<Result<AccountStatus>> check_status();

// Forgets the cached remote configuration, revokes the saved token on the website and removes it
// here. A sign-in that is waiting is left alone.
platform::Task<Result<SignOutResult>> sign_out(shell::AppHandle& app);

// Whether a non-empty token is saved.
Result<bool> has_token();

// How long a hosted picture may take to be made and sent.
inline constexpr std::chrono::milliseconds k_hosted_picture_limit{300'000};

// Sends a prepared hosted request and reads its answer as JSON. A failure at the website is its
// hosted-models sentence; `context` ("Couldn't read the usage") begins the sentence of an answer
// that cannot be read.
platform::Task<Result<platform::Json>> hosted_json(DeviceRequest prepared,
                                                   std::string_view context);

// The hosted models' usage and offer, as the website gives it.
platform::Task<Result<platform::Json>> hosted_status();

// A picture made by a hosted model: `request` goes to the website unchanged and its answer comes
// back unchanged. `limit` bounds the whole request.
platform::Task<Result<platform::Json>> hosted_image(
    platform::Json request, std::chrono::milliseconds limit = k_hosted_picture_limit);

// Opens one of the website's pages ("docs", "account", "pricing", "contact", "account/billing",
// "account/devices") in the default browser; any other page is refused.
Status open_page(shell::AppHandle& app, std::string_view page);

// Opens the website's list of the account's devices.
Status open_devices(shell::AppHandle& app);

}  // namespace talvoria::account
