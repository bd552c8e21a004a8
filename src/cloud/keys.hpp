#pragma once

// The keys of cloud connections in the system keychain. Every call here is blocking: call it on
// the blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "cloud/connections.hpp"
#include "platform/result.hpp"

namespace talvoria::cloud {

// The keychain account of a connection's key: "provider:{kind}" for the built-in keyed kinds,
// "connection:{id}" for saved connections; nothing for hosted (the account's device token).
std::optional<std::string> keychain_account(const Connection& connection);

// The saved key's bytes (text for every kind but vertex, whose key is the private key's DER
// bytes), or the account's device token for hosted. A missing or empty entry and any keychain
// failure all count as no key.
std::optional<std::string> read_secret(const Connection& connection);

// The key a request needs: nothing for an OpenAI-compatible server without one; otherwise
// "Sign in on the Account page to use hosted models." (hosted) or "No key saved for {}. Add one
// in Settings." when there is none.
Result<std::optional<std::string>> key_for(const Connection& connection);

// Stores a connection's key: the bytes as a binary secret for vertex, text for every other kind
// ("That key isn't text." when they are not). A keychain failure answers "Could not save the key
// in the system keychain: {}".
Status write_secret(const Connection& connection, std::string_view key);

}  // namespace talvoria::cloud
