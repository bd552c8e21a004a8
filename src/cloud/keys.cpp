#include "cloud/keys.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/account_access.hpp"
#include "platform/encoding.hpp"
#include "store/secrets.hpp"

namespace talvoria::cloud {

namespace {

constexpr std::string_view k_hosted_sign_in = "Sign in on the Account page to use hosted models.";

// The saved key, nothing when there is none (a missing or empty entry), or the keychain's failure.
Result<std::optional<std::string>> read_key(const Connection& connection) {
    std::optional<std::string> key;
    if (connection.kind == Kind::Hosted) {
        key = TRY(account::saved_token());
    } else if (connection.kind == Kind::Vertex) {
        auto bytes = secrets::get_secret(*keychain_account(connection));
        if (bytes.ok())
            key = platform::to_string(bytes.value());
        else if (!secrets::is_no_entry(bytes.error()))
            return std::move(bytes).error();
    } else {
        auto text = secrets::get_password(*keychain_account(connection));
        if (text.ok())
            key = std::move(text).value();
        else if (!secrets::is_no_entry(text.error()))
            return std::move(text).error();
    }
    if (key && key->empty())
        key.reset();
    return key;
}

}  // namespace

std::optional<std::string> keychain_account(const Connection& connection) {
    if (connection.kind == Kind::Hosted)
        return std::nullopt;
    if (is_built_in_keyed(connection.kind))
        return fmt::format("provider:{}", kind_name(connection.kind));
    return fmt::format("connection:{}", connection.id);
}

std::optional<std::string> read_secret(const Connection& connection) {
    // An unreadable keychain, like a missing or empty entry, is no key here: this answers only
    // whether a key can be used.
    auto key = read_key(connection);
    return key.ok() ? std::move(key).value() : std::nullopt;
}

Status write_secret(const Connection& connection, std::string_view key) {
    auto account = keychain_account(connection);
    if (!account)
        return ok();
    Status written = ok();
    if (connection.kind == Kind::Vertex) {
        const platform::Bytes bytes(key.begin(), key.end());
        written = secrets::set_secret(*account, bytes);
    } else {
        if (!platform::is_valid_utf8(key))
            return fail("That key isn't text.");
        written = secrets::set_password(*account, key);
    }
    if (!written.ok())
        return fail("Could not save the key in the system keychain: {}", written.error().message);
    return ok();
}

Result<std::optional<std::string>> key_for(const Connection& connection) {
    auto key = read_key(connection);
    // A keychain that cannot be read is not a missing key: saying "add one" would send the user
    // to enter a key that is already there.
    if (!key.ok())
        return fail("Could not read the key from the system keychain: {}", key.error().message);
    if (key.value())
        return std::move(key).value();
    if (connection.kind == Kind::Custom)
        return std::optional<std::string>();
    if (connection.kind == Kind::Hosted)
        return Error(std::string(k_hosted_sign_in));
    return fail("No key saved for {}. Add one in Settings.", connection.name);
}

}  // namespace talvoria::cloud
