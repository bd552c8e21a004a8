#pragma once

// The models a provider lists for a key, read from each provider's own answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace talvoria::cloud {

using Json = platform::Json;

// Prices in US dollars per million tokens.
struct Price {
    double input = 0;
    double output = 0;
    std::optional<double> cached_input;
    std::optional<double> cache_write;
};
void to_json(Json& target, const Price& price);

// One model a provider lists for a key.
struct CloudModelInfo {
    std::string id;
    std::string name;
    std::optional<std::uint64_t> context;
    std::optional<Price> price;
    std::optional<std::string> server;  // "ollama" for a model of an Ollama server

    // A model known only by its name: that name as id and display name.
    static CloudModelInfo named(std::string name);
};
void to_json(Json& target, const CloudModelInfo& model);

// A Chat Completions style list ("data" of objects with "id"), sorted by id without repeats.
std::vector<CloudModelInfo> parse_models(std::string_view body);
// Bedrock's active inference profiles, then its on-demand, streaming, current text models.
std::vector<CloudModelInfo> parse_bedrock(std::string_view foundation_models,
                                          std::string_view inference_profiles);
// The account service's hosted models.
std::vector<CloudModelInfo> parse_hosted_models(std::string_view body);
// The model names of an Ollama server's "/api/tags".
std::vector<std::string> ollama_tags(std::string_view body);
// The context size in an Ollama server's "/api/show" answer, when it tells one.
std::optional<std::uint64_t> ollama_context(std::string_view body);
// Whether an "/api/version" answer is an Ollama server's: exactly one member, "version", a text.
bool is_ollama_version(std::string_view body);

}  // namespace talvoria::cloud
