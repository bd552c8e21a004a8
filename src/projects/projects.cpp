/*
 * Holds the rules for project folders and the paths in them, and the commands on project records.
 * add_folder() stores a folder's canonical path once refused_root() has no objection; root_of()
 * turns an id back into a canonical root that exists now. From there resolve() takes a relative
 * path as text through parts() and checks it again on disk, while OpenRoot works from a folder
 * descriptor it keeps open. inside() and relative() compare names only, so their callers must
 * bring paths whose links are already resolved where that matters.
 */
#include "projects/projects.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/beneath.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"
#include "projects/project_apps.hpp"
#include "projects/project_copy.hpp"
#include "projects/project_term.hpp"
#include "projects/project_watch.hpp"
#include "shell/app_handle.hpp"
#include "shell/opener.hpp"
#include "store/db.hpp"

namespace talvoria::projects {

namespace {

// Matched as whole names, with case. ".git" is among them, so code that treats git's folder in a
// special way has to test for it before is_heavy().
constexpr std::array<std::string_view, 16> k_heavy_folders = {
    "node_modules", ".git", "dist",        "build",  "out",      "target", "vendor",  ".next",
    ".venv",        "venv", "__pycache__", ".cache", "coverage", ".idea",  ".gradle", "Pods"};

// The system folders that hold no one's project. Temporary folders are allowed: a project may
// well be tried out in one.
constexpr std::array<std::string_view, 16> k_system_folders = {
    "/System", "/Library", "/Applications", "/usr",  "/bin", "/sbin", "/etc", "/private",
    "/var",    "/boot",    "/dev",          "/proc", "/sys", "/run",  "/lib", "/lib64"};

// Counted in characters, while k_check_bytes is counted in bytes.
constexpr std::size_t k_instructions_limit = 20000;
constexpr std::size_t k_checks_limit = 10;
constexpr std::size_t k_check_bytes = 300;

// fs::canonical resolves symbolic links and fails for a path that doesn't exist; the error code
// turns that failure into an empty answer instead of an exception.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code error;
    auto result = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return result;
}

// The names of a path: the root as "/", then each name; empty names (a trailing "/") are left
// out.
std::vector<std::string_view> path_names(const fs::path& path) {
    // The names are views into `path`, which must outlive them. "/home/a/" gives "/", "home" and
    // "a".
    std::vector<std::string_view> names;
    std::string_view text = path.native();
    if (!text.empty() && text.front() == '/')
        names.push_back("/");
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::string joined_names(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty())
            text += '/';
        text += name;
    }
    return text;
}

// Control characters and the signs that Windows forbids in file names. The other two forbidden
// signs never get here: parts() refuses ":" and turns "\" into "/" beforehand.
bool unusable_character(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) || code_point == '<' ||
           code_point == '>' || code_point == '"' || code_point == '|' || code_point == '?' ||
           code_point == '*';
}

}  // namespace

// ---- folders and path rules -------------------------------------------------------------------

Result<store::Project> add_folder(shell::AppHandle& app, store::Db& db, const fs::path& folder) {
    // Resolved before any check, so that a link to the home folder is refused like the home folder
    // itself, and the stored path names the real folder.
    auto root = canonical_or_none(folder);
    if (!root)
        return Error("That folder can't be opened.");
    std::error_code error;
    if (!fs::is_directory(*root, error))
        return Error("Choose a folder, not a file.");
    if (auto reason = refused_root(app, *root)) {
        return fail("A project can't be {}. Choose or create a folder for the project inside it.",
                    *reason);
    }
    auto name = root->has_filename() ? platform::utf8_lossy(root->filename().native())
                                     : std::string("Project");
    auto path = shown(*root);
    return db.with([&](platform::sqlite::Connection& connection) {
        return store::add_project(connection, path, name, db.now());
    });
}

// The answer completes the sentence "A project can't be ...", and no answer means the folder is
// allowed. `folder` must be canonical, since it is compared by names with canonical paths.
std::optional<std::string> refused_root(shell::AppHandle& app, const fs::path& folder) {
    if (folder.relative_path().empty())
        return "a whole drive";
    if (const char* home = std::getenv("HOME")) {
        auto home_folder = canonical_or_none(home);
        // Each inside the other means the same folder; a folder below home is fine.
        if (home_folder && inside(folder, *home_folder) && inside(*home_folder, folder))
            return "your whole home folder";
    }
    // The system folders are resolved too, since some are links on many systems, such as "/bin" to
    // "/usr/bin". Those that don't exist here are skipped.
    for (std::string_view system : k_system_folders) {
        auto system_folder = canonical_or_none(fs::path(system));
        if (system_folder && inside(*system_folder, folder))
            return "a system folder";
    }
    // Checked both ways: a project above the data folder would contain it just as one inside it
    // would touch it.
    if (auto data = canonical_or_none(app.paths().app_data)) {
        if (inside(*data, folder) || inside(folder, *data))
            return "the app's own data folder";
    }
    return std::nullopt;
}

Result<fs::path> root_of(store::Db& db, std::string_view id) {
    auto project = db.with(
        [&](platform::sqlite::Connection& connection) { return store::project(connection, id); });
    if (!project.ok())
        return Error("This project isn't in the list any more.");
    // Resolved anew on each call, because the folder may have been moved, deleted or replaced
    // since it was added. The canonical result is what resolve() needs as its root.
    auto root = canonical_or_none(project->path);
    if (!root) {
        return fail(
            "The folder {} is gone: it was moved or deleted. Remove the project and open the "
            "folder again.",
            project->path);
    }
    std::error_code error;
    if (!fs::is_directory(*root, error))
        return fail("{} isn't a folder any more.", project->path);
    return *root;
}

// Splits a relative path into checked names without touching the disk. ".\src\\main.ts" becomes
// "src" and "main.ts"; an empty text or "." gives no names, which stands for the project folder
// itself.
Result<std::vector<std::string>> parts(std::string_view text) {
    std::string path(platform::trim_white_space(text));
    std::replace(path.begin(), path.end(), '\\', '/');
    // Refuses absolute paths and, through the ":", drive letters such as "C:/work"; a ":" anywhere
    // else in the path is refused as well.
    if ((!path.empty() && path.front() == '/') || path.find(':') != std::string::npos) {
        return fail(
            "\"{}\" isn't inside the project: give a path relative to the project folder, like "
            "\"src/main.ts\".",
            path);
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".")
            continue;
        // Refused even where it would stay inside, as in "src/../lib".
        if (name == "..")
            return Error("Paths stay inside the project: \"..\" isn't allowed.");
        for (platform::Character character : platform::characters(name)) {
            if (unusable_character(character.code_point))
                return fail("\"{}\" isn't a usable file name.", name);
        }
        names.push_back(std::move(name));
    }
    return names;
}

// Checks twice: first the names as written, then the real path after links are resolved. The
// target has to exist, so this can't serve for a file that is yet to be created. `root` must be
// canonical.
Result<fs::path> resolve(const fs::path& root, std::string_view text) {
    auto names = TRY(parts(text));
    // A nested repository's settings may hold a token: git's folders are private at any depth.
    auto is_git = [](std::string_view name) {
        // Case is ignored because ".GIT" opens the same folder on a file system that ignores case.
        return platform::equal_ignoring_ascii_case(name, ".git");
    };
    if (std::any_of(names.begin(), names.end(), is_git))
        return Error("Git's own files (.git) aren't read.");
    fs::path joined_path = root;
    for (const auto& name : names)
        joined_path /= name;
    auto resolved = canonical_or_none(joined_path);
    if (!resolved)
        return fail("\"{}\" doesn't exist in the project.", joined_names(names));
    // The names hold no "..", but a symbolic link in the project can still point elsewhere.
    if (!inside(root, *resolved))
        return leads_outside(joined_names(names));
    // A link with a harmless name may lead into ".git", so the resolved names are tested again.
    // The root's own names are skipped: for "/home/a/app" those are the first four, counting "/".
    auto below = path_names(*resolved);
    if (std::any_of(below.begin() + static_cast<std::ptrdiff_t>(path_names(root).size()),
                    below.end(), is_git))
        return Error("Git's own files (.git) aren't read.");
    return *resolved;
}

Error leads_outside(std::string_view path) {
    return fail("\"{}\" leads outside the project folder.", path);
}

// The descriptor is kept next to the path: the path serves to work out what lies below the root,
// the descriptor is where each later open starts.
Result<OpenRoot> OpenRoot::open(const fs::path& root) {
    auto opened = platform::open_folder_without_links(root);
    if (!opened.ok())
        return Error("The project folder is gone.");
    return OpenRoot(root, std::move(*opened));
}

namespace {

// The path below the root, or nothing when it does not lie inside the root.
std::optional<fs::path> below_root(const fs::path& root, const fs::path& path) {
    if (!inside(root, path))
        return std::nullopt;
    // With the root "/p/app", three names, "/p/app/src/a.c" becomes "src/a.c". The root itself
    // gives an empty path.
    auto root_count = path_names(root).size();
    fs::path below;
    auto names = path_names(path);
    for (std::size_t index = root_count; index < names.size(); ++index)
        below /= std::string(names[index]);
    return below;
}

}  // namespace

// A path outside the root is answered with EXDEV before anything is opened.
Result<platform::FileDescriptor, platform::SystemError> OpenRoot::open(const fs::path& path,
                                                                       int flags,
                                                                       unsigned mode) const {
    auto below = below_root(m_path, path);
    if (!below)
        return platform::SystemError{EXDEV};
    return platform::open_beneath(m_descriptor.get(), *below, flags, static_cast<mode_t>(mode));
}

// Splits off the last name, so that a caller can act on the entry in its opened parent: "src/a.c"
// gives the folder "src" and the name "a.c". The root has no parent below itself and is answered
// with EXDEV.
Result<OpenRoot::Parent, platform::SystemError> OpenRoot::parent_of(const fs::path& path) const {
    auto below = below_root(m_path, path);
    if (!below || below->empty())
        return platform::SystemError{EXDEV};
    // O_PATH gives a descriptor that serves as the base for calls such as fstatat, without needing
    // the right to read the folder.
    auto folder =
        TRY(platform::open_beneath(m_descriptor.get(), below->parent_path(), O_PATH | O_DIRECTORY));
    return Parent{std::move(folder), below->filename().native()};
}

// A link counts as present even if its target is gone, as the last name is not followed. Any
// failure counts as absent.
bool OpenRoot::has(const fs::path& path) const {
    auto parent = parent_of(path);
    struct stat info {};
    return parent.ok() &&
           ::fstatat(parent->folder.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// A path outside the root is not refused: all its names are kept, so "/x/y" gives "x/y". Callers
// that need to know ask inside() first, as the watcher's sort() does. Invalid UTF-8 is replaced,
// so the text may differ from the name on disk.
std::string relative(const fs::path& root, const fs::path& path) {
    auto root_names = path_names(root);
    auto names = path_names(path);
    std::size_t first = 0;
    if (names.size() >= root_names.size() &&
        std::equal(root_names.begin(), root_names.end(), names.begin()))
        first = root_names.size();
    std::string text;
    for (std::size_t index = first; index < names.size(); ++index) {
        std::string_view name = names[index];
        if (name == "/" || name == "." || name == "..")
            continue;
        if (!text.empty())
            text += '/';
        text += platform::utf8_lossy(name);
    }
    return text;
}

// Compares whole names, so "/home/ab" is not inside "/home/a", as a comparison of plain text would
// have it. A folder is inside itself. Links and ".." are not resolved.
bool inside(const fs::path& folder, const fs::path& below) {
    auto folder_names = path_names(folder);
    auto names = path_names(below);
    // The size is compared first, or std::equal would read past the end of a shorter path.
    return names.size() >= folder_names.size() &&
           std::equal(folder_names.begin(), folder_names.end(), names.begin());
}

std::string shown(const fs::path& path) {
    return platform::utf8_lossy(path.native());
}

bool is_heavy(std::string_view name) {
    return std::find(k_heavy_folders.begin(), k_heavy_folders.end(), name) != k_heavy_folders.end();
}

// Answers false for a folder named ".git" and for entries directly in a heavy folder, true for the
// rest. The heavy folder itself thus still gets true. The parent's name counts only from depth 2
// on.
bool not_walked(const WalkedEntry& entry) {
    if (entry.depth >= 2 && is_heavy(entry.path.parent_path().filename().native()))
        return false;
    if (entry.folder && entry.path.filename() == ".git")
        return false;
    return true;
}

// Judges by the name alone, ignoring ASCII case; the content is not looked at.
bool is_secret(std::string_view name) {
    auto lower = platform::ascii_lower(name);
    auto ends_with = [&](std::string_view end) { return std::string_view(lower).ends_with(end); };
    auto starts_with = [&](std::string_view start) {
        return std::string_view(lower).starts_with(start);
    };
    if (lower == ".env")
        return true;
    // ".env.local" is secret, ".env.example" is not. This branch answers for good, so the endings
    // below are not tried on such names.
    if (starts_with(".env.")) {
        return !(ends_with(".example") || ends_with(".sample") || ends_with(".template") ||
                 ends_with(".dist"));
    }
    for (std::string_view end : {".pem", ".key", ".p12", ".pfx", ".keystore", ".jks"}) {
        if (ends_with(end))
            return true;
    }
    for (std::string_view start : {"id_rsa", "id_ed25519", "id_ecdsa"}) {
        if (starts_with(start))
            return true;
    }
    return lower == ".npmrc" || lower == ".netrc" || lower == ".pypirc" ||
           lower == "credentials.json";
}

// ---- project records --------------------------------------------------------------------------

Result<store::Project> project_update(store::Db& db, const std::string& id,
                                      std::optional<std::string> name,
                                      std::optional<std::string> instructions,
                                      std::optional<std::vector<std::string>> checks,
                                      std::optional<bool> verify) {
    // A name that is blank after trimming is treated as not given, so it can't replace the stored
    // one with nothing.
    if (name) {
        name = std::string(platform::trim_white_space(*name));
        if (name->empty())
            name.reset();
    }
    if (instructions && platform::count_characters(*instructions) > k_instructions_limit)
        return Error("Instructions are limited to 20,000 characters.");
    // Blank lines are dropped before counting: twelve checks with three blank ones pass as nine.
    // One check over 300 bytes refuses the whole update, and nothing is written.
    if (checks) {
        std::vector<std::string> kept;
        for (const auto& check : *checks) {
            auto trimmed = platform::trim_white_space(check);
            if (!trimmed.empty())
                kept.emplace_back(trimmed);
        }
        bool too_long = std::any_of(kept.begin(), kept.end(), [](const std::string& check) {
            return check.size() > k_check_bytes;
        });
        if (kept.size() > k_checks_limit || too_long)
            return Error("A project has at most 10 checks, each a single command line.");
        checks = std::move(kept);
    }
    return db.with([&](platform::sqlite::Connection& connection) {
        return store::update_project(connection, id, name, instructions, checks, verify);
    });
}

Status project_touch(store::Db& db, const std::string& id) {
    // A clock set before 1970 would give a negative time; it is stored as 0.
    auto now = std::max<std::int64_t>(db.now(), 0);
    return db.with([&](platform::sqlite::Connection& connection) {
        return store::touch_project(connection, id, now);
    });
}

Status project_reveal(shell::AppHandle& /*app*/, store::Db& db, const std::string& id,
                      const std::optional<std::string>& path) {
    auto root = TRY(root_of(db, id));
    fs::path target = root;
    // A missing or blank path shows the project folder itself. Any other goes through resolve(),
    // so links out of the project and git's files are refused here too.
    if (path && !platform::trim_white_space(*path).empty())
        target = TRY(resolve(root, *path));
    return shell::reveal_path(target);
}

Status project_remove(shell::AppHandle& app, store::Db& db, const std::string& id) {
    // The record goes, and what ran for the project stops; the folder and the project's
    // checkpoints stay on disk.
    TRY(db.with([&](platform::sqlite::Connection& connection) {
        // Comes first: if the record can't be removed, the function returns here and the project's
        // apps, terminals and watch keep running.
        return store::remove_project(connection, id);
    }));
    // try_get answers with a pointer that may be null, so each of the three is stopped only where
    // the app has it.
    if (auto* apps = app.state().try_get<project_apps::RunningApps>())
        apps->stop_project(id);
    if (auto* terminals = app.state().try_get<project_term::Terminals>())
        terminals->close_project(id);
    // Returns only after the watch's thread has reported its batch in hand and ended.
    if (auto* watchers = app.state().try_get<project_watch::Watchers>())
        watchers->stop(id);
    // The answer does not wait for the files to go.
    project_copy::sweep_in_background(app, id);
    return {};
}

}  // namespace talvoria::projects
