/*
 * Exposes the account functions to the page as named commands. A table at the end binds each name
 * to a thin wrapper and lists where the wrapper's parameters come from: the shared AccountLogin,
 * the app handle or a named argument. The wrappers return the account code's answer unchanged.
 * Start, submit and cancel work on the same AccountLogin, so a pasted code or a cancel finds the
 * sign-in that an earlier start left there.
 */
#include "account/account_commands.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.hpp"
#include "account/account_sign_in.hpp"
#include "account/server_config.hpp"

namespace talvoria::commands::account {

namespace {

using ::talvoria::account::AccountLogin;

Task<Status> account_start_login(AccountLogin& login, shell::AppHandle& app) {
    auto starting = ::talvoria::account::start_login(app, login);
    co_return co_await std::move(starting);
}

// Takes the code by value so that it lives in this coroutine's frame: submit_login_code receives
// it by const reference, and the frame stays until that task has finished.
Task<Status> account_submit_login_code(AccountLogin& login, shell::AppHandle& app,
                                       std::string code) {
    auto submitting = ::talvoria::account::submit_login_code(app, login, code);
    co_return co_await std::move(submitting);
}

void account_cancel_login(AccountLogin& login) {
    ::talvoria::account::cancel_login(login);
}

Task<Json> account_config(shell::AppHandle& app, std::optional<std::string> platform,
                          std::optional<std::string> app_version) {
    auto loading = server_config::account_config(app, std::move(platform), std::move(app_version));
    co_return co_await std::move(loading);
}

Task<Result<::talvoria::account::AccountStatus>> account_get_status() {
    auto checking = ::talvoria::account::check_status();
    co_return co_await std::move(checking);
}

Task<Result<::talvoria::account::SignOutResult>> account_sign_out(shell::AppHandle& app) {
    auto signing_out = ::talvoria::account::sign_out(app);
    co_return co_await std::move(signing_out);
}

Result<bool> account_has_token() {
    return ::talvoria::account::has_token();
}

Task<Result<Json>> account_hosted_status() {
    auto asking = ::talvoria::account::hosted_status();
    co_return co_await std::move(asking);
}

// The hosted picture's limit. TALVORIA_HOSTED_PICTURE_LIMIT_MS may only shorten it, so that the
// end-to-end suite sees the limit end a request without waiting minutes for it.
std::chrono::milliseconds hosted_picture_limit() {
    const std::chrono::milliseconds limit = ::talvoria::account::k_hosted_picture_limit;
    const char* variable = std::getenv("TALVORIA_HOSTED_PICTURE_LIMIT_MS");
    if (variable == nullptr)
        return limit;
    const std::string_view digits = variable;
    std::chrono::milliseconds::rep asked = 0;
    // from_chars takes no leading space or plus sign and stops at the first character that isn't
    // part of the number, so the end check turns down trailing text. "1500" gives 1500 ms, while
    // "1500ms", "-5", "0", an empty value or one too large for the type leave the limit as it is.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), asked);
    if (error != std::errc() || end != digits.data() + digits.size() || asked <= 0)
        return limit;
    return std::min(limit, std::chrono::milliseconds(asked));
}

Task<Result<Json>> account_hosted_image(Json request) {
    auto asking = ::talvoria::account::hosted_image(std::move(request), hosted_picture_limit());
    co_return co_await std::move(asking);
}

Status account_open_page(shell::AppHandle& app, std::string page) {
    return ::talvoria::account::open_page(app, page);
}

Status account_open_devices(shell::AppHandle& app) {
    return ::talvoria::account::open_devices(app);
}

}  // namespace

// The descriptors after each function follow the order of its parameters. In account_config both
// arguments have the same type, so swapping them would hand the app version over as the platform
// without a type error. A caller has to use the keys as written here, such as "appVersion" for
// app_version.
void register_commands(CommandTable& table) {
    table.add("account_start_login", account_start_login, state<AccountLogin>(), app_handle());
    table.add("account_submit_login_code", account_submit_login_code, state<AccountLogin>(),
              app_handle(), arg<std::string>("code"));
    table.add("account_cancel_login", account_cancel_login, state<AccountLogin>());
    table.add("account_config", account_config, app_handle(),
              arg<std::optional<std::string>>("platform"),
              arg<std::optional<std::string>>("appVersion"));
    table.add("account_get_status", account_get_status);
    table.add("account_sign_out", account_sign_out, app_handle());
    table.add("account_has_token", account_has_token);
    table.add("account_hosted_status", account_hosted_status);
    table.add("account_hosted_image", account_hosted_image, arg<Json>("request"));
    table.add("account_open_page", account_open_page, app_handle(), arg<std::string>("page"));
    table.add("account_open_devices", account_open_devices, app_handle());
}

}  // namespace talvoria::commands::account
