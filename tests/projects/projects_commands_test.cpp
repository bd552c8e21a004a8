/*
 * Runs the project commands by name with JSON arguments, as the app's front end would, and
 * compares the whole JSON answers. A command that asks for a folder can't answer until its panel
 * is closed, so those calls are started, the panel is taken from the fake dialogs and closed, and
 * only then is the answer awaited. The store is a real database in a temporary folder, with a
 * clock that the tests move by hand. In these answers null stands for success without a result,
 * for a cancelled panel or for something that doesn't exist, and a failure is an object with an
 * "error" text.
 */
#include "projects/projects_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "fakes/file_dialogs.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::projects {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::answer_json;
using testing::dispatch_call;
using testing::start_call;
using testing::TempFolder;
using testing::write_file;

// The shape in which a failed command answers, so that an expected error can be compared as a
// whole.
Json error(const std::string& text) {
    return {{"error", text}};
}

// Holds the app and what its state works with. The members are declared in the order they depend
// on each other, so the app goes first when the fixture is destroyed.
class ProjectCommands : public ::testing::Test {
protected:
    ProjectCommands() {
        fs::create_directories(work);
        app.state().emplace<platform::Runtime>(1, 2);
        // The state shares this object with the fixture, which is how a test gets at the panels
        // that the commands show.
        app.state().manage<shell::FileDialogs>(dialogs);
        app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value(), clock);
    }

    Json call(std::string name, Json arguments) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Starts a command that shows a folder panel, closes the panel with `chosen` (nothing:
    // cancelled) and answers what the command answered, with the panel's title.
    std::pair<Json, std::string> through_panel(std::string name, Json arguments,
                                               std::optional<fs::path> chosen) {
        // Only started, not awaited: waiting for the answer here would block for good, since the
        // command itself waits for the panel to be closed below.
        auto answered = start_call(app, std::move(name), std::move(arguments));
        auto shown = dialogs->next();
        EXPECT_EQ(shown.panel, shell::FilePanel::OpenFolder);
        // A chosen folder is passed as a list of one path; no list at all means the user
        // cancelled.
        shown.done(chosen ? shell::FileSelection(std::vector{*chosen}) : std::nullopt);
        return {answer_json(answered.get()), shown.dialog.title};
    }

    // Registers a folder the way a user does and answers the project's JSON, from which the tests
    // take the id.
    Json project_in(const fs::path& root) {
        auto [project, title] = through_panel("project_pick", Json::object(), root);
        EXPECT_EQ(title, "Open a folder as a project");
        return project;
    }

    TempFolder folder;
    fs::path work = folder / "work";
    // The store reads this same clock, so moving it forward changes the times of later records.
    platform::ManualClock clock;
    std::shared_ptr<fakes::FileDialogs> dialogs = std::make_shared<fakes::FileDialogs>();
    shell::HeadlessApp app{folder / "app"};
};

TEST_F(ProjectCommands, CreateMakesTheFolderWhereTheUserChoosesAndRegistersIt) {
    const Json name_error = error("Give the project a folder name, like \"my-app\" (no slashes).");
    // These go through the plain call, which closes no panel, so getting an answer shows that the
    // name is checked before a panel is shown. The last name is too long, with 101 characters.
    for (const std::string& refused :
         std::vector<std::string>{"my/app", "my\\app", ".hidden", "   ", std::string(101, 'n')})
        EXPECT_EQ(call("project_create", {{"name", refused}}), name_error) << refused;
    // This name has slashes too, but the ".." is reported first.
    EXPECT_EQ(call("project_create", {{"name", "a/../b"}}),
              error("Paths stay inside the project: \"..\" isn't allowed."));

    // Blanks around the name are cut before it's used: the title, the folder and the record all
    // have "my-app".
    auto [created, title] = through_panel("project_create", {{"name", "  my-app "}}, work);
    EXPECT_EQ(title, "Where to create \"my-app\"");
    EXPECT_EQ(created["name"], "my-app");
    EXPECT_EQ(created["path"], fs::canonical(work / "my-app").string());
    EXPECT_TRUE(fs::is_directory(work / "my-app"));
    // The list holds exactly the created project, so the refused names left no record behind.
    EXPECT_EQ(call("projects_list", Json::object()), Json::array({created}));

    // An existing folder is neither taken over nor registered by creating; the answer points to
    // opening it instead.
    auto [again, again_title] = through_panel("project_create", {{"name", "my-app"}}, work);
    EXPECT_EQ(again, error(fs::canonical(work / "my-app").string() +
                           " already exists. Open it with \"Open folder\", or choose another "
                           "name."));
    // The data folder has to exist to be chosen in the panel.
    fs::create_directories(app.paths().app_data);
    auto [refused, refused_title] =
        through_panel("project_create", {{"name", "x"}}, app.paths().app_data);
    EXPECT_EQ(refused,
              error("A project can't be in the app's own data folder. Choose another location."));
    // The location is refused before anything is made in it.
    EXPECT_FALSE(fs::exists(app.paths().app_data / "x"));
    auto [cancelled, cancelled_title] =
        through_panel("project_create", {{"name", "y"}}, std::nullopt);
    // Cancelling isn't an error, and no folder is made.
    EXPECT_EQ(cancelled, Json(nullptr));
    EXPECT_FALSE(fs::exists(work / "y"));
}

TEST_F(ProjectCommands, PickingAFolderTwiceKeepsOneProject) {
    fs::create_directories(work / "code");
    auto first = project_in(work / "code");
    clock.advance(std::chrono::seconds(3));
    auto again = project_in(work / "code");
    EXPECT_EQ(again["id"], first["id"]);
    // The clock moved by 3 seconds and the times are in milliseconds, so the second pick is 3000
    // later on the same record.
    EXPECT_EQ(again["openedAt"], first["openedAt"].get<std::int64_t>() + 3000);
    auto [cancelled, title] = through_panel("project_pick", Json::object(), std::nullopt);
    EXPECT_EQ(cancelled, Json(nullptr));
    // Touching a project that isn't listed does nothing and isn't an error.
    EXPECT_EQ(call("project_touch", {{"id", "unknown"}}), Json(nullptr));
    // The text of the path is checked before the disk is: the folder has no "src", yet the ".." is
    // what gets reported.
    EXPECT_EQ(call("project_reveal", {{"id", first["id"]}, {"path", "src/../.."}}),
              error("Paths stay inside the project: \"..\" isn't allowed."));
}

TEST_F(ProjectCommands, FileCommandsReadTheProjectFolder) {
    fs::path root = work / "code";
    write_file(root / "src" / "main.ts", "export const main = 1;\n");
    write_file(root / "AGENTS.md", "Be brief.");
    // The two files lie on either side of the size up to which a stat answers a hash: exactly at
    // the limit, and one byte over it.
    write_file(root / "exact.bin", std::string(project_changes::k_stat_hash_limit, 'x'));
    write_file(root / "over.bin", std::string(project_changes::k_stat_hash_limit + 1, 'x'));
    auto id = project_in(root)["id"];

    // With depth 1 "src" is listed but not what it holds. A folder's entry has no size, and
    // "AGENTS.md" has the 9 bytes of its text.
    EXPECT_EQ(call("project_list", {{"id", id}, {"depth", 1}}),
              Json::parse(R"({"entries":[{"path":"AGENTS.md","dir":false,"size":9},
                {"path":"exact.bin","dir":false,"size":2097152},
                {"path":"over.bin","dir":false,"size":2097153},
                {"path":"src","dir":true}],"truncated":false})"));
    EXPECT_EQ(call("project_list", {{"id", id}, {"path", "src/main.ts"}}),
              error("\"src/main.ts\" is a file: read it instead."));
    auto read = call("project_read", {{"id", id}, {"path", "src/main.ts"}, {"allowSecret", false}});
    EXPECT_EQ(read["text"], "export const main = 1;\n");
    // A second read of an unchanged file gives the same answer, hash included.
    EXPECT_EQ(call("project_read", {{"id", id}, {"path", "src/main.ts"}, {"allowSecret", false}}),
              read);
    // A capital letter in the query makes case count, so "MAIN" doesn't find "main", while the
    // lower-case query below does.
    EXPECT_EQ(
        call("project_search", {{"id", id}, {"query", "MAIN"}, {"regex", false}, {"path", "src"}}),
        Json::parse(R"({"matches":[],"truncated":false})"));
    EXPECT_EQ(call("project_search", {{"id", id}, {"query", "main"}, {"regex", false}})["matches"],
              Json::parse(R"([{"path":"src/main.ts","line":1,"text":"export const main = 1;"}])"));
    // The guide is answered as a pair, the file's name and then its text.
    EXPECT_EQ(call("project_guide", {{"id", id}}), Json::array({"AGENTS.md", "Be brief."}));

    // A path that doesn't exist yet answers null, even when the folder it would lie in is missing
    // too.
    EXPECT_EQ(call("project_stat", {{"id", id}, {"path", "src/new/file.ts"}}), Json(nullptr));
    auto folder_stat = call("project_stat", {{"id", id}, {"path", "src"}});
    EXPECT_EQ(folder_stat["dir"], true);
    EXPECT_FALSE(folder_stat.contains("hash"));
    // Stat and read give the same hash for the same content, so one can be compared with the
    // other.
    EXPECT_EQ(call("project_stat", {{"id", id}, {"path", "src/main.ts"}})["hash"], read["hash"]);
    EXPECT_TRUE(call("project_stat", {{"id", id}, {"path", "exact.bin"}}).contains("hash"));
    // One byte over the limit, the answer has no "hash" key at all instead of an empty one.
    EXPECT_EQ(call("project_stat", {{"id", id}, {"path", "over.bin"}}),
              Json::parse(R"({"dir":false,"size":2097153})"));
    // The blanks are cut and "." names the project folder itself, which can be listed but not
    // asked for here.
    EXPECT_EQ(call("project_stat", {{"id", id}, {"path", " . "}}),
              error("Give a path inside the project, not the project folder itself."));
    // The name ".git" is recognised in any letter case.
    EXPECT_EQ(call("project_stat", {{"id", id}, {"path", "src/.Git/x"}}),
              error("Git's own files (.git) aren't changed."));
    // The link leads to the folder that holds the project. The file behind it doesn't exist, so
    // the part of the path that does exist has to be followed to tell that it leads out.
    fs::create_directory_symlink(work, root / "up");
    EXPECT_EQ(call("project_stat", {{"id", id}, {"path", "up/new.txt"}}),
              error("\"up/new.txt\" leads outside the project folder."));

    // Once the folder is gone, every command says so.
    auto path = fs::canonical(root).string();
    // The resolved path was taken beforehand, as a missing folder can't be resolved. The link "up"
    // is removed as a link: its target, the parent folder, stays.
    fs::remove_all(root);
    const Json gone = error("The folder " + path +
                            " is gone: it was moved or deleted. Remove the project and open the "
                            "folder again.");
    EXPECT_EQ(call("project_list", {{"id", id}}), gone);
    EXPECT_EQ(call("project_read", {{"id", id}, {"path", "a"}, {"allowSecret", true}}), gone);
    EXPECT_EQ(call("project_search", {{"id", id}, {"query", "a"}, {"regex", true}}), gone);
    EXPECT_EQ(call("project_guide", {{"id", id}}), gone);
    EXPECT_EQ(call("project_stat", {{"id", id}, {"path", "a"}}), gone);
    // The record can still be removed without its folder; otherwise a lost project would stay in
    // the list.
    EXPECT_EQ(call("project_remove", {{"id", id}}), Json(nullptr));
    EXPECT_EQ(call("projects_list", Json::object()), Json::array());
}

}  // namespace
}  // namespace talvoria::commands::projects
