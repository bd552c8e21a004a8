#pragma once

// The backend's vocabulary for "talvoria.db": opening and migrating the file, conversations and
// their messages, memories and their full-text index, projects, and settings. Each operation is a
// plain function over the open connection that answers its value or the library's error text;
// none of them takes a lock or words a message for the user. Callers hold the database handle's
// lock for the whole call and turn errors into sentences.
//
// Operations that write timestamps take `now` (milliseconds since 1970-01-01 UTC) from their
// caller, read once per operation, so every row one operation writes carries the same time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace talvoria::store {

using platform::sqlite::Connection;

// ---- Row types ------------------------------------------------------------------------------

// One saved chat entry.
struct StoredMessage {
    std::int64_t seq = 0;
    std::string role;     // "user" or "assistant"
    std::string display;  // the entry as shown
    std::string content;  // the entry as sent to the model
    std::string meta;     // JSON text of the entry's other fields, kept unparsed

    bool operator==(const StoredMessage&) const = default;
};

// One row of the chat list.
struct ConversationSummary {
    std::string id;
    std::string title;
    std::int64_t updated_at = 0;
    std::optional<std::string> project_id;

    bool operator==(const ConversationSummary&) const = default;
};

struct Memory {
    std::int64_t id = 0;
    std::string text;
    std::string origin;  // "user" or "model"
    std::optional<std::string> conversation_id;
    bool pinned = false;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;  // moves only when the text changes
    std::optional<std::int64_t> last_used_at;

    bool operator==(const Memory&) const = default;
};

struct Project {
    std::string id;  // 24 lower-case hexadecimal characters
    std::string name;
    std::string path;
    std::string instructions;
    std::int64_t created_at = 0;
    std::int64_t opened_at = 0;
    std::vector<std::string> checks;
    bool verify = true;

    bool operator==(const Project&) const = default;
};

// JSON forms sent to the page: lower camel-case keys; "projectId" is left out of a conversation
// without a project, while a memory's "conversationId" and "lastUsedAt" are null when absent.
void to_json(platform::Json& json, const StoredMessage& message);
void to_json(platform::Json& json, const ConversationSummary& summary);
void to_json(platform::Json& json, const Memory& memory);
void to_json(platform::Json& json, const Project& project);

// Reads a StoredMessage sent by the page: an object with the five keys (other keys ignored), or
// an array of the five values in field order. The error text names what is wrong ("missing
// field `seq`"); the command layer wraps it in its argument error.
Result<StoredMessage> stored_message_from_json(const platform::Json& json);

// The same as the command layer's record reader (found by argument-dependent lookup), so that a
// command argument of this type keeps the texts above.
inline Result<StoredMessage> read_record(const platform::Json& json,
                                         std::type_identity<StoredMessage>) {
    return stored_message_from_json(json);
}

// ---- Time -----------------------------------------------------------------------------------

// Milliseconds since 1970-01-01 UTC, truncated; a time before 1970 gives 0.
std::int64_t millis_since_epoch(std::chrono::system_clock::time_point time);
// The system clock read as above.
std::int64_t now_millis();

// ---- Opening and migrations -----------------------------------------------------------------

inline constexpr std::int64_t k_schema_version = 9;

// Opens or creates the file read-write (multi-thread mode, extended result codes, 5,000 ms busy
// timeout), switches on foreign keys and write-ahead logging, and migrates it. Any failure closes
// the connection and answers the library's error.
Result<Connection> open(const std::filesystem::path& path);

// Applies the migrations after the file's `user_version`, each in a deferred transaction of its
// own that also sets the version. A file at or above the current version, or below 0, is left as
// it is.
Status migrate(Connection& connection);

// The batch of every migration, migration n at index n - 1.
std::span<const std::string_view> migration_batches();

// ---- Conversations and messages -------------------------------------------------------------

// Creates the conversation when no row has this id; an existing one keeps everything.
Status ensure_conversation(Connection& connection, std::string_view id, std::string_view title,
                           const std::optional<std::string>& project_id, std::int64_t now);
// Inserts or replaces the message at its `seq` and moves the conversation's updated time.
Status put_message(Connection& connection, std::string_view conversation_id,
                   const StoredMessage& message, std::int64_t now);
// Every conversation, most recently updated first.
Result<std::vector<ConversationSummary>> conversations(Connection& connection);
// The conversation's messages by ascending `seq`; empty for an unknown id.
Result<std::vector<StoredMessage>> messages(Connection& connection,
                                            std::string_view conversation_id);
// Sets the title; an unknown id changes nothing.
Status rename_conversation(Connection& connection, std::string_view id, std::string_view title);
// Deletes the conversation with its messages; an unknown id changes nothing.
Status delete_conversation(Connection& connection, std::string_view id);

// ---- Memories -------------------------------------------------------------------------------

// Inserts an unpinned, never used memory and answers it as stored.
Result<Memory> add_memory(Connection& connection, std::string_view text, std::string_view origin,
                          const std::optional<std::string>& conversation_id, std::int64_t now);
// One memory; an unknown id is the error "Query returned no rows".
Result<Memory> memory(Connection& connection, std::int64_t id);
// Sets the text (and the updated time) and/or the pinned flag, and answers the memory after the
// change. With neither it only reads the memory.
Result<Memory> update_memory(Connection& connection, std::int64_t id,
                             const std::optional<std::string>& text, std::optional<bool> pinned,
                             std::int64_t now);
// Every memory: pinned first, then most recently updated, then highest id.
Result<std::vector<Memory>> memories(Connection& connection);
// The full-text query for the terms: each term reduced to its letters and digits, empty ones
// dropped, the rest quoted and joined with " OR ". Empty when no term is left.
std::string memory_search_query(std::span<const std::string> terms);
// The ids of the memories matching any term, best bm25 rank first, at most `limit` of them.
Result<std::vector<std::int64_t>> search_memories(Connection& connection,
                                                  std::span<const std::string> terms,
                                                  std::int64_t limit);
// Stamps every listed memory with the same last-used time; unknown ids are passed over.
Status mark_memories_used(Connection& connection, std::span<const std::int64_t> ids,
                          std::int64_t now);
// Deletes the memory; an unknown id changes nothing.
Status delete_memory(Connection& connection, std::int64_t id);
// Deletes every memory and answers how many there were.
Result<std::uint64_t> clear_memories(Connection& connection);
// The memory switches: only whether their settings row exists counts, never its value.
Result<bool> memory_enabled(Connection& connection);
Result<bool> memory_with_cloud(Connection& connection);

// ---- Projects -------------------------------------------------------------------------------

// Registers the folder, or refreshes the opened time of the project already registered there
// (which keeps its id, name and everything else), and answers the project.
Result<Project> add_project(Connection& connection, std::string_view path, std::string_view name,
                            std::int64_t now);
// One project; an unknown id is the error "Query returned no rows".
Result<Project> project(Connection& connection, std::string_view id);
// Every project, most recently opened first.
Result<std::vector<Project>> projects(Connection& connection);
// Changes the values given and answers the project after the change.
Result<Project> update_project(Connection& connection, std::string_view id,
                               const std::optional<std::string>& name,
                               const std::optional<std::string>& instructions,
                               const std::optional<std::vector<std::string>>& checks,
                               std::optional<bool> verify);
// Sets the project's opened time; an id that no project has changes nothing.
Status touch_project(Connection& connection, std::string_view id, std::int64_t now);
// Deletes the project; its conversations stay, without a project.
Status remove_project(Connection& connection, std::string_view id);

// ---- Settings -------------------------------------------------------------------------------

// The value of the key, or nothing when it has no row.
Result<std::optional<std::string>> get_setting(Connection& connection, std::string_view key);

// Writes the key's one row, replacing its value when it has one.
Status put_setting(Connection& connection, std::string_view key, std::string_view value);
// Removes the key's row; a key without one changes nothing.
Status remove_setting(Connection& connection, std::string_view key);

inline constexpr std::string_view k_memory_off_key = "memory.off";
inline constexpr std::string_view k_memory_cloud_key = "memory.cloud";

}  // namespace talvoria::store

// A member given twice is refused, as the reader's message says ("duplicate field `x`").
namespace talvoria::platform {
template <>
inline constexpr bool refuses_repeated_members<store::StoredMessage> = true;
}  // namespace talvoria::platform
