/*
 * Drives the watching of project folders, first the sorting of raw changed paths and then whole
 * watches through a headless app. The fixture's tests register a folder in the store, start the
 * watch with a dispatched command, change files on disk and read the "project-files-changed"
 * events that the app gathers. A watch has to be answered before the changes it should report are
 * written. The events are read through one cursor shared by a whole test, so an event that was
 * passed over isn't found again by a later wait.
 */
#include "projects/project_watch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::project_watch {
namespace {

using shell::Json;
using testing::answer_json;
using testing::dispatch_call;
using testing::TempFolder;
using testing::write_file;

// Only a broken test waits this long.
constexpr auto k_event_limit = std::chrono::seconds(20);

// Hands sort one absolute path at a time, so that each answer belongs to one path, and then
// several together to check how a batch is put in order.
TEST(WatchSort, KeepsWhatTheProjectCaresAbout) {
    TempFolder folder;
    auto root = fs::canonical(folder.path());
    // The rule "logs/" is meant for folders only, and a bare path doesn't tell its kind, so the
    // folder really exists on disk.
    write_file(root / "logs" / "keep.log", "");
    // The last rule that matches decides: "important.tmp" is ignored by "*.tmp" and then taken
    // back by the "!" rule, while "a/b.tmp" stays ignored.
    auto matcher = walker::Matcher::from_text("logs/\n*.tmp\n!important.tmp\n");
    struct Case {
        std::string path;
        // Nothing here means that sort must answer an empty list of paths.
        std::optional<std::string> kept;
        bool git = false;
    };
    // Under ".git" only HEAD and the refs raise the git flag, and even they aren't listed as
    // paths; the index, the objects and the logs leave no trace. The empty path stands for the
    // root itself, which isn't reported either.
    const std::vector<Case> cases = {
        {"src/a.ts", "src/a.ts"},
        {".git/HEAD", std::nullopt, true},
        {".git/refs/heads/main", std::nullopt, true},
        {".git/refs", std::nullopt, true},
        {".git/index", std::nullopt},
        {".git/objects/ab/cdef", std::nullopt},
        {".git/logs/HEAD", std::nullopt},
        {"node_modules/a/index.js", std::nullopt},
        {"src/deep/target/debug/x", std::nullopt},
        {"logs", std::nullopt},
        {"logs/keep.log", std::nullopt},
        {"a/b.tmp", std::nullopt},
        {"important.tmp", "important.tmp"},
        {"Build/x", "Build/x"},
        {"", std::nullopt},
    };
    for (const auto& test : cases) {
        auto sorted = sort(root, matcher, {root / test.path});
        EXPECT_EQ(sorted.paths,
                  test.kept ? std::vector<std::string>{*test.kept} : std::vector<std::string>())
            << test.path;
        EXPECT_EQ(sorted.git, test.git) << test.path;
    }
    // Duplicates collapse, a path outside the root is dropped and the rest is sorted: b, a, b and
    // "outside" become a, b.
    auto together =
        sort(root, matcher, {root / "b", root / "a", root / "b", root.parent_path() / "outside"});
    EXPECT_EQ(together.paths, (std::vector<std::string>{"a", "b"}));
}

// A headless app with a store and watchers in its state, and helpers that speak to it by commands
// and events.
class Watching : public ::testing::Test {
protected:
    Watching() {
        app.state().emplace<platform::Runtime>(1, 2);
        db = &app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value());
        watchers = &app.state().emplace<Watchers>();
    }

    // A new project folder, registered; answers its id.
    std::string project(const std::string& name) {
        auto path = folder / name;
        fs::create_directories(path);
        // Goes straight to the store, so no folder panel has to be answered. The path is stored in
        // its resolved form.
        return db
            ->with([&](platform::sqlite::Connection& connection) {
                return store::add_project(connection, fs::canonical(path).string(), name, 1);
            })
            ->id;
    }

    Json call(std::string name, Json arguments) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    Json watch(const std::string& id) { return call("project_watch", {{"id", id}}); }

    // Waits for the next event of the project that `accept` takes, skipping its others.
    Json next_event(
        const std::string& id,
        const std::function<bool(const Json&)>& accept = [](const Json&) { return true; }) {
        while (true) {
            auto events = app.events();
            // The cursor is a member and moves past events of other projects too, so a test that
            // waits for one project gives up the earlier events of the others.
            for (; seen < events.size(); ++seen) {
                const auto& event = events[seen];
                if (event.name == "project-files-changed" && event.payload["id"] == id &&
                    accept(event.payload)) {
                    // The return skips the loop's own step, so the cursor moves here; otherwise
                    // the next call would answer the same event again.
                    ++seen;
                    return event.payload;
                }
            }
            // By now `seen` equals the number of events read, so this waits for one more: after 3
            // events it waits until there are 4.
            if (!app.wait_for_events(seen + 1, k_event_limit)) {
                // This doesn't end the test. The caller gets null and, in a loop, has to stop on
                // it itself.
                ADD_FAILURE() << "no event for " << id;
                return Json();
            }
        }
    }

    // Looks through the whole list from its start, whatever the cursor has passed, and takes
    // events of any name.
    bool any_event_of(const std::string& id) const {
        for (const auto& event : app.events()) {
            if (event.payload["id"] == id)
                return true;
        }
        return false;
    }

    // Declared before the app, so it's destroyed after it: the app's folder and the database file
    // lie inside.
    TempFolder folder;
    shell::HeadlessApp app{folder / "app"};
    // Both pointers are borrowed from the app's state, which owns the objects, and are set in the
    // constructor.
    store::Db* db = nullptr;
    Watchers* watchers = nullptr;
    std::size_t seen = 0;
};

TEST_F(Watching, ReportsNewFoldersAndSkipsHeavyAndIgnoredOnes) {
    auto id = project("p");
    auto root = folder / "p";
    write_file(root / "node_modules" / "a" / "index.js", "");
    write_file(root / "sub" / "keep.txt", "");
    EXPECT_EQ(watch(id), Json(nullptr));
    // Watching a project twice succeeds and keeps a single watch, as the list of ids shows.
    EXPECT_EQ(watch(id), Json(nullptr));
    EXPECT_EQ(watchers->ids(), std::vector<std::string>{id});
    EXPECT_EQ(watch("missing"), Json({{"error", "This project isn't in the list any more."}}));

    // The changes in heavy folders are written first, so if they were reported they would show up
    // in the event compared below.
    write_file(root / "node_modules" / "a" / "index.js", "changed");
    write_file(root / "target" / "debug" / "out", "");
    write_file(root / "made" / "later" / "new.ts", "");
    auto expected = Json::parse(R"({"id": "", "paths": ["made", "made/later", "made/later/new.ts"],
                                    "more": false, "git": false})");
    // The id is made when the project is registered, so it can't stand in the literal.
    expected["id"] = id;
    EXPECT_EQ(next_event(id), expected);

    // The ".gitignore" comes first, so its rule holds for the batch that holds the ignored file,
    // whichever batch that is.
    write_file(root / ".gitignore", "logs/\n");
    // Only the root's ignore file counts for a watch: "sub/a.tmp" is reported below although this
    // rule names it.
    write_file(root / "sub" / ".gitignore", "*.tmp\n");
    write_file(root / "logs" / "x.log", "");
    write_file(root / "made" / "later" / "new.ts", "edited");
    write_file(root / "sub" / "a.tmp", "");
    std::set<std::string> paths;
    // The file written last ends the wait. The paths go into a set because they may be spread over
    // several events, and one path may come twice.
    while (!paths.contains("sub/a.tmp")) {
        auto event = next_event(id);
        ASSERT_FALSE(event.is_null());
        for (const auto& path : event["paths"])
            paths.insert(path.get<std::string>());
    }
    EXPECT_EQ(paths, (std::set<std::string>{".gitignore", "made/later/new.ts", "sub/.gitignore",
                                            "sub/a.tmp"}));
}

TEST_F(Watching, ReportsCommitsAndCutsLongLists) {
    auto id = project("repo");
    auto root = folder / "repo";
    write_file(root / "a.txt", "a");
    // The author's name and address are given on the command line, so the commits don't depend on
    // the machine's own settings. A failed assertion leaves only this lambda, not the test.
    auto git = [&](const std::string& arguments) {
        auto command = "cd '" + root.string() +
                       "' && git -c user.name=Test -c user.email=test@example.com " + arguments +
                       " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << arguments;
    };
    git("init -q -b main");
    git("add a.txt");
    git("commit -q -m first");
    EXPECT_EQ(watch(id), Json(nullptr));

    write_file(root / "a.txt", "changed");
    git("commit -q -a -m second");
    // The edit of "a.txt" may be reported before the commit, so events without the git flag are
    // skipped.
    auto committed = next_event(id, [](const Json& event) { return event["git"] == true; });
    EXPECT_EQ(committed["git"], true);

    // 51 files in one batch: a commit's later notifications may come first, so the batch looked
    // for is the one that holds them.
    auto holds_many = [](const Json& event) { return event["paths"].size() > 1; };
    for (int number = 0; number < 51; ++number)
        write_file(root / "many" / fmt::format("{:02}.txt", number), "");
    auto many = next_event(id, holds_many);
    // The list starts with the folder and goes on with "many/00.txt" at index 1, so index 49 holds
    // "many/48.txt". The two-digit names keep the sorted order the same as the numeric one.
    ASSERT_EQ(many["paths"].size(), k_most_paths);
    EXPECT_EQ(many["paths"][0], "many");
    EXPECT_EQ(many["paths"][49], "many/48.txt");
    EXPECT_EQ(many["more"], true);
}

TEST_F(Watching, EndsTheOldestWatchAndTheWatchOfARemovedProject) {
    std::vector<std::string> ids;
    // Nine watches are one more than are kept at once, so starting the last one ends the first;
    // the other eight stay in the order they were started.
    for (int number = 0; number < 9; ++number) {
        ids.push_back(project("p" + std::to_string(number)));
        EXPECT_EQ(watch(ids.back()), Json(nullptr));
    }
    EXPECT_EQ(watchers->ids(), std::vector<std::string>(ids.begin() + 1, ids.end()));
    EXPECT_EQ(call("project_remove", {{"id", ids[1]}}), Json(nullptr));
    EXPECT_EQ(watchers->ids(), std::vector<std::string>(ids.begin() + 2, ids.end()));

    // The ended watches say nothing of changes made before a watched project's change is seen.
    write_file(folder / "p0" / "a.txt", "");
    write_file(folder / "p1" / "a.txt", "");
    write_file(folder / "p8" / "a.txt", "");
    // The change in "p8" is written last, so seeing it gives the earlier changes in "p0" and "p1"
    // their chance to have shown up before their absence is checked.
    EXPECT_EQ(next_event(ids[8])["paths"], Json::array({"a.txt"}));
    EXPECT_FALSE(any_event_of(ids[0]));
    EXPECT_FALSE(any_event_of(ids[1]));
}

}  // namespace
}  // namespace talvoria::project_watch
