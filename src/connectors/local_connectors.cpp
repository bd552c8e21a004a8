/*
 * Builds the launch of a local server from the editor's input, filling blank secrets from the
 * keychain before the whole is checked.
 */
#include "connectors/local_connectors.hpp"

#include <utility>

#include "connectors/connectors.hpp"
#include "platform/text.hpp"

namespace talvoria::local_connectors {

Result<mcp_stdio::Launch> launch(std::string_view command, std::vector<std::string> args,
                                 std::map<std::string, std::string> env,
                                 const std::optional<std::string>& replace) {
    if (replace) {
        auto saved = TRY(connectors::load_tokens(*replace, k_account));
        if (saved && saved->env) {
            // The editor shows the names of saved secrets without their values: an empty value
            // keeps the saved one.
            for (auto& [name, value] : env) {
                // The lookup goes by variable name, so a renamed variable with an empty value
                // finds nothing and stays empty, as does a new one. A typed value wins over the
                // saved one.
                auto found = saved->env->find(name);
                if (value.empty() && found != saved->env->end())
                    value = found->second;
            }
        }
    }
    mcp_stdio::Launch made{std::string(platform::trim_white_space(command)), std::move(args),
                           std::move(env)};
    TRY(mcp_stdio::check(made));
    return made;
}

}  // namespace talvoria::local_connectors
