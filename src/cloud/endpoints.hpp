#pragma once

// The providers' addresses: the origins of their hosts, which tests replace with stand-ins, and
// the chat address of each kind of connection.

#include <optional>
#include <string>
#include <string_view>

#include "cloud/connections.hpp"
#include "cloud/gcp.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

namespace talvoria::cloud {

// The providers' origins. Production uses their public hosts; each can be replaced (tests point
// them at stand-ins on 127.0.0.1). Origins have no trailing "/".
struct Endpoints {
    std::string openai = "https://api.openai.com";
    std::string anthropic = "https://api.anthropic.com";
    std::string gemini = "https://generativelanguage.googleapis.com";
    std::string openrouter = "https://openrouter.ai";
    // Replaces every region's Bedrock runtime host
    // ("https://bedrock-runtime.{region}.amazonaws.com") and control-plane host, where models are
    // listed ("https://bedrock.{region}.amazonaws.com"), when set.
    std::optional<std::string> bedrock;
    // Replaces every location's Vertex AI host when set.
    std::optional<std::string> vertex;
    // Google's OAuth 2.0 token endpoint, also the audience of the signed token.
    std::string google_token = std::string(gcp::k_token_endpoint);

    // The defaults, with each origin replaced by its environment variable when that is set and
    // not empty: TALVORIA_OPENAI_URL, TALVORIA_ANTHROPIC_URL, TALVORIA_GEMINI_URL,
    // TALVORIA_OPENROUTER_URL, TALVORIA_BEDROCK_URL, TALVORIA_VERTEX_URL and
    // TALVORIA_GOOGLE_TOKEN_URL (a full address). Read once, when the Cloud state is created.
    static Endpoints from_environment();
};

// A request address parsed, or "The connection's address is invalid.".
Result<platform::Url> parse_address(std::string_view address);

// The origin of Vertex AI for a location: the multi-region hosts for "us" and "eu", the global
// host for "global", else the location's own host.
std::string vertex_origin(const Endpoints& endpoints, std::string_view region);

// The chat address of a connection and model (the hosted kind asks the account service's address;
// its error is the answer). The text parses with `parse_address` unless the saved settings are
// broken.
Result<std::string> chat_url(const Endpoints& endpoints, const Connection& connection,
                             std::string_view model);

// The origin of an Ollama server below an OpenAI-compatible base address.
std::string ollama_origin(std::string_view base_url);

// The address of an Ollama server's own chat API below an OpenAI-compatible base address.
std::string ollama_chat_url(std::string_view base_url);

}  // namespace talvoria::cloud
