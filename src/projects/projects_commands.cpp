/*
 * Carries out the project commands and, at the end, binds each to the name it is called by. The
 * commands that look at or change a project's files share one path: the id becomes the checked
 * root through root_of, a bad id or path ends the command there, and the file work goes to
 * runtime.blocking, whose result is awaited and returned. Picking and creating a project both ask
 * for a folder first and finish in add_folder. Applying and undoing a change set also take the
 * project's lock before their file work starts.
 */
#include "projects/projects_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "shell/dialogs.hpp"
#include "store/db.hpp"

namespace talvoria::commands::projects {

namespace fs = std::filesystem;
namespace project = ::talvoria::projects;

namespace {

// Counted in bytes of the trimmed UTF-8 name, not in letters: a name of two-byte letters reaches
// the limit after 50 of them.
constexpr std::size_t k_folder_name_bytes = 100;

// The start of a listing or a search: the project folder when no path is given.
Result<fs::path> start_of(const fs::path& root, const std::optional<std::string>& path) {
    // A missing path becomes the empty text, which stands for the project folder, so both cases
    // pass through the same checks in resolve.
    return project::resolve(root, path.value_or(std::string()));
}

}  // namespace

Result<std::vector<store::Project>> projects_list(store::Db& db) {
    return db.with(
        [](platform::sqlite::Connection& connection) { return store::projects(connection); });
}

// Ends in one of three ways: null when no folder was chosen, the error of add_folder when the
// folder is refused, or the registered project.
Task<Result<std::optional<store::Project>>> project_pick(shell::AppHandle& app, store::Db& db) {
    auto asking = shell::pick_folder(shell::file_dialogs(app), shell::project_pick_dialog());
    auto chosen = co_await std::move(asking);
    if (!chosen)
        co_return std::optional<store::Project>();
    // Choosing a folder that is a project already is no error: its record comes back with the same
    // id and a fresh opened time.
    auto added = CO_TRY(project::add_folder(app, db, *chosen));
    co_return std::optional<store::Project>(std::move(added));
}

// The name is checked before the panel opens, so a bad one is refused without asking for a
// location. The folder is made only after the location has passed its checks too.
Task<Result<std::optional<store::Project>>> project_create(shell::AppHandle& app, store::Db& db,
                                                           std::string name) {
    std::string trimmed(platform::trim_white_space(name));
    auto names = CO_TRY(project::parts(trimmed));
    // The count has to be tested first. An empty name, or one of spaces only, gives no parts, and
    // the test stops there before front() would read from an empty string. "a/b" gives two parts
    // and is refused as well, and ".config" fails on its leading dot.
    if (names.size() != 1 || trimmed.size() > k_folder_name_bytes || trimmed.front() == '.')
        co_return Error("Give the project a folder name, like \"my-app\" (no slashes).");

    auto asking =
        shell::pick_folder(shell::file_dialogs(app), shell::project_create_dialog(trimmed));
    auto chosen = co_await std::move(asking);
    if (!chosen)
        co_return std::optional<store::Project>();
    std::error_code error;
    // Links in the chosen location are resolved here, because refused_root judges a canonical
    // folder. The target itself can't be canonicalised yet, as it doesn't exist, but it is one
    // plain name below a canonical parent.
    auto location = fs::canonical(*chosen, error);
    if (error)
        co_return Error("That location can't be opened.");
    auto target = location / names.front();
    // Tested on the target rather than on its parent, and before mkdir, so that a refused place is
    // left without a new folder.
    if (auto reason = project::refused_root(app, target))
        co_return fail("A project can't be in {}. Choose another location.", *reason);
    struct stat info {};
    // This gives the common case a helpful answer. stat follows links, so a link that leads
    // nowhere counts as absent here, and mkdir then refuses it because the name is taken.
    if (::stat(target.c_str(), &info) == 0) {
        co_return fail("{} already exists. Open it with \"Open folder\", or choose another name.",
                       project::shown(target));
    }
    // The process's umask takes its bits from 0777. mkdir makes just the last folder and fails if
    // the name has appeared since the stat above, so a folder made by another program is never
    // taken for a new one.
    if (::mkdir(target.c_str(), 0777) != 0)
        co_return fail("The folder couldn't be created: {}", platform::describe_errno(errno));
    // Has to follow mkdir, since add_folder canonicalises the folder and checks it on disk.
    auto added = CO_TRY(project::add_folder(app, db, target));
    co_return std::optional<store::Project>(std::move(added));
}

Task<Result<::talvoria::projects::Listing>> project_list(store::Db& db, std::string id,
                                                         std::optional<std::string> path,
                                                         std::optional<std::uint64_t> depth) {
    auto root = CO_TRY(project::root_of(db, id));
    auto start = CO_TRY(start_of(root, path));
    std::error_code error;
    // resolve accepts files as well as folders, while a listing needs a folder to start from.
    if (!fs::is_directory(start, error))
        co_return fail("\"{}\" is a file: read it instead.", project::relative(root, start));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    std::optional<std::size_t> levels;
    if (depth)
        levels = static_cast<std::size_t>(*depth);
    // The lambda holds its own copies of the paths and the limit, so the work doesn't lean on this
    // coroutine's variables. The database was needed for the root alone and stays out of it.
    auto listing =
        runtime.blocking([root, start, levels] { return project::list(root, start, levels); });
    co_return co_await std::move(listing);
}

Task<Result<::talvoria::projects::FileText>> project_read(store::Db& db, std::string id,
                                                          std::string path, bool allow_secret) {
    auto root = CO_TRY(project::root_of(db, id));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // The path goes on as it was typed, because read_text takes the root and the text. Listing and
    // search differ: they expect a canonical path, which start_of has to make first.
    auto reading = runtime.blocking(
        [root, path, allow_secret] { return project::read_text(root, path, allow_secret); });
    co_return co_await std::move(reading);
}

Task<Result<::talvoria::projects::Found>> project_search(store::Db& db, std::string id,
                                                         std::string query, bool regex,
                                                         std::optional<std::string> path) {
    auto root = CO_TRY(project::root_of(db, id));
    // Unlike in project_list, a file is a valid start here, and the search then covers that one
    // file.
    auto start = CO_TRY(start_of(root, path));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto searching = runtime.blocking(
        [root, start, query, regex] { return project::search(root, start, query, regex); });
    co_return co_await std::move(searching);
}

Task<Result<std::optional<std::pair<std::string, std::string>>>> project_guide(store::Db& db,
                                                                               std::string id) {
    auto root = CO_TRY(project::root_of(db, id));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto finding = runtime.blocking([root] { return project::guide(root); });
    co_return co_await std::move(finding);
}

Task<Result<std::optional<project_changes::Stat>>> project_stat(store::Db& db, std::string id,
                                                                std::string path) {
    auto root = CO_TRY(project::root_of(db, id));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto stating = runtime.blocking([root, path] { return project_changes::stat(root, path); });
    co_return co_await std::move(stating);
}

Task<Result<project_changes::Applied>> project_apply(shell::AppHandle& app, store::Db& db,
                                                     project_changes::ChangeLocks& locks,
                                                     std::string id,
                                                     std::vector<project_changes::Change> changes) {
    auto root = CO_TRY(project::root_of(db, id));
    auto checkpoints = CO_TRY(project_changes::Checkpoints::for_project(app, id));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // Held from the conflict check to the manifest, so that another change set of the project
    // can't write between the two.
    auto held = co_await locks.of(id).lock();
    // The change set is moved into the work instead of copied, so `changes` must not be used below
    // this point.
    auto applying = runtime.blocking([root, checkpoints, changes = std::move(changes)] {
        return project_changes::project_apply(root, checkpoints, changes);
    });
    // `held` lives until the coroutine ends, so the lock outlasts this wait. Giving it a narrower
    // scope would free the project while the files are still being written.
    co_return co_await std::move(applying);
}

Task<Result<project_changes::Undone>> project_undo(shell::AppHandle& app, store::Db& db,
                                                   project_changes::ChangeLocks& locks,
                                                   std::string id, std::string checkpoint,
                                                   bool force) {
    auto root = CO_TRY(project::root_of(db, id));
    auto checkpoints = CO_TRY(project_changes::Checkpoints::for_project(app, id));
    // An unusable checkpoint ends the command here, before the lock is waited for.
    auto folder = CO_TRY(checkpoints.dir(checkpoint));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // The same lock that project_apply takes, chosen by the project's id, so an undo and an apply
    // of one project can't interleave.
    auto held = co_await locks.of(id).lock();
    auto undoing = runtime.blocking(
        [root, folder, force] { return project_changes::project_undo(root, folder, force); });
    co_return co_await std::move(undoing);
}

// After the name and the function, the sources stand in the order of the function's parameters: a
// swapped pair of the same type, such as "id" and "path" in project_read, would compile and pass
// the wrong values. The quoted names are what callers use, so they can differ from the C++ ones,
// as "allowSecret" does.
void register_commands(CommandTable& table) {
    table.add("projects_list", projects_list, state<store::Db>());
    table.add("project_pick", project_pick, app_handle(), state<store::Db>());
    table.add("project_create", project_create, app_handle(), state<store::Db>(),
              arg<std::string>("name"));
    // The four commands from here to project_remove need no wrapper: the project functions are
    // registered directly.
    table.add(
        "project_update", project::project_update, state<store::Db>(), arg<std::string>("id"),
        arg<std::optional<std::string>>("name"), arg<std::optional<std::string>>("instructions"),
        arg<std::optional<std::vector<std::string>>>("checks"), arg<std::optional<bool>>("verify"));
    table.add("project_touch", project::project_touch, state<store::Db>(), arg<std::string>("id"));
    table.add("project_reveal", project::project_reveal, app_handle(), state<store::Db>(),
              arg<std::string>("id"), arg<std::optional<std::string>>("path"));
    table.add("project_remove", project::project_remove, app_handle(), state<store::Db>(),
              arg<std::string>("id"));
    table.add("project_list", project_list, state<store::Db>(), arg<std::string>("id"),
              arg<std::optional<std::string>>("path"), arg<std::optional<std::uint64_t>>("depth"));
    table.add("project_read", project_read, state<store::Db>(), arg<std::string>("id"),
              arg<std::string>("path"), arg<bool>("allowSecret"));
    table.add("project_search", project_search, state<store::Db>(), arg<std::string>("id"),
              arg<std::string>("query"), arg<bool>("regex"),
              arg<std::optional<std::string>>("path"));
    table.add("project_guide", project_guide, state<store::Db>(), arg<std::string>("id"));
    table.add("project_apply", project_apply, app_handle(), state<store::Db>(),
              state<project_changes::ChangeLocks>(), arg<std::string>("id"),
              arg<std::vector<project_changes::Change>>("changes"));
    table.add("project_undo", project_undo, app_handle(), state<store::Db>(),
              state<project_changes::ChangeLocks>(), arg<std::string>("id"),
              arg<std::string>("checkpoint"), arg<bool>("force"));
    table.add("project_stat", project_stat, state<store::Db>(), arg<std::string>("id"),
              arg<std::string>("path"));
}

}  // namespace talvoria::commands::projects
