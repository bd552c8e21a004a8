// The state's requests to providers: a request with the connection's authentication added, the
// one way every request without streaming is sent, and the Vertex access tokens.

#include "cloud/cloud.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "cloud/aws.hpp"
#include "cloud/gcp.hpp"
#include "cloud/provider_errors.hpp"
#include "cloud/text.hpp"
#include "core/net_error.hpp"

namespace talvoria::cloud {

namespace http = platform::http;
using platform::Task;

namespace {

// A cached Vertex token is used until this long before it expires.
constexpr std::chrono::seconds k_token_margin{300};
constexpr std::chrono::seconds k_default_token_lifetime{3600};
// A token lifetime past this is taken as this, so that the expiry stays representable.
constexpr std::uint64_t k_longest_token_lifetime = 10ull * 365 * 24 * 3600;
// Requests without body (model lists, the token request) may take this long.
constexpr std::chrono::seconds k_short_request_limit{30};
// The most bytes read of a model list (the longest lists hold a few thousand models), of another
// answer read whole, and of an access token's answer.
constexpr std::uint64_t k_model_list_limit = 16 << 20;
constexpr std::uint64_t k_whole_answer_limit = 64 << 20;
constexpr std::uint64_t k_token_answer_limit = 64 << 10;

// The response of a request whose body broke off after its status arrived: the body counts as
// unreadable, and so as empty.
http::Result<http::Response> with_unreadable_body(http::Result<http::Response> result) {
    if (result.ok() || !result.error().status ||
        result.error().kind == http::FailureKind::Cancelled)
        return result;
    http::Response response;
    response.status = *result.error().status;
    return response;
}

}  // namespace

namespace {

// Sends a request with a client of these options and reads the whole reply, whatever its status.
// A transport failure is the sentence "Couldn't reach the provider" with its reason.
Task<Result<http::Response>> send_whole(platform::Runtime& runtime, http::ClientOptions options,
                                        http::Request request) {
    auto client = CO_TRY(http::Client::create(std::move(options)));
    auto send_task = http::send_async(runtime, std::move(client), std::move(request));
    auto response = with_unreadable_body(co_await std::move(send_task));
    if (!response.ok())
        co_return Error(web::net_error(k_unreachable, response.error()));
    co_return std::move(response).value();
}

}  // namespace

Task<Result<http::Request>> Cloud::prepare(Connection connection, std::string method,
                                           std::string address, std::optional<std::string> body,
                                           std::optional<std::string> key) {
    const auto url = CO_TRY(parse_address(address));
    const std::string key_text = key.value_or("");

    // Vertex signs in first: without a token nothing is sent.
    std::optional<std::string> vertex_access;
    if (connection.kind == Kind::Vertex) {
        auto token_task = vertex_token(connection, key_text);
        auto token = co_await std::move(token_task);
        vertex_access = CO_TRY(std::move(token));
    }

    http::Request request;
    request.method = method;
    request.url = address;
    if (body) {
        request.set_header("content-type", "application/json");
        request.body = std::move(*body);
    }
    auto bearer = [&request](std::string_view token) {
        request.set_header("Authorization", fmt::format("Bearer {}", token), http::Sensitive::Yes);
    };
    switch (connection.kind) {
        case Kind::Anthropic:
            request.set_header("x-api-key", key_text, http::Sensitive::Yes);
            request.set_header("anthropic-version", "2023-06-01");
            break;
        case Kind::OpenRouter:
            bearer(key_text);
            request.set_header("X-Title", "Talvoria");
            break;
        case Kind::Custom:
            if (key)
                bearer(key_text);
            break;
        case Kind::Azure:
            request.set_header("api-key", key_text, http::Sensitive::Yes);
            break;
        case Kind::Bedrock:
            if (connection.settings.bedrock_auth == "accessKey") {
                const aws::SigningInput input{method,       url,
                                              request.body, connection.settings.region,
                                              "bedrock",    m_clock.now_ms() / 1000};
                const aws::Credentials credentials{connection.settings.access_key_id, key_text};
                for (auto& [name, value] : aws::sign(input, credentials))
                    request.headers.push_back({name, value, http::Sensitive::Yes});
            } else {
                bearer(key_text);
            }
            break;
        case Kind::Vertex:
            bearer(*vertex_access);
            break;
        case Kind::OpenAi:
        case Kind::Gemini:
        case Kind::Hosted:
            bearer(key_text);
            break;
    }
    co_return request;
}

Task<Result<http::Response>> Cloud::send(Connection connection, std::string method,
                                         std::string address, std::optional<std::string> body,
                                         std::optional<std::string> key) {
    const bool has_body = body.has_value();
    auto prepare_task = prepare(std::move(connection), std::move(method), std::move(address),
                                std::move(body), std::move(key));
    auto prepared = co_await std::move(prepare_task);
    http::Request request = CO_TRY(std::move(prepared));

    http::ClientOptions options = m_client.options();
    if (!has_body)
        options.total_timeout = k_short_request_limit;
    request.max_body = has_body ? k_whole_answer_limit : k_model_list_limit;
    auto send_task = send_whole(m_runtime, std::move(options), std::move(request));
    co_return co_await std::move(send_task);
}

Task<Result<std::string>> Cloud::vertex_token(Connection connection, std::string key) {
    const auto cached = m_tokens.with([&](auto& tokens) -> std::optional<std::string> {
        auto found = tokens.find(connection.id);
        if (found != tokens.end() && m_clock.steady_now() + k_token_margin < found->second.expiry)
            return found->second.token;
        return std::nullopt;
    });
    if (cached)
        co_return *cached;

    const platform::Bytes key_bytes(key.begin(), key.end());
    const auto signed_token =
        CO_TRY(gcp::assertion(connection.settings.client_email, connection.settings.private_key_id,
                              key_bytes, m_clock.now_ms() / 1000, m_endpoints.google_token));

    http::Request request;
    request.method = "POST";
    request.url = m_endpoints.google_token;
    request.set_header("content-type", "application/x-www-form-urlencoded");
    request.body = gcp::token_request(signed_token);
    request.max_body = k_token_answer_limit;

    http::ClientOptions options = m_client.options();
    options.total_timeout = k_short_request_limit;
    auto send_task = send_whole(m_runtime, std::move(options), std::move(request));
    auto sent = co_await std::move(send_task);
    const http::Response response = CO_TRY(std::move(sent));

    Json answer = platform::parse_lenient(response.body).value_or(nullptr);
    const Json* token = platform::find_member(answer, "access_token");
    if (is_success(response.status) && token != nullptr && token->is_string()) {
        std::chrono::seconds lifetime = k_default_token_lifetime;
        const Json* expires_in = platform::find_member(answer, "expires_in");
        if (expires_in != nullptr && expires_in->is_number_unsigned()) {
            lifetime = std::chrono::seconds(
                std::min(expires_in->get<std::uint64_t>(), k_longest_token_lifetime));
        }
        std::string access = token->get<std::string>();
        m_tokens.with([&](auto& tokens) {
            tokens.insert_or_assign(connection.id,
                                    CachedToken{access, m_clock.steady_now() + lifetime});
        });
        co_return access;
    }

    std::string reason = "no reason given";
    if (const Json* description = platform::find_member(answer, "error_description");
        description != nullptr && description->is_string())
        reason = description->get<std::string>();
    else if (const Json* error = platform::find_member(answer, "error");
             error != nullptr && error->is_string())
        reason = error->get<std::string>();
    co_return fail("Google refused the service account key (HTTP {}): {}", response.status, reason);
}

void Cloud::forget_token(std::string_view connection_id) {
    m_tokens.with([&](auto& tokens) { tokens.erase(std::string(connection_id)); });
}

}  // namespace talvoria::cloud
