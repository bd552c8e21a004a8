/*
 * Reads, writes and deletes the application's secrets through libsecret, one item per account.
 * Reading, writing and deleting start alike: make_entry checks the names and connects, find_items
 * searches and tries to unlock, and single_item insists on at most one match. Only then is the
 * item loaded, changed or removed. Library errors pass through keychain_failure, which words them
 * as either a refusal or a platform failure, while a missing item has a fixed sentence that
 * is_no_entry recognises. Pointers from the C library are held in owning wrappers, so early
 * returns release them.
 */
#include "store/secrets.hpp"

#include <memory>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "core/app_id.hpp"
#include "platform/deleter.hpp"
#include "platform/encoding.hpp"

namespace talvoria::secrets {

namespace {

constexpr std::string_view k_not_text = "Password data is not valid UTF-8";
constexpr std::string_view k_no_store =
    "No default store has been set, so cannot search or create entries";
constexpr std::string_view k_notice =
    "Talvoria keeps your API keys and sign-ins in the system keychain, but no keychain answered: "
    "install GNOME Keyring (the gnome-keyring package) and unlock it, or turn on the Secret "
    "Service integration of KeePassXC and unlock its database.";

// Owned takes a deleter of one argument; this one drops the reference held on each item and frees
// the list's nodes.
void free_item_list(GList* items) {
    g_list_free_full(items, g_object_unref);
}

using platform::Owned;
using ErrorPtr = Owned<GError, g_error_free>;
using ServicePtr = Owned<SecretService, g_object_unref>;
using ItemList = Owned<GList, free_item_list>;
using Attributes = Owned<GHashTable, g_hash_table_unref>;
using ValuePtr = Owned<SecretValue, secret_value_unref>;

// Items are matched by service and account alone, so an item written by another tool under the
// same pair is the same item.
const SecretSchema& schema() {
    // Built once, on first use, and kept for the whole run, because callers hand its address to
    // libsecret. The value initialisation zeroes the unused attribute slots, and the first slot
    // without a name ends the list.
    static const SecretSchema instance = [] {
        SecretSchema value{};
        value.name = "com.talvoria.Secret";
        value.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }();
    return instance;
}

// Attribute values travel as D-Bus strings: UTF-8 without NUL characters.
Status check_name(std::string_view attribute, std::string_view value) {
    if (value.empty())
        return fail("Value of '{}' is invalid: it is empty", attribute);
    // The value is later passed as a C string, which ends at the first NUL: "a\0b" would otherwise
    // be looked up as "a".
    if (value.find('\0') != std::string_view::npos) {
        return fail("Value of '{}' is invalid: it contains a NUL character", attribute);
    }
    if (!platform::is_valid_utf8(value)) {
        return fail("Value of '{}' is invalid: it is not UTF-8 text", attribute);
    }
    return ok();
}

// Needs a non-null error and edits its message in place. The text is formatted into the answer, so
// the caller may free the error afterwards.
Error keychain_failure(GError* error) {
    bool refused = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED) ||
                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    // The D-Bus error name in front of a remote error's text means nothing to a reader.
    g_dbus_error_strip_remote_error(error);
    if (refused)
        return fail("Couldn't access platform storage: {}", error->message);
    return fail("Platform failure: {}", error->message);
}

Error locked_failure() {
    return fail("Couldn't access platform storage: {}",
                "the keyring that holds the item is locked");
}

// The Secret Service connection. libsecret prepares it on the first call from any thread and
// hands every later caller the same one. A failed attempt is not remembered: a keychain that
// is started or unlocked later serves the next call.
Result<ServicePtr> connect() {
    GError* raw_error = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
    // Held so that it gets freed. Its text is not passed on: any failure to connect gives the same
    // sentence.
    ErrorPtr error(raw_error);
    if (!service)
        return Error(std::string(k_no_store));
    return service;
}

// One account's item, looked up in the application's service.
struct Entry {
    ServicePtr service;
    Attributes attributes;
    std::string account;
};

Result<Entry> make_entry(std::string_view account) {
    auto service_name = std::string(app_id());
    // Both names are checked before connecting, so an invalid account fails without contacting the
    // keychain.
    TRY(check_name("service", service_name));
    TRY(check_name("account", account));
    Entry entry{.service = TRY(connect()), .attributes = nullptr, .account = std::string(account)};
    // The C string comes from the entry's own copy, since a string_view need not end in NUL. The
    // closing null ends the argument list.
    entry.attributes.reset(secret_attributes_build(&schema(), "service", service_name.c_str(),
                                                   "account", entry.account.c_str(), nullptr));
    if (!entry.attributes)
        return fail("Value of '{}' is invalid: {}", "account", "not accepted");
    return entry;
}

// Every item of the entry, unlocking their keyrings when the keychain allows it.
Result<ItemList> find_items(const Entry& entry) {
    GError* raw_error = nullptr;
    // Without SECRET_SEARCH_ALL the search would return a single match, and single_item could not
    // notice duplicates.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    ItemList items(secret_service_search_sync(entry.service.get(), &schema(),
                                              entry.attributes.get(), flags, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    // The error decides, not the list: an empty GList is a null pointer, so null alone means that
    // nothing matched.
    if (error)
        return keychain_failure(error.get());
    return items;
}

// The one item of the entry, or null when there is none.
Result<SecretItem*> single_item(const ItemList& items) {
    // A null list has length 0. The item returned is borrowed from `items`, which must stay alive
    // while the caller uses it.
    auto count = g_list_length(items.get());
    if (count <= 1)
        return items ? static_cast<SecretItem*>(items->data) : nullptr;
    // With two or more matches no choice is made, since reading or overwriting the wrong one would
    // go unnoticed. The answer names their object paths so that the user can tell them apart.
    std::vector<std::string> paths;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        paths.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(node->data)));
    }
    return fail("Entry is matched by {} credentials: {}", count, fmt::join(paths, ", "));
}

Result<std::vector<std::uint8_t>> read(std::string_view account) {
    auto entry = TRY(make_entry(account));
    auto items = TRY(find_items(entry));
    SecretItem* item = TRY(single_item(items));
    if (item == nullptr)
        return Error(std::string(k_no_entry));
    // Asking the search to unlock does not guarantee it, as the user can dismiss the prompt, so
    // the lock state is tested before loading.
    if (secret_item_get_locked(item))
        return locked_failure();

    // The search did not ask for secrets to be loaded, so the item has none to give until this
    // call.
    GError* raw_error = nullptr;
    bool loaded = secret_item_load_secret_sync(item, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!loaded) {
        // The item may vanish between the search and the read.
        if (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
            return Error(std::string(k_no_entry));
        }
        return keychain_failure(error.get());
    }
    // The getter returns a new reference, or null when no secret is loaded.
    ValuePtr value(secret_item_get_secret(item));
    if (!value)
        return locked_failure();
    // The length comes from the library, not from a terminator, so zero bytes inside a secret
    // survive. The bytes are copied out before `value` is released.
    gsize length = 0;
    const auto* data =
        reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    return std::vector<std::uint8_t>(data, data + length);
}

Status write(std::string_view account, std::span<const std::uint8_t> bytes,
             const char* content_type) {
    auto entry = TRY(make_entry(account));
    auto items = TRY(find_items(entry));
    SecretItem* item = TRY(single_item(items));
    // The explicit size keeps zero bytes inside the secret; a size of -1 would make libsecret stop
    // at the first one.
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                    static_cast<gssize>(bytes.size()), content_type));

    GError* raw_error = nullptr;
    bool written;
    // An existing item has its secret replaced in place and keeps its label and keyring. The label
    // and the default collection apply to a new item.
    if (item != nullptr) {
        written = secret_item_set_secret_sync(item, value.get(), nullptr, &raw_error);
    } else {
        auto label = fmt::format("Talvoria: {}", entry.account);
        written = secret_service_store_sync(entry.service.get(), &schema(), entry.attributes.get(),
                                            SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                            nullptr, &raw_error);
    }
    ErrorPtr error(raw_error);
    if (!written)
        return keychain_failure(error.get());
    return ok();
}

}  // namespace

// Compares the whole message, so a caller that adds words to the error before asking gets false.
bool is_no_entry(const Error& error) {
    return error.message == k_no_entry;
}

Result<std::string> get_password(std::string_view account) {
    auto bytes = TRY(read(account));
    // A stored NUL character is text like any other; only attribute values refuse it.
    std::string text = platform::to_string(bytes);
    if (!platform::is_valid_utf8(text))
        return Error(std::string(k_not_text));
    return text;
}

Status set_password(std::string_view account, std::string_view password) {
    return write(account, platform::as_bytes(password), "text/plain");
}

Result<std::vector<std::uint8_t>> get_secret(std::string_view account) {
    return read(account);
}

Status set_secret(std::string_view account, std::span<const std::uint8_t> secret) {
    return write(account, secret, "application/octet-stream");
}

Status delete_entry(std::string_view account, IfMissing if_missing) {
    auto entry = TRY(make_entry(account));
    auto items = TRY(find_items(entry));
    SecretItem* item = TRY(single_item(items));
    // `if_missing` governs this case alone: an invalid name, an unreachable keychain or several
    // matches fail under either setting.
    if (item == nullptr)
        return if_missing == IfMissing::Succeed ? ok() : Status(Error(std::string(k_no_entry)));

    GError* raw_error = nullptr;
    bool deleted = secret_item_delete_sync(item, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    // An item that vanished after the search counts as deleted, whatever `if_missing` says.
    if (deleted || g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
        return ok();
    }
    return keychain_failure(error.get());
}

std::optional<std::string> keychain_notice() {
    // Tests the connection alone and searches no keyring, so a keychain that answers while its
    // keyring is locked gives no notice.
    if (connect())
        return std::nullopt;
    return std::string(k_notice);
}

}  // namespace talvoria::secrets
