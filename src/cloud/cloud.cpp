/*
 * Holds the connection list behind the `Cloud` state and builds the HTTP client the state is
 * created with. Lookups try the built-in connections first and then the stored list, which is read
 * and changed only inside `m_stored.with`, so callers get copies and no reference leaves the lock.
 * Changes here touch memory and the keychain but not the settings row; `saved_json` gives the text
 * that a caller writes there afterwards.
 */
#include "cloud/cloud.hpp"

#include <chrono>
#include <utility>

#include "cloud/keys.hpp"
#include "store/secrets.hpp"

namespace talvoria::cloud {

namespace http = platform::http;

namespace {

constexpr std::string_view k_no_connection = "That cloud connection no longer exists.";

}  // namespace

Result<http::Client> make_client() {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(20);
    options.read_timeout = std::chrono::seconds(300);
    options.redirects = http::RedirectPolicy::none();
    options.user_agent = "Talvoria (desktop assistant)";
    auto client = http::Client::create(std::move(options));
    if (!client.ok())
        return fail("Could not prepare the http client for cloud models: {}",
                    client.error().message);
    return std::move(client).value();
}

// Without stored text the list starts empty. `m_stored_list_read` stays true either way, so a
// caller whose read failed must say so itself through `set_stored_list_unread`.
Cloud::Cloud(platform::Runtime& runtime, platform::Clock& clock, Endpoints endpoints,
             http::Client client, const std::optional<std::string>& stored)
    : m_runtime(runtime),
      m_clock(clock),
      m_endpoints(std::move(endpoints)),
      m_client(std::move(client)),
      m_stored(stored ? read_stored_list(*stored) : StoredList()) {}

Result<std::shared_ptr<Cloud>> Cloud::create(platform::Runtime& runtime,
                                             const std::optional<std::string>& stored) {
    http::Client client = TRY(make_client());
    return std::make_shared<Cloud>(runtime, platform::system_clock(), Endpoints::from_environment(),
                                   std::move(client), stored);
}

Result<Connection> Cloud::get(std::string_view id) const {
    // Built-in ids win: a saved entry with the id "openai" would never be reached through this
    // lookup.
    if (auto connection = built_in(id))
        return std::move(*connection);
    return m_stored.with([&](const StoredList& list) -> Result<Connection> {
        for (const Connection& connection : list.connections) {
            if (connection.id == id)
                return connection;
        }
        return Error(std::string(k_no_connection));
    });
}

std::vector<ConnectionView> Cloud::list() const {
    std::vector<Connection> connections;
    // The result is dereferenced unchecked, so each id named here must be one that `built_in`
    // knows.
    for (std::string_view id : {"openai", "anthropic", "gemini", "openrouter", "hosted"})
        connections.push_back(*built_in(id));
    m_stored.with([&](const StoredList& list) {
        connections.insert(connections.end(), list.connections.begin(), list.connections.end());
    });
    std::vector<ConnectionView> views;
    views.reserve(connections.size());
    // The keychain is read from the copies, after the lock is released, so a slow keychain doesn't
    // hold up other users of the list.
    for (Connection& connection : connections) {
        const bool has_key = read_secret(connection).has_value();
        views.push_back({std::move(connection), has_key});
    }
    return views;
}

Status Cloud::remove(std::string_view id) {
    const Connection connection = TRY(get(id));
    if (connection.kind == Kind::Hosted)
        return ok();
    // Checked before the key is deleted; otherwise the key would be gone while the change to the
    // list could not be saved.
    if (!m_stored_list_read)
        return Error(std::string(k_list_unread));
    // The key goes before the list entry: if the keychain refuses, the connection is still listed
    // and the removal can be tried again. A key that was never stored counts as removed.
    auto removed = secrets::delete_entry(*keychain_account(connection));
    if (!removed.ok() && !secrets::is_no_entry(removed.error()))
        return fail("Could not remove the key: {}", removed.error().message);
    if (is_built_in_keyed(connection.kind))
        return ok();
    m_stored.with([&](StoredList& list) {
        std::erase_if(list.connections, [&](const Connection& saved) { return saved.id == id; });
    });
    return ok();
}

void Cloud::upsert(Connection connection) {
    m_stored.with([&](StoredList& list) {
        for (Connection& saved : list.connections) {
            if (saved.id == connection.id) {
                saved = std::move(connection);
                return;
            }
        }
        // Reached only when no id matched, so `connection` has not been moved from yet.
        list.connections.push_back(std::move(connection));
    });
}

std::string Cloud::saved_json() const {
    return m_stored.with([](const StoredList& list) { return stored_list_json(list); });
}

std::vector<Connection> Cloud::saved() const {
    return m_stored.with([](const StoredList& list) { return list.connections; });
}

std::vector<Json> Cloud::unreadable() const {
    return m_stored.with([](const StoredList& list) {
        return std::vector<Json>(list.unreadable.begin(), list.unreadable.end());
    });
}

}  // namespace talvoria::cloud
