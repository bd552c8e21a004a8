/*
 * Reads and writes the stored notes, saved models and chat scopes over SQLite, and turns those
 * records and the dataset, table and document ones into JSON. The functions keep no state of their
 * own: each database function works on the caller's connection and hands the first failure back
 * through TRY. Rows become records by column position, so a SELECT list and its row function have
 * to change together. Replacing a model, setting a scope and pruning chats take several statements
 * each, so they run in a transaction whose commit comes after the last change.
 */
#include "data/store.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "platform/clock.hpp"

namespace talvoria::data::store {

using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace {

// The tables of a conversation's scope, in the order in which they are cleared.
constexpr std::array<std::string_view, 4> k_scope_tables{
    "x_chat_datasets",
    "x_chat_documents",
    "x_chat_tables",
    "x_chat_all",
};

// note_row reads these columns by position. The query in notes() repeats the same list, so a new
// column has to go into both and into note_row.
constexpr std::string_view k_note_by_id_sql =
    "SELECT id, dataset_id, text, origin, created_at, updated_at FROM x_notes WHERE id = ?1";

// The order is the one saved_model_row counts on; dataset_models selects the same nine columns in
// its own query.
constexpr std::string_view k_model_by_id_sql =
    "SELECT id, dataset_id, name, kind, target, spec, metrics, data_version, created_at "
    "FROM x_models WHERE id = ?1";

// Takes the nine columns in the order of k_model_by_id_sql. Spec and metrics are stored as text
// and parsed here; text that doesn't parse becomes null and the row still loads, while a column
// that can't be read fails the whole row.
Result<SavedModel> saved_model_row(const Statement& row) {
    SavedModel model;
    model.id = TRY(row.get<std::int64_t>(0));
    model.dataset_id = TRY(row.get<std::int64_t>(1));
    model.name = TRY(row.get<std::string>(2));
    model.kind = TRY(row.get<std::string>(3));
    model.target = TRY(row.get<std::string>(4));
    model.spec = json(TRY(row.get<std::string>(5)));
    model.metrics = json(TRY(row.get<std::string>(6)));
    model.data_version = TRY(row.get<std::int64_t>(7));
    model.created_at = TRY(row.get<std::int64_t>(8));
    return model;
}

// Expects a statement whose first column is an integer id and whose only parameter, ?1, is the
// conversation's id. The order of the result is whatever the statement's ORDER BY says.
Result<std::vector<std::int64_t>> scope_ids(Connection& connection, std::string_view sql,
                                            std::string_view conversation_id) {
    return connection.query_all(
        sql, [](Statement& row) { return row.get<std::int64_t>(0); }, conversation_id);
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------------

std::string quote(std::string_view name) {
    // Wraps a name as an SQL identifier. A double quote inside it is doubled, so it can't end the
    // identifier early: a"b comes out as "a""b".
    std::string quoted = "\"";
    for (char byte : name) {
        if (byte == '"')
            quoted += '"';
        quoted += byte;
    }
    quoted += '"';
    return quoted;
}

// Never fails: text that can't be parsed gives null, which a caller can't tell from a stored null.
Json json(std::string_view text) {
    auto parsed = platform::parse_lenient(text);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

// Times before 1970 are raised to 0, so a clock that answers -5 gives 0 and stored times are never
// negative.
std::int64_t now_ms(const platform::Clock& clock) {
    return std::max<std::int64_t>(0, clock.now_ms());
}

Error save_err(const Error& database_error) {
    return fail("Couldn't save the data: {}", database_error.message);
}

// ---- records ----------------------------------------------------------------------------------

void to_json(Json& json, const ColumnInfo& column) {
    // The JSON library makes an object of this list because each entry is a pair that starts with
    // a string.
    json = Json{{"position", column.position},
                {"name", column.name},
                {"label", column.label},
                {"kind", column.kind},
                {"description", column.description},
                {"unreadable", column.unreadable},
                {"profile", column.profile}};
}

void to_json(Json& json, const LinkInfo& link) {
    // Keys are in camel case where the fields use underscores, so ref_column goes out as
    // refColumn; the records below follow the same pattern.
    json = Json{{"column", link.column}, {"table", link.table}, {"refColumn", link.ref_column}};
}

void to_json(Json& json, const TableInfo& table) {
    json = Json{{"id", table.id},           {"name", table.name},  {"label", table.label},
                {"source", table.source},   {"rows", table.rows},  {"skipped", table.skipped},
                {"columns", table.columns}, {"links", table.links}};
}

void to_json(Json& json, const DocumentInfo& document) {
    json = Json{{"id", document.id},
                {"name", document.name},
                {"kind", document.kind},
                {"pages", document.pages},
                {"unit", document.unit},
                {"chars", document.chars},
                {"passages", document.passages},
                {"described", document.described},
                {"preview", document.preview},
                {"createdAt", document.created_at},
                {"pinned", document.pinned}};
}

void to_json(Json& json, const Note& note) {
    json = Json{
        {"id", note.id},         {"datasetId", note.dataset_id}, {"text", note.text},
        {"origin", note.origin}, {"createdAt", note.created_at}, {"updatedAt", note.updated_at}};
}

void to_json(Json& json, const SavedModel& model) {
    // Spec and metrics were already parsed by saved_model_row, so they nest as JSON values rather
    // than as quoted text.
    json = Json{{"id", model.id},
                {"datasetId", model.dataset_id},
                {"name", model.name},
                {"kind", model.kind},
                {"target", model.target},
                {"spec", model.spec},
                {"metrics", model.metrics},
                {"dataVersion", model.data_version},
                {"createdAt", model.created_at}};
}

void to_json(Json& json, const Dataset& dataset) {
    json = Json{{"id", dataset.id},
                {"name", dataset.name},
                {"localOnly", dataset.local_only},
                {"version", dataset.version},
                {"createdAt", dataset.created_at},
                {"updatedAt", dataset.updated_at},
                {"tables", dataset.tables},
                {"notes", dataset.notes},
                {"models", dataset.models},
                {"documents", dataset.documents}};
}

void to_json(Json& json, const ChatSources& sources) {
    json = Json{{"all", sources.all},
                {"datasets", sources.datasets},
                {"documents", sources.documents},
                {"tables", sources.tables}};
}

// Reads the same four keys that to_json writes for ChatSources, so the two have to be renamed
// together. One field that can't be read fails the whole record.
Result<ChatSources> read_record(const Json& value, std::type_identity<ChatSources>) {
    auto fields = TRY(platform::JsonFields::of(value, "ChatSources"));
    ChatSources sources;
    TRY(fields.defaulted("all", sources.all));
    TRY(fields.defaulted("datasets", sources.datasets));
    TRY(fields.defaulted("documents", sources.documents));
    TRY(fields.defaulted("tables", sources.tables));
    return sources;
}

// ---- notes ------------------------------------------------------------------------------------

Result<Note> note_row(const Statement& row) {
    // Unlike saved_model_row, this has linkage outside this source, so a query elsewhere that uses
    // it must also select the six columns in the order of k_note_by_id_sql.
    Note note;
    note.id = TRY(row.get<std::int64_t>(0));
    note.dataset_id = TRY(row.get<std::int64_t>(1));
    note.text = TRY(row.get<std::string>(2));
    note.origin = TRY(row.get<std::string>(3));
    note.created_at = TRY(row.get<std::int64_t>(4));
    note.updated_at = TRY(row.get<std::int64_t>(5));
    return note;
}

// Ordering by id puts a note that add_note restored under its old id back in its old place.
Result<std::vector<Note>> notes(Connection& connection, std::int64_t dataset_id) {
    return connection.query_all(
        "SELECT id, dataset_id, text, origin, created_at, updated_at FROM x_notes "
        "WHERE dataset_id = ?1 ORDER BY id",
        note_row, dataset_id);
}

// Adds a note, under its former id when restore_id is given and still free. With restore_id 7 and
// no note 7, the row becomes 7 again; if another note holds 7, that note stays untouched and the
// new one gets a fresh id.
Result<Note> add_note(Connection& connection, const platform::Clock& clock, std::int64_t dataset_id,
                      std::string_view text, std::string_view origin,
                      std::optional<std::int64_t> restore_id) {
    const std::int64_t now = now_ms(clock);
    std::optional<std::int64_t> id;
    if (restore_id) {
        auto taken = TRY(connection.query_value<std::int64_t>(
            "SELECT COUNT(*) FROM x_notes WHERE id = ?1", *restore_id));
        if (taken == 0)
            id = restore_id;
    }
    // An absent id is left for the database to choose. ?5 is used twice, so a new note starts with
    // equal created and updated times.
    TRY(connection.execute(
        "INSERT INTO x_notes (id, dataset_id, text, origin, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        id, dataset_id, text, origin, now));
    // The last inserted rowid is right in both cases, whether the id was given or chosen by the
    // database.
    return connection.query_one(k_note_by_id_sql, note_row, connection.last_insert_rowid());
}

Result<Note> update_note(Connection& connection, const platform::Clock& clock, std::int64_t id,
                         std::string_view text) {
    auto changed = TRY(connection.execute(
        "UPDATE x_notes SET text = ?2, updated_at = ?3 WHERE id = ?1", id, text, now_ms(clock)));
    // SQLite doesn't count an UPDATE that matches nothing as an error. It counts matched rows even
    // when the text is unchanged, so zero here means that no note has this id.
    if (changed == 0)
        return Error(std::string(platform::sqlite::k_no_rows));
    return connection.query_one(k_note_by_id_sql, note_row, id);
}

Status delete_note(Connection& connection, std::int64_t id) {
    // Deleting an id that is already gone succeeds too, so a repeated call does no harm.
    TRY(connection.execute("DELETE FROM x_notes WHERE id = ?1", id));
    return ok();
}

// ---- saved models -----------------------------------------------------------------------------

Result<SavedModel> save_model(Connection& connection, const platform::Clock& clock,
                              std::int64_t dataset_id, std::string_view name, std::string_view kind,
                              std::string_view target, std::string_view spec,
                              std::string_view metrics) {
    // Replaces the model of the same name in the dataset. A step that fails returns before the
    // commit, so the old model's deletion is only committed together with the new row.
    auto transaction = TRY(Transaction::begin(connection));
    // Read in the same transaction as the insert, so data_version is the version the dataset has
    // when the model is written.
    auto version = TRY(connection.query_value<std::int64_t>(
        "SELECT version FROM x_datasets WHERE id = ?1", dataset_id));
    // The id is taken above every id in use before the namesake goes: left to the database, the
    // new row would get the replaced one's id back whenever that was the highest, and the page
    // would take the new model for the old one.
    auto id =
        TRY(connection.query_value<std::int64_t>("SELECT COALESCE(MAX(id), 0) + 1 FROM x_models"));
    // Has to stay after the id is computed: with ids 6 and 7 in use and 7 the namesake, the new
    // row gets 8, but computed after this delete it would get 7 again. A model of the same name in
    // another dataset is kept.
    TRY(connection.execute("DELETE FROM x_models WHERE dataset_id = ?1 AND name = ?2", dataset_id,
                           name));
    TRY(connection.execute(
        "INSERT INTO x_models (id, dataset_id, name, kind, target, spec, metrics, data_version, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        id, dataset_id, name, kind, target, spec, metrics, version, now_ms(clock)));
    // Read back before the commit, so the caller gets the row as stored, and a row that can't be
    // read back is not committed.
    auto saved = TRY(connection.query_one(k_model_by_id_sql, saved_model_row, id));
    TRY(transaction.commit());
    return saved;
}

Status delete_model(Connection& connection, std::int64_t id) {
    TRY(connection.execute("DELETE FROM x_models WHERE id = ?1", id));
    return ok();
}

// Newest first. Models saved in the same millisecond are ordered by id, and save_model gives the
// later one the higher id.
Result<std::vector<SavedModel>> dataset_models(Connection& connection, std::int64_t dataset_id) {
    return connection.query_all(
        "SELECT id, dataset_id, name, kind, target, spec, metrics, data_version, created_at "
        "FROM x_models WHERE dataset_id = ?1 ORDER BY created_at DESC, id DESC",
        saved_model_row, dataset_id);
}

// ---- conversation scope -----------------------------------------------------------------------

Result<ChatSources> chat_sources(Connection& connection, std::string_view conversation_id) {
    // A conversation without rows is not an error: it gives all = false and three empty lists.
    ChatSources sources;
    // The flag is the mere presence of a row. The lists below are read whether or not it is set.
    sources.all =
        TRY(connection.query_value<std::int64_t>(
            "SELECT COUNT(*) FROM x_chat_all WHERE conversation_id = ?1", conversation_id)) > 0;
    sources.datasets = TRY(scope_ids(connection,
                                     "SELECT dataset_id FROM x_chat_datasets "
                                     "WHERE conversation_id = ?1 ORDER BY dataset_id",
                                     conversation_id));
    sources.documents = TRY(scope_ids(connection,
                                      "SELECT document_id FROM x_chat_documents "
                                      "WHERE conversation_id = ?1 ORDER BY document_id",
                                      conversation_id));
    sources.tables = TRY(scope_ids(connection,
                                   "SELECT table_id FROM x_chat_tables "
                                   "WHERE conversation_id = ?1 ORDER BY table_id",
                                   conversation_id));
    return sources;
}

Status set_chat_sources(Connection& connection, std::string_view conversation_id,
                        const ChatSources& sources) {
    // Replaces the conversation's whole scope: what `sources` doesn't name is gone after the
    // commit, and an empty one leaves no rows.
    auto transaction = TRY(Transaction::begin(connection));
    for (std::string_view table : k_scope_tables) {
        // SQL can't bind a table name as a parameter, so it is formatted in from the constant list
        // above; the conversation's id is bound.
        TRY(connection.execute(fmt::format("DELETE FROM {} WHERE conversation_id = ?1", table),
                               conversation_id));
    }
    if (sources.all) {
        TRY(connection.execute("INSERT INTO x_chat_all (conversation_id) VALUES (?1)",
                               conversation_id));
    }
    // Selecting the id from its own table drops an id that names nothing, rather than failing
    // the foreign key: the page may hold a scope older than the latest deletion.
    for (std::int64_t id : sources.datasets) {
        // With ids 3 and 9 where dataset 9 was deleted, the SELECT finds no row for 9 and only 3
        // is stored. OR IGNORE couldn't do this alone, since SQLite applies it to uniqueness
        // conflicts but not to foreign keys.
        TRY(connection.execute(
            "INSERT OR IGNORE INTO x_chat_datasets (conversation_id, dataset_id) "
            "SELECT ?1, id FROM x_datasets WHERE id = ?2",
            conversation_id, id));
    }
    for (std::int64_t id : sources.documents) {
        TRY(connection.execute(
            "INSERT OR IGNORE INTO x_chat_documents (conversation_id, document_id) "
            "SELECT ?1, id FROM x_documents WHERE id = ?2",
            conversation_id, id));
    }
    for (std::int64_t id : sources.tables) {
        TRY(
            connection.execute("INSERT OR IGNORE INTO x_chat_tables (conversation_id, table_id) "
                               "SELECT ?1, id FROM x_tables WHERE id = ?2",
                               conversation_id, id));
    }
    return transaction.commit();
}

// Removes the scope rows of conversations not listed in `keep`. An empty `keep` therefore clears
// the scope of every conversation.
Result<std::uint64_t> prune_chats(Connection& connection, std::span<const std::string> keep) {
    auto transaction = TRY(Transaction::begin(connection));
    // A temporary table belongs to this connection and can last as long as it does. Emptying it
    // matters when it already exists: an id left in it would spare a conversation that `keep` no
    // longer names.
    TRY(
        connection.execute_batch("CREATE TEMP TABLE IF NOT EXISTS keep_chats (id TEXT PRIMARY "
                                 "KEY); DELETE FROM keep_chats;"));
    // One insert per id keeps the list free of SQLite's limit on parameters in a statement. The
    // ids are strings and never NULL, which matters because a single NULL in the list would make
    // NOT IN match no row.
    for (const std::string& id : keep)
        TRY(connection.execute("INSERT OR IGNORE INTO keep_chats (id) VALUES (?1)", id));
    // Counts rows, not conversations: a removed chat with two datasets and one table adds 3.
    std::uint64_t removed = 0;
    for (std::string_view table : k_scope_tables) {
        auto count = TRY(connection.execute(fmt::format(
            "DELETE FROM {} WHERE conversation_id NOT IN (SELECT id FROM keep_chats)", table)));
        removed += static_cast<std::uint64_t>(count);
    }
    // Dropped inside the transaction, so the helper table goes with the same commit that makes the
    // deletions last.
    TRY(connection.execute_batch("DROP TABLE keep_chats;"));
    TRY(transaction.commit());
    return removed;
}

}  // namespace talvoria::data::store
