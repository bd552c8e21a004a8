/*
 * Checks the folder walk against answers worked out another way: git itself decides which paths
 * ought to be hidden, and a plain recursive listing, pruned and sorted, gives the expected order.
 * For git's answer each row becomes a real repository in a temporary folder; the paths found on
 * disk go through visible_to_git, and the set it returns must equal what the walk yields, without
 * threads and with three. The other tests spell out their expected results by hand and cover
 * ignore files above the start, ignore files that are pipes or devices, and the matcher alone. A
 * git command and a POSIX shell are needed.
 */
#include "projects/walker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::walker {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// What git itself ignores below `root`: each path is asked of `git check-ignore`, and a path
// whose folder git ignores is hidden with it, since a walk never enters such a folder.
std::set<std::string> visible_to_git(const fs::path& root, const std::vector<std::string>& paths) {
    // The list of questions lies inside ".git", which both the listing and the walk leave out, so
    // it cannot turn up as a path to compare.
    auto list = root / ".git" / "asked.txt";
    std::string lines;
    for (const auto& path : paths)
        lines += path + "\n";
    write_file(list, lines);
    // check-ignore prints back those of the paths it reads that are ignored. With --no-index the
    // patterns alone decide, tracked or not, and the empty excludes file keeps the user's own
    // global ignore rules out of the answer. The paths stand in single quotes, so the folder's
    // name must not hold one.
    std::string command = "cd '" + root.string() +
                          "' && git -c core.excludesFile=/dev/null check-ignore --no-index "
                          "--stdin < '" +
                          list.string() + "'";
    std::set<std::string> ignored;
    FILE* pipe = popen(command.c_str(), "r");
    char line[4096];
    // If the command cannot be started, nothing is read and all paths count as visible. The exit
    // status is not used, since check-ignore also ends with a non-zero status when no path is
    // ignored.
    while (pipe && std::fgets(line, sizeof line, pipe)) {
        std::string path(line);
        if (!path.empty() && path.back() == '\n')
            path.pop_back();
        ignored.insert(path);
    }
    if (pipe)
        pclose(pipe);

    std::set<std::string> visible;
    for (const auto& path : paths) {
        bool hidden = false;
        // Looks up each leading part of the path, shortest first, then the whole: "logs/deep/two"
        // is tried as "logs", "logs/deep" and "logs/deep/two". At the last part find gives npos
        // and substr takes the full path. The break must come before the loop's step, because npos
        // + 1 wraps to 0 and the search would begin again.
        for (auto end = path.find('/'); !hidden; end = path.find('/', end + 1)) {
            hidden = ignored.contains(path.substr(0, end));
            if (end == std::string::npos)
                break;
        }
        if (!hidden)
            visible.insert(path);
    }
    return visible;
}

// Gives the paths relative to the start, in the form git was asked about them, so the two sets
// compare directly. A set hides order and repeats; the ordering test below looks at those.
std::set<std::string> walked(const fs::path& root, unsigned threads) {
    Settings settings;
    settings.threads = threads;
    // The listing put to git leaves ".git" out, so the walk has to as well. Refusing the folder
    // also keeps everything below it from being visited.
    settings.filter = [](const Entry& entry) {
        return !(entry.kind == Kind::Folder && entry.path.filename() == ".git");
    };
    std::set<std::string> paths;
    // The set is filled without a lock, which relies on the walk calling its visitor one call at a
    // time even when other threads read ahead.
    walk(root, settings, [&](const Entry& entry) {
        paths.insert(fs::relative(entry.path, root).string());
        return Next::Go;
    });
    return paths;
}

// Every row is a small repository: its ignore files, then the files whose fate git decides.
// Paths that end with "/" are empty folders.
struct Row {
    const char* name;
    // From a path below the repository to the text written there; ".git/info/exclude" is a
    // possible key too.
    std::map<std::string, std::string> ignore_files;
    std::vector<std::string> files;
};

TEST(Walker, HidesWhatGitIgnores) {
    // No row states what is hidden; git does. In "nested files", for example, "sub/y.tmp" falls to
    // the outer "*.tmp" while the inner "!keep.tmp" brings "sub/keep.tmp" back, and "/own.txt" is
    // tied to "sub", so "sub/deeper/own.txt" and the top "own.txt" stay visible. In "double
    // stars", "x**y" has no slash and acts within one name: it hides "xay" but not "x/y/y".
    const Row rows[] = {
        {"negation",
         {{".gitignore", "*.log\n!keep.log\n"}},
         {"a.log", "keep.log", "sub/b.log", "sub/keep.log", "notes.txt"}},
        {"anchoring",
         {{".gitignore", "/top.txt\nsub/mid.txt\n"}},
         {"top.txt", "sub/top.txt", "sub/mid.txt", "other/sub/mid.txt"}},
        {"double stars",
         {{".gitignore", "**/gen/\nlogs/**\na/**/z.txt\nx**y\n"}},
         {"gen/x", "src/gen/y", "logs/one", "logs/deep/two", "a/z.txt", "a/b/c/z.txt", "b/z.txt",
          "xay", "x/y/y"}},
        {"folders only",
         {{".gitignore", "cache/\n"}},
         {"cache/x", "src/cache", "src/cache2/x", "deep/cache/y"}},
        {"nested files",
         {{".gitignore", "*.tmp\nlocal.txt\n"}, {"sub/.gitignore", "!keep.tmp\n/own.txt\n"}},
         {"x.tmp", "sub/keep.tmp", "sub/y.tmp", "sub/local.txt", "local.txt", "sub/own.txt",
          "sub/deeper/own.txt", "own.txt"}},
        {"exclude file",
         {{".git/info/exclude", "secret-dir/\n*.bak\n"}, {".gitignore", "!important.bak\n"}},
         {"secret-dir/a", "x.bak", "important.bak", "sub/secret-dir/b", "kept.txt"}},
        {"classes, escapes and blanks",
         {{".gitignore",
           "# a comment\n\n[ab].txt\n[!0-9]x.md\n\\#hash\n\\!bang\nfile?.md\nspaced.txt   \n"}},
         {"a.txt", "c.txt", "#hash", "!bang", "file1.md", "file10.md", "zx.md", "5x.md",
          "spaced.txt", "# a comment"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        fs::path root = folder / "repo";
        fs::create_directories(root);
        // check-ignore answers only inside a repository. The ignore files are written afterwards,
        // so a row's exclude file replaces any that git's template put there.
        ASSERT_EQ(std::system(("git init -q '" + root.string() + "'").c_str()), 0);
        for (const auto& [path, text] : row.ignore_files)
            write_file(root / path, text);
        std::vector<std::string> asked;
        for (const auto& file : row.files)
            write_file(root / file, "x");
        // The paths come from the disk and not from the row, so folders and the ignore files
        // themselves are compared as well: "sub/b.log" also brings in "sub".
        for (auto entry = fs::recursive_directory_iterator(root);
             entry != fs::recursive_directory_iterator(); ++entry) {
            if (entry->path().filename() == ".git") {
                // Must be called before the iterator moves on, as the next step is what would
                // enter the folder.
                entry.disable_recursion_pending();
                continue;
            }
            asked.push_back(fs::relative(entry->path(), root).string());
        }
        const auto visible = visible_to_git(root, asked);
        for (unsigned threads : {0u, 3u}) {
            SCOPED_TRACE(threads);
            EXPECT_EQ(walked(root, threads), visible);
        }
    }
}

// Depth first, each folder's entries in the byte order of their names, however many threads read
// the folders ahead: the order of the paths' names compared one by one. A stop ends the walk at
// once, and the filter keeps out what it refuses on every thread.
TEST(Walker, YieldsInOrderWhateverTheThreadsReadingAhead) {
    TempFolder folder;
    const fs::path root = folder / "tree";
    // The names are picked to tell orders apart: "-" and "." sort before "/", and in byte order
    // "B" comes before "_" and "_" before "a".
    const std::vector<std::string> names = {"a", "a-b", "a.c", "B", "_", "z", "skip"};
    // Three levels of folders under the names, each with a file of every name.
    std::vector<fs::path> folders = {root};
    for (int level = 0; level < 3; ++level) {
        std::vector<fs::path> next;
        for (const auto& parent : folders) {
            for (std::size_t index = 0; index < names.size(); ++index) {
                write_file(parent / (names[index] + ".txt"), "x");
                // Parity decides which names become folders: "a", "a.c", "_" and "skip" on levels
                // 0 and 2, "a-b", "B" and "z" on level 1. The counts are 4, then 12, then 48.
                if ((index + static_cast<std::size_t>(level)) % 2 == 0)
                    next.push_back(parent / names[index]);
            }
        }
        // Folders of the last level get no file that could bring them into being, so they are made
        // here and stay empty.
        for (const auto& made : next)
            fs::create_directories(made);
        folders = std::move(next);
    }

    for (std::optional<std::size_t> depth :
         {std::optional<std::size_t>(), std::optional<std::size_t>(2)}) {
        // What the walk must yield, in order: the paths below folders named "skip" are left out.
        std::vector<std::vector<std::string>> expected;
        for (auto entry = fs::recursive_directory_iterator(root);
             entry != fs::recursive_directory_iterator(); ++entry) {
            std::vector<std::string> parts;
            for (const auto& part : fs::relative(entry->path(), root))
                parts.push_back(part.string());
            if (entry->is_directory() && parts.back() == "skip") {
                entry.disable_recursion_pending();
                continue;
            }
            // An entry directly in the root has one part, so a depth of two keeps the root's
            // entries and those of its folders.
            if (!depth || parts.size() <= *depth)
                expected.push_back(std::move(parts));
        }
        // Vectors compare part by part, which puts a folder before its contents and those before
        // its next sibling: {"a"}, {"a", "B"}, {"a-b"}. Sorting the joined strings would put "a-b"
        // ahead of "a/B".
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> in_order;
        for (const auto& parts : expected) {
            fs::path path = root;
            for (const auto& part : parts)
                path /= part;
            in_order.push_back(path.string());
        }
        // At depth two the list has 40 paths: 7 files and 3 folders at the top, without "skip",
        // and 10 more in each of those folders. The stop after 37 below therefore lies within it.
        ASSERT_GT(in_order.size(), 30u);

        for (unsigned threads : {0u, 1u, 4u}) {
            for (std::size_t stop : {std::size_t{1}, std::size_t{37}, in_order.size()}) {
                SCOPED_TRACE(::testing::Message() << "threads " << threads << ", stop after "
                                                  << stop << ", depth " << depth.value_or(0));
                Settings settings;
                settings.threads = threads;
                settings.max_depth = depth;
                settings.filter = [](const Entry& entry) {
                    return !(entry.kind == Kind::Folder && entry.path.filename() == "skip");
                };
                std::vector<std::string> paths;
                walk(root, settings, [&](const Entry& entry) {
                    paths.push_back(entry.path.string());
                    // A visit after the stop would make this list longer than the expected prefix,
                    // so the comparison also proves that the walk ended there.
                    return paths.size() == stop ? Next::Stop : Next::Go;
                });
                EXPECT_EQ(paths, std::vector<std::string>(
                                     in_order.begin(),
                                     in_order.begin() + static_cast<std::ptrdiff_t>(stop)));
            }
        }
    }
}

// A ".ignore" file outranks ".gitignore", and the ignore files of the folders above the start
// count as well; with ignore files skipped, only a repository's exclude file is read.
TEST(Walker, ReadsIgnoreFilesAboveTheStartAndOnlyExcludesWhenSkipping) {
    TempFolder folder;
    fs::path root = folder / "repo";
    write_file(root / ".gitignore", "*.tmp\n!keep.out\n");
    write_file(root / ".ignore", "*.out\n");
    write_file(root / "sub" / "a.tmp", "x");
    write_file(root / "sub" / "keep.out", "x");
    write_file(root / "sub" / "b.txt", "x");

    // "a.tmp" is hidden by the ".gitignore" one folder up. "keep.out" is kept by that file but
    // ignored by ".ignore", which wins. No git init is run here, so these files count without it.
    std::vector<std::string> paths;
    walk(root / "sub", {}, [&](const Entry& entry) {
        paths.push_back(entry.path.filename().string());
        return Next::Go;
    });
    EXPECT_EQ(paths, std::vector<std::string>{"b.txt"});

    paths.clear();
    Settings skipping;
    skipping.ignore_files = IgnoreFiles::Skip;
    walk(root / "sub", skipping, [&](const Entry& entry) {
        paths.push_back(entry.path.filename().string());
        return Next::Go;
    });
    // No exclude file was written, so all three files come back, in name order.
    EXPECT_EQ(paths, (std::vector<std::string>{"a.tmp", "b.txt", "keep.out"}));
}

// An ignore file that is no file (a named pipe nobody writes, a link to an endless device)
// counts as none: the walk neither waits on it nor reads it without end.
TEST(Walker, IgnoreFilesThatAreNoFilesCountAsNone) {
    TempFolder folder;
    fs::path root = folder / "repo";
    write_file(root / "a.txt", "x");
    write_file(root / "sub" / "b.txt", "x");
    fs::create_directories(root / ".git" / "info");
    // Opening a pipe for reading waits for a writer, so a walk that simply opened these would hang
    // the test instead of failing it.
    for (const fs::path& pipe : {root / ".gitignore", root / ".git" / "info" / "exclude"})
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;
    // Reading through this link gives zero bytes without end, so reading until the end of the file
    // would not finish.
    fs::create_symlink("/dev/zero", root / ".ignore");
    fs::create_symlink("/dev/zero", root / "sub" / ".gitignore");
    for (unsigned threads : {0u, 3u}) {
        SCOPED_TRACE(threads);
        const auto paths = walked(root, threads);
        // Asks only for the two ordinary files, because the pipe and the links are entries of the
        // tree as well and may be among the paths.
        EXPECT_TRUE(paths.contains("a.txt") && paths.contains("sub/b.txt"))
            << ::testing::PrintToString(paths);
    }
}

TEST(Walker, MatcherOfOneFileTellsKeptFromIgnored) {
    auto matcher = Matcher::from_text("build/\n*.o\n!main.o\n/docs/*.html\n");
    EXPECT_EQ(matcher.matched("build", true), Verdict::Ignore);
    EXPECT_EQ(matcher.matched("build", false), Verdict::None);
    EXPECT_EQ(matcher.matched("src/x.o", false), Verdict::Ignore);
    EXPECT_EQ(matcher.matched("src/main.o", false), Verdict::Keep);
    EXPECT_EQ(matcher.matched("docs/a.html", false), Verdict::Ignore);
    EXPECT_EQ(matcher.matched("docs/sub/a.html", false), Verdict::None);
}

}  // namespace
}  // namespace talvoria::walker
