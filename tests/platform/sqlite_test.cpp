/*
 * Runs the SQLite wrapper against real database files and compares results and error messages
 * exactly, so a change in the wording of an error fails here as surely as a change in behaviour.
 * Each test creates its own folder and declares it before its connections, so the folder outlives
 * them. Setup goes through `open_file` and `execute_batch`; the step under test then returns a
 * result whose success is asserted before its value or error is read. Where writes may have been
 * undone or never made, a later query on the same connection shows which rows remain.
 */
#include "platform/sqlite.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace talvoria::platform::sqlite {
namespace {

using testing::TempFolder;

// Turns a failed open into an exception, which ends the test at that point. Tests about failing to
// open therefore call `Connection::open` directly. Only the access mode is set here; other options
// keep their defaults.
Connection open_file(const std::filesystem::path& path, Access access = Access::ReadWriteCreate) {
    OpenOptions options;
    options.access = access;
    auto connection = Connection::open(path, options);
    if (!connection.ok())
        throw std::runtime_error(connection.error().message);
    return std::move(connection).value();
}

// The table name is formatted into the SQL text because SQLite parameters can stand for values but
// not for names. Pass only fixed names.
std::int64_t count_rows(Connection& connection, std::string_view table) {
    return connection.query_value<std::int64_t>(fmt::format("SELECT count(*) FROM {}", table))
        .value();
}

TEST(SqliteOpen, CreatesOnlyWhenAskedAndReportsTheLibrarysText) {
    TempFolder dir;
    auto missing = Connection::open(dir / "missing.db", {.access = Access::ReadWrite});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));

    auto created = open_file(dir / "new.db");
    ASSERT_TRUE(created.execute_batch("CREATE TABLE t (x INTEGER)").ok());
    EXPECT_TRUE(std::filesystem::exists(dir / "new.db"));

    // Opening succeeds even though writing is not allowed; the refusal comes only when a statement
    // tries to write.
    auto read_only = open_file(dir / "new.db", Access::ReadOnly);
    auto refused = read_only.execute("INSERT INTO t (x) VALUES (1)");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "attempt to write a readonly database");
}

TEST(SqliteOpen, BusyTimeoutZeroFailsAtOnceOnAnotherConnectionsLock) {
    TempFolder dir;
    auto holder = open_file(dir / "a.db");
    // BEGIN IMMEDIATE takes the write lock at once. A plain BEGIN would take no lock until the
    // first read or write, and the insert from `other` would succeed. `holder` must stay open with
    // its transaction until that insert has been tried.
    ASSERT_TRUE(holder.execute_batch("CREATE TABLE t (x INTEGER); BEGIN IMMEDIATE;").ok());
    auto other = open_file(dir / "a.db");
    auto refused = other.execute("INSERT INTO t (x) VALUES (1)");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "database is locked");
}

TEST(SqliteStatement, BindsNumberedParametersByNumberNotByPosition) {
    TempFolder dir;
    auto connection = open_file(dir / "a.db");
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (a TEXT, b INTEGER, c, d INTEGER)").ok());
    // ?2 appears before ?1 in the text; the values still go by number.
    auto changed = connection.execute("INSERT INTO t (b, a, c, d) VALUES (?2, ?1, ?3, ?4)",
                                      std::string("first"), std::int64_t{7},
                                      std::optional<std::string>(), true);
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    EXPECT_EQ(*changed, 1);

    auto row = connection.query_one("SELECT a, b, c, d FROM t",
                                    [](Statement& statement) -> Result<std::string> {
                                        // Column indexes count from 0, while the parameter numbers
                                        // above count from 1. The empty optional was stored as
                                        // NULL and reads back without a value, giving "false"; the
                                        // bound `true` reads back as the integer 1.
                                        auto a = TRY(statement.get<std::string>(0));
                                        auto b = TRY(statement.get<std::int64_t>(1));
                                        auto c = TRY(statement.get<std::optional<std::string>>(2));
                                        auto d = TRY(statement.get<std::int64_t>(3));
                                        return fmt::format("{} {} {} {}", a, b, c.has_value(), d);
                                    });
    ASSERT_TRUE(row.ok()) << row.error().message;
    EXPECT_EQ(*row, "first 7 false 1");
}

TEST(SqliteStatement, TypedReadsRefuseAColumnOfAnotherType) {
    TempFolder dir;
    auto connection = open_file(dir / "a.db");
    // The columns have no declared type, so SQLite stores each value as given. A TEXT column would
    // turn the 5 into text, and the string read below would succeed.
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (label, flag)").ok());
    ASSERT_TRUE(connection.execute("INSERT INTO t VALUES ('seven', 5)").ok());

    auto as_integer = connection.query_value<std::int64_t>("SELECT label FROM t");
    ASSERT_FALSE(as_integer.ok());
    EXPECT_EQ(as_integer.error().message,
              "column `label` (index 0) holds text, expected an integer");

    auto as_text = connection.query_value<std::string>("SELECT flag FROM t");
    ASSERT_FALSE(as_text.ok());
    EXPECT_EQ(as_text.error().message, "column `flag` (index 0) holds an integer, expected text");

    auto as_flag = connection.query_value<bool>("SELECT flag FROM t");
    ASSERT_TRUE(as_flag.ok());
    EXPECT_TRUE(*as_flag);  // any non-zero integer
}

TEST(SqliteStatement, SingleRowReadsWithoutARowAnswerTheNoRowsText) {
    TempFolder dir;
    auto connection = open_file(dir / "a.db");
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (x INTEGER)").ok());
    auto none = connection.query_value<std::int64_t>("SELECT x FROM t WHERE x = ?1", 3);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "Query returned no rows");

    auto all = connection.query_all("SELECT x FROM t",
                                    [](Statement& row) { return row.get<std::int64_t>(0); });
    ASSERT_TRUE(all.ok());
    // For a list, no rows is a success with an empty vector, unlike the single-row read above.
    EXPECT_TRUE(all->empty());
}

TEST(SqliteStatement, AListStopsAtTheFirstRowThatCannotBeRead) {
    TempFolder dir;
    auto connection = open_file(dir / "a.db");
    ASSERT_TRUE(
        connection.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1), ('two'), (3);")
            .ok());
    // Ordering by rowid gives the rows in the order inserted, so 1 is read before 'two' fails. The
    // caller gets only the error, not the rows read so far.
    auto all = connection.query_all("SELECT x FROM t ORDER BY rowid",
                                    [](Statement& row) { return row.get<std::int64_t>(0); });
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().message, "column `x` (index 0) holds text, expected an integer");
}

TEST(SqliteConnection, BatchStopsAtTheFirstFailingStatementWithTheLibrarysMessage) {
    TempFolder dir;
    auto connection = open_file(dir / "a.db");
    auto failed = connection.execute_batch(
        "CREATE TABLE t (x INTEGER UNIQUE);\n"
        "INSERT INTO t VALUES (1);\n"
        "INSERT INTO t VALUES (1);\n"
        "INSERT INTO t VALUES (2);");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "UNIQUE constraint failed: t.x");
    // One row shows both halves of the rule: the first insert stays although the batch failed, and
    // the insert of 2 after the failure never ran.
    EXPECT_EQ(count_rows(connection, "t"), 1);
}

TEST(SqliteConnection, PragmasReadAndWriteIntegers) {
    TempFolder dir;
    auto connection = open_file(dir / "a.db");
    EXPECT_EQ(connection.pragma_int("user_version").value(), 0);
    ASSERT_TRUE(connection.set_pragma("user_version", 12).ok());
    EXPECT_EQ(connection.pragma_int("user_version").value(), 12);
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
    TempFolder dir;
    auto connection = open_file(dir / "a.db");
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (x INTEGER)").ok());
    {
        auto transaction = Transaction::begin(connection).value();
        ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (1)").ok());
        EXPECT_TRUE(connection.in_transaction());
    }
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(count_rows(connection, "t"), 0);
    {
        // Beginning again on the same connection also shows that the rollback left it usable.
        auto transaction = Transaction::begin(connection).value();
        ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (2)").ok());
        ASSERT_TRUE(transaction.commit().ok());
    }
    EXPECT_EQ(count_rows(connection, "t"), 1);
}

// SQLite refuses a BEGIN inside an open transaction, so the inner ones must work within the outer
// one. Row 2 goes when its scope ends uncommitted, row 3 is kept by its commit, and row 1 belongs
// to the outer transaction, leaving 1 and 3.
TEST(SqliteTransaction, NestedOneRollsBackOnlyItsOwnWrites) {
    TempFolder dir;
    auto connection = open_file(dir / "a.db");
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (x INTEGER)").ok());
    auto outer = Transaction::begin(connection).value();
    ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (1)").ok());
    {
        auto inner = Transaction::begin(connection).value();
        ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (2)").ok());
    }
    {
        auto inner = Transaction::begin(connection).value();
        ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (3)").ok());
        ASSERT_TRUE(inner.commit().ok());
    }
    EXPECT_TRUE(connection.in_transaction());  // committing the inner one ends nothing
    ASSERT_TRUE(outer.commit().ok());
    auto values = connection.query_all("SELECT x FROM t ORDER BY x",
                                       [](Statement& row) { return row.get<std::int64_t>(0); });
    EXPECT_EQ(values.value(), (std::vector<std::int64_t>{1, 3}));
}

}  // namespace
}  // namespace talvoria::platform::sqlite
