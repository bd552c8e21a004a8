/*
 * Exercises move_old_data_dir, move_old_db and announce_dropped_files on real files inside
 * temporary folders. Each move test lays out files under the former names, calls one function and
 * then looks at both the former and the current places, so lost, copied or half-moved data shows
 * up. The drop test runs the announcing task to its end on a small Runtime and inspects the events
 * that a HeadlessApp recorded.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/app_id.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/files.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class FormerName : public ::testing::Test {
protected:
    testing::TempFolder folder;
    // A reference into folder, which therefore has to be declared, and so built, before it.
    const fs::path& root = folder.path();
};

TEST_F(FormerName, FolderMovesOnlyIntoAMissingReleaseFolder) {
    auto current = root / std::string(release_app_id());
    auto former = root / "com.vellisk.desktop";
    write_file(former / "vellisk.db", "chats");

    move_old_data_dir(current);
    EXPECT_EQ(read_file(current / "vellisk.db"), "chats");
    EXPECT_FALSE(fs::exists(former));

    // Both present: nothing moves, the former folder stays untouched.
    write_file(former / "other", "kept");
    move_old_data_dir(current);
    EXPECT_EQ(read_file(former / "other"), "kept");
    EXPECT_FALSE(fs::exists(current / "other"));
}

TEST_F(FormerName, FolderOfAnotherIdentifierNeverMoves) {
    auto development = root / (std::string(release_app_id()) + ".dev");
    write_file(root / "com.vellisk.desktop" / "vellisk.db", "chats");
    // The target is missing here too, so only its identifier, the release one with .dev added,
    // keeps the former folder where it is.
    move_old_data_dir(development);
    EXPECT_FALSE(fs::exists(development));
    EXPECT_TRUE(fs::exists(root / "com.vellisk.desktop" / "vellisk.db"));
}

TEST_F(FormerName, DatabaseMovesWithItsLog) {
    write_file(root / "vellisk.db", "main");
    write_file(root / "vellisk.db-wal", "log");
    move_old_db(root);
    EXPECT_EQ(read_file(root / "talvoria.db"), "main");
    EXPECT_EQ(read_file(root / "talvoria.db-wal"), "log");
    EXPECT_FALSE(fs::exists(root / "talvoria.db-shm"));
    EXPECT_FALSE(fs::exists(root / "vellisk.db"));
}

TEST_F(FormerName, DatabaseStaysWhenEitherNameIsMissingOrTaken) {
    // A log without its main file is not moved. It stays in place, so the second half runs with a
    // complete former pair and a taken current name.
    write_file(root / "vellisk.db-wal", "log only");
    move_old_db(root);
    EXPECT_FALSE(fs::exists(root / "talvoria.db-wal"));

    write_file(root / "vellisk.db", "former");
    write_file(root / "talvoria.db", "current");
    move_old_db(root);
    EXPECT_EQ(read_file(root / "talvoria.db"), "current");
    EXPECT_EQ(read_file(root / "vellisk.db"), "former");
}

TEST_F(FormerName, DatabaseIsNeverSeparatedFromItsLog) {
    write_file(root / "vellisk.db", "main");
    write_file(root / "vellisk.db-wal", "log");
    // A folder in the log's place makes its rename fail after the main file has moved.
    fs::create_directories(root / "talvoria.db-wal" / "occupied");
    // The rename of the main file has to be undone once the log can't follow, which leaves both
    // under the former name.
    move_old_db(root);
    EXPECT_EQ(read_file(root / "vellisk.db"), "main");
    EXPECT_EQ(read_file(root / "vellisk.db-wal"), "log");
    EXPECT_FALSE(fs::exists(root / "talvoria.db"));
}

TEST(WindowDrop, AnnouncesTheFirstTenDroppedFilesInTheirOrder) {
    testing::TempFolder folder;
    std::vector<fs::path> paths;
    for (int index = 0; index < 12; ++index) {
        // Names count down from dropped-12 to dropped-1, so a list sorted by name would differ
        // from the order given. The ten announced are dropped-12 to dropped-3.
        paths.push_back(folder / ("dropped-" + std::to_string(12 - index) + ".txt"));
        std::ofstream(paths.back()) << "text";
    }
    shell::HeadlessApp app(folder.path());
    platform::Runtime runtime(1, 1);
    testing::run_task(runtime, announce_dropped_files(app, runtime, paths));

    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "attachments-dropped");
    ASSERT_TRUE(events[0].payload.is_array());
    ASSERT_EQ(events[0].payload.size(), 10u);
    for (std::size_t index = 0; index < 10; ++index)
        EXPECT_EQ(events[0].payload[index]["name"], paths[index].filename().string());
}

}  // namespace
}  // namespace talvoria
