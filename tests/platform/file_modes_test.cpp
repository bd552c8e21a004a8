#include "platform/file_modes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(PrivateFolders, AreMadeOrNarrowedForTheUserAlone) {
    testing::TempFolder home;
    fs::permissions(home.path(), fs::perms(0755));
    // A new folder, with a parent that is missing too.
    ASSERT_TRUE(make_private_folder(home / "new" / "app").ok());
    EXPECT_EQ(mode_of(home / "new" / "app"), 0700);
    // A folder an older version left open to everyone, with a file and a folder inside.
    fs::create_directories(home / "old" / "inside");
    fs::permissions(home / "old", fs::perms(0775));
    fs::permissions(home / "old" / "inside", fs::perms(0755));
    ASSERT_TRUE(make_private_folder(home / "old").ok());
    EXPECT_EQ(mode_of(home / "old"), 0700);
    EXPECT_EQ(mode_of(home / "old" / "inside"), 0755);
    // A folder the user keeps narrower stays so.
    fs::create_directories(home / "narrow");
    fs::permissions(home / "narrow", fs::perms(0500));
    ASSERT_TRUE(make_private_folder(home / "narrow").ok());
    EXPECT_EQ(mode_of(home / "narrow"), 0500);
    fs::permissions(home / "narrow", fs::perms(0700));

    std::ofstream(home / "file") << "x";
    auto refused = make_private_folder(home / "file" / "app");
    EXPECT_FALSE(refused.ok());
}

// Under the application's own mask (077), what it writes into its own folders is the user's alone,
// and what it writes into the user's folders is made with the user's mask, as the user's other
// programs make it; a file it replaces keeps its mode.
TEST(NewEntries, TakeTheApplicationsMaskInItsFoldersAndTheUsersElsewhere) {
    const mode_t own_mask = ::umask(022);
    keep_users_file_mode_mask();
    testing::TempFolder home;
    ASSERT_TRUE(make_private_folder(home / "data").ok());
    fs::create_directories(home / "project");
    fs::permissions(home / "project", fs::perms(0755));

    struct Case {
        fs::path folder;
        mode_t file;
        mode_t folders;
    };
    const Case cases[] = {
        {home / "data", 0600, 0700},
        {home / "project", 0644, 0755},
    };
    const std::string bytes = "contents";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.folder.string());
        ASSERT_TRUE(write_file_atomic(test.folder / "atomic.txt", bytes).ok());
        EXPECT_EQ(mode_of(test.folder / "atomic.txt"), test.file);
        ASSERT_TRUE(write_file(test.folder / "plain.txt",
                               {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                               ExistingFile::Fail, 0666)
                        .ok());
        EXPECT_EQ(mode_of(test.folder / "plain.txt"), test.file);
        ASSERT_TRUE(create_folders(test.folder / "a" / "b").ok());
        EXPECT_EQ(mode_of(test.folder / "a"), test.folders);
        EXPECT_EQ(mode_of(test.folder / "a" / "b"), test.folders);
        FileDescriptor folder(::open(test.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(create_folders_beneath(folder.get(), "c/d").ok());
        EXPECT_EQ(mode_of(test.folder / "c"), test.folders);
        EXPECT_EQ(mode_of(test.folder / "c" / "d"), test.folders);
    }
    // A file of the user's that is replaced keeps its mode, in either place.
    fs::permissions(home / "project" / "atomic.txt", fs::perms(0640));
    ASSERT_TRUE(write_file_atomic(home / "project" / "atomic.txt", "new contents").ok());
    EXPECT_EQ(mode_of(home / "project" / "atomic.txt"), 0640);

    ::umask(own_mask);
    keep_users_file_mode_mask();
    ::umask(own_mask);
}

}  // namespace
}  // namespace talvoria::platform
