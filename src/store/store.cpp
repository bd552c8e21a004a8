/*
 * Runs fixed SQL statements on an open SQLite connection and maps the result rows by column
 * position into plain structs, which the to_json functions turn into the page's JSON. Opening
 * configures the connection and then migrates it, and the statements assume the schema that the
 * last batch leaves, so migration comes before other use. The functions keep no state between
 * calls: the connection is what they share. Where several statements belong together they run in
 * one transaction, and an early return through TRY leaves before the commit. The full-text index
 * of memories is maintained by triggers in the schema, so no function here writes to it directly.
 */
#include "store/store.hpp"

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

#include <array>
#include <cmath>

#include <fmt/core.h>
#include "platform/json.hpp"

namespace talvoria::store {

using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace {

// ---- Migrations -----------------------------------------------------------------------------
//
// These texts are part of every existing database's history: a file records only how many of
// them it has seen, so a batch is never edited once released. Changes go into a new migration.

constexpr std::string_view k_batch_1 = R"(CREATE TABLE conversations (
        id TEXT PRIMARY KEY,
        title TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL
    );
    CREATE TABLE messages (
        conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
        seq INTEGER NOT NULL,
        role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
        display TEXT NOT NULL,
        content TEXT NOT NULL,
        meta TEXT NOT NULL DEFAULT '{}',
        PRIMARY KEY (conversation_id, seq)
    );
    CREATE INDEX conversations_by_update ON conversations(updated_at DESC);)";

// The primary key on key is what the upsert in k_put_setting_sql names as its conflict target, so
// a key has at most one row.
constexpr std::string_view k_batch_2 =
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// memories_fts is an external-content index: it holds the search terms but reads the text from
// memories, so the triggers must mirror each change. Removing an entry takes the special 'delete'
// insert with the old text exactly as it was indexed; a different text would leave stale terms
// behind. The update trigger fires for the text column alone, so pinning a memory or stamping its
// last use costs no index work.
constexpr std::string_view k_batch_3 = R"(CREATE TABLE memories (
        id INTEGER PRIMARY KEY,
        text TEXT NOT NULL,
        origin TEXT NOT NULL CHECK (origin IN ('user', 'model')),
        conversation_id TEXT,
        pinned INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL,
        last_used_at INTEGER
    );
    CREATE INDEX memories_by_update ON memories(updated_at DESC);
    CREATE VIRTUAL TABLE memories_fts USING fts5(text, content='memories', content_rowid='id', tokenize='porter unicode61');
    CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN
        INSERT INTO memories_fts(rowid, text) VALUES (new.id, new.text);
    END;
    CREATE TRIGGER memories_ad AFTER DELETE ON memories BEGIN
        INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.id, old.text);
    END;
    CREATE TRIGGER memories_au AFTER UPDATE OF text ON memories BEGIN
        INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.id, old.text);
        INSERT INTO memories_fts(rowid, text) VALUES (new.id, new.text);
    END;)";

// Copies memories into a new table under the same ids, which the index uses as its rowids.
// Dropping the old table also drops its index and triggers, so they are created again, and after
// the copy, so that the copied rows do not fire them. The full-text table names its content table
// as 'memories', so the rename connects it to the new one, and 'rebuild' then indexes the text
// afresh.
constexpr std::string_view k_batch_4 = R"(CREATE TABLE memories_v4 (
        id INTEGER PRIMARY KEY,
        text TEXT NOT NULL,
        origin TEXT NOT NULL CHECK (origin IN ('user', 'model')),
        conversation_id TEXT,
        pinned INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL,
        last_used_at INTEGER
    );
    INSERT INTO memories_v4 (id, text, origin, conversation_id, pinned, created_at, updated_at, last_used_at)
        SELECT id, text, origin, conversation_id, pinned, created_at, updated_at, last_used_at FROM memories;
    DROP TABLE memories;
    ALTER TABLE memories_v4 RENAME TO memories;
    CREATE INDEX memories_by_update ON memories(updated_at DESC);
    CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN
        INSERT INTO memories_fts(rowid, text) VALUES (new.id, new.text);
    END;
    CREATE TRIGGER memories_ad AFTER DELETE ON memories BEGIN
        INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.id, old.text);
    END;
    CREATE TRIGGER memories_au AFTER UPDATE OF text ON memories BEGIN
        INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.id, old.text);
        INSERT INTO memories_fts(rowid, text) VALUES (new.id, new.text);
    END;
    INSERT INTO memories_fts(memories_fts) VALUES ('rebuild');
    DROP TABLE IF EXISTS spaces;)";

// project_id carries no REFERENCES clause, so the database does not clear it when a project goes;
// remove_project does that itself. The UNIQUE path is the conflict target that lets add_project
// recognise a folder it already has.
constexpr std::string_view k_batch_5 = R"(CREATE TABLE projects (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        path TEXT NOT NULL UNIQUE,
        instructions TEXT NOT NULL DEFAULT '',
        created_at INTEGER NOT NULL,
        opened_at INTEGER NOT NULL
    );
    ALTER TABLE conversations ADD COLUMN project_id TEXT;
    CREATE INDEX conversations_by_project ON conversations(project_id, updated_at DESC);)";

// SQLite accepts a new NOT NULL column on an existing table only with a non-null default. Rows
// written earlier therefore read as '[]', which parse_checks turns into an empty list.
constexpr std::string_view k_batch_6 =
    "ALTER TABLE projects ADD COLUMN checks TEXT NOT NULL DEFAULT '[]';";
// Existing projects get 1, the same starting value as Project::verify.
constexpr std::string_view k_batch_7 =
    "ALTER TABLE projects ADD COLUMN verify INTEGER NOT NULL DEFAULT 1;";
// The next batch drops this table again. Both stay in the list because a batch's position is its
// version number: without this one, a file at version 8 would count one batch too many.
constexpr std::string_view k_batch_8 =
    "CREATE TABLE chat_instructions (conversation_id TEXT PRIMARY KEY, text TEXT NOT NULL);";
constexpr std::string_view k_batch_9 = "DROP TABLE IF EXISTS chat_instructions;";

// A file at version 4 continues with index 4, which is k_batch_5. New batches go at the end;
// inserting or reordering would make existing files skip one batch or run another twice.
constexpr std::array<std::string_view, 9> k_batches = {
    k_batch_1, k_batch_2, k_batch_3, k_batch_4, k_batch_5,
    k_batch_6, k_batch_7, k_batch_8, k_batch_9,
};
// Stops the build when a batch is added without raising k_schema_version, or the other way round.
static_assert(k_batches.size() == k_schema_version);

// ---- Statements -----------------------------------------------------------------------------

constexpr std::string_view k_ensure_conversation_sql =
    "INSERT INTO conversations (id, title, created_at, updated_at, project_id) VALUES (?1, ?2, "
    "?3, ?3, ?4) ON CONFLICT(id) DO NOTHING";

// Saving the same seq again overwrites the row, so a message can be stored repeatedly while it
// changes. The conversation must already exist, or the foreign key refuses the insert.
constexpr std::string_view k_put_message_sql =
    R"(INSERT INTO messages (conversation_id, seq, role, display, content, meta) VALUES (?1, ?2, ?3, ?4, ?5, ?6)
         ON CONFLICT(conversation_id, seq) DO UPDATE SET role = excluded.role, display = excluded.display,
           content = excluded.content, meta = excluded.meta)";

constexpr std::string_view k_touch_conversation_sql =
    "UPDATE conversations SET updated_at = ?2 WHERE id = ?1";

constexpr std::string_view k_list_conversations_sql =
    "SELECT id, title, updated_at, project_id FROM conversations ORDER BY updated_at DESC";

// Leaves updated_at alone, so a renamed conversation keeps its place in the list.
constexpr std::string_view k_rename_conversation_sql =
    "UPDATE conversations SET title = ?2 WHERE id = ?1";
constexpr std::string_view k_delete_conversation_sql = "DELETE FROM conversations WHERE id = ?1";
constexpr std::string_view k_messages_sql =
    "SELECT seq, role, display, content, meta FROM messages WHERE conversation_id = ?1 ORDER BY "
    "seq";

// Every read of memories and of projects uses these column lists, in this order, and maps the
// columns by position.
#define TALVORIA_MEMORY_COLUMNS \
    "id, text, origin, conversation_id, pinned, created_at, updated_at, last_used_at"
// These are macros because the preprocessor's adjacent string literals join into one constant,
// which string_view constants would not do. A new column goes at the end and takes the next
// position in read_project, as verify did with position 7.
#define TALVORIA_PROJECT_COLUMNS \
    "id, name, path, instructions, created_at, opened_at, checks, verify"

// pinned and last_used_at are left to the schema: 0 and NULL. ?4 fills both times, so a new memory
// starts with created_at equal to updated_at.
constexpr std::string_view k_add_memory_sql =
    "INSERT INTO memories (text, origin, conversation_id, created_at, updated_at) VALUES (?1, "
    "?2, ?3, ?4, ?4)";
constexpr std::string_view k_memory_sql =
    "SELECT " TALVORIA_MEMORY_COLUMNS " FROM memories WHERE id = ?1";
constexpr std::string_view k_memory_text_sql =
    "UPDATE memories SET text = ?2, updated_at = ?3 WHERE id = ?1";
// Does not move updated_at, which stands for the last change of the text.
constexpr std::string_view k_memory_pinned_sql = "UPDATE memories SET pinned = ?2 WHERE id = ?1";
// pinned is 0 or 1, so descending order puts the pinned ones first. The id settles ties between
// memories written in the same millisecond, which keeps the order stable from one read to the
// next.
constexpr std::string_view k_memories_sql = "SELECT " TALVORIA_MEMORY_COLUMNS
                                            " FROM memories ORDER BY pinned DESC, updated_at "
                                            "DESC, id DESC";
// bm25 gives better matches smaller numbers, so plain ascending order puts the best first: a row
// at -2.5 comes before one at -0.7.
constexpr std::string_view k_search_memories_sql =
    R"(SELECT m.id FROM memories_fts JOIN memories m ON m.id = memories_fts.rowid
         WHERE memories_fts MATCH ?1 ORDER BY bm25(memories_fts) LIMIT ?2)";
constexpr std::string_view k_mark_memory_used_sql =
    "UPDATE memories SET last_used_at = ?2 WHERE id = ?1";
constexpr std::string_view k_delete_memory_sql = "DELETE FROM memories WHERE id = ?1";
// Because memories has a delete trigger, SQLite visits the rows one by one instead of emptying the
// table at once, and the full-text index is cleared along with them.
constexpr std::string_view k_clear_memories_sql = "DELETE FROM memories";

// When the path is already registered, the new id and name are thrown away and opened_at alone
// changes. A clash on id is not covered by this conflict clause and fails.
constexpr std::string_view k_add_project_sql =
    R"(INSERT INTO projects (id, name, path, created_at, opened_at) VALUES (?1, ?2, ?3, ?4, ?4)
         ON CONFLICT(path) DO UPDATE SET opened_at = excluded.opened_at)";
constexpr std::string_view k_project_by_path_sql =
    "SELECT " TALVORIA_PROJECT_COLUMNS " FROM projects WHERE path = ?1";
constexpr std::string_view k_project_sql =
    "SELECT " TALVORIA_PROJECT_COLUMNS " FROM projects WHERE id = ?1";
constexpr std::string_view k_projects_sql =
    "SELECT " TALVORIA_PROJECT_COLUMNS " FROM projects ORDER BY opened_at DESC";
// The editable columns have one statement apiece, so update_project can leave a value untouched by
// not running its statement.
constexpr std::string_view k_project_verify_sql = "UPDATE projects SET verify = ?2 WHERE id = ?1";
constexpr std::string_view k_project_checks_sql = "UPDATE projects SET checks = ?2 WHERE id = ?1";
constexpr std::string_view k_project_name_sql = "UPDATE projects SET name = ?2 WHERE id = ?1";
constexpr std::string_view k_project_instructions_sql =
    "UPDATE projects SET instructions = ?2 WHERE id = ?1";
constexpr std::string_view k_touch_project_sql = "UPDATE projects SET opened_at = ?2 WHERE id = ?1";
// Must run together with k_remove_project_sql; otherwise conversations would keep the id of a
// project that is gone.
constexpr std::string_view k_unlink_project_sql =
    "UPDATE conversations SET project_id = NULL WHERE project_id = ?1";
constexpr std::string_view k_remove_project_sql = "DELETE FROM projects WHERE id = ?1";

constexpr std::string_view k_get_setting_sql = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view k_put_setting_sql =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value";
constexpr std::string_view k_remove_setting_sql = "DELETE FROM settings WHERE key = ?1";

#undef TALVORIA_MEMORY_COLUMNS
#undef TALVORIA_PROJECT_COLUMNS

// ---- Row mapping ----------------------------------------------------------------------------

Result<StoredMessage> read_message(Statement& row) {
    // Positions follow the column order of k_messages_sql; changing one means changing the other.
    StoredMessage message;
    message.seq = TRY(row.get<std::int64_t>(0));
    message.role = TRY(row.get<std::string>(1));
    message.display = TRY(row.get<std::string>(2));
    message.content = TRY(row.get<std::string>(3));
    message.meta = TRY(row.get<std::string>(4));
    return message;
}

Result<ConversationSummary> read_summary(Statement& row) {
    ConversationSummary summary;
    summary.id = TRY(row.get<std::string>(0));
    summary.title = TRY(row.get<std::string>(1));
    summary.updated_at = TRY(row.get<std::int64_t>(2));
    // Read as an optional because the column is NULL for a conversation outside a project.
    summary.project_id = TRY(row.get<std::optional<std::string>>(3));
    return summary;
}

Result<Memory> read_memory(Statement& row) {
    Memory memory;
    memory.id = TRY(row.get<std::int64_t>(0));
    memory.text = TRY(row.get<std::string>(1));
    memory.origin = TRY(row.get<std::string>(2));
    memory.conversation_id = TRY(row.get<std::optional<std::string>>(3));
    memory.pinned = TRY(row.get<bool>(4));
    memory.created_at = TRY(row.get<std::int64_t>(5));
    memory.updated_at = TRY(row.get<std::int64_t>(6));
    // NULL until mark_memories_used first stamps the memory.
    memory.last_used_at = TRY(row.get<std::optional<std::int64_t>>(7));
    return memory;
}

// A stored checks text that is not a JSON array of strings reads as no checks.
std::vector<std::string> parse_checks(const std::string& text) {
    // Text that does not parse becomes JSON null, which the array test below rejects, so both
    // kinds of bad input end in the same empty list.
    auto parsed = platform::parse_lenient(text).value_or(nullptr);
    std::vector<std::string> checks;
    if (!parsed.is_array())
        return checks;
    for (const auto& item : parsed) {
        // One item of another type discards the whole list, including the strings already
        // collected: ["a", 1] gives no checks, not just "a".
        if (!item.is_string())
            return {};
        checks.push_back(item.get<std::string>());
    }
    return checks;
}

// The counterpart of parse_checks. The result is compact and keeps non-ASCII characters as they
// are: the checks make and test become ["make","test"], and an empty list becomes [], the same as
// the column's default.
std::string write_checks(const std::vector<std::string>& checks) {
    // Replacing malformed UTF-8 keeps dump() from throwing while the database lock is held.
    return platform::Json(checks).dump(-1, ' ', false, platform::Json::error_handler_t::replace);
}

Result<Project> read_project(Statement& row) {
    Project project;
    project.id = TRY(row.get<std::string>(0));
    project.name = TRY(row.get<std::string>(1));
    project.path = TRY(row.get<std::string>(2));
    project.instructions = TRY(row.get<std::string>(3));
    project.created_at = TRY(row.get<std::int64_t>(4));
    project.opened_at = TRY(row.get<std::int64_t>(5));
    // Unusable checks text gives an empty list rather than an error, so one bad value does not
    // make the project unreadable.
    project.checks = parse_checks(TRY(row.get<std::string>(6)));
    project.verify = TRY(row.get<bool>(7));
    return project;
}

// A project id: 12 random bytes as 24 lower-case hexadecimal characters.
Result<std::string> make_project_id() {
    // Answered, not thrown: this runs under the database lock, and an exception there would
    // make the handle unusable for the rest of the run.
    try {
        return platform::random_id();
    } catch (const std::exception&) {
        return Error("the system could not supply random bytes for a project id");
    }
}

// Works on whole characters rather than bytes, so a letter that takes several bytes is kept or
// dropped as a unit. "C++" becomes "C", and "--" becomes an empty string, which
// memory_search_query skips.
std::string letters_and_digits(std::string_view term) {
    std::string kept;
    for (platform::Character character : platform::characters(term)) {
        if (platform::is_letter_or_digit(character.code_point))
            kept.append(character.bytes);
    }
    return kept;
}

// Whether the key has a row. The value is not read at all, so a row holding anything, even a
// value that is not text, counts as present.
Result<bool> setting_exists(Connection& connection, std::string_view key) {
    // step() answers whether there is a row, and that alone is the result.
    auto statement = TRY(connection.prepare(k_get_setting_sql));
    TRY(statement.bind_all(key));
    return statement.step();
}

// ---- Reading a message sent by the page -----------------------------------------------------

constexpr std::array<std::string_view, 5> k_message_fields = {"seq", "role", "display", "content",
                                                              "meta"};

// Expects the values in the order of k_message_fields and all five pointers set, since they are
// dereferenced without a test. The first value of the wrong type ends the reading with its error.
Result<StoredMessage> message_from_values(const std::array<const platform::Json*, 5>& values) {
    StoredMessage message;
    message.seq = TRY(platform::read_json<std::int64_t>(*values[0]));
    message.role = TRY(platform::read_json<std::string>(*values[1]));
    message.display = TRY(platform::read_json<std::string>(*values[2]));
    message.content = TRY(platform::read_json<std::string>(*values[3]));
    message.meta = TRY(platform::read_json<std::string>(*values[4]));
    return message;
}

}  // namespace

// ---- JSON -----------------------------------------------------------------------------------

void to_json(platform::Json& json, const StoredMessage& message) {
    json = platform::Json{{"seq", message.seq},
                          {"role", message.role},
                          {"display", message.display},
                          {"content", message.content},
                          {"meta", message.meta}};
}

void to_json(platform::Json& json, const ConversationSummary& summary) {
    json = platform::Json{
        {"id", summary.id}, {"title", summary.title}, {"updatedAt", summary.updated_at}};
    // Added separately so that the key is absent, not null, for a conversation without a project.
    if (summary.project_id)
        json["projectId"] = *summary.project_id;
}

void to_json(platform::Json& json, const Memory& memory) {
    json = platform::Json{{"id", memory.id},
                          {"text", memory.text},
                          {"origin", memory.origin},
                          {"conversationId", memory.conversation_id},
                          {"pinned", memory.pinned},
                          {"createdAt", memory.created_at},
                          {"updatedAt", memory.updated_at},
                          {"lastUsedAt", memory.last_used_at}};
}

void to_json(platform::Json& json, const Project& project) {
    json = platform::Json{{"id", project.id},
                          {"name", project.name},
                          {"path", project.path},
                          {"instructions", project.instructions},
                          {"createdAt", project.created_at},
                          {"openedAt", project.opened_at},
                          {"checks", project.checks},
                          {"verify", project.verify}};
}

// Both accepted shapes are first reduced to five pointers in field order, then converted by the
// same code. The pointers refer into json, so nothing is copied before the conversion.
Result<StoredMessage> stored_message_from_json(const platform::Json& json) {
    std::array<const platform::Json*, 5> values{};
    if (json.is_array()) {
        // The length is settled before any indexing, because reading past the end of a constant
        // JSON array is undefined. Three elements answer "invalid length 3, expected struct
        // StoredMessage with 5 elements".
        if (json.size() < values.size()) {
            return fail("invalid length {}, expected struct StoredMessage with 5 elements",
                        json.size());
        }
        if (json.size() > values.size()) {
            return fail("invalid length {}, expected fewer elements in array", json.size());
        }
        for (std::size_t index = 0; index < values.size(); ++index)
            values[index] = &json[index];
        return message_from_values(values);
    }
    if (!json.is_object()) {
        return Error(platform::json_type_error("struct StoredMessage", json));
    }
    // Looks the fields up in their fixed order, so when several are missing the earliest is named:
    // an object with just "role" and "display" is told about seq. Presence is checked for all five
    // before any type, so a missing meta is reported ahead of a seq of the wrong type.
    for (std::size_t index = 0; index < values.size(); ++index) {
        auto found = json.find(std::string(k_message_fields[index]));
        if (found == json.end())
            return Error(platform::json_missing_field(k_message_fields[index]));
        values[index] = &*found;
    }
    return message_from_values(values);
}

// ---- Time -----------------------------------------------------------------------------------

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point time) {
    auto since_epoch = time.time_since_epoch();
    // Without this, a time before 1970 would come out negative.
    if (since_epoch.count() < 0)
        return 0;
    // The cast drops the fraction: 1.9 ms after the epoch gives 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t now_millis() {
    return millis_since_epoch(std::chrono::system_clock::now());
}

// ---- Opening and migrations -----------------------------------------------------------------

std::span<const std::string_view> migration_batches() {
    // The span points at a constant with static storage, so it stays valid for the whole run.
    return k_batches;
}

Result<Connection> open(const std::filesystem::path& path) {
    platform::sqlite::OpenOptions options;
    options.access = platform::sqlite::Access::ReadWriteCreate;
    // The database handle's lock serialises every use, so the library's own locking is not
    // needed.
    options.threading = platform::sqlite::Threading::MultiThread;
    options.result_codes = platform::sqlite::ResultCodes::Extended;
    // When another connection holds the file's lock, a statement waits up to five seconds before
    // it fails as busy.
    options.busy_timeout = std::chrono::milliseconds(5000);
    auto connection = TRY(Connection::open(path, options));
    // Both settings must be made outside a transaction, hence before migrate: inside one, SQLite
    // ignores the foreign_keys switch and refuses to change to write-ahead logging. foreign_keys
    // belongs to the connection, not the file, so it has to be set at every opening; without it,
    // deleting a conversation would leave its messages behind.
    TRY(connection.execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"));
    TRY(migrate(connection));
    return connection;
}

Status migrate(Connection& connection) {
    return platform::sqlite::migrate(connection, k_batches);
}

// ---- Conversations and messages -------------------------------------------------------------

Status ensure_conversation(Connection& connection, std::string_view id, std::string_view title,
                           const std::optional<std::string>& project_id, std::int64_t now) {
    // now is bound once and fills both created_at and updated_at. On an existing id nothing is
    // written, so a different title or project passed here has no effect.
    TRY(connection.execute(k_ensure_conversation_sql, id, title, now, project_id));
    return ok();
}

Status put_message(Connection& connection, std::string_view conversation_id,
                   const StoredMessage& message, std::int64_t now) {
    // The message and the conversation's updated time change together, so the chat list cannot
    // show an order that disagrees with what was saved. Call ensure_conversation first for a new
    // id; otherwise the insert fails on the foreign key.
    auto transaction = TRY(Transaction::begin(connection));
    TRY(connection.execute(k_put_message_sql, conversation_id, message.seq, message.role,
                           message.display, message.content, message.meta));
    TRY(connection.execute(k_touch_conversation_sql, conversation_id, now));
    return transaction.commit();
}

Result<std::vector<ConversationSummary>> conversations(Connection& connection) {
    return connection.query_all(k_list_conversations_sql, read_summary);
}

Result<std::vector<StoredMessage>> messages(Connection& connection,
                                            std::string_view conversation_id) {
    return connection.query_all(k_messages_sql, read_message, conversation_id);
}

Status rename_conversation(Connection& connection, std::string_view id, std::string_view title) {
    TRY(connection.execute(k_rename_conversation_sql, id, title));
    return ok();
}

Status delete_conversation(Connection& connection, std::string_view id) {
    // The messages go through ON DELETE CASCADE, which works because open switched foreign keys
    // on.
    TRY(connection.execute(k_delete_conversation_sql, id));
    return ok();
}

// ---- Memories -------------------------------------------------------------------------------

Result<Memory> add_memory(Connection& connection, std::string_view text, std::string_view origin,
                          const std::optional<std::string>& conversation_id, std::int64_t now) {
    // The insert and the read-back share a transaction: when the read fails, the caller hears of
    // a failure, so the memory must not stay behind to be added a second time on a retry.
    auto transaction = TRY(Transaction::begin(connection));
    TRY(connection.execute(k_add_memory_sql, text, origin, conversation_id, now));
    // id is an INTEGER PRIMARY KEY and therefore the rowid, so the last inserted rowid is the new
    // memory's id. It has to be read before another insert on this connection replaces it.
    auto added = TRY(memory(connection, connection.last_insert_rowid()));
    TRY(transaction.commit());
    return added;
}

Result<Memory> memory(Connection& connection, std::int64_t id) {
    return connection.query_one(k_memory_sql, read_memory, id);
}

Result<Memory> update_memory(Connection& connection, std::int64_t id,
                             const std::optional<std::string>& text, std::optional<bool> pinned,
                             std::int64_t now) {
    // An unknown id makes the updates change no rows without an error; the read-back below is what
    // then fails. It also runs inside the transaction, so a reported failure leaves neither change
    // applied.
    auto transaction = TRY(Transaction::begin(connection));
    // An absent text leaves the column and updated_at alone, while an empty string is a value and
    // is written.
    if (text)
        TRY(connection.execute(k_memory_text_sql, id, *text, now));
    if (pinned)
        TRY(connection.execute(k_memory_pinned_sql, id, *pinned));
    auto updated = TRY(memory(connection, id));
    TRY(transaction.commit());
    return updated;
}

Result<std::vector<Memory>> memories(Connection& connection) {
    return connection.query_all(k_memories_sql, read_memory);
}

// The terms "cats", "--" and "C++" give "cats" OR "C", with the quotes being part of the query.
std::string memory_search_query(std::span<const std::string> terms) {
    std::string query;
    for (const auto& term : terms) {
        std::string kept = letters_and_digits(term);
        if (kept.empty())
            continue;
        // Tests the query built so far, not the loop position, so a dropped first term leaves no
        // leading OR.
        if (!query.empty())
            query += " OR ";
        // Only letters and digits are left, so the term cannot close its quotes or carry
        // operators of the query language.
        query += '"';
        query += kept;
        query += '"';
    }
    return query;
}

Result<std::vector<std::int64_t>> search_memories(Connection& connection,
                                                  std::span<const std::string> terms,
                                                  std::int64_t limit) {
    std::string query = memory_search_query(terms);
    // With no usable term there is nothing to match, and the answer is an empty list without
    // asking the database.
    if (query.empty())
        return std::vector<std::int64_t>();
    // The ids keep the rank order of the statement. SQLite takes a negative limit as no limit at
    // all, so a caller that wants a bound must pass zero or more.
    return connection.query_all(
        k_search_memories_sql, [](Statement& row) { return row.get<std::int64_t>(0); }, query,
        limit);
}

Status mark_memories_used(Connection& connection, std::span<const std::int64_t> ids,
                          std::int64_t now) {
    // One commit covers all ids, so either all the stamps are kept or none. An empty list commits
    // nothing, and a repeated id is harmless because it receives the same time again.
    auto transaction = TRY(Transaction::begin(connection));
    auto statement = TRY(connection.prepare(k_mark_memory_used_sql));
    for (std::int64_t id : ids) {
        TRY(statement.bind_all(id, now));
        TRY(statement.run());
        // The statement is prepared once and reused; SQLite refuses new bindings on a statement
        // that has run until it is reset.
        TRY(statement.reset());
    }
    return transaction.commit();
}

Status delete_memory(Connection& connection, std::int64_t id) {
    // The delete trigger takes the text out of the full-text index in the same statement.
    TRY(connection.execute(k_delete_memory_sql, id));
    return ok();
}

Result<std::uint64_t> clear_memories(Connection& connection) {
    // SQLite's count covers the rows deleted from memories itself, not the index rows the trigger
    // writes, so it equals the number of memories.
    auto deleted = TRY(connection.execute(k_clear_memories_sql));
    return static_cast<std::uint64_t>(deleted);
}

Result<bool> memory_enabled(Connection& connection) {
    // Inverted on purpose: the row means off, so a database without it has memory switched on. A
    // row holding "false" still turns it off.
    return !TRY(setting_exists(connection, k_memory_off_key));
}

Result<bool> memory_with_cloud(Connection& connection) {
    // Not inverted, so this switch is off until its row is written.
    return setting_exists(connection, k_memory_cloud_key);
}

// ---- Projects -------------------------------------------------------------------------------

Result<Project> add_project(Connection& connection, std::string_view path, std::string_view name,
                            std::int64_t now) {
    // Made before the transaction begins, so a failure to get random bytes touches no data.
    auto id = TRY(make_project_id());
    // One transaction, so that a failed read-back does not leave a registration behind an
    // answer that says the folder could not be added.
    auto transaction = TRY(Transaction::begin(connection));
    TRY(connection.execute(k_add_project_sql, id, name, path, now));
    // Looked up by path, not by the new id: when the folder was already registered, the row still
    // has its old id and the one made above exists nowhere.
    auto added = TRY(connection.query_one(k_project_by_path_sql, read_project, path));
    TRY(transaction.commit());
    return added;
}

Result<Project> project(Connection& connection, std::string_view id) {
    return connection.query_one(k_project_sql, read_project, id);
}

Result<std::vector<Project>> projects(Connection& connection) {
    return connection.query_all(k_projects_sql, read_project);
}

Result<Project> update_project(Connection& connection, std::string_view id,
                               const std::optional<std::string>& name,
                               const std::optional<std::string>& instructions,
                               const std::optional<std::vector<std::string>>& checks,
                               std::optional<bool> verify) {
    // All or nothing: an edit that fails half-way must not leave some of its values applied
    // while the caller is told it failed.
    auto transaction = TRY(Transaction::begin(connection));
    // The four updates touch different columns, so their order does not matter. None of them
    // notices an unknown id; the read-back does, and the whole edit then fails.
    if (verify)
        TRY(connection.execute(k_project_verify_sql, id, *verify));
    // An absent list keeps the stored checks, while an empty one is written as [] and clears them.
    if (checks)
        TRY(connection.execute(k_project_checks_sql, id, write_checks(*checks)));
    if (name)
        TRY(connection.execute(k_project_name_sql, id, *name));
    if (instructions)
        TRY(connection.execute(k_project_instructions_sql, id, *instructions));
    auto updated = TRY(project(connection, id));
    TRY(transaction.commit());
    return updated;
}

Status touch_project(Connection& connection, std::string_view id, std::int64_t now) {
    TRY(connection.execute(k_touch_project_sql, id, now));
    return ok();
}

Status remove_project(Connection& connection, std::string_view id) {
    // No foreign key ties the two tables together, so this transaction is what prevents a project
    // from vanishing while conversations still point to it, or conversations from losing a project
    // that remains.
    auto transaction = TRY(Transaction::begin(connection));
    TRY(connection.execute(k_unlink_project_sql, id));
    TRY(connection.execute(k_remove_project_sql, id));
    return transaction.commit();
}

// ---- Settings -------------------------------------------------------------------------------

Result<std::optional<std::string>> get_setting(Connection& connection, std::string_view key) {
    auto statement = TRY(connection.prepare(k_get_setting_sql));
    TRY(statement.bind_all(key));
    // A column may be read only after step() has found a row. This also keeps a missing key apart
    // from one whose value is an empty string.
    if (!TRY(statement.step()))
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(statement.get<std::string>(0)));
}

Status put_setting(Connection& connection, std::string_view key, std::string_view value) {
    TRY(connection.execute(k_put_setting_sql, key, value));
    return ok();
}

Status remove_setting(Connection& connection, std::string_view key) {
    // For the two memory switches this is the way to undo them, since writing another value with
    // put_setting leaves the row in place and the switch unchanged.
    TRY(connection.execute(k_remove_setting_sql, key));
    return ok();
}

}  // namespace talvoria::store
