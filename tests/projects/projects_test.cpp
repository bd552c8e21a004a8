/*
 * Exercises the project functions directly, without commands: checking and resolving paths,
 * registering folders, changing records, listing, reading, searching and finding the guide. Those
 * that deal with files get a root and real files in a temporary folder, and those that deal with
 * records also get a store with a clock moved by hand. Many tests are tables of input and expected
 * error, where an empty error means success and only then is the value looked at. Paths come in as
 * text relative to the root, are resolved to absolute ones and are shown relative again in answers
 * and messages.
 */
#include "projects/projects.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "projects/project_changes.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "support/files.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::projects {
namespace {

using testing::ScopedVariable;
using testing::TempFolder;
using testing::write_file;

// The error of a result, or "" when it succeeded.
template <typename T>
std::string error_of(const Result<T>& result) {
    return result.ok() ? std::string() : result.error().message;
}

// The store here is a plain member and not part of the app's state; the app is passed along for
// functions that need it, such as those that must know its data folder.
class ProjectFolders : public ::testing::Test {
protected:
    ProjectFolders() { fs::create_directories(work); }

    store::Project added(const fs::path& path) {
        auto project = add_folder(app, db, path);
        EXPECT_TRUE(project.ok()) << error_of(project);
        // A failed registration is reported, and an empty project lets the test go on without
        // reading the value of a failed result.
        return project.ok() ? *project : store::Project();
    }

    TempFolder folder;
    fs::path work = folder / "work";
    shell::HeadlessApp app{folder / "app"};
    platform::ManualClock clock;
    // Declared after the folder that holds its file and after the clock it reads, so it's
    // destroyed before both.
    store::Db db{store::open(folder / "talvoria.db").value(), clock};
};

TEST_F(ProjectFolders, PartsAndResolveCheckEveryName) {
    struct PartsRow {
        std::string text;
        // Compared only when the row expects success.
        std::vector<std::string> names;
        std::string error;
    };
    // The text is trimmed, backslashes become slashes, and empty names and "." are dropped, so
    // "a//./b/" gives a and b. Messages quote the tidied text, as in "C:/x/y", or only the first
    // name that is refused: in "a/b?c/d*" that's "b?c". Control characters are refused in a name,
    // beyond ASCII as well, as U+0085 shows.
    const PartsRow parts_rows[] = {
        {"  src\\app\\main.ts  ", {"src", "app", "main.ts"}, ""},
        {"a//./b/", {"a", "b"}, ""},
        {"", {}, ""},
        {".", {}, ""},
        {" /etc/passwd",
         {},
         "\"/etc/passwd\" isn't inside the project: give a path relative to the project folder, "
         "like \"src/main.ts\"."},
        {"C:\\x\\y",
         {},
         "\"C:/x/y\" isn't inside the project: give a path relative to the project folder, like "
         "\"src/main.ts\"."},
        {"a/b/../c", {}, "Paths stay inside the project: \"..\" isn't allowed."},
        {"a/b?c/d*", {}, "\"b?c\" isn't a usable file name."},
        {"a/x\u0085y", {}, "\"x\u0085y\" isn't a usable file name."},
        {"tab\there", {}, "\"tab\there\" isn't a usable file name."},
    };
    for (const auto& row : parts_rows) {
        SCOPED_TRACE(row.text);
        auto names = parts(row.text);
        EXPECT_EQ(error_of(names), row.error);
        if (names.ok()) {
            EXPECT_EQ(*names, row.names);
        }
    }

    // A project beside a folder whose name differs only in letter case, with links that stay
    // inside and links that lead out.
    fs::path root = work / "Proj";
    write_file(root / "src" / "main.ts", "x");
    write_file(root / "sub" / ".git" / "HEAD", "ref");
    // "Proj" and "proj" are two folders where letter case counts, so the link "case" leads out of
    // the project although the names look alike.
    write_file(work / "proj" / "x.txt", "x");
    write_file(work / "outside" / "x.txt", "x");
    fs::create_directory_symlink(work / "outside", root / "out");
    fs::create_directory_symlink(work / "proj", root / "case");
    // This link stays inside the root, so it may be followed.
    fs::create_directory_symlink(root / "src", root / "inner");

    struct ResolveRow {
        std::string text;
        std::string resolved;  // relative to the root
        std::string error;
    };
    // A blank path is the root itself. A link inside the project resolves to its target, so
    // "inner/main.ts" comes back as "src/main.ts". "missing/../x" is refused for its ".." although
    // "missing" doesn't exist, so the text is checked before the disk.
    const ResolveRow resolve_rows[] = {
        {"src/main.ts", "src/main.ts", ""},
        {" ", "", ""},
        {"inner/main.ts", "src/main.ts", ""},
        {"sub/.git/HEAD", "", "Git's own files (.git) aren't read."},
        {".GIT/config", "", "Git's own files (.git) aren't read."},
        {"missing/../x", "", "Paths stay inside the project: \"..\" isn't allowed."},
        {"src//missing.txt", "", "\"src/missing.txt\" doesn't exist in the project."},
        {"out/x.txt", "", "\"out/x.txt\" leads outside the project folder."},
        {"case/x.txt", "", "\"case/x.txt\" leads outside the project folder."},
    };
    for (const auto& row : resolve_rows) {
        SCOPED_TRACE(row.text);
        auto resolved = resolve(root, row.text);
        EXPECT_EQ(error_of(resolved), row.error);
        if (resolved.ok()) {
            // The result is an absolute path; it's made relative again to compare it with the row.
            EXPECT_EQ(projects::relative(root, *resolved), row.resolved);
        }
    }
}

TEST_F(ProjectFolders, ReadingRefusesGitsOwnFilesAtAnyDepth) {
    // A nested repository's settings may hold a token for its remote.
    fs::path root = work / "proj";
    // The first four lie in a folder named ".git" in some letter case. The others only have it as
    // part of a longer name and must stay readable.
    for (const char* file : {".git/config", "sub/.git/config", "a/b/.git/HEAD", "a/b/.GIT/HEAD",
                             ".github/x", "x.git/y", "sub/.gitignore", "a/.git.md"})
        write_file(root / file, "token");
    // A link inside the project that leads into a nested repository is no way round.
    fs::create_directory_symlink(root / "sub" / ".git", root / "settings");
    // Resolved only after the files are written, since the folder has to exist for that. Links in
    // the temporary folder's own path then make no difference.
    root = fs::canonical(root);

    struct Row {
        std::string path;
        bool refused;
    };
    // "settings/config" doesn't mention ".git" in its text; it's refused because the names are
    // also checked where the link leads.
    const Row rows[] = {
        {".git/config", true},   {"sub/.git/config", true}, {"a/b/.git/HEAD", true},
        {"a/b/.GIT/HEAD", true}, {"settings/config", true}, {".github/x", false},
        {"x.git/y", false},      {"sub/.gitignore", false}, {"a/.git.md", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto read = read_text(root, row.path, false);
        if (row.refused) {
            EXPECT_EQ(error_of(read), "Git's own files (.git) aren't read.");
        } else {
            // Stops here on an error, since the next line reads the value.
            ASSERT_TRUE(read.ok()) << error_of(read);
            EXPECT_EQ(read->text, "token");
        }
    }
}

// Works on the paths' text alone: none of these need to exist.
TEST_F(ProjectFolders, InsideAndRelativeCompareWholeNamesExactly) {
    EXPECT_TRUE(inside("/a/b", "/a/b"));
    EXPECT_TRUE(inside("/a/b", "/a/b/c/d"));
    // "/a/bc" starts with the same characters as "/a/b" but is a different folder, so the
    // comparison goes name by name.
    EXPECT_FALSE(inside("/a/b", "/a/bc"));
    EXPECT_FALSE(inside("/a/B", "/a/b/c"));
    EXPECT_FALSE(inside("/a/b/c", "/a/b"));
    EXPECT_EQ(projects::relative("/a/b", "/a/b"), "");
    EXPECT_EQ(projects::relative("/a/b", "/a/b/c/d.txt"), "c/d.txt");
    // A path outside the root isn't written with ".."; it comes back whole, without its leading
    // slash.
    EXPECT_EQ(projects::relative("/a/b", "/x/y"), "x/y");
    // A byte that isn't UTF-8 becomes the replacement character, so the result can always go into
    // JSON.
    EXPECT_EQ(projects::relative("/a", fs::path("/a/\xFF.txt")), "\uFFFD.txt");
}

TEST_F(ProjectFolders, SecretNames) {
    // Names are compared ignoring case. ".env" counts alone and with a suffix, and a public key is
    // treated like a private one.
    for (const char* name : {".env", ".env.local", ".ENV.PRODUCTION", "server.pem",
                             "id_ed25519.pub", ".npmrc", "id_rsa", "store.jks", "credentials.json"})
        EXPECT_TRUE(is_secret(name)) << name;
    // Templates such as ".env.example" hold no real values and stay readable. Only names that
    // start with ".env" count, so "x.env" isn't one, and a further ending such as ".bak" takes a
    // name out of the list.
    for (const char* name : {".env.example", ".env.dist", ".env.sample", "env", "x.env",
                             "credentials.json.bak", "pem", "main.ts"})
        EXPECT_FALSE(is_secret(name)) << name;
}

TEST_F(ProjectFolders, RegisteringRefusesWholeDrivesHomesSystemAndOwnDataFolders) {
    fs::path home = work / "home";
    fs::create_directories(home / "code");
    fs::create_directories(app.paths().app_data / "inside");
    write_file(work / "file.txt", "x");
    // Makes the test's own folder the home for as long as this variable lives, so the rule for
    // homes is tried without touching the real one.
    ScopedVariable home_variable("HOME", home.string());

    // The ending that the refusals of too wide or reserved folders share; the last refusals in the
    // table have texts of their own.
    const std::string inside_it = ". Choose or create a folder for the project inside it.";
    struct Row {
        fs::path folder;
        std::string error;
    };
    // A folder inside a system folder or inside the app's data folder is refused like the folder
    // itself, but a folder inside the home is fine: the last row registers "code".
    const Row rows[] = {
        {"/", "A project can't be a whole drive" + inside_it},
        {home, "A project can't be your whole home folder" + inside_it},
        {"/usr/share", "A project can't be a system folder" + inside_it},
        {"/etc", "A project can't be a system folder" + inside_it},
        {"/proc/self", "A project can't be a system folder" + inside_it},
        {app.paths().app_data, "A project can't be the app's own data folder" + inside_it},
        {app.paths().app_data / "inside",
         "A project can't be the app's own data folder" + inside_it},
        {folder / "app", "A project can't be the app's own data folder" + inside_it},
        {work / "file.txt", "Choose a folder, not a file."},
        {work / "missing", "That folder can't be opened."},
        {home / "code", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder.string());
        EXPECT_EQ(error_of(add_folder(app, db, row.folder)), row.error);
    }

    // The same folder through a link is the same project, opened anew.
    fs::create_directory_symlink(home / "code", work / "link");
    // The table's last row has already registered this folder, so this opens it again and answers
    // the existing record.
    auto first = added(home / "code");
    clock.advance(std::chrono::seconds(5));
    auto again = added(work / "link");
    EXPECT_EQ(again.id, first.id);
    // The name comes from the folder the link leads to, not from the link.
    EXPECT_EQ(again.name, "code");
    EXPECT_EQ(again.path, fs::canonical(home / "code").string());
    // Opening again moves only the time: 5 seconds are 5000 milliseconds.
    EXPECT_EQ(again.opened_at, first.opened_at + 5000);
}

// Follows one project through its states: present, folder deleted, a file in the folder's place,
// and removed from the list. Each has its own message, as the user has to do something different
// in each.
TEST_F(ProjectFolders, RootOfTellsAMissingProjectFromAGoneFolder) {
    fs::path root = work / "app-code";
    fs::create_directories(root);
    auto project = added(root);
    EXPECT_EQ(*root_of(db, project.id), fs::canonical(root));
    EXPECT_EQ(error_of(root_of(db, "000000000000000000000000")),
              "This project isn't in the list any more.");

    // The folder is empty, so a plain remove is enough.
    fs::remove(root);
    EXPECT_EQ(error_of(root_of(db, project.id)),
              "The folder " + project.path +
                  " is gone: it was moved or deleted. Remove the project and open the folder "
                  "again.");
    write_file(root, "now a file");
    EXPECT_EQ(error_of(root_of(db, project.id)), project.path + " isn't a folder any more.");

    // Removing it still works, and only the record goes.
    EXPECT_TRUE(project_remove(app, db, project.id).ok());
    // The file at the project's path is still there after the removal.
    EXPECT_TRUE(fs::exists(root));
    EXPECT_EQ(error_of(root_of(db, project.id)), "This project isn't in the list any more.");
}

TEST_F(ProjectFolders, UpdateChecksEverythingBeforeWritingAnything) {
    fs::create_directories(work / "p");
    auto project = added(work / "p");
    const std::string checks_error = "A project has at most 10 checks, each a single command line.";

    // One more than the 10 checks allowed.
    std::vector<std::string> eleven(11, "make");
    // The new name and instructions are valid here, so if they were written before the checks were
    // looked at, the comparison with the old record below would fail.
    auto refused = project_update(db, project.id, "New name", "Read me", eleven, false);
    EXPECT_EQ(error_of(refused), checks_error);
    // One check that is too long, with 301 characters, gets the same message as too many of them.
    // An empty argument means that the field isn't to be changed.
    EXPECT_EQ(
        error_of(project_update(db, project.id, {}, {}, std::vector{std::string(301, 'x')}, {})),
        checks_error);
    // Both the instructions and the checks are wrong here; the instructions are reported, so
    // they're checked first.
    EXPECT_EQ(error_of(project_update(db, project.id, "x", std::string(20001, 'a'), eleven, {})),
              "Instructions are limited to 20,000 characters.");
    auto unchanged = db.with([&](platform::sqlite::Connection& connection) {
        return store::project(connection, project.id);
    });
    // Compares the whole record, so none of the refused updates has changed any field.
    EXPECT_EQ(*unchanged, project);

    std::vector<std::string> with_blanks(9, "make test");
    // Nine checks and two blank ones make eleven, more than the limit. The blank ones are dropped
    // before counting, so nine remain and the update is accepted.
    with_blanks.insert(with_blanks.begin() + 3, "   ");
    with_blanks.push_back("");
    with_blanks[0] = "  make lint ";
    std::string wide;
    // Each of these characters takes two bytes in UTF-8, so the text has 20,000 characters in
    // 40,000 bytes: the limit counts characters.
    for (int index = 0; index < 20000; ++index)
        wide += "\u00e9";
    auto updated = project_update(db, project.id, "   ", wide, with_blanks, false);
    ASSERT_TRUE(updated.ok()) << error_of(updated);
    // A blank name keeps the one the project had.
    EXPECT_EQ(updated->name, "p");
    EXPECT_EQ(updated->instructions, wide);
    EXPECT_EQ(updated->checks.size(), 9u);
    EXPECT_EQ(updated->checks.front(), "make lint");
    EXPECT_FALSE(updated->verify);

    // Unlike a touch, updating an unknown project is an error, and it comes from the store.
    EXPECT_EQ(error_of(project_update(db, "ffffffffffffffffffffffff", "x", {}, {}, {})),
              "storage error: Query returned no rows");
}

TEST_F(ProjectFolders, TouchPutsTheProjectFirstAndIgnoresUnknownIds) {
    fs::create_directories(work / "a");
    fs::create_directories(work / "b");
    auto a = added(work / "a");
    clock.advance(std::chrono::seconds(1));
    added(work / "b");
    // Without this step both projects would have the same time, and the order wouldn't show that
    // the touch worked.
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(project_touch(db, "no-such-project").ok());
    EXPECT_TRUE(project_touch(db, a.id).ok());
    auto list = db.with(
        [](platform::sqlite::Connection& connection) { return store::projects(connection); });
    // The list is ordered by the time of opening, latest first: "b" was opened after "a" until "a"
    // was touched.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->front().id, a.id);
    EXPECT_EQ(list->front().opened_at, clock.now_ms());
}

// ---- listing ----------------------------------------------------------------------------------

std::vector<std::string> paths_of(const Listing& listing) {
    // Puts the path, the kind and the mark into one string, so a single comparison checks all
    // three along with the order.
    std::vector<std::string> paths;
    for (const auto& entry : listing.entries)
        paths.push_back(entry.path + (entry.dir ? "/" : "") + (entry.skipped ? " skipped" : ""));
    return paths;
}

TEST_F(ProjectFolders, ListingShowsHeavyFoldersWithoutTheirContents) {
    fs::path root = work / "p";
    write_file(root / ".gitignore", "*.log\n");
    write_file(root / ".env", "KEY=1");
    write_file(root / "b.txt", "bb");
    write_file(root / "a" / "x.log", "x");
    write_file(root / "a" / "y.txt", "y");
    write_file(root / ".git" / "HEAD", "ref");
    write_file(root / "node_modules" / "lib" / "index.js", "x");
    write_file(root / "node_modules" / "lib" / "debug.log", "x");
    write_file(root / "node_modules" / "lib" / "node_modules" / "dep" / "i.js", "x");
    write_file(root / "src" / "dist" / "out.js", "x");
    // A link is listed under its own name as a plain entry and not followed: the expected "z-link"
    // has no slash, and nothing of "a" appears below it.
    fs::create_symlink(root / "a", root / "z-link");

    // Depth 0 allows no level at all, so not even the entries of the root are listed.
    EXPECT_TRUE(list(root, root, 0).entries.empty());
    auto whole = list(root, root, std::nullopt);
    // ".git" is left out completely and "a/x.log" falls to the ignore file. Heavy folders such as
    // "node_modules" and "src/dist" are shown with a mark, so a reader knows they exist but
    // weren't opened.
    EXPECT_EQ(paths_of(whole), (std::vector<std::string>{".env", ".gitignore", "a/", "a/y.txt",
                                                         "b.txt", "node_modules/ skipped", "src/",
                                                         "src/dist/ skipped", "z-link"}));
    EXPECT_FALSE(whole.truncated);
    // "KEY=1" has 5 bytes. The entry at index 2 is the folder "a", and folders have no size.
    EXPECT_EQ(whole.entries[0].size, 5u);
    EXPECT_EQ(whole.entries[2].size, std::nullopt);
    // Seven entries lie directly in the root; "a/y.txt" and "src/dist" are a level deeper.
    EXPECT_EQ(paths_of(list(root, root, 1)).size(), 7u);

    // Inside a heavy folder the ignore files are set aside; deeper heavy folders stay shut.
    EXPECT_EQ(paths_of(list(root, root / "node_modules", std::nullopt)),
              (std::vector<std::string>{"node_modules/lib/", "node_modules/lib/debug.log",
                                        "node_modules/lib/index.js",
                                        "node_modules/lib/node_modules/ skipped"}));
    // A folder below the root still honours the root's ignore file.
    EXPECT_EQ(paths_of(list(root, root / "a", std::nullopt)), std::vector<std::string>{"a/y.txt"});
}

TEST_F(ProjectFolders, ListingStopsAfterTwoThousandEntries) {
    fs::path root = work / "p";
    for (std::size_t index = 0; index < k_listing_limit; ++index)
        write_file(root / "many" / std::to_string(index), "");
    // Exactly as many entries as the limit isn't cut short. The listed folder itself isn't
    // counted.
    auto exact = list(root, root / "many", std::nullopt);
    EXPECT_EQ(exact.entries.size(), k_listing_limit);
    EXPECT_FALSE(exact.truncated);
    // One more file tells a full list from a cut one: the count stays the same and only the flag
    // changes.
    write_file(root / "many" / "one-more", "");
    auto over = list(root, root / "many", std::nullopt);
    EXPECT_EQ(over.entries.size(), k_listing_limit);
    EXPECT_TRUE(over.truncated);
}

// ---- reading ----------------------------------------------------------------------------------

TEST_F(ProjectFolders, ReadingKeepsToItsLimitsAndNeverHandsOutSecretsUnasked) {
    fs::path root = work / "p";
    write_file(root / "limit.txt", std::string(k_read_limit, 'a'));
    // One byte more than the file above, which is still read whole.
    write_file(root / "big.txt", std::string(k_read_limit + 1, 'a'));
    write_file(root / "bom.txt", "\xEF\xBB\xBFhello");
    write_file(root / "empty.txt", "");
    std::string late_nul(9000, 'a');
    // A zero byte is only looked for near the start of a file. This one lies at index 8999 and the
    // file is still read as text, while the one at index 2 in the next file makes it binary.
    late_nul[8999] = '\0';
    write_file(root / "late-nul.txt", late_nul);
    // The length is given because the literal holds a zero byte, at which it would otherwise end.
    write_file(root / "early-nul.bin", std::string("ab\0cd", 5));
    // A lone 0xE9 isn't valid UTF-8.
    write_file(root / "latin1.txt", "caf\xE9");
    write_file(root / ".env", "KEY=secret");
    write_file(root / "docs" / "a.md", "A");
    fs::create_symlink(root / "docs" / "a.md", root / "alias.md");

    struct Row {
        std::string path;
        bool allow_secret;
        std::string error;
    };
    // Each refusal says what to do instead where there is something: search a big file, list a
    // folder, ask the user about a secret one.
    const Row refused[] = {
        {"big.txt", false,
         "\"big.txt\" is 1024 KB, too big to read whole. Search it for what you need."},
        {"early-nul.bin", false, "\"early-nul.bin\" isn't a text file (or isn't UTF-8)."},
        {"latin1.txt", false, "\"latin1.txt\" isn't a text file (or isn't UTF-8)."},
        {".env", false,
         "\".env\" may hold passwords or keys: it's read only when the user allows it."},
        {"docs", false, "\"docs\" is a folder: list it instead."},
        {"nothing.txt", false, "\"nothing.txt\" doesn't exist in the project."},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(error_of(read_text(root, row.path, row.allow_secret)), row.error);
    }

    EXPECT_EQ(read_text(root, "limit.txt", false)->bytes, k_read_limit);
    EXPECT_EQ(read_text(root, "late-nul.txt", false)->text, late_nul);
    // The same file that was refused above is read once the caller allows secrets.
    EXPECT_EQ(read_text(root, ".env", true)->text, "KEY=secret");

    // The mark at the start is taken out of the text and told by a flag, but the size and the hash
    // are those of the file on disk: 3 bytes of mark and 5 of "hello" make 8.
    auto bom = read_text(root, "bom.txt", false);
    EXPECT_EQ(bom->text, "hello");
    EXPECT_TRUE(bom->bom);
    EXPECT_EQ(bom->bytes, 8u);
    EXPECT_EQ(bom->hash, project_changes::hash_bytes(std::string_view("\xEF\xBB\xBFhello")));

    auto empty = read_text(root, "empty.txt", false);
    EXPECT_EQ(empty->text, "");
    EXPECT_EQ(empty->hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // The answer names the file the link leads to.
    EXPECT_EQ(read_text(root, "alias.md", false)->path, "docs/a.md");

    // Compares the written text and not the parsed value, so the names and the order of the keys
    // are checked too.
    platform::Json json = *read_text(root, "docs/a.md", false);
    EXPECT_EQ(json.dump(), "{\"path\":\"docs/a.md\",\"text\":\"A\",\"bytes\":1,\"hash\":\"" +
                               project_changes::hash_bytes(std::string_view("A")) +
                               "\",\"bom\":false}");
}

// ---- search -----------------------------------------------------------------------------------

std::vector<std::string> lines_of(const Found& found) {
    // Writes each match as path, line number and text, in the order found.
    std::vector<std::string> lines;
    for (const auto& match : found.matches)
        lines.push_back(match.path + ":" + std::to_string(match.line) + ":" + match.text);
    return lines;
}

TEST_F(ProjectFolders, SearchMatchesLinesWithSmartCase) {
    fs::path root = work / "p";
    write_file(root / "a.txt", "Hello World\n  hello world  \nHELLO\r\nax.b and a.b\naxb\n");
    // The second line isn't valid UTF-8. The search of a file ends at such a line, so the "world"
    // after it isn't found.
    write_file(root / "b" / "c.txt", "no\nworld\xFF\nworld\n");
    write_file(root / ".env", "hello=1\n");
    write_file(root / "node_modules" / "x.txt", "hello\n");
    // Larger than the limit for searched files, so its "hello" isn't found.
    write_file(root / "big.txt", "hello\n" + std::string(k_search_file_limit, 'x'));
    // The zero byte is in the second line: the first "hello" is found and the third line isn't
    // reached. The length of 19 keeps the text whole past that byte.
    write_file(root / "nul.txt", std::string("hello\nhel\0lo\nhello\n", 19));
    write_file(root / "u.txt", "\u00c9T\u00c9\n");

    auto search_for = [&](std::string_view query, bool regex) {
        auto found = search(root, root, query, regex);
        EXPECT_TRUE(found.ok()) << error_of(found);
        return found.ok() ? lines_of(*found) : std::vector<std::string>();
    };
    // Blanks around the query are cut, and so are those around the lines in the answer, along with
    // the carriage return of "HELLO". The secret file and the heavy folder add nothing.
    EXPECT_EQ(search_for("  hello ", false),
              (std::vector<std::string>{"a.txt:1:Hello World", "a.txt:2:hello world",
                                        "a.txt:3:HELLO", "nul.txt:1:hello"}));
    // A capital in the query makes case count, so "hello world" and "HELLO" are no longer found.
    EXPECT_EQ(search_for("Hello", false), std::vector<std::string>{"a.txt:1:Hello World"});
    // In a literal query the dot is only a dot, so "axb" isn't found. As an expression, on the
    // next line, it stands for any character, and the anchors hold for a single line.
    EXPECT_EQ(search_for("a.b", false), std::vector<std::string>{"a.txt:4:ax.b and a.b"});
    EXPECT_EQ(search_for("^a.b$", true), std::vector<std::string>{"a.txt:5:axb"});
    // The line ends with a carriage return in the file, which is taken off before matching;
    // otherwise "$" wouldn't come right after the O.
    EXPECT_EQ(search_for("O$", true), std::vector<std::string>{"a.txt:3:HELLO"});
    EXPECT_EQ(search_for("\\Aworld", true), std::vector<std::string>{});
    EXPECT_EQ(search_for("\\Ano$", true), std::vector<std::string>{"b/c.txt:1:no"});
    EXPECT_EQ(search_for("WORLD", false), std::vector<std::string>{});
    EXPECT_EQ(search_for("\u00e9t\u00e9", false),
              std::vector<std::string>{"u.txt:1:\u00c9T\u00c9"});
    EXPECT_EQ(search_for("\u00c9t\u00e9", false), std::vector<std::string>{});

    // A file as the target is the only one searched.
    auto single = search(root, root / "b" / "c.txt", "o", false);
    // Other files hold an "o" as well, but only the target is read, up to its line that isn't
    // text.
    EXPECT_EQ(lines_of(*single), std::vector<std::string>{"b/c.txt:1:no"});

    EXPECT_EQ(error_of(search(root, root, " \t ", false)), "Give something to search for.");
    // The end of the message is RE2's own description of the error.
    EXPECT_EQ(error_of(search(root, root, "[", true)),
              "That isn't a valid regular expression: missing ]: [");
}

TEST_F(ProjectFolders, SearchStopsAtItsCaps) {
    fs::path root = work / "p";
    std::string many;
    // More matches in one file than are kept, so the answer holds only the first ones and says
    // that it was cut.
    for (int index = 0; index < 21; ++index)
        many += "match " + std::to_string(index) + "\n";
    write_file(root / "one.txt", many);
    auto one = search(root, root, "match", false);
    EXPECT_EQ(one->matches.size(), k_matches_per_file);
    EXPECT_TRUE(one->truncated);

    std::string nineteen;
    for (int index = 0; index < 19; ++index)
        nineteen += "match\n";
    // 11 files with 19 matches each make 209, more than a whole search keeps, so the cut here
    // comes from the limit on the search.
    for (int file = 0; file < 11; ++file)
        write_file(root / "more" / ("f" + std::to_string(file)), nineteen);
    auto all = search(root, root / "more", "match", false);
    EXPECT_EQ(all->matches.size(), k_matches_per_search);
    EXPECT_TRUE(all->truncated);

    write_file(root / "long" / "line.txt", "  " + std::string(300, 'q') + "\n");
    auto cut = search(root, root / "long", "q", false);
    // The blanks in front are cut before the length is, so the kept part is all q. Shortening a
    // line isn't the same as leaving out matches, so the flag stays false.
    EXPECT_EQ(cut->matches.at(0).text, std::string(k_match_characters, 'q'));
    EXPECT_FALSE(cut->truncated);
}

// A literal query finds the lines that the same text, quoted as an expression, finds: through
// the characters that match other characters ignoring case, at the edges of lines and files, in
// files with carriage returns, not past a line that isn't text and not through links.
TEST_F(ProjectFolders, SearchFindsLiteralsAsTheirExpressionDoes) {
    fs::path root = work / "p";
    // U+017F matches s and U+212A matches k when case is ignored, although both are several bytes
    // long. The dotted and dotless i in the seventh line match no plain i.
    write_file(root / "a.txt",
               "SerializeToString()\n"
               "serializeto\u017Ftring\n"
               "SERIALIZETOSTRING\n"
               "serializeto string\n"
               "\u212Aelvin\n"
               "Kelvin\n"
               "\u0130 and \u0131\n"
               "I and i\n");
    // The lines end with carriage returns, which mustn't appear in the matches.
    write_file(root / "b.txt", "needle one\r\nnone\r\nNEEDLE two\r\n");
    // The second line holds a zero byte, so only the first line counts.
    write_file(root / "c.bin", std::string("needle\nneedle ") + '\0' + "\nneedle\n");
    write_file(root / "d.txt", "needle\n\xFF needle\nneedle\n");
    // The last line has no line break and must be found all the same.
    write_file(root / "e.txt", "no\nneedle");
    // Links lead nowhere, whether to a file or a folder.
    write_file(work / "outside" / "o.txt", "needle\n");
    fs::create_symlink(work / "outside" / "o.txt", root / "f.txt");
    fs::create_directory_symlink(work / "outside", root / "g");

    struct Row {
        std::string query;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"serializetostring",
         {"a.txt:1:SerializeToString()", "a.txt:2:serializeto\u017Ftring",
          "a.txt:3:SERIALIZETOSTRING"}},
        {"SerializeToString", {"a.txt:1:SerializeToString()"}},
        {"\u017Ftring",
         {"a.txt:1:SerializeToString()", "a.txt:2:serializeto\u017Ftring",
          "a.txt:3:SERIALIZETOSTRING", "a.txt:4:serializeto string"}},
        {"kelvin", {"a.txt:5:\u212Aelvin", "a.txt:6:Kelvin"}},
        // The Kelvin sign is an upper-case letter, so case counts.
        {"\u212Aelvin", {"a.txt:5:\u212Aelvin"}},
        {"\u0131", {"a.txt:7:\u0130 and \u0131"}},
        {"i and i", {"a.txt:8:I and i"}},
        {"needle",
         {"b.txt:1:needle one", "b.txt:3:NEEDLE two", "c.bin:1:needle", "d.txt:1:needle",
          "e.txt:2:needle"}},
        {"NEEDLE", {"b.txt:3:NEEDLE two"}},
        {"two", {"b.txt:3:NEEDLE two"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        for (bool regex : {false, true}) {
            // Quoting escapes the characters that have a meaning in an expression, so both rounds
            // look for the same text and must find the same lines.
            auto found = search(root, root, regex ? RE2::QuoteMeta(row.query) : row.query, regex);
            ASSERT_TRUE(found.ok()) << error_of(found);
            EXPECT_EQ(lines_of(*found), row.lines) << (regex ? "quoted" : "literal");
        }
    }
}

// ---- the guide --------------------------------------------------------------------------------

TEST_F(ProjectFolders, GuideTakesTheFirstReadableInstructionFile) {
    fs::path root = work / "p";
    fs::create_directories(root);
    // A project without such a file has no guide, which isn't an error.
    EXPECT_EQ(guide(root), std::nullopt);

    write_file(root / ".github" / "copilot-instructions.md", "copilot");
    write_file(root / "CLAUDE.md", "claude");
    // This file comes first in the order but isn't UTF-8, so it's passed over and the next one is
    // taken. Once it's readable, below, it wins over the others.
    write_file(root / "AGENTS.md", "\xFF not text");
    EXPECT_EQ(guide(root), std::make_pair(std::string("CLAUDE.md"), std::string("claude")));

    // Longer than the guide may be, so the text is cut at the limit and an ellipsis shows it.
    write_file(root / "AGENTS.md", std::string(10000, 'g'));
    EXPECT_EQ(guide(root),
              std::make_pair(std::string("AGENTS.md"), std::string(k_guide_bytes, 'g') + "\u2026"));
    // A character is never cut in two.
    write_file(root / "AGENTS.md", std::string(8191, 'g') + "\u00e9\u00e9");
    // The first two-byte character would take bytes 8192 and 8193, across the limit, so it's left
    // out whole and the text ends after 8191 letters.
    EXPECT_EQ(guide(root)->second, std::string(8191, 'g') + "\u2026");
}

}  // namespace
}  // namespace talvoria::projects
