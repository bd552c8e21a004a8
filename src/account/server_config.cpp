/*
 * Obtains a JSON object from the account service and keeps a copy on disk to fall back on.
 * account_config ties the steps together: it reads the saved token, lets fetch ask the service,
 * hands a good answer to save, and otherwise turns to read_saved. Network, parsing and file
 * failures end as an empty optional or a logged Status, so the caller receives either an object or
 * JSON null. The file at config_path is the state these functions share, and forget removes it.
 */
#include "account/server_config.hpp"

#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>

#include "core/account_access.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::server_config {

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::Json;

// The argument when it says something, else the program's own value.
std::string config_choice(const std::optional<std::string>& given, std::string_view fallback) {
    // Trimming serves only the test: "  " gives the fallback, while " linux " is returned with its
    // spaces.
    if (given && !platform::trim_white_space(*given).empty())
        return *given;
    return std::string(fallback);
}

}  // namespace

std::optional<std::filesystem::path> config_path(const shell::AppHandle& app) {
    const std::filesystem::path& folder = app.paths().app_data;
    if (folder.empty())
        return std::nullopt;
    return folder / k_config_file;
}

std::string with_query(std::string address, std::string_view platform,
                       std::string_view app_version) {
    // An address without a query gets "?platform=linux&appVersion=...", while one ending in "?a=1"
    // goes on with "&platform=linux&appVersion=...".
    address += address.find('?') == std::string::npos ? '?' : '&';
    address += platform::form_encode(
        {{"platform", std::string(platform)}, {"appVersion", std::string(app_version)}});
    return address;
}

platform::Task<std::optional<Json>> fetch(const std::string& token, std::string_view platform,
                                          std::string_view app_version,
                                          std::chrono::milliseconds limit) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto client = account::http_client(limit);
    auto url = account::endpoint("api/config/me");
    // Both results are unwrapped with value() further down, which relies on this check.
    if (!client || !url)
        co_return std::nullopt;
    http::Request request;
    request.url = with_query(std::move(url).value(), platform, app_version);
    request.max_body = account::k_account_answer_limit;
    request.set_header("Authorization", "Bearer " + token, http::Sensitive::Yes);
    request.set_header("Accept", "application/json");
    auto sending = http::send_async(runtime, std::move(client).value(), std::move(request));
    http::Result<http::Response> sent = co_await std::move(sending);
    if (!sent)
        co_return std::nullopt;
    const http::Response& response = sent.value();
    // A 304 or a 401 counts as no answer just like a 500, so account_config then leaves the cached
    // copy untouched and answers with it.
    if (response.status < 200 || response.status > 299)
        co_return std::nullopt;
    // A member named twice would leave only one of its two values: such an answer is no
    // configuration to keep either.
    Result<Json> value = platform::parse_strict(response.body);
    // Valid JSON such as null, a number or an array is dropped here, so account_config never
    // overwrites a good copy with it.
    if (!value || !value->is_object())
        co_return std::nullopt;
    co_return std::move(value).value();
}

std::optional<Json> read_saved(const std::filesystem::path& path) {
    auto text = platform::read_whole_file(path);
    if (!text)
        return std::nullopt;
    Result<Json> value = platform::parse_strict(text.value());
    if (!value || !value->is_object())
        return std::nullopt;
    return std::move(value).value();
}

Status save(const std::filesystem::path& path, const Json& value) {
    std::error_code error;
    // The return value is also false when the folder already exists, so only the error code tells
    // a failure.
    std::filesystem::create_directories(path.parent_path(), error);
    Status saved = ok();
    if (error) {
        saved = Error(error.message());
    } else {
        // Each write goes through a temporary file of its own, so overlapping saves never publish
        // each other's partial text: the last rename wins.
        saved = platform::write_file_atomic(path, value.dump());
    }
    if (!saved)
        spdlog::warn("could not save the account settings: {}", saved.error().message);
    return saved;
}

// account_config reads the copy even when there is no token, so a file left in place would still
// be answered after sign-out.
void forget(const shell::AppHandle& app) {
    auto path = config_path(app);
    if (!path)
        return;
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
}

platform::Task<Json> account_config(shell::AppHandle& app, std::optional<std::string> platform,
                                    std::optional<std::string> app_version,
                                    std::chrono::milliseconds limit) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    const std::string asked_platform = config_choice(platform, k_default_platform);
    const std::string asked_version = config_choice(app_version, TALVORIA_VERSION);
    const std::optional<std::filesystem::path> path = config_path(app);

    auto reading = runtime.blocking([] { return account::saved_token(); });
    Result<std::optional<std::string>> token = co_await std::move(reading);
    // A failed token read and an absent token are treated alike: no request is sent and the cached
    // copy is tried.
    if (token && token.value()) {
        auto fetching = fetch(*token.value(), asked_platform, asked_version, limit);
        std::optional<Json> fresh = co_await std::move(fetching);
        if (fresh) {
            if (path) {
                // The lambda refers to locals of this coroutine, so the save must be awaited
                // before fresh is moved into the answer below.
                auto saving = runtime.blocking([&path, &fresh] { return save(*path, *fresh); });
                // A copy that could not be kept is only a warning: the answer is still fresh.
                [[maybe_unused]] Status saved = co_await std::move(saving);
            }
            co_return std::move(*fresh);
        }
    }
    // Without a data folder there is no cache, and a failed fetch ends in null.
    if (!path)
        co_return Json(nullptr);
    auto loading = runtime.blocking([&path] { return read_saved(*path); });
    std::optional<Json> saved = co_await std::move(loading);
    co_return saved ? std::move(*saved) : Json(nullptr);
}

}  // namespace talvoria::server_config
