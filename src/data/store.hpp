#pragma once

// The knowledge base's store: plain functions over the write connection of "data.sqlite" that
// read the catalogue of datasets into the records the page shows, remove datasets, tables and
// documents with everything that hangs on them, profile imported columns, and keep the notes,
// saved models and data scope of each conversation.
//
// Every function takes the connection first and answers the database library's error unchanged;
// the command layer words it for the page. Functions that write times read them from the clock
// they are given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

// The clock's own header brings in the asynchronous runtime, which command modules keep out.
namespace talvoria::platform {
class Clock;
}  // namespace talvoria::platform

namespace talvoria::data::store {

using platform::Json;
using platform::sqlite::Connection;

// ---- helpers shared by every store operation -------------------------------------------------

// `name` as an SQL identifier: between double quotes, each double quote inside written twice.
// Every data table and column name written into SQL text goes through it.
std::string quote(std::string_view name);

// `text` parsed as JSON; text that is not JSON is null.
Json json(std::string_view text);

// Milliseconds since 1970-01-01 UTC by `clock`; 0 while the clock reads earlier than 1970.
std::int64_t now_ms(const platform::Clock& clock);

// "Couldn't save the data: {}" around a database error met while writing imported data.
Error save_err(const Error& database_error);

// ---- records ----------------------------------------------------------------------------------

struct ColumnInfo {
    std::int64_t position = 0;
    std::string name;  // the column's SQL name
    std::string label;
    std::string kind;
    std::optional<std::string> description;
    std::int64_t unreadable = 0;
    Json profile;  // {} before profiling, null when the stored text is not JSON

    bool operator==(const ColumnInfo&) const = default;
};

struct LinkInfo {
    std::string column;  // the referring column's SQL name
    std::string table;   // the referenced table's SQL name
    std::string ref_column;

    bool operator==(const LinkInfo&) const = default;
};

struct TableInfo {
    std::int64_t id = 0;
    std::string name;  // the data table's SQL name
    std::string label;
    std::string source;
    std::int64_t rows = 0;
    std::int64_t skipped = 0;
    std::vector<ColumnInfo> columns;  // by position
    std::vector<LinkInfo> links;      // by referring column

    bool operator==(const TableInfo&) const = default;
};

struct DocumentInfo {
    std::int64_t id = 0;
    std::string name;
    std::string kind;  // "document" or "image"
    std::optional<std::int64_t> pages;
    std::optional<std::string> unit;
    std::int64_t chars = 0;
    std::int64_t passages = 0;
    bool described = false;
    std::string preview;  // the first 240 characters of the first passage
    std::int64_t created_at = 0;
    bool pinned = false;

    bool operator==(const DocumentInfo&) const = default;
};

struct Note {
    std::int64_t id = 0;
    std::int64_t dataset_id = 0;
    std::string text;
    std::string origin;  // "user" or "model"
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(const Note&) const = default;
};

struct SavedModel {
    std::int64_t id = 0;
    std::int64_t dataset_id = 0;
    std::string name;
    std::string kind;
    std::string target;
    Json spec;     // opaque to the backend
    Json metrics;  // opaque to the backend
    // The dataset's version when the model was saved; a lower one than the dataset's own marks
    // a model made from older data.
    std::int64_t data_version = 0;
    std::int64_t created_at = 0;

    bool operator==(const SavedModel&) const = default;
};

struct Dataset {
    std::int64_t id = 0;
    std::string name;
    bool local_only = false;
    std::int64_t version = 1;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::vector<TableInfo> tables;        // by id
    std::vector<Note> notes;              // by id
    std::vector<SavedModel> models;       // newest first
    std::vector<DocumentInfo> documents;  // by id

    bool operator==(const Dataset&) const = default;
};

// What one conversation may use of the knowledge base.
struct ChatSources {
    bool all = false;  // everything, including what is added later
    std::vector<std::int64_t> datasets;
    std::vector<std::int64_t> documents;
    std::vector<std::int64_t> tables;

    bool operator==(const ChatSources&) const = default;
};

void to_json(Json& json, const ColumnInfo& column);
void to_json(Json& json, const LinkInfo& link);
void to_json(Json& json, const TableInfo& table);
void to_json(Json& json, const DocumentInfo& document);
void to_json(Json& json, const Note& note);
void to_json(Json& json, const SavedModel& model);
void to_json(Json& json, const Dataset& dataset);
void to_json(Json& json, const ChatSources& sources);

// Every key may be missing (no `all` is false, a missing list is empty); unknown keys are ignored.
Result<ChatSources> read_record(const Json& value, std::type_identity<ChatSources>);

// ---- the catalogue ----------------------------------------------------------------------------

// Every dataset, most recently updated first (then the higher id first), each read in full.
Result<std::vector<Dataset>> datasets(Connection& connection);

// One dataset with its tables, notes, documents and models; "Query returned no rows" when there
// is no such dataset.
Result<Dataset> dataset(Connection& connection, std::int64_t id);

// The SQL names of every table of the datasets, dataset by dataset in the order given.
Result<std::vector<std::string>> table_names(Connection& connection,
                                             std::span<const std::int64_t> dataset_ids);

// The tables a chat may query: those of the datasets, as `table_names` lists them, then each
// listed table in the order given. An unknown table id is skipped and no name comes twice.
Result<std::vector<std::string>> scope_table_names(Connection& connection,
                                                   std::span<const std::int64_t> dataset_ids,
                                                   std::span<const std::int64_t> table_ids);

// Removes the dataset, its data tables and every catalogue row that refers to it, in one
// transaction, and answers the stored file names of its pictures so that the caller can remove
// the files once the removal is committed. An unknown id removes nothing and answers no names.
Result<std::vector<std::string>> delete_dataset(Connection& connection, std::int64_t id);

// Removes one table with its data table, columns, links from and to it and scope rows, and counts
// the change in its dataset's version. The dataset stays, also when it has no table left.
Status delete_table(Connection& connection, const platform::Clock& clock, std::int64_t table_id);

// Removes one document or picture with its passages and scope rows, counts the change in its
// dataset's version, and answers the picture's stored file name (nothing for a text document).
Result<std::optional<std::string>> delete_document(Connection& connection,
                                                   const platform::Clock& clock,
                                                   std::int64_t document_id);

// The stored file name of a document: a picture's file in "data-files", nothing for a text
// document.
Result<std::optional<std::string>> document_file(Connection& connection, std::int64_t document_id);

// The values of one column counted as they were written, each as the column stores it: the
// distinct values and the frequent ones of its profile then need no scan of the table. An import
// counts them while it writes the rows; a value whose stored form it can't tell for sure gives up
// the counting, and the table is scanned for that column instead.
class CountedValues {
public:
    // `affinity` is the column's declared type: "INTEGER", "REAL" or "TEXT".
    explicit CountedValues(std::string_view affinity);

    void add(std::int64_t value);
    void add(double value);
    void add(std::string_view value);
    // Puts the values added in order, which the figures below read, and lists the most frequent
    // ones where a profile may show them (texts, whole numbers of few different values).
    void settle();

    bool given_up() const { return m_given_up; }
    // How many values were counted: as SQL's COUNT of the column gives it.
    std::int64_t filled() const;
    std::int64_t distinct() const { return m_distinct; }
    // The least or the greatest value as SQL's MIN or MAX gives it, a number read as a real;
    // null when there is none.
    platform::Json bound(bool greatest) const;
    // The values' mean and sum as SQL's AVG and TOTAL give them (each number added as a real, in
    // the order added); null when there is none.
    platform::Json mean() const;
    platform::Json total() const;
    // Whether the column holds numbers, whose mean and sum these are.
    bool numeric() const { return m_affinity != Affinity::Text; }
    // The `limit` most frequent values as the profile lists them, [value, count] each: the more
    // frequent first, and among values as frequent the greater first, in SQL's order of values.
    platform::Json top(std::size_t limit, std::size_t text_characters) const;
    // The profile's list of the most frequent values, as `settle` made it.
    const std::optional<platform::Json>& profile_top() const { return m_profile_top; }

private:
    enum class Affinity { Integer, Real, Text };
    void give_up();

    Affinity m_affinity;
    bool m_given_up = false;
    std::vector<std::int64_t> m_integers;
    std::vector<double> m_reals;
    double m_total = 0;
    // Equal texts next to each other once settled, the least and greatest apart.
    std::vector<std::string> m_texts;
    std::string m_least_text;
    std::string m_greatest_text;
    std::int64_t m_distinct = 0;
    std::optional<platform::Json> m_profile_top;
};

// Recomputes and stores the profile of every column of one data table. Runs inside the caller's
// transaction when there is one. `counted`, when given, holds a column's counted values by its
// position.
Status profile_table(Connection& connection, std::int64_t table_id,
                     std::span<const CountedValues> counted = {});

// ---- notes ------------------------------------------------------------------------------------

// The dataset's notes, by id.
Result<std::vector<Note>> notes(Connection& connection, std::int64_t dataset_id);

// One row of "id, dataset_id, text, origin, created_at, updated_at" as a Note.
Result<Note> note_row(const platform::sqlite::Statement& row);

// A new note, dated now. Given a `restore_id` that no note has, the note takes it, so that an
// undone deletion brings the note back under its old id; otherwise the database picks the id.
Result<Note> add_note(Connection& connection, const platform::Clock& clock, std::int64_t dataset_id,
                      std::string_view text, std::string_view origin,
                      std::optional<std::int64_t> restore_id);

// The note with its new text, dated now; "Query returned no rows" when there is no such note.
Result<Note> update_note(Connection& connection, const platform::Clock& clock, std::int64_t id,
                         std::string_view text);

// Succeeds also when there is no such note.
Status delete_note(Connection& connection, std::int64_t id);

// ---- saved models -----------------------------------------------------------------------------

// Saves a model of the dataset, replacing one of the same name there, with the dataset's current
// version; "Query returned no rows" when there is no such dataset. `spec` and `metrics` are JSON
// texts.
Result<SavedModel> save_model(Connection& connection, const platform::Clock& clock,
                              std::int64_t dataset_id, std::string_view name, std::string_view kind,
                              std::string_view target, std::string_view spec,
                              std::string_view metrics);

// The dataset's saved models, newest first (then the higher id first).
Result<std::vector<SavedModel>> dataset_models(Connection& connection, std::int64_t dataset_id);

// Succeeds also when there is no such model.
Status delete_model(Connection& connection, std::int64_t id);

// ---- conversation scope -----------------------------------------------------------------------

// The conversation's scope, ids ascending; the empty scope for a conversation never set.
Result<ChatSources> chat_sources(Connection& connection, std::string_view conversation_id);

// Replaces the conversation's scope. Ids that name nothing are dropped; a repeated id is kept
// once; the lists are kept also when `all` is set.
Status set_chat_sources(Connection& connection, std::string_view conversation_id,
                        const ChatSources& sources);

// Removes the scope of every conversation not in `keep` and answers how many rows went.
Result<std::uint64_t> prune_chats(Connection& connection, std::span<const std::string> keep);

}  // namespace talvoria::data::store

// A member given twice is refused, as the reader's message says ("duplicate field `x`").
namespace talvoria::platform {
template <>
inline constexpr bool refuses_repeated_members<data::store::ChatSources> = true;
}  // namespace talvoria::platform
