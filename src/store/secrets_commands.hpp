#pragma once

// The page's command about the keychain: whether to show the sentence that it cannot keep
// secrets.

#include <optional>
#include <string>

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::secrets {

// The sentence the page shows above its main view when the keychain cannot keep secrets, or
// nothing when it can.
std::optional<std::string> keychain_notice();

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::secrets
