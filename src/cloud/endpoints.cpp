#include "cloud/endpoints.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "cloud/text.hpp"
#include "core/account_access.hpp"

namespace talvoria::cloud {

namespace {

constexpr std::string_view k_invalid_address = "The connection's address is invalid.";

}  // namespace

Endpoints Endpoints::from_environment() {
    Endpoints endpoints;
    auto replace = [](const char* variable, auto& target) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            target = trailing_slashes_removed(value);
    };
    replace("TALVORIA_OPENAI_URL", endpoints.openai);
    replace("TALVORIA_ANTHROPIC_URL", endpoints.anthropic);
    replace("TALVORIA_GEMINI_URL", endpoints.gemini);
    replace("TALVORIA_OPENROUTER_URL", endpoints.openrouter);
    replace("TALVORIA_BEDROCK_URL", endpoints.bedrock);
    replace("TALVORIA_VERTEX_URL", endpoints.vertex);
    if (const char* token = std::getenv("TALVORIA_GOOGLE_TOKEN_URL"); token && *token != '\0')
        endpoints.google_token = token;
    return endpoints;
}

Result<platform::Url> parse_address(std::string_view address) {
    auto url = platform::parse_url(address);
    if (!url.ok())
        return Error(std::string(k_invalid_address));
    return std::move(url).value();
}

std::string vertex_origin(const Endpoints& endpoints, std::string_view region) {
    if (endpoints.vertex)
        return *endpoints.vertex;
    if (region == "us" || region == "eu")
        return fmt::format("https://aiplatform.{}.rep.googleapis.com", region);
    if (region == "global")
        return "https://aiplatform.googleapis.com";
    return fmt::format("https://{}-aiplatform.googleapis.com", region);
}

Result<std::string> chat_url(const Endpoints& endpoints, const Connection& connection,
                             std::string_view model) {
    const Settings& settings = connection.settings;
    std::string address;
    switch (connection.kind) {
        case Kind::OpenAi:
            address = endpoints.openai + "/v1/chat/completions";
            break;
        case Kind::Anthropic:
            address = endpoints.anthropic + "/v1/messages";
            break;
        case Kind::Gemini:
            address = endpoints.gemini + "/v1beta/openai/chat/completions";
            break;
        case Kind::OpenRouter:
            address = endpoints.openrouter + "/api/v1/chat/completions";
            break;
        case Kind::Custom:
            address = fmt::format("{}/chat/completions", settings.base_url);
            break;
        case Kind::Azure:
            address = fmt::format("{}/openai/v1/chat/completions", settings.base_url);
            break;
        case Kind::Bedrock: {
            std::string origin = endpoints.bedrock.value_or(
                fmt::format("https://bedrock-runtime.{}.amazonaws.com", settings.region));
            address = fmt::format("{}/model/{}/converse-stream", origin,
                                  platform::percent_encode_component(model));
            break;
        }
        case Kind::Vertex: {
            std::string base = fmt::format("{}/v1/projects/{}/locations/{}",
                                           vertex_origin(endpoints, settings.region),
                                           settings.project_id, settings.region);
            if (model.starts_with("claude")) {
                // Vertex names a Claude version with "@", which stays as it is in the path.
                std::string encoded = platform::percent_encode_component(model);
                for (std::size_t at = encoded.find("%40"); at != std::string::npos;
                     at = encoded.find("%40", at + 1))
                    encoded.replace(at, 3, "@");
                address = fmt::format("{}/publishers/anthropic/models/{}:streamRawPredict", base,
                                      encoded);
            } else {
                address = base + "/endpoints/openapi/chat/completions";
            }
            break;
        }
        case Kind::Hosted:
            address = TRY(account::endpoint("api/hosted/v1/chat/completions"));
            break;
    }
    TRY(parse_address(address));
    return address;
}

std::string ollama_chat_url(std::string_view base_url) {
    return ollama_origin(base_url) + "/api/chat";
}

std::string ollama_origin(std::string_view base_url) {
    std::string origin = trailing_slashes_removed(base_url);
    if (origin.ends_with("/v1"))
        origin.resize(origin.size() - 3);
    return origin;
}

}  // namespace talvoria::cloud
