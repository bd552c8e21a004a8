/*
 * Exercises applying and undoing file changes on real temporary folders and on the Trash in the
 * user's data directory, then compares the disk, the returned JSON and the stored manifest. A test
 * writes its starting files, builds a list of changes carrying the hash of the text they expect to
 * replace, and hands it to `apply`. That returns an error, a list of conflicts with nothing
 * written, or the name of a checkpoint folder holding `manifest.json` and `blobs`, whose path
 * `undo` takes. The link tests add a second folder outside the project and require it to stay as
 * it was, even while another process swaps folders. The last test goes through the command
 * dispatcher, so it first puts the shared state into the app.
 */
#include "projects/project_changes.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "projects/project_symbols.hpp"
#include "projects/projects.hpp"
#include "projects/projects_commands.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::project_changes {
namespace {

using platform::Json;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Whether `original` lies in the user's Trash, by the record that the Trash keeps of where each
// item came from.
bool in_trash(const fs::path& original) {
    // The Trash keeps one info file per item, with the item's original location on a `Path=` line.
    fs::path info = fs::path(g_get_user_data_dir()) / "Trash" / "info";
    // With an error code, a missing Trash folder gives an empty iteration instead of an exception,
    // so the answer is simply false.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(info, error)) {
        // The newline ends the match, so a search for `/p/old` doesn't accept an item that came
        // from `/p/old-2`. The path is compared unescaped, which suits the plain names used in
        // these tests.
        if (read_file(entry.path()).find("Path=" + original.string() + "\n") != std::string::npos)
            return true;
    }
    return false;
}

// Leaving `expected` out says that no file should be there yet; a hash says that the file should
// still have exactly that text.
Change write_change(std::string path, std::string text,
                    std::optional<std::string> expected = std::nullopt) {
    return Change{Write{std::move(path), std::move(text), std::move(expected)}};
}

// GoogleTest builds a new fixture for each test, so no files or checkpoints pass from one test to
// the next.
class ProjectChanges : public ::testing::Test {
protected:
    // `canonical` fails on a path that doesn't exist, so the folder is made first. Resolving it
    // keeps a link in the temporary directory's own path out of later comparisons, such as the one
    // in `in_trash`.
    ProjectChanges() {
        fs::create_directories(root);
        root = fs::canonical(root);
    }

    // Only for an apply that made a checkpoint: the optional is dereferenced without a check.
    Manifest manifest_of(const Applied& applied) {
        auto text = read_file(checkpoints / *applied.checkpoint / "manifest.json");
        return platform::read_json<Manifest>(Json::parse(text)).value();
    }

    // Members are initialised in this order, and the two paths below are built from the folder, so
    // it has to stay first. The checkpoints lie beside the project, not in it, so a listing of
    // `root` shows project files only.
    TempFolder folder;
    fs::path root = folder / "project";
    fs::path checkpoints = folder / "checkpoints" / "p1";
};

// Strict covers missing fields, wrong types and unknown kinds. A field that isn't known is
// ignored, as the `folder` case shows.
TEST_F(ProjectChanges, ChangesAreReadStrictly) {
    struct Case {
        Json value;
        std::string error;  // empty: readable
    };
    // `expected` may be left out of a delete but not of a move, and a write accepts it as null.
    const std::vector<Case> cases = {
        {{{"kind", "write"}, {"path", "a"}, {"text", "x"}, {"expected", nullptr}}, ""},
        {{{"kind", "folder"}, {"path", "a"}, {"unknown", 1}}, ""},
        {{{"kind", "move"}, {"from", "a"}, {"to", "b"}, {"expected", "h"}}, ""},
        {{{"kind", "delete"}, {"path", "a"}}, ""},
        {{{"kind", "write"}, {"path", "a"}}, "missing field `text`"},
        {{{"kind", "move"}, {"from", "a"}, {"to", "b"}}, "missing field `expected`"},
        {{{"kind", "folder"}, {"path", 5}}, "invalid type: integer `5`, expected a string"},
        {{{"path", "a"}}, "missing field `kind`"},
        {{{"kind", "rename"}, {"path", "a"}},
         "unknown variant `rename`, expected one of `write`, `folder`, `move`, `delete`"},
    };
    for (const auto& test : cases) {
        auto read = platform::read_json<Change>(test.value);
        // A readable value becomes the empty string, so success and failure go through the same
        // comparison.
        EXPECT_EQ(read.ok() ? std::string() : read.error().message, test.error) << test.value;
    }
}

// All cases share one project. This works because every apply here ends in at least one conflict,
// so `file.txt` still holds "one" when the next case starts.
TEST_F(ProjectChanges, ConflictsAreFoundBeforeAnythingIsWritten) {
    write_file(root / "file.txt", "one");
    write_file(root / "other.txt", "two");
    fs::create_directories(root / "dir");
    const auto file_hash = hash_bytes("one");
    struct Case {
        Change change;
        std::vector<Conflict> conflicts;
    };
    // An empty list means that the change passes by itself. The size limit is inclusive: exactly
    // `k_most_text_bytes` passes and one byte more doesn't. A move can fail at both ends and then
    // reports the source before the target. For a delete, the word "folder" in place of a hash
    // says that a folder is expected.
    const std::vector<Case> cases = {
        {write_change("big.txt", std::string(k_most_text_bytes + 1, 'x')),
         {{"big.txt", "it is over 2 MB"}}},
        {write_change("exact.txt", std::string(k_most_text_bytes, 'x')), {}},
        {write_change("dir", "x"), {{"dir", "a file with this name was created meanwhile"}}},
        {write_change("gone.txt", "x", file_hash), {{"gone.txt", "it was deleted meanwhile"}}},
        {write_change("file.txt", "x", "0000"), {{"file.txt", "it changed since the AI read it"}}},
        {Change{Folder{"file.txt"}}, {{"file.txt", "a file has this name"}}},
        {Change{Move{"gone.txt", "new.txt", file_hash}},
         {{"gone.txt", "it was deleted meanwhile"}}},
        {Change{Move{"file.txt", "other.txt", "0000"}},
         {{"file.txt", "it changed since the AI read it"},
          {"other.txt", "something with this name is already there"}}},
        {Change{Delete{"gone.txt", std::nullopt}}, {{"gone.txt", "it was deleted meanwhile"}}},
        {Change{Delete{"file.txt", std::nullopt}},
         {{"file.txt", "it is a file now, not a folder"}}},
        {Change{Delete{"dir", "folder"}}, {}},
        {Change{Delete{"file.txt", "0000"}}, {{"file.txt", "it changed since the AI read it"}}},
    };
    for (const auto& test : cases) {
        // A change that passes is paired with one that conflicts, so that nothing is written.
        std::vector<Change> changes{test.change, Change{Folder{"file.txt"}}};
        auto applied = apply(root, checkpoints, changes);
        // Conflicts are an ordinary result, not an error, so the call succeeds and the caller gets
        // the full list.
        ASSERT_TRUE(applied.ok()) << applied.error().message;
        auto expected = test.conflicts;
        // Conflicts come in the order of the changes, so the one from the paired change is last.
        expected.push_back({"file.txt", "a file has this name"});
        EXPECT_EQ(applied->conflicts, expected) << expected.front().path;
        EXPECT_FALSE(applied->checkpoint);
    }
    // Not even the parent folder of the checkpoints may be made when there are conflicts.
    EXPECT_FALSE(fs::exists(checkpoints));
    EXPECT_EQ(read_file(root / "file.txt"), "one");

    // These are refused as a whole with an error, unlike the conflicts above, which are listed by
    // path.
    struct Refusal {
        std::vector<Change> changes;
        std::string error;
    };
    // 201 is one over the limit of 200. The Git rule ignores case and looks at every change:
    // `.GIT` is refused although the change before it is harmless.
    const std::vector<Refusal> refusals = {
        {{}, "There are no changes to apply."},
        {std::vector<Change>(201, Change{Folder{"a"}}),
         "201 changes is more than can be reviewed at once (200)."},
        {{Change{Folder{"dir"}}, write_change("src/.GIT/config", "x")},
         "Git's own files (.git) aren't changed."},
    };
    for (const auto& refusal : refusals)
        EXPECT_EQ(apply(root, checkpoints, refusal.changes).error().message, refusal.error);
}

TEST_F(ProjectChanges, StepsAndBlobsRecordWhatWasReplaced) {
    write_file(root / "edit.txt", "old");
    fs::create_directories(root / "dir");
    // `dir` already exists, so its change leaves no step in the manifest and undo has nothing to
    // remove for it.
    std::vector<Change> changes{write_change("edit.txt", "new", hash_bytes("old")),
                                Change{Folder{"dir"}}, write_change("a/b/c.txt", "made")};
    auto applied = apply(root, checkpoints, changes).value();
    ASSERT_TRUE(applied.checkpoint);
    // Thirteen digits, a dash and eight more characters make 22, the same shape as the checkpoint
    // names written by hand in later tests.
    EXPECT_EQ(applied.checkpoint->size(), 22u);
    EXPECT_EQ(Json(applied),
              Json::parse(R"({"checkpoint":")" + *applied.checkpoint + R"(","conflicts":[]})"));

    auto manifest = manifest_of(applied);
    // Three changes give four steps: one for the edit, one for each folder that had to be made,
    // parent before child, and one for the new file. Only the replaced file has a blob name and a
    // mode, since only it had something to bring back.
    std::vector<Step> expected = {
        {"edit.txt", "0", hash_bytes("new"), false, false, 0644, std::nullopt},
        {"a", std::nullopt, std::nullopt, true, false, std::nullopt, std::nullopt},
        {"a/b", std::nullopt, std::nullopt, true, false, std::nullopt, std::nullopt},
        {"a/b/c.txt", std::nullopt, hash_bytes("made"), false, false, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(manifest.steps, expected);
    EXPECT_FALSE(manifest.undone);
    EXPECT_EQ(read_file(checkpoints / *applied.checkpoint / "blobs" / "0"), "old");
    EXPECT_EQ(read_file(root / "edit.txt"), "new");
    // Fields that are empty or false are left out of the JSON, so a step for a new folder is just
    // its path and one flag.
    EXPECT_EQ(Json(manifest.steps[1]).dump(), R"({"path":"a","createdDir":true})");
}

TEST_F(ProjectChanges, AFailedWriteTakesBackTheFoldersItMade) {
    // The name fits, but the temporary file beside it is too long for the file system.
    auto opened = projects::OpenRoot::open(root).value();
    // Temporary files end in `.talvoria-tmp`, 13 characters. With a limit of 255 bytes for a name,
    // 250 fits but 263 doesn't, so the write fails after `a` and `a/b` have been made.
    auto written = write_atomic(opened, root / "a" / "b" / std::string(250, 'n'), "text");
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().message.ends_with("couldn't be written: File name too long"))
        << written.error().message;
    EXPECT_FALSE(fs::exists(root / "a"));
}

// `x` doesn't exist when the changes are checked, so there is no conflict to report and the
// failure comes only once two files have been written.
TEST_F(ProjectChanges, AFailureHalfWayTakesBackWhatWasDone) {
    write_file(root / "keep.txt", "old");
    // The third change needs a folder where the second one has just written a file.
    std::vector<Change> changes{write_change("keep.txt", "new", hash_bytes("old")),
                                write_change("x", "file"), write_change("x/y.txt", "inside")};
    auto applied = apply(root, checkpoints, changes);
    ASSERT_FALSE(applied.ok());
    EXPECT_TRUE(applied.error().message.ends_with(" Nothing was changed."))
        << applied.error().message;
    EXPECT_EQ(read_file(root / "keep.txt"), "old");
    EXPECT_FALSE(fs::exists(root / "x"));
    // `is_empty` throws for a missing path, so this also shows that the project's checkpoint
    // folder stays while the abandoned checkpoint in it is removed.
    EXPECT_TRUE(fs::is_empty(checkpoints));
    // Temporary files are made beside their targets, so leftovers would show up in this listing.
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".talvoria-tmp"));
}

TEST_F(ProjectChanges, AScriptKeepsItsModeThroughApplyAndUndo) {
    const std::string script = "#!/bin/sh\n";
    struct Case {
        const char* name;
        Change change;
        const char* applied_at;  // where the script is after the change, if anywhere
    };
    // The three ways in which a script can lose its mode: by being replaced, renamed or removed.
    // After the delete, undo has to bring back both the text and the mode.
    const std::vector<Case> cases = {
        {"edited", write_change("run.sh", script + "echo hi\n", hash_bytes(script)), "run.sh"},
        {"moved", Change{Move{"run.sh", "bin/run.sh", hash_bytes(script)}}, "bin/run.sh"},
        {"deleted", Change{Delete{"run.sh", hash_bytes(script)}}, nullptr},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        write_file(root / "run.sh", script);
        fs::permissions(root / "run.sh", fs::perms(0755));
        auto applied = apply(root, checkpoints, {test.change}).value();
        ASSERT_TRUE(applied.checkpoint);
        if (test.applied_at) {
            EXPECT_EQ(fs::status(root / test.applied_at).permissions(), fs::perms(0755));
        }
        // Nothing touched the project since the apply, so undo has to succeed without force.
        auto undone = undo(root, checkpoints / *applied.checkpoint, false).value();
        EXPECT_TRUE(undone.done);
        EXPECT_EQ(read_file(root / "run.sh"), script);
        EXPECT_EQ(fs::status(root / "run.sh").permissions(), fs::perms(0755));
    }
}

// Undo takes the text from the checkpoint and not from the Trash, where the user is free to change
// it.
TEST_F(ProjectChanges, UndoBringsBackWhatWasThereEvenWhenTheTrashedFileWasEdited) {
    write_file(root / "edit.txt", "edited before");
    write_file(root / "gone.txt", "deleted before");
    auto applied = apply(root, checkpoints,
                         {write_change("edit.txt", "edited after", hash_bytes("edited before")),
                          Change{Delete{"gone.txt", hash_bytes("deleted before")}}})
                       .value();
    // The user opens the deleted file from the Trash and changes it in place.
    fs::path trashed = fs::path(g_get_user_data_dir()) / "Trash" / "files" / "gone.txt";
    ASSERT_TRUE(fs::exists(trashed));
    // Truncating keeps the same inode, so a checkpoint that only held a hard link to the trashed
    // file would show the new text too. The check below therefore needs a real copy.
    std::ofstream(trashed, std::ios::binary | std::ios::trunc) << "changed in the Trash";

    EXPECT_TRUE(undo(root, checkpoints / *applied.checkpoint, false).value().done);
    EXPECT_EQ(read_file(root / "edit.txt"), "edited before");
    EXPECT_EQ(read_file(root / "gone.txt"), "deleted before");
}

TEST_F(ProjectChanges, UndoRefusesConflictsUnlessForcedAndOnlyOnce) {
    write_file(root / "edit.txt", "old");
    std::vector<Change> changes{write_change("edit.txt", "new", hash_bytes("old"))};
    auto applied = apply(root, checkpoints, changes).value();
    fs::path checkpoint = checkpoints / *applied.checkpoint;
    // This third text matches neither the text before the apply nor the one after it, which makes
    // undo see a later edit.
    write_file(root / "edit.txt", "edited again");

    const Json conflict = {{"path", "edit.txt"},
                           {"reason", "it changed since the changes were applied"}};
    // A refused undo changes nothing and doesn't mark the checkpoint as undone, so the forced call
    // below can still run.
    EXPECT_EQ(Json(undo(root, checkpoint, false).value()),
              Json({{"done", false}, {"conflicts", {conflict}}, {"notes", Json::array()}}));
    EXPECT_EQ(read_file(root / "edit.txt"), "edited again");
    // Force goes ahead and overwrites the later edit, but still lists the conflict so that the
    // caller can tell what was overridden.
    EXPECT_EQ(Json(undo(root, checkpoint, true).value()),
              Json({{"done", true}, {"conflicts", {conflict}}, {"notes", Json::array()}}));
    EXPECT_EQ(read_file(root / "edit.txt"), "old");
    EXPECT_EQ(undo(root, checkpoint, false).error().message, "These changes were already undone.");
    EXPECT_EQ(undo(root, checkpoints / "0-gone", false).error().message,
              "This change can't be undone any more (its checkpoint is gone).");
    // This manifest has no `steps`, which are required. `undone` may be absent, as it is in the
    // manifests that the link tests write.
    write_file(checkpoint / "manifest.json", R"({"undone": false})");
    EXPECT_EQ(undo(root, checkpoint, false).error().message, "The checkpoint is damaged.");
}

// A deleted folder isn't copied into the checkpoint, so undo can only tell the user to restore it
// from the Trash.
TEST_F(ProjectChanges, UndoTrashesNewFilesAndKeepsFoldersThatGainedFiles) {
    fs::create_directories(root / "old");
    write_file(root / "old" / "inside.txt", "kept in the Trash");
    std::vector<Change> changes{write_change("made/new.txt", "new"),
                                Change{Delete{"old", "folder"}}};
    auto applied = apply(root, checkpoints, changes).value();
    EXPECT_TRUE(in_trash(root / "old"));
    // A file that no step knows about. Removing the folder with it would lose the user's own work.
    write_file(root / "made" / "mine.txt", "the user's own");

    auto undone = undo(root, checkpoints / *applied.checkpoint, false).value();
    // The notes follow the steps from last to first: the delete of `old` is undone before the
    // making of `made`. In that order the files in a new folder go before the folder itself.
    EXPECT_EQ(undone.notes,
              (std::vector<std::string>{"Restore the folder old from the Trash.",
                                        "The folder made was kept: it has other files in it."}));
    EXPECT_FALSE(fs::exists(root / "made" / "new.txt"));
    // A file that the changes made goes to the Trash on undo, so its text can still be recovered.
    EXPECT_TRUE(in_trash(root / "made" / "new.txt"));
    EXPECT_EQ(read_file(root / "made" / "mine.txt"), "the user's own");
    EXPECT_FALSE(fs::exists(root / "old"));
}

TEST_F(ProjectChanges, ALinkIsDeletedAndMovedAsALink) {
    fs::create_directories(root / "real");
    write_file(root / "real" / "data.txt", "stays");
    fs::create_directory_symlink(root / "real", root / "link");
    // A link to a folder has no text to hash, so its delete carries no expected value.
    auto deleted = apply(root, checkpoints, {Change{Delete{"link", std::nullopt}}}).value();
    EXPECT_TRUE(in_trash(root / "link"));
    EXPECT_FALSE(fs::is_symlink(root / "link"));
    EXPECT_EQ(read_file(root / "real" / "data.txt"), "stays");
    // The step has the link flag set and neither a blob nor a hash, because nothing behind the
    // link was read or copied.
    EXPECT_EQ(manifest_of(deleted).steps,
              (std::vector<Step>{{"link", {}, {}, false, true, {}, {}}}));

    // A moved link is renamed, and undo puts it back where it was.
    fs::create_symlink("real/data.txt", root / "note");
    auto moved =
        apply(root, checkpoints, {Change{Move{"note", "docs/note", hash_bytes("stays")}}}).value();
    // The target text is kept word for word. Seen from `docs` it no longer leads to a file, so the
    // test reads the link itself and doesn't follow it.
    EXPECT_EQ(fs::read_symlink(root / "docs" / "note"), "real/data.txt");
    // The step for making `docs` comes first, so the move is the last one.
    EXPECT_EQ(manifest_of(moved).steps.back().moved_from, "note");
    fs::path checkpoint = checkpoints / *moved.checkpoint;

    // Undo must not overwrite a file that has since taken the old name; once it is removed below,
    // the same undo succeeds.
    write_file(root / "note", "took the old place");
    EXPECT_EQ(
        Json(undo(root, checkpoint, false).value().conflicts),
        Json::parse(R"([{"path":"note","reason":"a file with this name was created since"}])"));
    fs::remove(root / "note");
    EXPECT_TRUE(undo(root, checkpoint, false).value().done);
    EXPECT_EQ(fs::read_symlink(root / "note"), "real/data.txt");
    EXPECT_FALSE(fs::exists(root / "docs"));
}

// A project with a folder link and a file link that lead out of it, to a folder whose files
// must never be read or changed.
class ProjectLinks : public ProjectChanges {
protected:
    // The base constructor has already run, so `root` is resolved before the links are made in it.
    // `write_file` makes the parent folders that are missing.
    ProjectLinks() {
        write_file(root / "real" / "file.txt", "inside");
        write_file(outside / "file.txt", "OUTSIDE");
        fs::create_directories(outside / "made");
        fs::create_directory_symlink(outside, root / "out");
        fs::create_symlink(outside / "file.txt", root / "alias.txt");
    }

    // The outside folder is as it was: the same entries, every file with its own text.
    void expect_outside_untouched() {
        // A directory is listed in no particular order, so the names are sorted before they are
        // compared.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(outside))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, outside_names);
        EXPECT_EQ(read_file(outside / "file.txt"), "OUTSIDE");
    }

    fs::path outside = folder / "outside";
    // Must stay sorted, so a test that adds files outside has to add their names here and sort
    // again.
    std::vector<std::string> outside_names{"file.txt", "made"};
};

TEST_F(ProjectLinks, TheChecksRefuseLinksThatLeadOut) {
    const std::string out = "\"out/file.txt\" leads outside the project folder.";
    const std::string alias = "\"alias.txt\" leads outside the project folder.";
    EXPECT_EQ(projects::read_text(root, "out/file.txt", false).error().message, out);
    EXPECT_EQ(projects::read_text(root, "alias.txt", false).error().message, alias);
    EXPECT_EQ(stat(root, "out/file.txt").error().message, out);
    // The hashes are those of the outside text, so no change could be turned down for stale
    // content; the link is the only reason left. The sentence names the path as it was given, not
    // where it leads.
    const std::vector<std::pair<Change, std::string>> refused = {
        {write_change("out/file.txt", "x", hash_bytes("OUTSIDE")), out},
        {write_change("out/new.txt", "x"), "\"out/new.txt\" leads outside the project folder."},
        {write_change("alias.txt", "x", hash_bytes("OUTSIDE")), alias},
        {Change{Folder{"out/made/deeper"}},
         "\"out/made/deeper\" leads outside the project folder."},
        {Change{Move{"out/file.txt", "real/moved.txt", hash_bytes("OUTSIDE")}}, out},
        {Change{Delete{"out/file.txt", hash_bytes("OUTSIDE")}}, out},
    };
    for (const auto& [change, sentence] : refused) {
        SCOPED_TRACE(sentence);
        auto applied = apply(root, checkpoints, {change});
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(applied.error().message, sentence);
    }
    expect_outside_untouched();
}

TEST_F(ProjectLinks, AfterTheCheckEveryUseRefusesALinkOnTheWay) {
    // These are the steps that follow a check; each is handed a path as it was checked, with a
    // link now in its way, as another program could make it in between.
    auto opened = projects::OpenRoot::open(root).value();
    const std::string out = "\"out/file.txt\" leads outside the project folder.";

    // Reading.
    for (const char* path : {"out/file.txt", "alias.txt"}) {
        SCOPED_TRACE(path);
        auto read = open_followed(opened, root / path, O_RDONLY);
        ASSERT_FALSE(read.ok());
        // `ELOOP` is the system's error for a link met where none may be followed, so this tells a
        // refused link from a missing file.
        EXPECT_EQ(read.error().number, ELOOP);
        // A file that can't be opened has no current hash, so the refusal shows up here as an
        // empty value.
        EXPECT_FALSE(current(opened, root / path));
    }
    // A link that stays inside the project is still followed.
    fs::create_symlink(root / "real" / "file.txt", root / "near.txt");
    EXPECT_EQ(current(opened, root / "near.txt"), hash_bytes("inside"));

    // Writing, with and without folders to make.
    EXPECT_EQ(write_atomic(opened, root / "out" / "file.txt", "x").error().message, out);
    EXPECT_EQ(write_atomic(opened, root / "out" / "made" / "a" / "b.txt", "x").error().message,
              "\"out/made/a/b.txt\" leads outside the project folder.");
    // A link in the file's own place is replaced, never written through.
    ASSERT_TRUE(write_atomic(opened, root / "alias.txt", "replaced").ok());
    EXPECT_FALSE(fs::is_symlink(root / "alias.txt"));
    EXPECT_EQ(read_file(root / "alias.txt"), "replaced");

    // Deleting: the link itself goes, never what it leads to.
    EXPECT_EQ(trash(opened, root / "out" / "file.txt").error().message, out);
    fs::create_symlink(outside / "file.txt", root / "second-alias.txt");
    ASSERT_TRUE(trash(opened, root / "second-alias.txt").ok());
    // `symlink_status` looks at the link itself. A plain `exists` would follow it and answer for
    // the outside file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "second-alias.txt")));

    // Undoing: a checkpoint's steps name their paths without any check of their own.
    fs::path checkpoint = checkpoints / "0000000000001-00000000";
    write_file(checkpoint / "blobs" / "0", "from the checkpoint");
    // `alias.txt` is a regular file by now, and `create_symlink` fails on a name that is taken.
    // The link is made under another name and renamed over it.
    fs::create_symlink(outside / "file.txt", root / "alias.txt.new");
    fs::rename(root / "alias.txt.new", root / "alias.txt");
    // A step with `before` restores that blob, while one without it removes what the changes made.
    // The mode is decimal because JSON has no octal numbers: 448 is 7 times 64, or 0700.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {R"({"path":"out/file.txt","before":"0"})", out},
        // Nothing is there inside the project, so nothing goes to the Trash.
        {R"({"path":"out/file.txt"})", ""},
        {R"({"path":"out/made","createdDir":true})", ""},
        {R"({"path":"alias.txt","before":"0","mode":448})", ""},
    };
    for (const auto& [step, sentence] : steps) {
        SCOPED_TRACE(step);
        // Writing the manifest anew also drops the mark that it was undone, so one checkpoint
        // serves every step.
        write_file(checkpoint / "manifest.json", R"({"steps":[)" + step + "]}");
        auto undone = undo(root, checkpoint, true);
        if (sentence.empty()) {
            EXPECT_TRUE(undone.ok()) << undone.error().message;
        } else {
            ASSERT_FALSE(undone.ok());
            EXPECT_EQ(undone.error().message, sentence);
        }
    }
    EXPECT_FALSE(fs::is_symlink(root / "alias.txt"));
    EXPECT_EQ(read_file(root / "alias.txt"), "from the checkpoint");
    expect_outside_untouched();
}

TEST_F(ProjectLinks, AFolderSwappedForALinkByAnotherProgramLeadsNowhereOutside) {
    // Another program swaps the project's folder "sub" with a link to the outside folder, again
    // and again, while the project's files are read, written, deleted and restored.
    constexpr int k_rounds = 150;
    write_file(root / "sub" / "file.txt", "inside");
    for (int round = 0; round < k_rounds; ++round) {
        // Each file to delete has a twin outside with the same name but other text. A call that
        // slips through the link would thus read the wrong text or remove the twin, and the checks
        // at the end would show it.
        write_file(root / "sub" / fmt::format("del-{}.txt", round), "inside");
        write_file(outside / fmt::format("del-{}.txt", round), "OUTSIDE");
        outside_names.push_back(fmt::format("del-{}.txt", round));
    }
    write_file(outside / "secret.js", "function outsideSecret() {}\n");
    outside_names.push_back("secret.js");
    std::sort(outside_names.begin(), outside_names.end());
    // An exchange needs both names to exist, so the link has to be there before the other process
    // starts.
    fs::create_directory_symlink(outside, root / "swap");
    platform::ManualClock clock;
    // Only what lies outside: the folder "made" and the file "secret.js".
    auto from_outside = [](std::string_view path) {
        return path.ends_with("made") || path.ends_with("secret.js");
    };

    // A separate process makes the swaps fall at arbitrary points within the calls below, which
    // fixed steps in one thread couldn't do.
    pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        std::string sub = (root / "sub").string();
        std::string swap = (root / "swap").string();
        // The exchange is atomic, so `sub` always exists, either as the folder or as the link. The
        // loop never ends, which keeps the child from returning into the test and running the
        // fixture's cleanup; the parent kills it.
        for (;;)
            ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }

    int reads = 0;
    for (int round = 0; round < k_rounds; ++round) {
        auto read = projects::read_text(root, "sub/file.txt", false);
        // A call that fails because the link was in place is fine. Only a success with outside
        // content counts against it.
        if (read.ok()) {
            ++reads;
            EXPECT_EQ(read->text, "inside");
        }
        // No project file holds this text, so any match must have come through the link.
        auto found = projects::search(root, root, "OUTSIDE", false);
        if (found.ok()) {
            EXPECT_EQ(Json(found->matches), Json::array());
        }
        for (const auto& entry : projects::list(root, root, std::nullopt).entries)
            EXPECT_FALSE(from_outside(entry.path)) << entry.path;
        // One second past the lifetime of a result, so each round builds the index again and
        // doesn't get the stored one.
        clock.advance(std::chrono::seconds(project_symbols::k_result_seconds + 1));
        for (const auto& [path, symbols] : project_symbols::index(root, clock).files)
            EXPECT_FALSE(from_outside(path)) << path;
        auto stated = stat(root, "sub/file.txt");
        if (stated.ok() && *stated && (*stated)->hash) {
            EXPECT_EQ(*(*stated)->hash, hash_bytes("inside"));
        }
        auto name = fmt::format("sub/new-{}.txt", round);
        auto deleted = fmt::format("sub/del-{}.txt", round);
        // One change of each kind. The move takes `sub/file.txt` away, so the undo below is needed
        // for later rounds to find it again.
        for (const auto& change :
             {write_change(name, "made"), Change{Delete{deleted, hash_bytes("inside")}},
              Change{Folder{name + ".d/inner"}},
              Change{Move{"sub/file.txt", name + ".moved", hash_bytes("inside")}}}) {
            auto applied = apply(root, checkpoints, {change});
            if (applied.ok() && applied->checkpoint)
                (void)undo(root, checkpoints / *applied->checkpoint, true);
        }
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);

    // The other process has been killed and waited for, so nothing moves while the outside folder
    // is compared.
    expect_outside_untouched();
    for (int round = 0; round < k_rounds; ++round)
        EXPECT_EQ(read_file(outside / fmt::format("del-{}.txt", round)), "OUTSIDE");
    // The race did not simply keep every call away from the folder.
    EXPECT_GT(reads, 0);
}

TEST_F(ProjectChanges, PruningKeepsTheNewestThirtyOfEachProject) {
    fs::path other = folder / "checkpoints" / "p2";
    for (int index = 0; index < 31; ++index) {
        // Padding to 13 digits makes the order of the names the order of age. `index % 10` keeps
        // the last part at eight characters: index 12 gives `0000000000012-00000002`.
        fs::create_directories(checkpoints / fmt::format("{:013}-0000000{}", index, index % 10));
        fs::create_directories(other / fmt::format("{:013}-00000000", index));
    }
    write_file(root / "file.txt", "one");
    // An apply that only finds conflicts prunes all the same.
    std::vector<Change> changes{Change{Folder{"file.txt"}}};
    EXPECT_FALSE(project_apply(root, Checkpoints(checkpoints), changes).value().checkpoint);
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(checkpoints))
        kept.push_back(entry.path().filename().string());
    // One of the 31 goes, the one with index 0. The apply ended in a conflict and added no
    // checkpoint of its own.
    EXPECT_EQ(kept.size(), 30u);
    EXPECT_FALSE(fs::exists(checkpoints / "0000000000000-00000000"));
    // The other project is also over the limit but keeps all 31, since an apply prunes only its
    // own project's folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 31);
}

TEST(ChangeCommands, CheckIdsBeforeFormingPathsAndApplyAndUndoThroughTheDispatcher) {
    TempFolder folder;
    fs::path root = folder / "project";
    write_file(root / "edit.txt", "old");
    root = fs::canonical(root);
    // Declared before `app`, so it is destroyed after the app and the state that the app holds.
    platform::ManualClock clock;
    shell::HeadlessApp app{folder / "app"};
    app.state().emplace<platform::Runtime>(1, 2);
    auto& db = app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value(), clock);
    app.state().emplace<ChangeLocks>();
    auto project = ::talvoria::projects::add_folder(app, db, root).value();
    auto call = [&](std::string name, Json arguments) {
        return testing::answer_json(
            testing::dispatch_call(app, std::move(name), std::move(arguments)));
    };

    // Ids become parts of a path, so an empty one or one with a dot, a slash or a space is turned
    // down before a path is formed. Each is tried as a project id and as a checkpoint.
    for (const std::string bad : {"", "../x", "a/b", "a.b", "a b"}) {
        EXPECT_EQ(Checkpoints::for_project(app, bad).error().message, "Unknown project.") << bad;
        auto refused =
            call("project_undo", {{"id", project.id}, {"checkpoint", bad}, {"force", false}});
        EXPECT_EQ(refused, Json({{"error", "Unknown checkpoint."}})) << bad;
    }
    // Both ids are well formed here, so the call gets as far as looking up the project, and the
    // message differs from the one for a malformed id.
    EXPECT_EQ(call("project_undo", {{"id", "gone"}, {"checkpoint", "1"}, {"force", false}}),
              Json({{"error", "This project isn't in the list any more."}}));

    auto unreadable = call("project_apply",
                           {{"id", project.id}, {"changes", {{{"kind", "write"}, {"path", "x"}}}}});
    // The error names the argument and the command and then gives the reader's own message, so the
    // caller can tell which value was wrong.
    EXPECT_EQ(unreadable["error"],
              "invalid args `changes` for command `project_apply`: missing "
              "field `text`");

    Json edit = {
        {"kind", "write"}, {"path", "edit.txt"}, {"text", "new"}, {"expected", hash_bytes("old")}};
    auto applied = call("project_apply", {{"id", project.id}, {"changes", {edit}}});
    ASSERT_TRUE(applied.contains("checkpoint")) << applied;
    EXPECT_EQ(read_file(root / "edit.txt"), "new");
    // Checkpoints go into the app's data folder under the project's id, apart from the project
    // itself.
    EXPECT_TRUE(fs::is_directory(folder / "app" / "data" / "checkpoints" / project.id /
                                 applied["checkpoint"].get<std::string>()));
    auto undone =
        call("project_undo",
             {{"id", project.id}, {"checkpoint", applied["checkpoint"]}, {"force", false}});
    EXPECT_EQ(undone["done"], true) << undone;
    EXPECT_EQ(read_file(root / "edit.txt"), "old");
}

}  // namespace
}  // namespace talvoria::project_changes
