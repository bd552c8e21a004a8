#include "connectors/custom_connectors.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "core/web.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"

namespace talvoria::custom_connectors {

Result<std::string> checked_name(std::string_view name) {
    std::string_view trimmed = platform::trim_white_space(name);
    const bool has_control = std::ranges::any_of(
        platform::characters(trimmed), [](const platform::Character& character) {
            char32_t code = character.code_point;
            return code < 32 || (code >= 127 && code <= 159);
        });
    std::size_t length = platform::count_characters(trimmed);
    if (length == 0 || length > k_name_limit || has_control)
        return fail("Give the connector a name of up to {} characters.", k_name_limit);
    return std::string(trimmed);
}

std::string new_id() {
    return fmt::format("c-{}", platform::hex_encode(platform::random_bytes(5)));
}

nlohmann::ordered_json probe_json(const Probe& probe) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["url"] = probe.url;
    out["needs"] = probe.needs;
    out["tools"] = nlohmann::ordered_json::array();
    for (const mcp::Tool& tool : probe.tools)
        out["tools"].push_back(mcp::tool_json(tool));
    return out;
}

void to_json(nlohmann::json& target, const Probe& probe) {
    target = nlohmann::json::parse(probe_json(probe).dump());
}

// g++ 12 reports the coroutine frames below as freed by a mismatched operator delete: Asio's
// awaitable frames have their own matching operator new and delete, and the warning is a known
// false positive of that compiler for coroutines that may finish before their first suspension.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ---- the sign-in client -------------------------------------------------------------------------

namespace {

namespace web_http = platform::http;

using Json = nlohmann::json;

bool is_success_status(int status) {
    return status >= 200 && status <= 299;
}

Result<web_http::Client> sign_in_client(web_http::RedirectPolicy redirects) {
    web_http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.total_timeout = std::chrono::seconds(20);
    options.user_agent = std::string(mcp::k_user_agent);
    options.redirects = std::move(redirects);
    auto built = web_http::Client::create(std::move(options));
    if (!built.ok())
        return fail("Could not prepare the connection: {}", built.error().message);
    return std::move(built).value();
}

// What one limited read brought back, on the blocking side.
struct LimitedRead {
    web_http::Result<web_http::Response> response;
    std::string body;
    bool too_large = false;
};

// The body as one object read field by field, or nothing when it is no JSON object or names a
// key twice.
std::optional<Json> single_object(std::string_view body) {
    auto parsed = platform::parse_noting_repeated_keys(body);
    if (parsed.value.is_discarded() || !parsed.value.is_object() || parsed.first)
        return std::nullopt;
    return Json(parsed.value);
}

}  // namespace

bool allowed(const platform::WebUrl& url) {
    if (!url.host || url.host->empty() || !url.username.empty() || !url.password.empty())
        return false;
    if (url.scheme == "https")
        return true;
    return url.scheme == "http" &&
           (*url.host == "localhost" || *url.host == "127.0.0.1" || *url.host == "[::1]");
}

Result<web_http::Client> http() {
    auto check = [](std::string_view next) -> Result<std::vector<web_http::Pin>> {
        auto parsed = platform::parse_web_url(next);
        if (!parsed.ok() || !allowed(parsed.value()))
            return Error("the address is not one sign-in requests may go to");
        return std::vector<web_http::Pin>();
    };
    return sign_in_client(web_http::RedirectPolicy::follow_or_answer(check, k_redirect_limit));
}

platform::Task<Result<web_http::Response>> read_limited(web_http::Client client,
                                                        web_http::Request request,
                                                        std::string unreachable) {
    auto work = [client = std::move(client),
                 request = std::move(request)](const web_http::CancelToken& cancel) {
        LimitedRead read{web_http::Response(), {}, false};
        auto on_chunk = [&read](const web_http::Response&, std::string_view chunk) {
            if (read.body.size() + chunk.size() > k_answer_limit) {
                read.too_large = true;
                return web_http::Flow::Stop;
            }
            read.body.append(chunk);
            return web_http::Flow::Continue;
        };
        read.response = client.stream(request, on_chunk, cancel);
        return read;
    };
    auto waited = web_http::abandonable<LimitedRead>(std::move(work));
    LimitedRead read = co_await std::move(waited);
    if (read.too_large)
        co_return Error("The server's answer is too large.");
    if (!read.response.ok()) {
        const web_http::Failure& failure = read.response.error();
        if (failure.status)
            co_return fail("The server's answer broke off: {}", failure.reason());
        co_return Error(web::net_error(unreachable, failure));
    }
    web_http::Response response = std::move(read.response).value();
    response.body = std::move(read.body);
    co_return response;
}

// ---- token answers ------------------------------------------------------------------------------

std::optional<std::int64_t> lifetime(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (!value.is_string())
        return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    const bool negative = text.starts_with('-');
    if (text.starts_with('+') || negative)
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    // Counted towards the negative side, which reaches one further than the positive one.
    std::int64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        if (number < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
            return std::nullopt;
        number = number * 10 - digit;
    }
    if (negative)
        return number;
    if (number == std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return -number;
}

std::int64_t expiry(std::int64_t now, std::int64_t lifetime) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(now, lifetime, &sum))
        return lifetime > 0 ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
    return sum;
}

Result<Granted> read_granted(std::string_view body) {
    auto object = single_object(body);
    if (!object)
        return Error("the answer is not one JSON object");
    auto fields = TRY(platform::JsonFields::of(*object));
    Granted granted;
    granted.access_token = TRY(fields.required<std::string>("access_token"));
    granted.refresh_token = TRY(fields.optional<std::string>("refresh_token"));
    if (auto found = object->find("expires_in"); found != object->end())
        granted.expires_in = lifetime(*found);
    if (auto found = object->find("refresh_token_expires_in"); found != object->end())
        granted.refresh_token_expires_in = lifetime(*found);
    return granted;
}

Result<Refused> read_refused(std::string_view body) {
    auto object = single_object(body);
    if (!object)
        return Error("the answer is not one JSON object");
    auto fields = TRY(platform::JsonFields::of(*object));
    Refused refused;
    refused.error = TRY(fields.required<std::string>("error"));
    refused.error_description = TRY(fields.optional<std::string>("error_description"));
    return refused;
}

connectors::Tokens granted_tokens(const Granted& granted, const Refresh& refresh,
                                  std::int64_t now) {
    connectors::Tokens tokens;
    tokens.access = granted.access_token;
    tokens.refresh = granted.refresh_token;
    if (granted.expires_in)
        tokens.expires_at = expiry(now, *granted.expires_in);
    if (granted.refresh_token_expires_in)
        tokens.refresh_expires_at = expiry(now, *granted.refresh_token_expires_in);
    tokens.oauth = refresh;
    return tokens;
}

platform::Task<Result<connectors::Tokens>> grant(Refresh refresh, platform::FormFields pairs,
                                                 const platform::Clock& clock) {
    pairs.emplace_back("client_id", refresh.client_id);
    pairs.emplace_back("resource", refresh.resource);
    if (refresh.client_secret)
        pairs.emplace_back("client_secret", *refresh.client_secret);
    auto client = sign_in_client(web_http::RedirectPolicy::none());
    if (!client.ok())
        co_return std::move(client).error();

    web_http::Request request;
    request.method = "POST";
    request.url = refresh.token_endpoint;
    request.set_header("Content-Type", "application/x-www-form-urlencoded");
    request.set_header("Accept", "application/json");
    request.body = platform::form_encode(pairs);
    auto reading = read_limited(std::move(client).value(), std::move(request),
                                "Couldn't reach the server's sign-in");
    auto answered = co_await std::move(reading);
    if (!answered.ok())
        co_return std::move(answered).error();

    const int status = answered->status;
    if (!is_success_status(status)) {
        // A redirect is a refusal whatever its body says: it was not followed.
        auto refused = status >= 300 && status <= 399 ? Result<Refused>(Error("a redirect"))
                                                      : read_refused(answered->body);
        if (refused.ok())
            co_return fail("The server refused the sign-in: {}",
                           refused->error_description.value_or(refused->error));
        co_return fail("The server refused the sign-in (HTTP {}).", status);
    }
    auto granted = read_granted(answered->body);
    if (!granted.ok())
        co_return Error("The server's sign-in answer is unreadable.");
    co_return granted_tokens(*granted, refresh, connectors::now(clock));
}

#pragma GCC diagnostic pop

}  // namespace talvoria::custom_connectors
