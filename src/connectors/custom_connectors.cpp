#include "connectors/custom_connectors.hpp"

#include <algorithm>

#include <fmt/core.h>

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

}  // namespace talvoria::custom_connectors
