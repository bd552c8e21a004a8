#include "data/data_db.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvoria::data {

namespace {

using platform::sqlite::Connection;

// ---- the schema ------------------------------------------------------------------------------
//
// One step per entry, applied in order. A file records only how many steps it has seen, so a step
// is never changed once released: a change of the schema is a new step at the end.

// The catalogue of imported tables, with the notes and saved models of a dataset and the first
// table of a conversation's scope.
constexpr std::string_view k_schema_step_1 = R"(CREATE TABLE x_datasets (
        id INTEGER PRIMARY KEY,
        name TEXT NOT NULL,
        local_only INTEGER NOT NULL DEFAULT 0,
        version INTEGER NOT NULL DEFAULT 1,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL
    );
    CREATE TABLE x_tables (
        id INTEGER PRIMARY KEY,
        dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE,
        sql_name TEXT NOT NULL UNIQUE,
        label TEXT NOT NULL,
        source TEXT NOT NULL,
        row_count INTEGER NOT NULL DEFAULT 0,
        skipped INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL
    );
    CREATE TABLE x_columns (
        table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE,
        position INTEGER NOT NULL,
        sql_name TEXT NOT NULL,
        label TEXT NOT NULL,
        kind TEXT NOT NULL,
        description TEXT,
        unreadable INTEGER NOT NULL DEFAULT 0,
        profile TEXT NOT NULL DEFAULT '{}',
        PRIMARY KEY (table_id, position)
    );
    CREATE TABLE x_links (
        table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE,
        column_name TEXT NOT NULL,
        ref_table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE,
        ref_column TEXT NOT NULL,
        confirmed INTEGER NOT NULL DEFAULT 0,
        PRIMARY KEY (table_id, column_name, ref_table_id)
    );
    CREATE TABLE x_notes (
        id INTEGER PRIMARY KEY,
        dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE,
        text TEXT NOT NULL,
        origin TEXT NOT NULL CHECK (origin IN ('user', 'model')),
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL
    );
    CREATE TABLE x_models (
        id INTEGER PRIMARY KEY,
        dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE,
        name TEXT NOT NULL,
        kind TEXT NOT NULL,
        target TEXT NOT NULL,
        spec TEXT NOT NULL,
        metrics TEXT NOT NULL,
        data_version INTEGER NOT NULL,
        created_at INTEGER NOT NULL
    );
    CREATE TABLE x_chat_datasets (
        conversation_id TEXT NOT NULL,
        dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE,
        PRIMARY KEY (conversation_id, dataset_id)
    );)";

// Documents and pictures, with the passages of their text and a full-text index over them.
constexpr std::string_view k_schema_step_2 = R"(CREATE TABLE x_documents (
        id INTEGER PRIMARY KEY,
        dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE,
        name TEXT NOT NULL,
        kind TEXT NOT NULL CHECK (kind IN ('document', 'image')),
        pages INTEGER,
        unit TEXT,
        file TEXT,
        chars INTEGER NOT NULL DEFAULT 0,
        described INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL
    );
    CREATE TABLE x_passages (
        id INTEGER PRIMARY KEY,
        document_id INTEGER NOT NULL REFERENCES x_documents(id) ON DELETE CASCADE,
        page INTEGER,
        position INTEGER NOT NULL,
        text TEXT NOT NULL
    );
    CREATE INDEX x_passages_by_document ON x_passages(document_id);
    CREATE VIRTUAL TABLE x_passages_fts USING fts5(text, content='x_passages', content_rowid='id', tokenize='porter unicode61');
    CREATE TRIGGER x_passages_ai AFTER INSERT ON x_passages BEGIN
        INSERT INTO x_passages_fts(rowid, text) VALUES (new.id, new.text);
    END;
    CREATE TRIGGER x_passages_ad AFTER DELETE ON x_passages BEGIN
        INSERT INTO x_passages_fts(x_passages_fts, rowid, text) VALUES ('delete', old.id, old.text);
    END;
    CREATE TRIGGER x_passages_au AFTER UPDATE OF text ON x_passages BEGIN
        INSERT INTO x_passages_fts(x_passages_fts, rowid, text) VALUES ('delete', old.id, old.text);
        INSERT INTO x_passages_fts(rowid, text) VALUES (new.id, new.text);
    END;)";

// The rest of a conversation's scope: all data, chosen documents and chosen tables.
constexpr std::string_view k_schema_step_3 = R"(CREATE TABLE x_chat_all (
        conversation_id TEXT PRIMARY KEY
    );
    CREATE TABLE x_chat_documents (
        conversation_id TEXT NOT NULL,
        document_id INTEGER NOT NULL REFERENCES x_documents(id) ON DELETE CASCADE,
        PRIMARY KEY (conversation_id, document_id)
    );
    CREATE TABLE x_chat_tables (
        conversation_id TEXT NOT NULL,
        table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE,
        PRIMARY KEY (conversation_id, table_id)
    );)";

constexpr std::string_view k_schema_step_4 =
    "ALTER TABLE x_documents ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;";

// Passages are also found by their document's name: each gets that name without its last
// extension as a second indexed column, and the index is rebuilt over both columns. A name with
// no dot, or only a leading one, is kept whole.
constexpr std::string_view k_schema_step_5 =
    R"(ALTER TABLE x_passages ADD COLUMN context TEXT NOT NULL DEFAULT '';
    UPDATE x_passages
        SET context = CASE WHEN instr(d.name, '.') > 1 THEN rtrim(rtrim(d.name, replace(d.name, '.', '')), '.') ELSE d.name END
        FROM x_documents d WHERE d.id = x_passages.document_id;
    DROP TRIGGER x_passages_ai;
    DROP TRIGGER x_passages_ad;
    DROP TRIGGER x_passages_au;
    DROP TABLE x_passages_fts;
    CREATE VIRTUAL TABLE x_passages_fts USING fts5(text, context, content='x_passages', content_rowid='id', tokenize="porter unicode61 categories 'L* N* Co M*'");
    CREATE TRIGGER x_passages_ai AFTER INSERT ON x_passages BEGIN
        INSERT INTO x_passages_fts(rowid, text, context) VALUES (new.id, new.text, new.context);
    END;
    CREATE TRIGGER x_passages_ad AFTER DELETE ON x_passages BEGIN
        INSERT INTO x_passages_fts(x_passages_fts, rowid, text, context) VALUES ('delete', old.id, old.text, old.context);
    END;
    CREATE TRIGGER x_passages_au AFTER UPDATE OF text, context ON x_passages BEGIN
        INSERT INTO x_passages_fts(x_passages_fts, rowid, text, context) VALUES ('delete', old.id, old.text, old.context);
        INSERT INTO x_passages_fts(rowid, text, context) VALUES (new.id, new.text, new.context);
    END;
    INSERT INTO x_passages_fts(x_passages_fts) VALUES ('rebuild');)";

constexpr std::array<std::string_view, 5> k_schema_steps{
    k_schema_step_1, k_schema_step_2, k_schema_step_3, k_schema_step_4, k_schema_step_5,
};

// How long a statement waits for the write lock held by another connection.
constexpr std::chrono::milliseconds k_busy_timeout{5000};

}  // namespace

Error data_storage_error(const Error& database_error) {
    return fail("data storage error: {}", database_error.message);
}

Result<std::unique_ptr<DataDb>> DataDb::open(const std::filesystem::path& path,
                                             platform::Clock& clock) {
    platform::sqlite::OpenOptions options;
    options.access = platform::sqlite::Access::ReadWriteCreate;
    // The lock of DataDb serialises every use of the write connection.
    options.threading = platform::sqlite::Threading::MultiThread;
    options.busy_timeout = k_busy_timeout;
    auto connection = TRY(Connection::open(path, options));
    // Write-ahead logging lets the per-query readers run while a write is under way.
    TRY(connection.execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"));
    TRY(migrate(connection));
    return std::unique_ptr<DataDb>(new DataDb(path, std::move(connection), clock));
}

DataDb::DataDb(std::filesystem::path path, Connection connection, platform::Clock& clock)
    : m_path(std::move(path)),
      m_files_folder(m_path.parent_path() / k_data_files_folder_name),
      m_connection(std::move(connection), std::string(k_data_storage_unavailable)),
      m_clock(clock) {}

Result<Connection> DataDb::open_reader() const {
    platform::sqlite::OpenOptions options;
    options.access = platform::sqlite::Access::ReadOnly;
    options.threading = platform::sqlite::Threading::MultiThread;
    options.busy_timeout = k_busy_timeout;
    return Connection::open(m_path, options);
}

Status migrate(Connection& connection) {
    return platform::sqlite::migrate(connection, k_schema_steps);
}

std::span<const std::string_view> schema_steps() {
    return k_schema_steps;
}

}  // namespace talvoria::data
