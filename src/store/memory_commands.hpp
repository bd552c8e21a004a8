#pragma once

// The commands of the memory feature: lasting facts about the user that the assistant keeps
// across chats, their full-text search, and the two switches (memory on or off, memories sent
// to cloud models or not). Each command checks its arguments before taking the database lock and
// then runs one store operation through the database handle's `with`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::memory {

using store::Db;

inline constexpr std::size_t k_max_memory_characters = 500;
inline constexpr std::size_t k_max_search_terms = 32;
inline constexpr std::int64_t k_min_search_limit = 1;
inline constexpr std::int64_t k_max_search_limit = 50;

// Collapses every run of Unicode whitespace to one space and trims the ends. Refuses a text that
// is then empty ("A memory can't be empty") or longer than 500 characters, counted as Unicode
// scalar values ("A memory can be at most 500 characters").
Result<std::string> clean(std::string_view text);

// Pinned first, then most recently updated, then highest id.
Result<std::vector<store::Memory>> memory_list(Db& db);
// The new memory. `origin` must be exactly "user" or "model".
Result<store::Memory> memory_add(Db& db, std::string text, std::string origin,
                                 std::optional<std::string> conversation_id);
// The memory after the change; "storage error: Query returned no rows" for an unknown id.
Result<store::Memory> memory_update(Db& db, std::int64_t id, std::optional<std::string> text,
                                    std::optional<bool> pinned);
// Succeeds also for an unknown id.
Status memory_delete(Db& db, std::int64_t id);
// The ids, best match first: the first 32 terms, the limit clamped to 1..50.
Result<std::vector<std::int64_t>> memory_search(Db& db, std::vector<std::string> terms,
                                                std::int64_t limit);
// Unknown ids are passed over.
Status memory_mark_used(Db& db, std::vector<std::int64_t> ids);
// The number of memories deleted.
Result<std::uint64_t> memory_clear(Db& db);
// Whether the memory feature is on.
Result<bool> memory_enabled(Db& db);
Status memory_enabled_set(Db& db, bool enabled);
// Whether memories may be sent to cloud models.
Result<bool> memory_with_cloud(Db& db);
Status memory_with_cloud_set(Db& db, bool on);

// Registers the eleven commands above.
void register_commands(CommandTable& table);

}  // namespace talvoria::commands::memory
