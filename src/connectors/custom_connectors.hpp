#pragma once

// Pieces shared by the connectors the user adds, remote or local: the name rule, the identifier
// of a new connection and the answer of a probe.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/mcp.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace talvoria::custom_connectors {

// The longest name of a connector the user added, in characters.
inline constexpr std::size_t k_name_limit = 40;

// The trimmed name, or "Give the connector a name of up to 40 characters." for a name that is
// empty, longer than that, or holds a control character.
Result<std::string> checked_name(std::string_view name);

// "c-" and 10 lower-case hexadecimal digits drawn at random.
std::string new_id();

// What a probe found: the server's address (a local program's command), what it needs before it
// can be added ("ready", "token", "signIn" or "clientId") and, when ready, its tools.
struct Probe {
    std::string url;
    std::string needs;
    std::vector<mcp::Tool> tools;
};

nlohmann::ordered_json probe_json(const Probe& probe);
void to_json(nlohmann::json& target, const Probe& probe);

}  // namespace talvoria::custom_connectors
