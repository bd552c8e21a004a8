/*
 * Makes the keychain notice available to the page by adding a plain forwarding function to the
 * command table.
 */
#include "store/secrets_commands.hpp"

#include "commands/registry.hpp"
#include "store/secrets.hpp"

namespace talvoria::commands::secrets {

std::optional<std::string> keychain_notice() {
    return ::talvoria::secrets::keychain_notice();
}

void register_commands(CommandTable& table) {
    table.add("keychain_notice", keychain_notice);
}

}  // namespace talvoria::commands::secrets
