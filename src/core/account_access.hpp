#pragma once

// Access to the maker's account service: its addresses, an HTTP client set up for it, and the
// device token that authenticates the desktop program.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/result.hpp"

namespace talvoria::account {

// The build setting that holds the service's origin, and the environment variable that replaces
// it (tests point it at a stand-in on 127.0.0.1). The variable is read once, at first use.
inline constexpr std::string_view k_origin_setting = "TALVORIA_ACCOUNT_ORIGIN";
inline constexpr std::string_view k_origin_variable = "TALVORIA_ACCOUNT_URL";

// The keychain account under the application's service that holds the device token.
inline constexpr std::string_view k_token_account = "account:device_token";

// An origin and the name of the setting it came from, for the sentences about a bad one.
struct Origin {
    std::string address;
    std::string_view setting;
};

// The origin in force: the environment variable when it is set and not empty, else the built-in
// one.
const Origin& origin();

// The absolute address of `path` (relative, without a leading "/", such as
// "api/account/profile") on the account service.
Result<std::string> endpoint(std::string_view path);

// The same against a given origin. The origin's checks run on every call.
Result<std::string> endpoint_at(const Origin& origin, std::string_view path);

// How long a request to the account service may take as a whole, unless the call names its own
// limit (a report upload or a made picture takes longer than a profile read).
inline constexpr std::chrono::milliseconds k_request_limit{12'000};

// A new client for the account service: a short connect limit, `whole_request` for the whole
// exchange, no redirects, the program's user agent.
Result<platform::http::Client> http_client(
    std::chrono::milliseconds whole_request = k_request_limit);

// Reads a text secret of the application's service from the keychain: its value, std::nullopt
// when no such item exists, or the keychain's failure text. The program passes the keychain
// module's reader; the token is read on every call and never cached.
using KeychainRead =
    std::function<Result<std::optional<std::string>>(std::string_view keychain_account)>;

// The keychain module's reader: a missing item reads as nothing.
Result<std::optional<std::string>> read_keychain(std::string_view keychain_account);

// The saved device token; nothing when none is saved or the saved one is empty.
Result<std::optional<std::string>> saved_token(const KeychainRead& read_secret = read_keychain);

// A request ready to send: the caller adds any body and sends it with `client`.
// The most bytes of an account service's answer that are read: its answers are short JSON
// records (a profile, a token, a configuration, a status).
inline constexpr std::uint64_t k_account_answer_limit = 1 << 20;

struct DeviceRequest {
    platform::http::Client client;
    platform::http::Request request;
};

// A request with `method` to `path`, authenticated with the saved device token; its client allows
// `whole_request` for the whole exchange.
Result<DeviceRequest> device_request(std::string_view method, std::string_view path,
                                     const KeychainRead& read_secret = read_keychain,
                                     std::chrono::milliseconds whole_request = k_request_limit);

}  // namespace talvoria::account
