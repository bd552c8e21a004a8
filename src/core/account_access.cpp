/*
 * Resolves relative paths against the account service's origin and prepares HTTP requests that
 * carry the device token. The origin is chosen once and shared by the whole process, while the
 * keychain reader is handed in by the caller. A full request goes through four steps in order:
 * read the token, build the client, resolve and check the address, then attach the token. Failures
 * travel back as results, so the first step that fails ends the chain, and nothing here sends the
 * request.
 */
#include "core/account_access.hpp"

#include "platform/text.hpp"

#include "store/secrets.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

// The account service's origin in a shipped build. A build for another service sets this.
#ifndef TALVORIA_ACCOUNT_ORIGIN
#define TALVORIA_ACCOUNT_ORIGIN "https://talvoria.com/"
#endif

namespace talvoria::account {

namespace {

namespace urls = boost::urls;

using platform::ascii_lower;

constexpr const char* k_invalid_origin = "The account website address is invalid.";
constexpr const char* k_foreign_path =
    "An account website path must be relative to the account website.";

// Scheme, host and port, compared as the origin of a web address (letter case ignored in the
// scheme and host, an absent port read as the scheme's default).
bool same_origin(urls::url_view first, urls::url_view second) {
    auto port_of = [](urls::url_view address) -> std::string {
        if (address.has_port())
            return std::string(address.port());
        return ascii_lower(address.scheme()) == "https" ? "443" : "80";
    };
    return ascii_lower(first.scheme()) == ascii_lower(second.scheme()) &&
           ascii_lower(first.encoded_host()) == ascii_lower(second.encoded_host()) &&
           port_of(first) == port_of(second);
}

}  // namespace

const Origin& origin() {
    // Initialised on the first call, and only once even with several threads, so a later change to
    // the environment has no effect.
    static const Origin chosen = [] {
        const char* variable = std::getenv(std::string(k_origin_variable).c_str());
        // A variable that is set but empty counts as unset. The second value names where the
        // address came from, so that error messages can point to the right setting.
        if (variable != nullptr && *variable != '\0')
            return Origin{variable, k_origin_variable};
        return Origin{TALVORIA_ACCOUNT_ORIGIN, k_origin_setting};
    }();
    return chosen;
}

Result<std::string> endpoint(std::string_view path) {
    return endpoint_at(origin(), path);
}

Result<std::string> endpoint_at(const Origin& origin, std::string_view path) {
    std::string_view address = platform::trim_ascii_space(origin.address);
    if (address.empty()) {
        return fail("The account website is not configured. Set {} to its address and rebuild.",
                    origin.setting);
    }
    // A scheme is required: "localhost:8080" parses with "localhost" as its scheme and is refused
    // further down. The parsed view refers to the origin's text, which must stay alive until the
    // result is built.
    auto parsed = urls::parse_uri(address);
    if (!parsed)
        return Error(k_invalid_origin);
    const urls::url_view base = *parsed;

    const std::string scheme = ascii_lower(base.scheme());
    const std::string host = ascii_lower(base.encoded_host());
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    const bool has_credentials = !base.encoded_user().empty() || !base.encoded_password().empty();
    if (!(scheme == "https" || (scheme == "http" && loopback)) || host.empty() || has_credentials)
        return Error(
            "The account website must use HTTPS (or loopback HTTP for local development).");

    // An http(s) address without a path has the root path.
    const bool root_path = base.encoded_path().empty() || base.encoded_path() == "/";
    if (!root_path || base.has_query() || base.has_fragment())
        return fail("{} must be an origin without a path, query, or fragment.", origin.setting);

    auto reference = urls::parse_uri_reference(path);
    if (!reference)
        return Error(k_invalid_origin);
    // Requests built from the address may carry the device token, so the path must not be able
    // to name another site: an absolute or scheme-relative address in place of a path is refused,
    // and whatever the resolution gives must still be on the configured origin.
    if (reference->has_scheme() || reference->has_authority())
        return Error(k_foreign_path);
    urls::url resolved;
    if (!urls::resolve(base, *reference, resolved))
        return Error(k_invalid_origin);
    if (!same_origin(base, resolved))
        return Error(k_foreign_path);
    return std::string(resolved.buffer());
}

Result<platform::http::Client> http_client(std::chrono::milliseconds whole_request) {
    platform::http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.total_timeout = whole_request;
    // With redirects off, a request with the token goes only to the address that was checked.
    options.redirects = platform::http::RedirectPolicy::none();
    options.user_agent = "Talvoria/" TALVORIA_VERSION;
    auto client = platform::http::Client::create(std::move(options));
    if (!client)
        return fail("Could not prepare account connection: {}", client.error().message);
    return std::move(client).value();
}

Result<std::optional<std::string>> read_keychain(std::string_view keychain_account) {
    auto value = secrets::get_password(keychain_account);
    if (value)
        return std::optional<std::string>(std::move(value).value());
    // A missing entry is a normal answer, an empty optional; other keychain errors are passed on
    // so callers can tell the two apart.
    if (secrets::is_no_entry(value.error()))
        return std::optional<std::string>();
    return std::move(value).error();
}

Result<std::optional<std::string>> saved_token(const KeychainRead& read_secret) {
    auto stored = read_secret(k_token_account);
    if (!stored) {
        return fail("Could not read the account token from the system keychain: {}",
                    stored.error().message);
    }
    // An empty stored token is treated as signed out, so no bearer header is built without a
    // token.
    if (!stored.value() || stored.value()->empty())
        return std::optional<std::string>();
    return std::move(stored).value();
}

Result<DeviceRequest> device_request(std::string_view method, std::string_view path,
                                     const KeychainRead& read_secret,
                                     std::chrono::milliseconds whole_request) {
    // Read first, so a signed-out caller gets "Not signed in." even when the origin is
    // misconfigured.
    std::optional<std::string> token = TRY(saved_token(read_secret));
    if (!token)
        return Error("Not signed in.");
    platform::http::Client client = TRY(http_client(whole_request));
    std::string url = TRY(endpoint(path));

    platform::http::Request request;
    request.method = std::string(method);
    request.url = std::move(url);
    request.set_header("Authorization", "Bearer " + *token, platform::http::Sensitive::Yes);
    request.max_body = k_account_answer_limit;
    // The client travels with its request so that its time limits and redirect policy apply when
    // the caller sends it.
    return DeviceRequest{std::move(client), std::move(request)};
}

}  // namespace talvoria::account
