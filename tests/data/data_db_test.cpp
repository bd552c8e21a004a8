/*
 * Checks what opening a database file does to it, from creating and migrating it to refusing one
 * that is no database, and how the write connection behind with() reports errors and shuts down
 * after an exception. Files from older or newer programs are built through open_bare(), closed,
 * and then handed to DataDb::open; the outcome is read back with SQL. Closing first matters,
 * because the migration is meant to work on what the file holds. The tests share no fixture: each
 * has its own temporary folder.
 */
#include "data/data_db.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_folder.hpp"

namespace talvoria::data {
namespace {

using platform::sqlite::Connection;
using testing::TempFolder;

// A connection to the file with no schema step applied, for building a file as an older version
// of the program left it.
Connection open_bare(const std::filesystem::path& path) {
    platform::sqlite::OpenOptions options;
    // The file doesn't exist yet when this is called, so the connection must be allowed to create
    // it.
    options.access = platform::sqlite::Access::ReadWriteCreate;
    auto connection = Connection::open(path, options);
    if (!connection.ok())
        throw std::runtime_error(connection.error().message);
    return std::move(connection).value();
}

// T is the type that the single result column is read as. A failure throws with the SQL in the
// message, because a fatal assertion can't be used in a function that returns a value.
template <typename T>
T read_value(DataDb& db, const std::string& sql) {
    auto value = db.with([&](Connection& connection) { return connection.query_value<T>(sql); });
    if (!value.ok())
        throw std::runtime_error(sql + ": " + value.error().message);
    return std::move(value).value();
}

// The schema's tables, indexes and triggers as "type name", leaving out what the libraries make
// for themselves (automatic indexes, the full-text index's own tables).
std::set<std::string> schema_objects(DataDb& db) {
    // In LIKE an underscore stands for exactly one character. The second pattern therefore needs
    // something after "x_passages_fts", which keeps the full-text table itself in the result and
    // leaves out the tables SQLite adds for it.
    auto rows = db.with([](Connection& connection) {
        return connection.query_all(
            "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
            "AND name NOT LIKE 'x_passages_fts_%'",
            [](platform::sqlite::Statement& row) -> Result<std::string> {
                // TRY hands a column that can't be read back as this row's error, which then
                // becomes the error of the whole query.
                return TRY(row.get<std::string>(0)) + " " + TRY(row.get<std::string>(1));
            });
    });
    return {rows.value().begin(), rows.value().end()};
}

TEST(DataDb, CreatesTheDatabaseWithItsLogAndKeepsWhatIsWritten) {
    TempFolder folder;
    auto path = folder / "data.sqlite";
    {
        // The inner block closes this database before the file is opened again, so the row counted
        // at the end has come from disk.
        auto db = DataDb::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message;
        EXPECT_EQ((*db)->files_folder(), folder / "data-files");
        auto mode = (*db)->with([](platform::sqlite::Connection& connection) {
            return connection.query_value<std::string>("PRAGMA journal_mode");
        });
        // With a write-ahead log, readers can go on reading the last committed state while the
        // write connection is busy.
        EXPECT_EQ(mode.value(), "wal");
        auto written = (*db)->with([](platform::sqlite::Connection& connection) {
            return connection.execute_batch(
                "CREATE TABLE kept (value TEXT); INSERT INTO kept VALUES ('a');");
        });
        ASSERT_TRUE(written.ok()) << written.error().message;

        // A reader sees committed rows and cannot write.
        auto reader = (*db)->open_reader();
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        EXPECT_EQ(reader->query_value<std::string>("SELECT value FROM kept").value(), "a");
        auto refused = reader->execute("INSERT INTO kept VALUES ('b')");
        ASSERT_FALSE(refused.ok());
        // SQLite's bare wording: a reader is used directly, so it lacks the "data storage error: "
        // that with() puts in front of its errors.
        EXPECT_EQ(refused.error().message, "attempt to write a readonly database");
    }
    auto again = DataDb::open(path);
    ASSERT_TRUE(again.ok()) << again.error().message;
    auto count = (*again)->with([](platform::sqlite::Connection& connection) {
        return connection.query_value<std::int64_t>("SELECT count(*) FROM kept");
    });
    // One row, so the insert refused to the reader left nothing behind, and opening an existing
    // file keeps a table that the schema steps know nothing about.
    EXPECT_EQ(count.value(), 1);
}

TEST(DataDb, WordsTheWriteConnectionsErrorsAndStopsAfterAFailureInsideTheLock) {
    TempFolder folder;
    auto db = DataDb::open(folder / "data.sqlite");
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto refused = (*db)->with([](platform::sqlite::Connection& connection) {
        return connection.execute_batch("INSERT INTO missing VALUES (1)");
    });
    ASSERT_FALSE(refused.ok());
    // An ordinary SQL error is returned, not thrown, and the connection stays usable after it;
    // only the exception below ends that.
    EXPECT_EQ(refused.error().message, "data storage error: no such table: missing");

    auto fails_half_way = [](platform::sqlite::Connection&) -> Status {
        throw std::runtime_error("stopped half-way");
    };
    EXPECT_THROW(static_cast<void>((*db)->with(fails_half_way)), std::runtime_error);
    // Shows that the later callback isn't run at all, which the error message alone wouldn't
    // prove.
    bool touched = false;
    auto after = (*db)->with([&](platform::sqlite::Connection&) {
        touched = true;
        return ok();
    });
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message, "data storage is unavailable");
    EXPECT_FALSE(touched);
    // Readers open their own connections and are not held up by the poisoned write connection.
    EXPECT_TRUE((*db)->open_reader().ok());
}

TEST(DataDb, AFileThatIsNotADatabaseIsRefusedWithTheLibrarysMessage) {
    TempFolder folder;
    auto path = folder / "data.sqlite";
    // The file must have contents: SQLite takes an empty one for a new database. The temporary
    // stream is closed at the end of this statement, so the bytes are written before the open.
    std::ofstream(path) << std::string(4096, 'x');
    auto db = DataDb::open(path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message, "file is not a database");
}

TEST(DataDb, MigratesEachFileFromItsOwnVersionAndLeavesNewerOnesAlone) {
    const std::set<std::string> latest = {
        "table x_datasets",      "table x_tables",
        "table x_columns",       "table x_links",
        "table x_notes",         "table x_models",
        "table x_chat_datasets", "table x_documents",
        "table x_passages",      "index x_passages_by_document",
        "table x_passages_fts",  "trigger x_passages_ai",
        "trigger x_passages_ad", "trigger x_passages_au",
        "table x_chat_all",      "table x_chat_documents",
        "table x_chat_tables",
    };
    // A step that ran again would fail on its tables being there already, and the open with it.
    struct Case {
        std::int64_t version;  // as the file was left; 0: no file yet
        std::int64_t version_after;
        std::set<std::string> objects;  // the schema once opened
    };
    // A missing file goes through the whole list of steps, and one at version 3 through just the
    // remaining ones. For 6 and -1 no step runs: the version stays as it was and "own" is still
    // the only table.
    for (const auto& [version, version_after, objects] : std::vector<Case>{
             {0, 5, latest},
             {3, 5, latest},
             // A newer program's file, or one whose version reads negative, is used as it is.
             {6, 6, {"table own"}},
             {-1, -1, {"table own"}},
         }) {
        SCOPED_TRACE(version);
        TempFolder folder;
        auto path = folder / "data.sqlite";
        if (version == 3) {
            auto older = open_bare(path);
            // Applying the first three steps leaves the file as a program at version 3 would. The
            // connection lives only in this branch, so it is closed before DataDb::open.
            ASSERT_TRUE(platform::sqlite::migrate(older, schema_steps().first(3)).ok());
        } else if (version != 0) {
            auto newer = open_bare(path);
            ASSERT_TRUE(newer.execute_batch("CREATE TABLE own (value TEXT);").ok());
            // Only the version number is set; the file holds none of the program's tables, so a
            // step run by mistake would show up among the schema objects.
            ASSERT_TRUE(newer.set_pragma("user_version", version).ok());
        }
        auto db = DataDb::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message;
        EXPECT_EQ(read_value<std::int64_t>(**db, "PRAGMA user_version"), version_after);
        EXPECT_EQ(schema_objects(**db), objects);
    }
}

TEST(DataDb, TheLastStepIndexesEachPassageWithItsDocumentsNameWithoutTheExtension) {
    TempFolder folder;
    auto path = folder / "data.sqlite";
    {
        auto bare = open_bare(path);
        ASSERT_TRUE(platform::sqlite::migrate(bare, schema_steps().first(3)).ok());
        // The rows go in under the older schema and name no context, so the contexts read below
        // were filled in by the migration.
        auto filled = bare.execute_batch(R"(
            INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (1, 'Papers', 0, 0);
            INSERT INTO x_documents (id, dataset_id, name, kind, created_at) VALUES
                (1, 1, 'annual.final.pdf', 'document', 0),
                (2, 1, '.notes', 'document', 0),
                (3, 1, 'README', 'document', 0),
                (4, 1, 'v2..txt', 'document', 0);
            INSERT INTO x_passages (id, document_id, position, text) VALUES
                (11, 1, 0, 'Revenue is growing.'),
                (12, 2, 0, 'Remember the milk.'),
                (13, 3, 0, 'How to build.'),
                (14, 4, 0, 'Second version.');)");
        ASSERT_TRUE(filled.ok()) << filled.error().message;
    }
    auto db = DataDb::open(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    // Only the last extension goes: "annual.final.pdf" gives "annual.final". A leading dot starts
    // no extension, so ".notes" stays whole, and "v2..txt" loses the dot left at its end as well,
    // giving "v2".
    auto contexts = (*db)->with([](Connection& connection) {
        return connection.query_all(
            "SELECT context FROM x_passages ORDER BY id",
            [](platform::sqlite::Statement& row) { return row.get<std::string>(0); });
    });
    EXPECT_EQ(contexts.value(),
              (std::vector<std::string>{"annual.final", ".notes", "README", "v2"}));
    // A document from before the migration comes out as not pinned.
    EXPECT_EQ(read_value<std::int64_t>(**db, "SELECT pinned FROM x_documents WHERE id = 1"), 0);

    // The rebuilt index finds a passage by a word of its document's name alone, and keeps up
    // with later changes through its triggers.
    auto matches = [&](const std::string& query) {
        // Answers the ids of the matching passages, since the index uses them as its row ids. The
        // query is bound as a parameter, so its text can't change the statement.
        return (*db)
            ->with([&](Connection& connection) {
                return connection.query_all(
                    "SELECT rowid FROM x_passages_fts WHERE x_passages_fts MATCH ?1 ORDER BY rowid",
                    [](platform::sqlite::Statement& row) { return row.get<std::int64_t>(0); },
                    query);
            })
            .value();
    };
    EXPECT_EQ(matches("final"), std::vector<std::int64_t>{11});
    // "grows" and the stored "growing" are both reduced to "grow" by the porter stemmer.
    EXPECT_EQ(matches("grows"), std::vector<std::int64_t>{11}) << "words are stemmed";
    // Changes the table and never the index, so the results below hold only if the triggers both
    // add the new words and take out the old: "budget" now finds passage 13, while "readme" and
    // "final" find nothing.
    auto changed = (*db)->with([](Connection& connection) {
        return connection.execute_batch(
            "UPDATE x_passages SET context = 'budget' WHERE id = 13; "
            "DELETE FROM x_passages WHERE id = 11;");
    });
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    EXPECT_EQ(matches("budget"), std::vector<std::int64_t>{13});
    EXPECT_EQ(matches("readme"), std::vector<std::int64_t>{});
    EXPECT_EQ(matches("final"), std::vector<std::int64_t>{});
    // The tokenizer is part of the stored CREATE statement. M* adds combining marks to the
    // characters that belong to a word, so a word written with them isn't split there.
    EXPECT_NE(
        read_value<std::string>(**db, "SELECT sql FROM sqlite_master WHERE name = 'x_passages_fts'")
            .find(R"(tokenize="porter unicode61 categories 'L* N* Co M*'")"),
        std::string::npos);
}

}  // namespace
}  // namespace talvoria::data
