#include "projects/walker.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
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
    auto list = root / ".git" / "asked.txt";
    std::string lines;
    for (const auto& path : paths)
        lines += path + "\n";
    write_file(list, lines);
    std::string command = "cd '" + root.string() +
                          "' && git -c core.excludesFile=/dev/null check-ignore --no-index "
                          "--stdin < '" +
                          list.string() + "'";
    std::set<std::string> ignored;
    FILE* pipe = popen(command.c_str(), "r");
    char line[4096];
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

std::set<std::string> walked(const fs::path& root) {
    Settings settings;
    settings.filter = [](const Entry& entry) {
        return !(entry.kind == Kind::Folder && entry.path.filename() == ".git");
    };
    std::set<std::string> paths;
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
    std::map<std::string, std::string> ignore_files;
    std::vector<std::string> files;
};

TEST(Walker, HidesWhatGitIgnores) {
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
        ASSERT_EQ(std::system(("git init -q '" + root.string() + "'").c_str()), 0);
        for (const auto& [path, text] : row.ignore_files)
            write_file(root / path, text);
        std::vector<std::string> asked;
        for (const auto& file : row.files)
            write_file(root / file, "x");
        for (auto entry = fs::recursive_directory_iterator(root);
             entry != fs::recursive_directory_iterator(); ++entry) {
            if (entry->path().filename() == ".git") {
                entry.disable_recursion_pending();
                continue;
            }
            asked.push_back(fs::relative(entry->path(), root).string());
        }
        EXPECT_EQ(walked(root), visible_to_git(root, asked));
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
    EXPECT_EQ(paths, (std::vector<std::string>{"a.tmp", "b.txt", "keep.out"}));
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
