/*
 * Checks move_old_data_dir and move_old_db against real files, in a folder made for each test.
 * SetUp builds an empty root, the test writes files under the former names and calls the function,
 * and TearDown deletes the root with all it holds. The assertions look at former and current paths
 * alike, since a move has to fill one and empty the other, or leave both as they were.
 */
#include "app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app_id.hpp"

namespace talvoria {
namespace {

namespace fs = std::filesystem;

class FormerName : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name keeps the folders of different tests apart. Runs with the same seed get
        // the same path again.
        root = fs::temp_directory_path() /
               ("talvoria-former-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Files left by a run that ended before TearDown would make a target look taken, so they
        // go first.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    static void write(const fs::path& path, const std::string& text) {
        // Opening a file for writing doesn't create its folders. The temporary stream below closes
        // at the end of its statement, so the text can be read back right away.
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        // A file that can't be opened reads as an empty text, so a missing file fails a comparison
        // instead of throwing.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path root;
};

TEST_F(FormerName, FolderMovesOnlyIntoAMissingReleaseFolder) {
    auto current = root / std::string(release_app_id());
    auto former = root / "com.vellisk.desktop";
    write(former / "vellisk.db", "chats");

    move_old_data_dir(current);
    EXPECT_EQ(read(current / "vellisk.db"), "chats");
    EXPECT_FALSE(fs::exists(former));

    // Both present: nothing moves, the former folder stays untouched.
    write(former / "other", "kept");
    move_old_data_dir(current);
    EXPECT_EQ(read(former / "other"), "kept");
    EXPECT_FALSE(fs::exists(current / "other"));
}

TEST_F(FormerName, FolderOfAnotherIdentifierNeverMoves) {
    auto development = root / (std::string(release_app_id()) + ".dev");
    write(root / "com.vellisk.desktop" / "vellisk.db", "chats");
    move_old_data_dir(development);
    EXPECT_FALSE(fs::exists(development));
    EXPECT_TRUE(fs::exists(root / "com.vellisk.desktop" / "vellisk.db"));
}

TEST_F(FormerName, DatabaseMovesWithItsLog) {
    write(root / "vellisk.db", "main");
    write(root / "vellisk.db-wal", "log");
    move_old_db(root);
    EXPECT_EQ(read(root / "talvoria.db"), "main");
    EXPECT_EQ(read(root / "talvoria.db-wal"), "log");
    EXPECT_FALSE(fs::exists(root / "talvoria.db-shm"));
    EXPECT_FALSE(fs::exists(root / "vellisk.db"));
}

TEST_F(FormerName, DatabaseStaysWhenEitherNameIsMissingOrTaken) {
    write(root / "vellisk.db-wal", "log only");
    move_old_db(root);
    EXPECT_FALSE(fs::exists(root / "talvoria.db-wal"));

    write(root / "vellisk.db", "former");
    write(root / "talvoria.db", "current");
    move_old_db(root);
    EXPECT_EQ(read(root / "talvoria.db"), "current");
    EXPECT_EQ(read(root / "vellisk.db"), "former");
}

TEST_F(FormerName, DatabaseIsNeverSeparatedFromItsLog) {
    write(root / "vellisk.db", "main");
    write(root / "vellisk.db-wal", "log");
    // A folder in the log's place makes its rename fail after the main file has moved.
    fs::create_directories(root / "talvoria.db-wal" / "occupied");
    // The log can't be renamed onto a folder that isn't empty, so the main file has to come back.
    move_old_db(root);
    EXPECT_EQ(read(root / "vellisk.db"), "main");
    EXPECT_EQ(read(root / "vellisk.db-wal"), "log");
    EXPECT_FALSE(fs::exists(root / "talvoria.db"));
}

}  // namespace
}  // namespace talvoria
