/*
 * Writes, reads and creates real files and folders, each test in a temporary folder of its own,
 * and checks both the answer and what is left on the disk. Contents are read back through the same
 * library that wrote them, while permissions and folder listings come straight from the system.
 * Failures are compared as whole sentences: the action, the path asked for and the system's
 * reason.
 */
#include "platform/fs.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace talvoria::platform {
namespace {

// Lists the names directly inside the folder, hidden ones included, so a forgotten temporary file
// shows up as an extra entry. Subfolders are named but not entered.
std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // The iterator promises no order, and the callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Fs, AtomicWriteCreatesAndReplacesWithoutLeavingTemporaryFiles) {
    testing::TempFolder folder;
    auto file = folder / "settings.json";

    ASSERT_TRUE(write_file_atomic(file, std::string_view("{\"a\":1}")).ok());
    EXPECT_EQ(read_file(file).value(), "{\"a\":1}");

    // The length is given because the text starts with a zero byte; without it the string would be
    // empty. The line-end characters show that nothing is translated on the way.
    const std::string binary("\0\xff\n\r", 4);
    ASSERT_TRUE(write_file_atomic(file, binary).ok());
    EXPECT_EQ(read_file(file).value(), binary);

    // Empty contents are a proper write: they replace the four bytes from before.
    ASSERT_TRUE(write_file_atomic(file, std::string_view()).ok());
    EXPECT_EQ(read_file(file).value(), "");

    // Checked after all three writes, one that created the file and two that replaced it.
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"settings.json"});
}

TEST(Fs, AtomicWriteKeepsTheFilesPermissions) {
    testing::TempFolder folder;
    auto file = folder / "secret.txt";
    std::ofstream(file) << "old";
    // Under a common mask of 022 a new file would get 0644, so a replacement that did not take
    // over the old mode would be noticed.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

    ASSERT_TRUE(write_file_atomic(file, std::string_view("new")).ok());
    struct stat status;
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type, which shares this field with the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(file).value(), "new");
}

TEST(Fs, FailuresNameThePathAndLeaveNothingBehind) {
    testing::TempFolder folder;
    std::ofstream(folder / "plain-file") << "x";
    ASSERT_TRUE(create_folders(folder / "a-folder").ok());

    // A missing parent is an error, not something the write creates.
    auto into_missing_folder =
        write_file_atomic(folder / "missing" / "f.txt", std::string_view("x"));
    ASSERT_FALSE(into_missing_folder.ok());
    EXPECT_EQ(into_missing_folder.error().message, "Could not write \"" +
                                                       (folder / "missing" / "f.txt").string() +
                                                       "\": No such file or directory");

    // The rename fails after the temporary file was written; it must be removed again.
    auto over_a_folder = write_file_atomic(folder / "a-folder", std::string_view("x"));
    ASSERT_FALSE(over_a_folder.ok());
    EXPECT_EQ(over_a_folder.error().message,
              "Could not write \"" + (folder / "a-folder").string() + "\": Is a directory");
    // Covers both failed writes: no temporary file remains, and "missing" was not created.
    EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"a-folder", "plain-file"}));

    auto missing = read_file(folder / "missing.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Could not read \"" + (folder / "missing.txt").string() +
                                           "\": No such file or directory");
    // Linux lets a folder be opened for reading and fails only the read itself, so this reaches a
    // different failure from the missing file above.
    auto a_folder = read_file(folder / "a-folder");
    ASSERT_FALSE(a_folder.ok());
    EXPECT_EQ(a_folder.error().message,
              "Could not read \"" + (folder / "a-folder").string() + "\": Is a directory");
}

TEST(Fs, CreateFoldersMakesParentsAndNamesTheBlockingPath) {
    testing::TempFolder folder;
    auto deep = folder / "a" / "b" / "c";
    ASSERT_TRUE(create_folders(deep).ok());
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(create_folders(deep).ok());  // already there

    std::ofstream(folder / "file") << "x";
    // A file stands where a parent folder is needed. The message names the whole path asked for,
    // ending in "file/sub", and the reason tells that a part of it is no folder.
    auto blocked = create_folders(folder / "file" / "sub");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message, "Could not create the folder \"" +
                                           (folder / "file" / "sub").string() +
                                           "\": Not a directory");
}

}  // namespace
}  // namespace talvoria::platform
