#include "platform/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::platform {
namespace {

namespace fs = std::filesystem;
using BeneathOpener = std::function<Result<FileDescriptor, SystemError>(int, const fs::path&, int)>;

// A folder with a file, a folder link and a file link that both lead out of it, and a link that
// stays inside.
class Beneath : public ::testing::Test {
protected:
    Beneath() {
        testing::write_file(top / "inside" / "a" / "file.txt", "inside");
        testing::write_file(outside / "file.txt", "outside");
        fs::create_directory_symlink(outside, top / "inside" / "out");
        fs::create_symlink(outside / "file.txt", top / "inside" / "alias.txt");
        fs::create_directory_symlink("a", top / "inside" / "near");
        root = open_folder_without_links(top / "inside").value();
    }

    // The openers under test: the kernel's where it has it, and the walk that stands in for it.
    std::vector<std::pair<std::string, BeneathOpener>> openers() const {
        return {{"openat2", [](int folder, const fs::path& path,
                               int flags) { return open_beneath(folder, path, flags); }},
                {"walk", [](int folder, const fs::path& path, int flags) {
                     return open_beneath_by_walk(folder, path, flags);
                 }}};
    }

    testing::TempFolder temp;
    fs::path top = fs::canonical(temp.path());
    fs::path outside = top / "outside";
    FileDescriptor root;
};

TEST_F(Beneath, OpensPlainPathsAndRefusesEveryLinkOnTheWay) {
    struct Row {
        std::string path;
        int flags;
        int error;  // 0: opens
    };
    const Row rows[] = {
        {"a/file.txt", O_RDONLY, 0},
        {"a", O_RDONLY | O_DIRECTORY, 0},
        {"", O_PATH | O_DIRECTORY, 0},
        {"a/missing.txt", O_RDONLY, ENOENT},
        {"out/file.txt", O_RDONLY, ELOOP},
        {"out", O_PATH | O_DIRECTORY, ELOOP},
        {"out", O_PATH, ELOOP},
        {"alias.txt", O_RDONLY, ELOOP},
        {"alias.txt", O_WRONLY | O_TRUNC, ELOOP},
        {"near/file.txt", O_RDONLY, ELOOP},
        {"../outside/file.txt", O_RDONLY, EXDEV},
        {"out/new.txt", O_WRONLY | O_CREAT | O_EXCL, ELOOP},
    };
    for (const auto& [name, open] : openers()) {
        for (const auto& row : rows) {
            SCOPED_TRACE(name + " " + row.path);
            auto opened = open(root.get(), row.path, row.flags);
            if (row.error == 0) {
                EXPECT_TRUE(opened.ok()) << opened.error().number;
            } else {
                ASSERT_FALSE(opened.ok());
                EXPECT_EQ(opened.error().number, row.error);
                EXPECT_EQ(is_refused_link(opened.error()), row.error != ENOENT);
            }
        }
    }
    auto read = open_beneath(root.get(), "a/file.txt", O_RDONLY).value();
    EXPECT_EQ(read_whole_file(read.get()).value(), "inside");
    EXPECT_EQ(testing::read_file(outside / "file.txt"), "outside");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

TEST_F(Beneath, FoldersAreMadeOnlyBelowTheHeldFolder) {
    auto made = create_folders_beneath(root.get(), "a/b/c").value();
    EXPECT_EQ(made.made, (std::vector<fs::path>{"a/b", "a/b/c"}));
    EXPECT_TRUE(fs::is_directory(top / "inside" / "a" / "b" / "c"));
    // The innermost folder is the one made.
    ASSERT_TRUE(write_file_atomic_at(
                    made.innermost.get(), "x.txt",
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1),
                    ".x.tmp")
                    .ok());
    EXPECT_EQ(testing::read_file(top / "inside" / "a" / "b" / "c" / "x.txt"), "x");

    // A link on the way is refused before anything is made beyond it.
    auto through = create_folders_beneath(root.get(), "out/made/deeper");
    ASSERT_FALSE(through.ok());
    EXPECT_TRUE(is_refused_link(through.error()));
    EXPECT_FALSE(fs::exists(outside / "made"));

    // A failure half-way takes back the folders made so far.
    auto failed = create_folders_beneath(root.get(), "m1/m2/" + std::string(300, 'n'));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().number, ENAMETOOLONG);
    EXPECT_FALSE(fs::exists(top / "inside" / "m1"));
}

TEST_F(Beneath, TrashTakesTheEntryFromTheHeldFolderWhateverBecomesOfItsPath) {
    auto folder = open_beneath(root.get(), "a", O_PATH | O_DIRECTORY).value();
    // Another program moves the folder away and puts a link to the outside in its place.
    fs::rename(top / "inside" / "a", top / "inside" / "moved");
    fs::create_directory_symlink(outside, top / "inside" / "a");
    fs::path original = top / "inside" / "a" / "file.txt";

    ASSERT_TRUE(move_to_trash_at(folder.get(), "file.txt", original).ok());
    EXPECT_FALSE(fs::exists(top / "inside" / "moved" / "file.txt"));
    EXPECT_EQ(testing::read_file(outside / "file.txt"), "outside");
    fs::path trash = fs::path(g_get_user_data_dir()) / "Trash";
    EXPECT_EQ(testing::read_file(trash / "files" / "file.txt"), "inside");
    EXPECT_NE(
        testing::read_file(trash / "info" / "file.txt.trashinfo").find("Path=" + original.string()),
        std::string::npos);

    // A second item of the same name takes the next free name.
    testing::write_file(top / "inside" / "moved" / "file.txt", "again");
    ASSERT_TRUE(move_to_trash_at(folder.get(), "file.txt", original).ok());
    EXPECT_EQ(testing::read_file(trash / "files" / "file.txt.2"), "again");
    EXPECT_TRUE(fs::exists(trash / "info" / "file.txt.2.trashinfo"));
}

}  // namespace
}  // namespace talvoria::platform
