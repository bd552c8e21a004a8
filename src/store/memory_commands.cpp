/*
 * Checks or bounds what the page sends, then runs one store operation per command under the
 * database lock. A memory's text passes through `clean` first, so the store receives it collapsed
 * and within the length limit, while search arguments are cut to their bounds instead of refused.
 * Both switches are stored as the presence of a row that marks a departure from the default; the
 * defaults are opposite, which is why one setter negates its argument and the other does not.
 */
#include "store/memory_commands.hpp"

#include <algorithm>
#include <span>

#include "commands/registry.hpp"
#include "platform/text.hpp"
#include "store/store.hpp"

namespace talvoria::commands::memory {

using platform::sqlite::Connection;

namespace {

constexpr std::string_view k_switch_on_value = "1";

Status check_origin(std::string_view origin) {
    if (origin == "user" || origin == "model")
        return ok();
    return Error("origin must be user or model");
}

// Writes the switch's row when it differs from its default and removes it otherwise, so that at
// most one row per key ever exists.
Status write_switch(Connection& connection, std::string_view key, bool row_present) {
    // The row's presence carries the setting. Going back to the default deletes the row instead of
    // storing a second value for it.
    if (row_present)
        return store::put_setting(connection, key, k_switch_on_value);
    return store::remove_setting(connection, key);
}

}  // namespace

Result<std::string> clean(std::string_view text) {
    // A byte that starts no valid sequence cannot arrive through JSON; should it arrive anyway,
    // it is kept as it is and counted as one character rather than dropped.
    std::string cleaned = platform::collapse_white_space(text);
    // Tested after collapsing, so a text of nothing but spaces or line breaks is refused as well.
    if (cleaned.empty())
        return Error("A memory can't be empty");
    // The collapsed text is measured, in characters and not bytes: 500 two-byte letters pass
    // although they fill 1000 bytes, and 501 are refused.
    if (platform::count_characters(cleaned) > k_max_memory_characters) {
        return fail("A memory can be at most {} characters", k_max_memory_characters);
    }
    return cleaned;
}

Result<std::vector<store::Memory>> memory_list(Db& db) {
    return db.with([](Connection& connection) { return store::memories(connection); });
}

Result<store::Memory> memory_add(Db& db, std::string text, std::string origin,
                                 std::optional<std::string> conversation_id) {
    // Both checks come before `with`, so a refused argument neither waits for the lock nor gets
    // the "storage error" prefix.
    auto cleaned = TRY(clean(text));
    TRY(check_origin(origin));
    return db.with([&](Connection& connection) {
        return store::add_memory(connection, cleaned, origin, conversation_id, db.now());
    });
}

Result<store::Memory> memory_update(Db& db, std::int64_t id, std::optional<std::string> text,
                                    std::optional<bool> pinned) {
    // An absent text stays absent and skips the check, so a call can change the pin alone. A text
    // that is present but blank is refused, not treated as absent.
    std::optional<std::string> cleaned;
    if (text)
        cleaned = TRY(clean(*text));
    return db.with([&](Connection& connection) {
        return store::update_memory(connection, id, cleaned, pinned, db.now());
    });
}

Status memory_delete(Db& db, std::int64_t id) {
    return db.with([&](Connection& connection) { return store::delete_memory(connection, id); });
}

Result<std::vector<std::int64_t>> memory_search(Db& db, std::vector<std::string> terms,
                                                std::int64_t limit) {
    // A view into `terms`, not a copy: 40 terms give the first 32, 3 terms give all 3. `terms` is
    // this function's own parameter and outlives the search.
    std::span<const std::string> kept(terms.data(), std::min(terms.size(), k_max_search_terms));
    // A limit of 0 or -5 becomes 1, and 200 becomes 50.
    std::int64_t clamped = std::clamp(limit, k_min_search_limit, k_max_search_limit);
    return db.with(
        [&](Connection& connection) { return store::search_memories(connection, kept, clamped); });
}

Status memory_mark_used(Db& db, std::vector<std::int64_t> ids) {
    return db.with([&](Connection& connection) {
        return store::mark_memories_used(connection, ids, db.now());
    });
}

Result<std::uint64_t> memory_clear(Db& db) {
    return db.with([](Connection& connection) { return store::clear_memories(connection); });
}

Result<bool> memory_enabled(Db& db) {
    return db.with([](Connection& connection) { return store::memory_enabled(connection); });
}

Status memory_enabled_set(Db& db, bool enabled) {
    return db.with([&](Connection& connection) {
        // On is the default, so the argument is negated: false writes "1" under the off key, true
        // removes that row.
        return write_switch(connection, store::k_memory_off_key, !enabled);
    });
}

Result<bool> memory_with_cloud(Db& db) {
    return db.with([](Connection& connection) { return store::memory_with_cloud(connection); });
}

Status memory_with_cloud_set(Db& db, bool on) {
    return db.with([&](Connection& connection) {
        // Off is the default here, so the argument passes unchanged: true writes the row, false
        // removes it.
        return write_switch(connection, store::k_memory_cloud_key, on);
    });
}

void register_commands(CommandTable& table) {
    table.add("memory_list", memory_list, state<Db>());
    // The argument entries stand in the order of the function's parameters after `db`.
    table.add("memory_add", memory_add, state<Db>(), arg<std::string>("text"),
              arg<std::string>("origin"), arg<std::optional<std::string>>("conversationId"));
    table.add("memory_update", memory_update, state<Db>(), arg<std::int64_t>("id"),
              arg<std::optional<std::string>>("text"), arg<std::optional<bool>>("pinned"));
    table.add("memory_delete", memory_delete, state<Db>(), arg<std::int64_t>("id"));
    table.add("memory_search", memory_search, state<Db>(), arg<std::vector<std::string>>("terms"),
              arg<std::int64_t>("limit"));
    table.add("memory_mark_used", memory_mark_used, state<Db>(),
              arg<std::vector<std::int64_t>>("ids"));
    table.add("memory_clear", memory_clear, state<Db>());
    table.add("memory_enabled", memory_enabled, state<Db>());
    table.add("memory_enabled_set", memory_enabled_set, state<Db>(), arg<bool>("enabled"));
    table.add("memory_with_cloud", memory_with_cloud, state<Db>());
    table.add("memory_with_cloud_set", memory_with_cloud_set, state<Db>(), arg<bool>("on"));
}

}  // namespace talvoria::commands::memory
