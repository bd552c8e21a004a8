/*
 * Turns this computer's identity and saved token into requests to the account website, and turns
 * the answers into records for the page. The device half reads the system's files and the host
 * name and reduces them to short labels, and keeps one random id on disk. The token half works on
 * a single keychain entry: the status check, sign-out and hosted requests each start from what is
 * saved there. Network steps are coroutines that hand keychain work to the runtime's blocking call
 * and then await the HTTP exchange. Because the entry can change during such a wait, the status
 * check reads it again before acting on the answer.
 */
#include "account/account.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>

#include "account/server_config.hpp"
#include "cloud/provider_errors.hpp"
#include "core/net_error.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "shell/app_handle.hpp"
#include "store/secrets.hpp"

namespace talvoria::account {

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::Json;

// The unpadded Base64 length of 32 bytes: 256 bits at 6 bits per character is 42.67, rounded up to
// 43. It must stay in step with the byte count that install_id draws, or a freshly saved id would
// fail is_token on the next start.
constexpr std::size_t k_token_length = 43;
constexpr std::size_t k_computer_name_limit = 80;
constexpr std::size_t k_os_label_limit = 32;
// The last resort for both the computer name and the system label, so neither of them is ever
// empty.
constexpr std::string_view k_unnamed_system = "Linux";
// A hosted picture's answer carries the pictures themselves, encoded in the JSON.
constexpr std::uint64_t k_hosted_image_limit = 64 << 20;

}  // namespace

bool is_token(std::string_view text) {
    if (text.size() != k_token_length)
        return false;
    // Works byte by byte: each byte of a multi-byte UTF-8 character lies outside these ranges, so
    // non-ASCII text is refused. Only the shape is checked; nothing is decoded.
    for (char character : text) {
        const bool allowed =
            (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
            (character >= '0' && character <= '9') || character == '-' || character == '_';
        if (!allowed)
            return false;
    }
    return true;
}

std::string status_words(int status) {
    std::string_view phrase = http::reason_phrase(status);
    // An empty phrase means the status is unknown. Returning the bare number avoids a trailing
    // space in the sentence built around it.
    if (phrase.empty())
        return std::to_string(status);
    return fmt::format("{} {}", status, phrase);
}

namespace {

// Besides white space, this covers the control ranges 0x00-0x1F and 0x7F-0x9F, so a tab, a line
// break or an escape character separates words and never reaches a label.
bool splits_names(char32_t code_point) {
    return platform::is_white_space(code_point) || code_point <= 0x1F ||
           (code_point >= 0x7F && code_point <= 0x9F);
}

// The value of the shell-style assignment `key=value` in `text` (the format of os-release and
// machine-info): quotes removed and backslash escapes resolved; the last assignment counts.
std::optional<std::string> assigned_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = platform::trim_ascii_space(text.substr(0, end));
        // Consumes the line together with its line break, or everything left when the last line
        // has none. This is what makes the loop end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t equals = line.find('=');
        // The key is compared exactly, without trimming around the equals sign: "PRETTY_NAME =x"
        // has the key "PRETTY_NAME " with a space and does not match.
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos ||
            line.substr(0, equals) != key)
            continue;
        std::string value;
        char quote = 0;
        std::string_view rest = line.substr(equals + 1);
        for (std::size_t index = 0; index < rest.size(); ++index) {
            const char character = rest[index];
            // Inside single quotes a backslash is an ordinary character, so this case has to come
            // before the escape case.
            if (quote == '\'') {
                if (character == '\'')
                    quote = 0;
                else
                    value += character;
            } else if (character == '\\' && index + 1 < rest.size()) {
                // Takes the next character literally, whatever it is: \" gives a quote and \n
                // gives the letter n, not a line break. A backslash at the very end of the line
                // has nothing to escape and is kept as text.
                value += rest[++index];
            } else if (character == '"' || (quote == 0 && character == '\'')) {
                // Opens or closes a quoted stretch. A single quote inside double quotes does not
                // get here and is kept: "Ann's PC" in double quotes gives Ann's PC.
                quote = quote == character ? 0 : character;
            } else {
                value += character;
            }
        }
        // Replaces an earlier match, since the scan goes on to the end of the text. `KEY=` gives
        // an empty string, which differs from a key that was not found; a quote left open at the
        // end of the line is accepted.
        found = std::move(value);
    }
    return found;
}

// Folds every read failure into "no text", so callers treat an unreadable file like an absent one
// and move on to their fallback.
std::optional<std::string> read_text_file(const std::filesystem::path& file) {
    auto text = platform::read_whole_file(file);
    if (!text)
        return std::nullopt;
    return std::move(text).value();
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

Result<AccountUser> read_record(const Json& value, std::type_identity<AccountUser>) {
    // TRY leaves the function with the error as soon as a step fails, here and in the readers
    // below, so a partly filled record is never returned.
    auto fields = TRY(platform::JsonFields::of(value, "AccountUser"));
    AccountUser user;
    user.id = TRY(fields.required<std::string>("id"));
    user.name = TRY(fields.required<std::string>("name"));
    user.email = TRY(fields.required<std::string>("email"));
    return user;
}

Result<AccountPlan> read_record(const Json& value, std::type_identity<AccountPlan>) {
    auto fields = TRY(platform::JsonFields::of(value, "AccountPlan"));
    AccountPlan plan;
    plan.id = TRY(fields.required<std::string>("id"));
    plan.name = TRY(fields.required<std::string>("name"));
    plan.status = TRY(fields.required<std::string>("status"));
    return plan;
}

Result<AccountProfile> read_record(const Json& value, std::type_identity<AccountProfile>) {
    auto fields = TRY(platform::JsonFields::of(value, "AccountProfile"));
    AccountProfile profile;
    profile.user = TRY(fields.required<AccountUser>("user"));
    profile.plan = TRY(fields.required<AccountPlan>("plan"));
    return profile;
}

Result<ExchangeResponse> read_record(const Json& value, std::type_identity<ExchangeResponse>) {
    auto fields = TRY(platform::JsonFields::of(value, "ExchangeResponse"));
    ExchangeResponse response;
    response.device_token = TRY(fields.required<std::string>("deviceToken"));
    response.profile = TRY(fields.required<AccountProfile>("profile"));
    return response;
}

Result<Refusal> read_record(const Json& value, std::type_identity<Refusal>) {
    auto fields = TRY(platform::JsonFields::of(value, "Refusal"));
    Refusal refusal;
    refusal.message = TRY(fields.required<std::string>("message"));
    return refusal;
}

void to_json(Json& out, const AccountUser& user) {
    // Starting from a fresh object drops whatever `out` held before. The assignments that follow
    // set the key order, so reordering them changes the written text.
    out = Json::object();
    out["id"] = user.id;
    out["name"] = user.name;
    out["email"] = user.email;
}

void to_json(Json& out, const AccountPlan& plan) {
    out = Json::object();
    out["id"] = plan.id;
    out["name"] = plan.name;
    out["status"] = plan.status;
}

void to_json(Json& out, const AccountProfile& profile) {
    out = Json::object();
    // The nested record is converted by its own to_json overload above, so a key added there also
    // appears here.
    out["user"] = profile.user;
    out["plan"] = profile.plan;
}

// ---- the device ---------------------------------------------------------------------------------

std::optional<std::string> clean_name(std::string_view text, std::size_t max) {
    std::string joined;
    bool gap = false;
    for (const platform::Character& character : platform::characters(text)) {
        if (splits_names(character.code_point)) {
            // A separator is only remembered here, not written. Before the first visible character
            // it is not even remembered, which drops leading space; trailing space is dropped
            // because no character follows to write it. "\t My  PC\n" becomes "My PC".
            gap = !joined.empty();
            continue;
        }
        if (gap)
            joined += ' ';
        gap = false;
        joined += character.bytes;
    }
    std::string cut(platform::first_characters(joined, max));
    // The cut can fall right after a joining space: "My PC" cut to 3 characters is "My ", and this
    // makes it "My".
    while (!cut.empty() && cut.back() == ' ')
        cut.pop_back();
    if (cut.empty())
        return std::nullopt;
    return cut;
}

std::string computer_name_from(std::optional<std::string_view> machine_info,
                               std::string_view host_name) {
    if (machine_info) {
        if (auto pretty = assigned_value(platform::utf8_lossy(*machine_info), "PRETTY_HOSTNAME")) {
            // A name that cleans to nothing, such as PRETTY_HOSTNAME="" or one made of spaces,
            // falls through to the host name instead of ending the search.
            if (auto name = clean_name(*pretty, k_computer_name_limit))
                return *name;
        }
    }
    if (auto name = clean_name(platform::utf8_lossy(host_name), k_computer_name_limit))
        return *name;
    return std::string(k_unnamed_system);
}

std::string computer_name() {
    std::optional<std::string> machine_info = read_text_file("/etc/machine-info");
    // The buffer starts zeroed and the call below is told it is one byte shorter, so the last byte
    // stays zero and the text is terminated even if the name was cut.
    char host[HOST_NAME_MAX + 1] = {};
    std::string host_name;
    // On failure the host name stays empty, which computer_name_from treats as no name at all.
    if (::gethostname(host, sizeof host - 1) == 0)
        host_name = host;
    std::optional<std::string_view> info;
    // A view into `machine_info`, which has to stay alive and unchanged until the call below
    // returns.
    if (machine_info)
        info = *machine_info;
    return computer_name_from(info, host_name);
}

std::string os_label_from(std::optional<std::string_view> os_release) {
    if (os_release) {
        if (auto pretty = assigned_value(platform::utf8_lossy(*os_release), "PRETTY_NAME")) {
            if (auto label = clean_name(*pretty, k_os_label_limit))
                return *label;
        }
    }
    return std::string(k_unnamed_system);
}

std::string os_label() {
    // The system's file, or the vendor's default beside it when the system has none.
    std::optional<std::string> text = read_text_file("/etc/os-release");
    // The second file is tried only when the first cannot be read. A first file that lacks
    // PRETTY_NAME still wins, and the label is then the fallback word.
    if (!text)
        text = read_text_file("/usr/lib/os-release");
    std::optional<std::string_view> release;
    if (text)
        release = *text;
    return os_label_from(release);
}

Result<std::string> install_id(const std::filesystem::path& local_data) {
    // The app's folders are absolute once found. An empty or relative one was never found, and
    // the id written below it would land wherever the program happens to run.
    if (local_data.empty())
        return fail("Could not find the app's data folder: {}", "no folder is known");
    if (local_data.is_relative()) {
        return fail("Could not find the app's data folder: \"{}\" is not an absolute path",
                    local_data.string());
    }
    const std::filesystem::path file = local_data / "install-id";
    // Trimming accepts a file that ends in a line break. A file that cannot be read, or whose
    // content is not token-shaped, is treated like a missing one: a new id is made and written
    // over it.
    if (auto saved = read_text_file(file)) {
        std::string_view trimmed = platform::trim_white_space(*saved);
        if (is_token(trimmed))
            return std::string(trimmed);
    }
    std::string fresh = platform::base64url_encode(platform::random_bytes(32));
    std::error_code error;
    // A folder that already exists is no error here. The error_code overload reports file system
    // failures without throwing, so they become a Result like the rest.
    std::filesystem::create_directories(local_data, error);
    if (error)
        return fail("Could not save the install id: {}", error.message());
    Status written = platform::write_file_atomic(file, fresh);
    // The unsaved id is not handed out: the next call would find no file and make another, and the
    // same installation would appear under two ids.
    if (!written)
        return fail("Could not save the install id: {}", written.error().message);
    return fresh;
}

// ---- the device token ---------------------------------------------------------------------------

Status save_token(std::string_view token) {
    // The same entry name is used by delete_token; the two must agree, or sign-out would leave the
    // token behind.
    return secrets::set_password(k_token_account, token);
}

Status delete_token() {
    // A token that is gone already (a status check removed it a moment ago) leaves the app
    // signed out, as removing it would.
    return secrets::delete_entry(k_token_account, secrets::IfMissing::Succeed);
}

// Takes the token by reference, so the caller must keep the string alive until the task has
// finished; sign_out holds it in its own coroutine frame. Every failure on the way is reported as
// false, without a reason.
platform::Task<bool> revoke_remote(const std::string& token) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto client = http_client();
    auto url = endpoint("api/account/device-token");
    if (!client || !url)
        co_return false;
    http::Request request;
    request.method = "DELETE";
    request.url = std::move(url).value();
    request.max_body = k_account_answer_limit;
    request.set_header("Authorization", "Bearer " + token, http::Sensitive::Yes);
    auto sending = http::send_async(runtime, std::move(client).value(), std::move(request));
    http::Result<http::Response> sent = co_await std::move(sending);
    if (!sent)
        co_return false;
    const int status = sent.value().status;
    // 401 means the website no longer accepts this token, which is the outcome wanted. So 204 and
    // 401 give true, while 404 and 500 give false.
    co_return status == 401 || (status >= 200 && status <= 299);
}
// ---- status, sign-out and hosted services ------------------------------------------------------

namespace {

constexpr std::string_view k_unreachable = "Couldn't reach the account website";
constexpr std::string_view k_account_changed = "The account changed while it was being checked.";

// The website pages the page may open.
constexpr std::string_view k_website_pages[] = {"docs",    "account",         "pricing",
                                                "contact", "account/billing", "account/devices"};

// Lets each failing step of fetch_profile end in one line, with the sentence that check_status
// later passes on as the status's error.
ProfileCheck profile_failed(std::string sentence) {
    ProfileCheck check;
    check.kind = ProfileCheck::Kind::Failed;
    check.sentence = std::move(sentence);
    return check;
}

// Calls the keychain directly and may wait on it, so the coroutines below run it through
// runtime.blocking.
Status remove_saved_token() {
    Status removed = delete_token();
    if (!removed) {
        return fail("Could not remove the account token from the system keychain: {}",
                    removed.error().message);
    }
    return ok();
}

// The result has two layers: an error means that the keychain could not be read, an empty optional
// that no token is saved. Callers must keep them apart, because only the second means signed out.
platform::Task<Result<std::optional<std::string>>> read_saved_token() {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto reading = runtime.blocking([] { return saved_token(); });
    co_return co_await std::move(reading);
}

// Does not check `page` itself: open_page compares it with the list first, and open_devices passes
// a fixed one.
Status open_website_page(shell::AppHandle& app, std::string_view page) {
    std::string address = TRY(endpoint(page));
    Status opened = app.open_in_browser(address);
    if (!opened)
        return fail("Could not open the browser: {}", opened.error().message);
    return ok();
}

}  // namespace

Result<ProfileResponse> read_record(const Json& value, std::type_identity<ProfileResponse>) {
    auto fields = TRY(platform::JsonFields::of(value, "ProfileResponse"));
    ProfileResponse response;
    response.profile = TRY(fields.required<AccountProfile>("profile"));
    return response;
}

void to_json(Json& out, const AccountStatus& status) {
    out = Json::object();
    switch (status.state) {
        case AccountStatus::State::SignedIn:
            out["state"] = "signedIn";
            // The page finds the "profile" key in every signed-in status; it is null if the state
            // was set without a profile.
            out["profile"] = status.profile ? Json(*status.profile) : Json(nullptr);
            break;
        case AccountStatus::State::SignedOut:
            out["state"] = "signedOut";
            break;
        case AccountStatus::State::Unverified:
            out["state"] = "unverified";
            out["error"] = status.error;
            break;
    }
}

void to_json(Json& out, const SignOutResult& result) {
    out = Json::object();
    out["remoteRevoked"] = result.remote_revoked;
}

// Never fails as a task: setup, network and parsing problems all come back as Kind::Failed with a
// sentence. The token is held by reference and must outlive the task.
platform::Task<ProfileCheck> fetch_profile(const std::string& token) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto client = http_client();
    if (!client)
        co_return profile_failed(client.error().message);
    auto url = endpoint("api/account/profile");
    if (!url)
        co_return profile_failed(url.error().message);
    http::Request request;
    request.url = std::move(url).value();
    request.max_body = k_account_answer_limit;
    request.set_header("Authorization", "Bearer " + token, http::Sensitive::Yes);
    request.set_header("Accept", "application/json");
    auto sending = http::send_async(runtime, std::move(client).value(), std::move(request));
    http::Result<http::Response> sent = co_await std::move(sending);
    if (!sent)
        co_return profile_failed(web::net_error(k_unreachable, sent.error()));
    const http::Response& response = sent.value();
    // Only 401 counts as a refusal, because check_status deletes the saved token on it. Other
    // statuses, 403 and 503 among them, become Failed below and leave the token in place.
    if (response.status == 401) {
        ProfileCheck check;
        check.kind = ProfileCheck::Kind::Rejected;
        co_return check;
    }
    if (response.status < 200 || response.status > 299) {
        co_return profile_failed(
            fmt::format("The account website returned HTTP {}.", status_words(response.status)));
    }
    // Being a success status is not enough: text that is not strict JSON, or a profile with a
    // required key missing, is a failed check and not a sign-out. The parser's own message is
    // dropped in favour of a fixed sentence.
    auto read = read_answer<ProfileResponse>(response.body);
    if (!read)
        co_return profile_failed("The account website returned an invalid profile.");
    ProfileCheck check;
    check.kind = ProfileCheck::Kind::Profile;
    check.profile = std::move(read).value().profile;
    co_return check;
}

platform::Task<Result<AccountStatus>> check_status() {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto reading = read_saved_token();
    Result<std::optional<std::string>> read = co_await std::move(reading);
    // A keychain that cannot be read ends the check with an error instead of reporting the user as
    // signed out.
    std::optional<std::string> token = CO_TRY(std::move(read));
    AccountStatus status;
    // The default state is SignedOut, so without a saved token the answer is ready and no request
    // is sent.
    if (!token)
        co_return status;

    auto checking = fetch_profile(*token);
    ProfileCheck check = co_await std::move(checking);

    // A sign-in or sign-out while the website answered: this answer is about a token that is no
    // longer the saved one, so it must neither remove nor report anything.
    auto rereading = read_saved_token();
    Result<std::optional<std::string>> again = co_await std::move(rereading);
    // If token A was read, and a sign-in saved B while the website answered, B differs from A and
    // the check ends here. A token that has vanished or can no longer be read ends it too. Without
    // this, a 401 for A would delete B.
    if (!again || !again.value() || *again.value() != *token)
        co_return Error(std::string(k_account_changed));

    switch (check.kind) {
        case ProfileCheck::Kind::Profile:
            status.state = AccountStatus::State::SignedIn;
            status.profile = std::move(check.profile);
            break;
        case ProfileCheck::Kind::Rejected: {
            auto removing = runtime.blocking([] { return remove_saved_token(); });
            Status removed = co_await std::move(removing);
            // If the removal fails, the caller gets the error instead of SignedOut, since the
            // token may still be saved and the next check would find it again.
            CO_TRY(std::move(removed));
            status.state = AccountStatus::State::SignedOut;
            break;
        }
        case ProfileCheck::Kind::Failed:
            // The token is kept, so a later check can still succeed once the website answers
            // properly.
            status.state = AccountStatus::State::Unverified;
            status.error = std::move(check.sentence);
            break;
    }
    co_return status;
}

platform::Task<Result<SignOutResult>> sign_out(shell::AppHandle& app) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    // Done before the token is looked up, so the cached configuration is forgotten even when
    // nobody is signed in or the keychain cannot be read. The lambda borrows `app`, which must
    // live until the await below completes.
    auto forgetting = runtime.blocking([&app] { server_config::forget(app); });
    co_await std::move(forgetting);

    auto reading = read_saved_token();
    Result<std::optional<std::string>> read = co_await std::move(reading);
    std::optional<std::string> token = CO_TRY(std::move(read));
    SignOutResult result;
    // Answers with the default `remote_revoked` of true: with no token there is nothing left to
    // revoke.
    if (!token)
        co_return result;

    // Revocation comes before the local removal, so if the task ends in between, the token is
    // still saved and sign-out can be repeated. A false answer does not stop the removal: signing
    // out also works offline, and the caller learns from `remote_revoked` that the website did not
    // confirm.
    auto revoking = revoke_remote(*token);
    result.remote_revoked = co_await std::move(revoking);
    auto removing = runtime.blocking([] { return remove_saved_token(); });
    Status removed = co_await std::move(removing);
    CO_TRY(std::move(removed));
    co_return result;
}

// Reads the keychain on the calling thread, unlike read_saved_token, so a coroutine should not
// call it directly. A keychain failure is passed on as an error, not as false.
Result<bool> has_token() {
    std::optional<std::string> token = TRY(saved_token());
    return token.has_value();
}

// Owns the prepared request, but `context` is only a view: its text must outlive the task, as the
// string literals passed below do.
platform::Task<Result<Json>> hosted_json(DeviceRequest prepared, std::string_view context) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto sending =
        http::send_async(runtime, std::move(prepared.client), std::move(prepared.request));
    http::Result<http::Response> sent = co_await std::move(sending);
    if (!sent)
        co_return Error(web::net_error(k_unreachable, sent.error()));
    const http::Response& response = sent.value();
    const bool complete = response.body_end == http::BodyEnd::Complete;
    // The status is judged before the body, so a refusal keeps its own sentence even when its body
    // broke off. In that case hosted_error works from the status alone and is not given a fragment
    // to interpret.
    if (response.status < 200 || response.status > 299) {
        co_return Error(
            cloud::hosted_error(response.status, complete ? std::string_view(response.body) : ""));
    }
    // An answer that names a member twice is read no more than one that is not JSON: which of the
    // two values the service meant cannot be known.
    std::optional<Json> value;
    // A success answer that broke off is not parsed at all; it leaves `value` empty and ends in
    // the same error as text that is not JSON.
    if (complete) {
        if (auto parsed = platform::parse_strict(response.body))
            value = std::move(parsed).value();
    }
    if (!value) {
        // Built by hand because the exchange itself succeeded and so left no Failure. It lets
        // net_error word this case like the others, beginning with `context`.
        http::Failure unreadable;
        unreadable.kind = http::FailureKind::Decode;
        unreadable.message = "the answer is not JSON";
        unreadable.status = response.status;
        co_return Error(web::net_error(context, unreadable));
    }
    co_return std::move(*value);
}

platform::Task<Result<Json>> hosted_status() {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    // Preparing the request goes through runtime.blocking, as the other keychain work here does; a
    // failure to prepare it ends the task at CO_TRY before anything is sent.
    auto preparing = runtime.blocking([] { return device_request("GET", "api/hosted/status"); });
    Result<DeviceRequest> prepared = co_await std::move(preparing);
    DeviceRequest request = CO_TRY(std::move(prepared));
    request.request.set_header("Accept", "application/json");
    auto asking = hosted_json(std::move(request), "Couldn't read the usage");
    co_return co_await std::move(asking);
}

platform::Task<Result<Json>> hosted_image(Json request, std::chrono::milliseconds limit) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    // `limit` is captured by value and given to the prepared request, so the time spent in this
    // preparing step is not taken from it.
    auto preparing = runtime.blocking(
        [limit] { return device_request("POST", "api/hosted/v1/images", read_keychain, limit); });
    Result<DeviceRequest> prepared = co_await std::move(preparing);
    DeviceRequest asked = CO_TRY(std::move(prepared));
    asked.request.set_header("Content-Type", "application/json");
    asked.request.set_header("Accept", "application/json");
    // The caller's JSON is serialized as it stands; its fields are not checked here, so a mistake
    // in them shows up only as the website's refusal.
    asked.request.body = request.dump();
    // The answer carries the pictures themselves.
    asked.request.max_body = k_hosted_image_limit;
    auto asking = hosted_json(std::move(asked), "Couldn't read the picture");
    co_return co_await std::move(asking);
}

Status open_page(shell::AppHandle& app, std::string_view page) {
    // The match is exact: "account/billing" passes, "account/" does not. Since the page supplies
    // this text, the list keeps it from opening arbitrary paths on the website; a new page has to
    // be added there first.
    if (std::find(std::begin(k_website_pages), std::end(k_website_pages), page) ==
        std::end(k_website_pages))
        return fail("Unknown website page: {}", page);
    return open_website_page(app, page);
}

// Skips the list because the path is fixed here. If the website moves that page, both this string
// and the list entry need changing.
Status open_devices(shell::AppHandle& app) {
    return open_website_page(app, "account/devices");
}

}  // namespace talvoria::account
