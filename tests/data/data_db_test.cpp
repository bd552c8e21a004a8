#include "data/data_db.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "support/temp_folder.hpp"

namespace talvoria::data {
namespace {

using testing::TempFolder;

TEST(DataDb, CreatesTheDatabaseWithItsLogAndKeepsWhatIsWritten) {
    TempFolder folder;
    auto path = folder / "data.sqlite";
    {
        auto db = DataDb::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message;
        EXPECT_EQ((*db)->files_folder(), folder / "data-files");
        auto mode = (*db)->with([](platform::sqlite::Connection& connection) {
            return connection.query_value<std::string>("PRAGMA journal_mode");
        });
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
        EXPECT_EQ(refused.error().message, "attempt to write a readonly database");
    }
    auto again = DataDb::open(path);
    ASSERT_TRUE(again.ok()) << again.error().message;
    auto count = (*again)->with([](platform::sqlite::Connection& connection) {
        return connection.query_value<std::int64_t>("SELECT count(*) FROM kept");
    });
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
    EXPECT_EQ(refused.error().message, "data storage error: no such table: missing");

    auto fails_half_way = [](platform::sqlite::Connection&) -> Status {
        throw std::runtime_error("stopped half-way");
    };
    EXPECT_THROW(static_cast<void>((*db)->with(fails_half_way)), std::runtime_error);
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
    std::ofstream(path) << std::string(4096, 'x');
    auto db = DataDb::open(path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message, "file is not a database");
}

}  // namespace
}  // namespace talvoria::data
