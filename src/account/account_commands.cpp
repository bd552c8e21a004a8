#include "account/account_commands.hpp"

#include <string>

#include "account/account.hpp"

namespace talvoria::commands::account {

namespace {

using ::talvoria::account::AccountLogin;

Task<Status> account_start_login(AccountLogin& login, shell::AppHandle& app) {
    auto starting = ::talvoria::account::start_login(app, login);
    co_return co_await std::move(starting);
}

Task<Status> account_submit_login_code(AccountLogin& login, shell::AppHandle& app,
                                       std::string code) {
    auto submitting = ::talvoria::account::submit_login_code(app, login, code);
    co_return co_await std::move(submitting);
}

void account_cancel_login(AccountLogin& login) {
    ::talvoria::account::cancel_login(login);
}

}  // namespace

void register_commands(CommandTable& table) {
    table.add("account_start_login", account_start_login, state<AccountLogin>(), app_handle());
    table.add("account_submit_login_code", account_submit_login_code, state<AccountLogin>(),
              app_handle(), arg<std::string>("code"));
    table.add("account_cancel_login", account_cancel_login, state<AccountLogin>());
}

}  // namespace talvoria::commands::account
