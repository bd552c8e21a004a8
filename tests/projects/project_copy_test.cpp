/*
 * Checks how a project folder becomes a throwaway copy: which entries are copied, linked or left
 * out, how staged changes land in the copy, and how copies go away again. The tests share a
 * fixture with a project and a folder for copies, both under one temporary folder. Each fills the
 * project, makes or hand-builds copies, and then looks at the disk on both sides, since work on a
 * copy must leave the project unchanged. A copy lives as long as the object that holds it, so
 * scopes and assignments decide when folders vanish.
 */
#include "projects/project_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/headless_app.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::project_copy {
namespace {

using project_changes::Change;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// A file of `size` bytes that takes no room on disk.
void write_sparse(const fs::path& file, std::uint64_t size) {
    fs::create_directories(file.parent_path());
    int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    // Growing an empty file this way leaves a hole that reads as zeros, so a file at the size
    // limit costs next to nothing. A failed assertion here returns only from this helper, and the
    // calling test goes on.
    ASSERT_EQ(::ftruncate(descriptor, static_cast<off_t>(size)), 0);
    ::close(descriptor);
}

bool is_link(const fs::path& path) {
    // The status is taken of the entry itself, so a link counts as one even when its target is
    // missing.
    return fs::is_symlink(fs::symlink_status(path));
}

class TestCopies : public ::testing::Test {
protected:
    // Only the project is created here. The folder for copies doesn't exist yet, so making the
    // first copy has to create it.
    TestCopies() { fs::create_directories(project); }

    // Resolves links in the temporary path itself, so that the targets of a copy's links can be
    // compared with it as plain paths. The project must exist, or canonical throws.
    fs::path root() const { return fs::canonical(project); }
    std::vector<std::string> copies_left() const {
        std::vector<std::string> names;
        if (fs::exists(copies))
            for (const auto& entry : fs::directory_iterator(copies))
                names.push_back(entry.path().filename());
        // A directory iterator promises no order, so the names are sorted to compare with a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder folder;
    fs::path project = folder / "project";
    fs::path copies = folder / "app" / "data" / "test-copies";
};

// Place decides as well as name: node_modules is linked at any depth tried here, while vendor is
// linked and dist left out only at the top, and src/vendor and src/dist are copied like other
// folders. The project's own symbolic links are left out.
TEST_F(TestCopies, LinkDependenciesLeaveOutBuildsAndCopyTheRest) {
    write_file(project / "src" / "main.ts", "main");
    write_file(project / "node_modules" / "a" / "index.js", "a");
    write_file(project / "src" / "node_modules" / "b" / "index.js", "b");
    write_file(project / "vendor" / "lib.rb", "top vendor");
    write_file(project / "src" / "vendor" / "lib.rb", "inner vendor");
    write_file(project / "dist" / "out.js", "built");
    write_file(project / "src" / "dist" / "keep.js", "kept");
    write_file(project / ".git" / "HEAD", "ref");
    write_file(project / "src" / "__pycache__" / "x.pyc", "cache");
    write_file(project / "run.sh", "#!/bin/sh\n");
    fs::permissions(project / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink(project / "run.sh", project / "link-to-file");
    fs::create_directory_symlink(project / "src", project / "link-to-folder");
    // The size limit is inclusive: a file of exactly the limit is copied, and one byte more leaves
    // it out.
    write_sparse(project / "exact.bin", k_copied_file_limit);
    write_sparse(project / "over.bin", k_copied_file_limit + 1);

    auto copy = TestCopy::make(root(), copies, {});
    ASSERT_TRUE(copy.ok()) << copy.error().message;
    const fs::path& made = copy->folder();
    EXPECT_EQ(made.parent_path(), fs::canonical(copies));
    // "copy-" is 5 characters, so the whole name has 17.
    EXPECT_EQ(made.filename().string().size(), std::string("copy-").size() + 12);
    EXPECT_EQ(copy->shown(), made.string());

    struct Expected {
        std::string path;
        enum { Linked, Copied, Absent } state;
    };
    const std::vector<Expected> expected = {
        {"src/main.ts", Expected::Copied},       {"node_modules", Expected::Linked},
        {"src/node_modules", Expected::Linked},  {"vendor", Expected::Linked},
        {"src/vendor/lib.rb", Expected::Copied}, {"dist", Expected::Absent},
        {"src/dist/keep.js", Expected::Copied},  {".git", Expected::Absent},
        {"src/__pycache__", Expected::Absent},   {"link-to-file", Expected::Absent},
        {"link-to-folder", Expected::Absent},    {"exact.bin", Expected::Copied},
        {"over.bin", Expected::Absent},
    };
    for (const auto& entry : expected) {
        auto path = made / entry.path;
        switch (entry.state) {
            case Expected::Linked:
                EXPECT_TRUE(is_link(path)) << entry.path;
                EXPECT_EQ(fs::read_symlink(path), root() / entry.path);
                break;
            case Expected::Copied:
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << entry.path;
                // Sizes are compared rather than contents, which keeps the check of the large
                // sparse file cheap.
                EXPECT_EQ(fs::file_size(path), fs::file_size(project / entry.path));
                break;
            case Expected::Absent:
                // Looks at the entry without following it, so a dangling link left in the copy
                // would fail here too.
                EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << entry.path;
                break;
        }
    }
    EXPECT_NE(fs::status(made / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);

    // A value, not a reference: `made` refers into the copy, which the next line destroys.
    auto where = made;
    // Putting an error in its place destroys the held copy, and that removes its folder. The
    // linked dependency folders must lose only their links, which the reads below confirm.
    copy = Result<TestCopy>(Error("released"));
    EXPECT_FALSE(fs::exists(where));
    EXPECT_EQ(read_file(project / "node_modules" / "a" / "index.js"), "a");
    EXPECT_EQ(read_file(project / "src" / "node_modules" / "b" / "index.js"), "b");
}

TEST_F(TestCopies, StagedChangesAreWrittenIntoTheCopyOnly) {
    write_file(project / "src" / "old.ts", "old");
    write_file(project / "src" / "gone" / "node_modules" / "dep" / "index.js", "dependency");
    write_file(project / "src" / "gone" / "file.ts", "file");
    write_file(project / "node_modules" / "x" / "index.js", "x");

    using project_changes::Delete;
    using project_changes::Folder;
    using project_changes::Move;
    using project_changes::Write;
    // The moved file keeps its text "old", whatever the move's third field says. Deleting a path
    // that isn't there is no error, and deleting src/gone takes away a folder that holds a link to
    // the project's dependencies.
    std::vector<Change> changes = {
        {Write{"src/new/file.ts", "new text", std::nullopt}},
        {Folder{"empty/inside"}},
        {Move{"src/old.ts", "moved/here/old.ts", "ignored"}},
        {Delete{"does/not/exist", std::nullopt}},
        {Delete{"src/gone", std::nullopt}},
        {Write{"src/vendor/lib.rb", "accepted", std::nullopt}},
    };
    auto copy = TestCopy::make(root(), copies, changes);
    ASSERT_TRUE(copy.ok()) << copy.error().message;
    const auto& made = copy->folder();
    EXPECT_EQ(read_file(made / "src" / "new" / "file.ts"), "new text");
    EXPECT_TRUE(fs::is_directory(made / "empty" / "inside"));
    EXPECT_EQ(read_file(made / "moved" / "here" / "old.ts"), "old");
    EXPECT_FALSE(fs::exists(made / "src" / "old.ts"));
    EXPECT_FALSE(fs::exists(made / "src" / "gone"));
    EXPECT_EQ(read_file(made / "src" / "vendor" / "lib.rb"), "accepted");
    // The project itself is as it was, its dependency folder inside the deleted one too.
    EXPECT_EQ(read_file(project / "src" / "old.ts"), "old");
    // Fails if the deletion went through the link in the copy and emptied the real folder.
    EXPECT_EQ(read_file(project / "src" / "gone" / "node_modules" / "dep" / "index.js"),
              "dependency");
    EXPECT_FALSE(fs::exists(project / "src" / "new"));

    // The path alone decides: this project has no vendor or .venv folder, yet both are refused.
    // Backslashes separate folders too, so the last path is seen as lying in .venv below a.
    for (std::string refused : {"node_modules/x/index.js", "vendor/lib.rb", "a\\.venv\\b.py"}) {
        auto refusing = TestCopy::make(root(), copies, {{Write{refused, "x", std::nullopt}}});
        ASSERT_FALSE(refusing.ok()) << refused;
        EXPECT_EQ(refusing.error().message,
                  refused +
                      " is inside a dependency folder, which a test copy shares with the "
                      "project.");
    }
    EXPECT_EQ(read_file(project / "node_modules" / "x" / "index.js"), "x");
    auto outside = TestCopy::make(root(), copies, {{Write{"../escape.ts", "x", std::nullopt}}});
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().message, "Paths stay inside the project: \"..\" isn't allowed.");
    // The refused attempts left no folders behind; the one remaining belongs to `copy`, still in
    // scope.
    EXPECT_EQ(copies_left().size(), 1U);
}

TEST_F(TestCopies, TooManyFilesLeaveNoCopy) {
    for (std::uint64_t number = 0; number < k_copy_file_count_limit; ++number)
        write_file(project / ("d" + std::to_string(number / 1000)) / std::to_string(number), "");
    // A file that is too large to copy doesn't count, so the project is still exactly at the limit
    // and the first copy succeeds.
    write_sparse(project / "over.bin", k_copied_file_limit + 1);
    {
        auto copy = TestCopy::make(root(), copies, {});
        ASSERT_TRUE(copy.ok()) << copy.error().message;
    }
    write_file(project / "one-more", "");
    auto copy = TestCopy::make(root(), copies, {});
    ASSERT_FALSE(copy.ok());
    EXPECT_EQ(copy.error().message,
              "This project is too big for a test copy (over 50,000 files or 1 GB besides "
              "dependency and build folders). Turn off \"Check changes in a test copy\" in its "
              "settings.");
    // The first copy went at the end of its block, so an empty list shows that the failed one
    // cleaned up after itself.
    EXPECT_EQ(copies_left(), std::vector<std::string>());
}

// Builds the folder by hand, with a link to a folder and one to a file, to try the removal apart
// from the making.
TEST_F(TestCopies, RemovingACopyNeverFollowsItsLinks) {
    write_file(project / "node_modules" / "a" / "index.js", "a");
    fs::path copy = folder / "copy";
    write_file(copy / "deep" / "file", "x");
    fs::create_directory_symlink(project / "node_modules", copy / "deep" / "node_modules");
    fs::create_symlink(project / "node_modules" / "a" / "index.js", copy / "file-link");
    remove_copy(copy);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(read_file(project / "node_modules" / "a" / "index.js"), "a");
    // Removing a folder that doesn't exist must pass quietly.
    remove_copy(folder / "never-there");
}

TEST_F(TestCopies, SweepsSpareLiveCopiesAndOtherProjectsBuildFolders) {
    shell::HeadlessApp app(folder / "app");
    // Everything below rests on the app and the fixture meaning the same folder, so a mismatch
    // ends the test.
    ASSERT_EQ(copies_dir(app), copies);
    write_file(project / "a.txt", "a");
    for (std::string name : {"copy-000000000001", "copy-000000000002", "target-one", "target-two"})
        write_file(copies / name / "x", "x");
    write_file(copies / "copy-plain-file", "not a folder");
    // Held until the end of the test, since a released copy would be gone whatever the sweeps do.
    auto live = TestCopy::make(root(), copies, {});
    ASSERT_TRUE(live.ok());
    auto live_name = live->folder().filename().string();

    // Without a name, only the leftover copy folders go. Both target folders stay, and so does the
    // plain file, though its name begins like a copy's.
    sweep(app, std::nullopt);
    auto expected =
        std::vector<std::string>{"copy-plain-file", live_name, "target-one", "target-two"};
    // The live copy's name isn't known beforehand, so its place in the order isn't either.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(copies_left(), expected);

    write_file(copies / "copy-000000000003" / "x", "x");
    // With the name "one", target-one goes along with the new leftover copy, while target-two
    // stays.
    sweep(app, std::string("one"));
    expected = {"copy-plain-file", live_name, "target-two"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(copies_left(), expected);
    EXPECT_EQ(read_file(live->folder() / "a.txt"), "a");
}

}  // namespace
}  // namespace talvoria::project_copy
