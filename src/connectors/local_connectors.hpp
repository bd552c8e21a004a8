#pragma once

// MCP servers that run as programs on this computer. Adding one takes two steps: a probe starts
// the program and lists its tools, and the add saves the connection and takes over that running
// program. The values of its environment live only in the keychain; the record lists the names.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/mcp_stdio.hpp"
#include "platform/result.hpp"

namespace talvoria::local_connectors {

// The account of every local connection.
inline constexpr std::string_view k_account = "this-computer";

// The launch of a local server: the command trimmed, and each empty value of `env` taken from
// the saved environment of the connection `replace` names, when that has one. Reads the keychain
// when `replace` is given.
Result<mcp_stdio::Launch> launch(std::string_view command, std::vector<std::string> args,
                                 std::map<std::string, std::string> env,
                                 const std::optional<std::string>& replace);

}  // namespace talvoria::local_connectors
