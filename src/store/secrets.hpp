#pragma once

// The system keychain, the only place where the application keeps secrets. Every item belongs to
// the service named by the application's identifier (`app_id()`) and is found by its account.
//
// Each operation blocks until the keychain answers; call from the blocking pool or a quick
// synchronous command. A failure's message is the keychain's own text, which callers embed in
// their sentences; a missing item is told apart with `is_no_entry`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace talvoria::secrets {

// The message of a missing item.
inline constexpr std::string_view k_no_entry = "No matching entry found in secure storage";

// Whether a failure means that no item exists for the account.
bool is_no_entry(const Error& error);

// The stored value as text. Fails with k_no_entry, or with "Password data is not valid UTF-8"
// when the stored bytes are not text.
Result<std::string> get_password(std::string_view account);

// Creates the item, or replaces its value.
Status set_password(std::string_view account, std::string_view password);

// The stored value as bytes. Fails with k_no_entry when there is none.
Result<std::vector<std::uint8_t>> get_secret(std::string_view account);

// Creates the item, or replaces its value.
Status set_secret(std::string_view account, std::span<const std::uint8_t> secret);

// What removing an item that does not exist answers.
enum class IfMissing { Succeed, Fail };

// Removes the item. When there is none it succeeds, or fails with k_no_entry for a caller that
// must tell the user that nothing was there.
Status delete_entry(std::string_view account, IfMissing if_missing = IfMissing::Succeed);

// The sentence the page shows above its main view when the keychain cannot keep secrets, or
// nothing when it can.
std::optional<std::string> keychain_notice();

}  // namespace talvoria::secrets
