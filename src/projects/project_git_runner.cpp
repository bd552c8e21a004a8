// Starting git for a project: the one place where the app runs git, and the rule that decides
// what a repository's own settings may make git do.
//
// A reading run can't simply leave the repository's configuration out: git has no switch for
// that. Instead every setting that names a program is given, for that run alone, a value that
// runs nothing of the repository's. Settings given to git by its caller (here through
// GIT_CONFIG_COUNT, which takes any key whole, unlike "-c key=value") outrank every
// configuration file, the included ones too. The drivers that attributes choose by name
// (filters, diff and merge drivers) are found first by asking git for the names the
// repository's own configuration defines (its local and work-tree files and what they include),
// and each is switched off by its own name. The user's and the system's drivers (a large-file
// filter installed for every repository) keep working, so that a file they store as a pointer is
// compared as the user's own git compares it.
//
// Whatever the repository's configuration says about its work tree (`core.worktree`,
// `core.bare`), every run works on the folder that holds the repository's ".git": the project
// folder, or the folder of the repository the project lies in. A repository can't make the app
// show the files of another folder.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/guarded.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "projects/project_git.hpp"

namespace talvoria::project_git {

namespace {

constexpr std::string_view k_not_installed =
    "Git isn't installed on this computer (https://git-scm.com/downloads).";
constexpr std::string_view k_too_long = "git took too long.";

using TextPair = std::pair<std::string_view, std::string_view>;
using Environment = std::vector<std::pair<std::string, std::string>>;

// The settings of a reading run. Each one either names a program that git would run or lets git
// write the repository while it reads.
constexpr std::array<TextPair, 18> k_reading_settings{{
    // A file monitor named by the repository is a program of its own; git's built-in one would
    // start a daemon.
    {"core.fsmonitor", "false"},
    // No hook can be found below a file.
    {"core.hooksPath", "/dev/null"},
    {"core.pager", "cat"},
    {"core.editor", "true"},
    {"sequence.editor", "true"},
    // An empty program asks nobody.
    {"core.askPass", ""},
    {"core.sshCommand", "false"},
    // An empty helper empties the list of helpers, those given for one address included.
    {"credential.helper", ""},
    // Checking a commit's signature runs the signature program; the standard programs stand in
    // for any that the repository names.
    {"log.showSignature", "false"},
    {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},
    {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"},
    // The long status would run the submodule summary, and a diff shown as the submodule's own
    // diff would run git inside the submodule, under the submodule's configuration.
    {"status.submoduleSummary", "false"},
    {"diff.submodule", "short"},
    // A diff would otherwise write the refreshed index back even when optional locks are off.
    {"diff.autoRefreshIndex", "false"},
    {"gc.auto", "0"},
    {"maintenance.auto", "false"},
}};

// The variables of a reading run.
constexpr std::array<TextPair, 3> k_reading_variables{{
    // No transport at all (local, ssh, http, ext, a remote helper): nothing starts the ssh
    // command, a proxy, a credential helper or a program named for the other side, and a partial
    // clone fetches nothing it lacks.
    {"GIT_ALLOW_PROTOCOL", ""},
    // The first proxy setting that matches wins, so no later one can outrank the repository's;
    // this variable is consulted before any of them, and empty it names no proxy.
    {"GIT_PROXY_COMMAND", ""},
    {"GIT_SEQUENCE_EDITOR", "true"},
}};

// The driver settings that make each kind of driver run nothing. An empty filter command is no
// filter, and a filter that isn't required may be missing. The diff programs are never reached
// as reading runs compare with external programs and text conversion off (`command_options`);
// their values here are harmless stand-ins for any command that might not say so.
constexpr std::array<std::pair<std::string_view, TextPair>, 8> k_driver_settings{{
    {"filter", {"clean", ""}},
    {"filter", {"smudge", ""}},
    {"filter", {"process", ""}},
    {"filter", {"required", "false"}},
    {"diff", {"textconv", "cat"}},
    {"diff", {"cachetextconv", "false"}},
    {"diff", {"command", "true"}},
    {"merge", {"driver", "false"}},
}};

bool only_white_space(std::string_view text) {
    return platform::trim_white_space(text).empty();
}

// The options a reading run of `command` adds after the command's name: the comparisons use no
// external diff program and no text conversion, and a submodule's own work tree isn't examined
// (git would run a status inside it, under the submodule's configuration, whose drivers the
// settings above don't name).
std::vector<std::string> command_options(std::string_view command) {
    if (command == "status")
        return {"--ignore-submodules=dirty"};
    if (command == "diff")
        return {"--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"};
    if (command == "log" || command == "show")
        return {"--no-ext-diff", "--no-textconv"};
    return {};
}

using Drivers = std::set<std::pair<std::string, std::string>>;

// The settings that switch off every driver of `drivers` (its kind and name: "filter", "lfs").
Settings driver_settings(const Drivers& drivers) {
    Settings settings;
    for (const auto& [kind, name] : drivers) {
        for (const auto& [driver_kind, setting] : k_driver_settings) {
            if (driver_kind == kind) {
                settings.emplace_back(fmt::format("{}.{}.{}", kind, name, setting.first),
                                      std::string(setting.second));
            }
        }
    }
    return settings;
}

// ---- the repository's own configuration ---------------------------------------------------------

// The folder holding the nearest ".git" at or above `root`: the work tree git finds there when
// the repository's configuration doesn't move it.
std::optional<fs::path> work_tree_of(const fs::path& root) {
    for (fs::path folder = root;; folder = folder.parent_path()) {
        struct stat entry {};
        if (::lstat((folder / ".git").c_str(), &entry) == 0)
            return folder;
        if (folder == folder.parent_path())
            return std::nullopt;
    }
}

// Whether git makes a repository with `arguments`, which must not be told a work tree: `init`
// would write it into the new repository's configuration.
bool makes_a_repository(const std::vector<std::string>& arguments) {
    return !arguments.empty() && (arguments.front() == "init" || arguments.front() == "clone");
}

// What tells that a configuration file has changed: a file written again, replaced or removed
// (or made where there was none) gets another.
struct FileIdentity {
    std::string path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;

    bool operator==(const FileIdentity&) const = default;
};

std::int64_t nanoseconds_of(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileIdentity identity_of(const fs::path& path) {
    FileIdentity identity;
    identity.path = path.string();
    struct stat entry {};
    if (::stat(path.c_str(), &entry) != 0)
        return identity;
    identity.exists = true;
    identity.device = entry.st_dev;
    identity.inode = entry.st_ino;
    identity.size = entry.st_size;
    identity.modified = nanoseconds_of(entry.st_mtim);
    identity.changed = nanoseconds_of(entry.st_ctim);
    return identity;
}

// The repository's own drivers as git listed them, and the files that decide them: every file
// of the repository's configuration, those it includes, and those it names for inclusion that
// aren't there yet. Without `cacheable` the list holds for one run only: the configuration was
// read from somewhere that has no file to watch, or includes a file on a condition that can
// change without any file changing (the branch checked out).
struct RepositoryDrivers {
    Drivers drivers;
    std::set<fs::path> files;
    bool cacheable = true;
};

constexpr std::array<std::string_view, 8> k_driver_programs{
    "clean", "smudge", "process", "required", "textconv", "cachetextconv", "command", "driver"};

// The file an `include.path` names: "~/" is the home folder, and a relative path is relative to
// the folder of the file that names it.
fs::path included_file(std::string_view value, const fs::path& origin) {
    if (value.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        return fs::path(home ? home : "") / fs::path(value.substr(2));
    }
    const fs::path named(value);
    return named.is_absolute() ? named : origin.parent_path() / named;
}

// Reads one entry of the listing, "scope NUL origin NUL key [LF value] NUL", into `read`.
void read_entry(std::string_view scope, std::string_view origin, std::string_view key_and_value,
                const fs::path& root, RepositoryDrivers& read) {
    if (scope != "local" && scope != "worktree")
        return;
    if (!origin.starts_with("file:")) {
        read.cacheable = false;
        return;
    }
    const fs::path file = root / fs::path(origin.substr(5));
    read.files.insert(file);
    const auto line_break = key_and_value.find('\n');
    const std::string_view key = key_and_value.substr(0, line_break);
    const std::string_view value = line_break == std::string_view::npos
                                       ? std::string_view()
                                       : key_and_value.substr(line_break + 1);
    const auto first = key.find('.');
    const auto last = key.rfind('.');
    if (first == std::string_view::npos || last <= first)
        return;
    const std::string_view section = key.substr(0, first);
    const std::string_view name = key.substr(first + 1, last - first - 1);
    const std::string_view variable = key.substr(last + 1);
    if ((section == "filter" || section == "diff" || section == "merge") &&
        std::find(k_driver_programs.begin(), k_driver_programs.end(), variable) !=
            k_driver_programs.end()) {
        read.drivers.emplace(std::string(section), std::string(name));
    }
    if (section == "includeif" && variable == "path" && !name.starts_with("gitdir:") &&
        !name.starts_with("gitdir/i:"))
        read.cacheable = false;
    if ((key == "include.path" || (section == "includeif" && variable == "path")) && !value.empty())
        read.files.insert(included_file(value, file));
}

// Reads git's listing of every setting with its scope and origin (`config --list -z
// --show-scope --show-origin`).
RepositoryDrivers read_listing(std::string_view listing, const fs::path& root) {
    RepositoryDrivers read;
    std::array<std::string_view, 3> fields;
    std::size_t field = 0;
    for (std::string_view rest = listing; !rest.empty();) {
        const auto end = rest.find('\0');
        fields[field] = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (++field < fields.size())
            continue;
        field = 0;
        read_entry(fields[0], fields[1], fields[2], root, read);
    }
    return read;
}

// The files that hold the repository's own configuration whether or not they exist yet: its
// configuration file and its work tree's, beside those the listing named. Nothing when the ".git"
// of `work_tree` can't be followed; the list is then not kept.
std::optional<std::vector<fs::path>> configuration_files(const fs::path& work_tree) {
    const fs::path dot_git = work_tree / ".git";
    std::error_code error;
    if (fs::is_directory(dot_git, error))
        return std::vector<fs::path>{dot_git / "config", dot_git / "config.worktree"};
    // A ".git" file ("gitdir: <folder>") of a linked work tree or a submodule: the configuration
    // is in the shared repository its folder names in "commondir".
    auto read = platform::read_file(dot_git);
    if (!read.ok())
        return std::nullopt;
    std::string_view text = read.value();
    if (!text.starts_with("gitdir: "))
        return std::nullopt;
    text = platform::trim_white_space(text.substr(8));
    fs::path git_dir(text);
    if (git_dir.is_relative())
        git_dir = work_tree / git_dir;
    fs::path common = git_dir;
    if (auto named = platform::read_file(git_dir / "commondir"); named.ok()) {
        fs::path shared(platform::trim_white_space(named.value()));
        common = shared.is_relative() ? git_dir / shared : shared;
    }
    return std::vector<fs::path>{dot_git, git_dir / "commondir", common / "config",
                                 git_dir / "config.worktree"};
}

// The repository's drivers as last listed, with the identities of the files that decided them.
struct KeptDrivers {
    std::vector<FileIdentity> files;
    Drivers drivers;
};

using KeptLists = std::map<fs::path, KeptDrivers>;

platform::Guarded<KeptLists, platform::AfterFailure::GoOn>& kept_lists() {
    static platform::Guarded<KeptLists, platform::AfterFailure::GoOn> lists;
    return lists;
}

std::vector<FileIdentity> identities_of(const std::vector<fs::path>& files) {
    std::vector<FileIdentity> identities;
    identities.reserve(files.size());
    for (const fs::path& file : files)
        identities.push_back(identity_of(file));
    return identities;
}

// The drivers kept for `work_tree` when none of the files that decided them has changed since.
std::optional<Drivers> kept_drivers(const fs::path& work_tree) {
    auto kept = kept_lists().with([&](KeptLists& lists) -> std::optional<KeptDrivers> {
        auto found = lists.find(work_tree);
        if (found == lists.end())
            return std::nullopt;
        return found->second;
    });
    if (!kept)
        return std::nullopt;
    std::vector<fs::path> files;
    for (const FileIdentity& identity : kept->files)
        files.emplace_back(identity.path);
    if (identities_of(files) != kept->files)
        return std::nullopt;
    return std::move(kept->drivers);
}

// Keeps the drivers just listed for `work_tree`, unless a file that decides them changed so
// recently that a change in the same instant as the listing would not show in its times.
void keep_drivers(const fs::path& work_tree, const RepositoryDrivers& listed,
                  std::int64_t listing_started) {
    auto fixed = configuration_files(work_tree);
    if (!listed.cacheable || !fixed)
        return;
    std::vector<fs::path> files(listed.files.begin(), listed.files.end());
    files.insert(files.end(), fixed->begin(), fixed->end());
    std::vector<FileIdentity> identities = identities_of(files);
    // The coarsest file times kept (FAT's) have two seconds between them.
    constexpr std::int64_t k_time_resolution = 2'000'000'000;
    for (const FileIdentity& identity : identities) {
        if (identity.modified > listing_started - k_time_resolution)
            return;
    }
    kept_lists().with([&](KeptLists& lists) {
        lists[work_tree] = KeptDrivers{std::move(identities), listed.drivers};
    });
}

Result<platform::Process> start_git(const fs::path& root, std::vector<std::string> arguments,
                                    const Settings& settings, const Environment& variables) {
    auto program = platform::program_on_path("git");
    if (!program)
        return Error(std::string(k_not_installed));
    platform::Command command;
    command.argv = {*program};
    // The option outranks `core.worktree` and `core.bare` of any configuration file.
    if (auto work_tree = work_tree_of(root); work_tree && !makes_a_repository(arguments))
        command.argv.push_back("--work-tree=" + work_tree->string());
    command.argv.insert(command.argv.end(), {"-c", "core.quotepath=false", "-c", "color.ui=false"});
    command.argv.insert(command.argv.end(), std::make_move_iterator(arguments.begin()),
                        std::make_move_iterator(arguments.end()));
    command.environment = variables;
    // Without settings of its own the run leaves the user's environment's settings, if any, be.
    if (!settings.empty())
        command.environment.emplace_back("GIT_CONFIG_COUNT", std::to_string(settings.size()));
    for (std::size_t index = 0; index < settings.size(); ++index) {
        command.environment.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", index),
                                         settings[index].first);
        command.environment.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", index),
                                         settings[index].second);
    }
    command.environment.emplace_back("GIT_TERMINAL_PROMPT", "0");
    // Reading the status would otherwise refresh the index under its lock, and a commit the user
    // starts meanwhile (Apply and commit refreshes the status beside it) would then fail on
    // "index.lock: File exists".
    command.environment.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    command.environment.emplace_back("GIT_PAGER", "cat");
    command.environment.emplace_back("GIT_EDITOR", "true");
    command.working_folder = root;
    command.input = platform::Stdio::Null;
    command.output = platform::Stdio::Pipe;
    command.errors = platform::Stdio::Pipe;
    command.when_dropped = platform::WhenDropped::Kill;
    // A session of its own has no controlling terminal, so that ssh (or a credential helper)
    // can't stop to ask on the terminal the app was started from; and the limit's kill reaches
    // whatever git started.
    auto started = platform::spawn(command, platform::ProcessGroup::NewSession);
    if (!started.ok())
        return fail("git couldn't start: {}",
                    platform::start_failure_reason(started.error().message));
    return std::move(started).value();
}

platform::Task<Result<Run>> run_once(fs::path root, std::vector<std::string> arguments,
                                     std::chrono::seconds limit, Settings settings,
                                     Environment variables) {
    platform::Process process = CO_TRY(start_git(root, std::move(arguments), settings, variables));
    auto running = platform::run_to_end(process, limit);
    auto finished = co_await std::move(running);
    if (!finished)
        co_return Error(std::string(k_too_long));
    if (!finished->output.ok())
        co_return std::move(finished->output).error();
    Run run;
    run.success = finished->status.success();
    run.text = platform::utf8_lossy(finished->output.value());
    if (!run.success && finished->errors.ok()) {
        std::string error_text = platform::utf8_lossy(finished->errors.value());
        if (!only_white_space(error_text))
            run.text = std::move(error_text);
    }
    co_return run;
}

// A reading run: the settings and variables above, the drivers the repository's configuration
// names switched off by name, and the command's own options. The list of drivers is kept for the
// repository until one of the files that decide it changes, so that a read costs one git run.
// When git can't list the configuration (a file it can't read), that failure is the answer: the
// command itself would meet the same file.
Settings with_reading_settings(Settings settings) {
    for (const auto& [key, value] : k_reading_settings)
        settings.emplace_back(std::string(key), std::string(value));
    return settings;
}

Environment reading_variables() {
    Environment variables;
    for (const auto& [name, value] : k_reading_variables)
        variables.emplace_back(std::string(name), std::string(value));
    return variables;
}

platform::Task<Result<Run>> run_reading(fs::path root, std::vector<std::string> arguments,
                                        std::chrono::seconds limit, Settings given) {
    Settings settings = with_reading_settings(std::move(given));
    Environment variables = reading_variables();

    const std::optional<fs::path> work_tree = work_tree_of(root);
    std::optional<Drivers> drivers;
    if (work_tree)
        drivers = kept_drivers(*work_tree);
    if (!drivers) {
        const std::int64_t started = platform::system_clock().now_ms() * 1'000'000;
        std::vector<std::string> listing{"--no-pager",   "config",        "--list",    "-z",
                                         "--show-scope", "--show-origin", "--includes"};
        auto listing_run = run_once(root, std::move(listing), limit, settings, variables);
        // Awaited apart from CO_TRY: g++ 12 cannot compile an await inside its statement
        // expression.
        auto listed = co_await std::move(listing_run);
        Run listed_run = CO_TRY(std::move(listed));
        if (!listed_run.success)
            co_return listed_run;
        const RepositoryDrivers read = read_listing(listed_run.text, root);
        if (work_tree)
            keep_drivers(*work_tree, read, started);
        drivers = read.drivers;
    }
    Settings off = driver_settings(*drivers);
    settings.insert(settings.end(), off.begin(), off.end());

    std::vector<std::string> command{"--no-pager"};
    if (!arguments.empty()) {
        command.push_back(arguments.front());
        std::vector<std::string> options = command_options(arguments.front());
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), std::make_move_iterator(arguments.begin() + 1),
                       std::make_move_iterator(arguments.end()));
    }
    auto running = run_once(std::move(root), std::move(command), limit, std::move(settings),
                            std::move(variables));
    co_return co_await std::move(running);
}

// The turn of one repository's local commands, so that a read never meets a commit half made
// and a commit never meets another command's lock. A push keeps to the network and takes no
// turn.
std::shared_ptr<platform::AsyncMutex> turn_of(const fs::path& root) {
    using Turns = std::map<fs::path, std::shared_ptr<platform::AsyncMutex>>;
    static platform::Guarded<Turns, platform::AfterFailure::GoOn> turns;
    return turns.with([&](Turns& all) {
        auto& turn = all[root];
        if (!turn)
            turn = std::make_shared<platform::AsyncMutex>();
        return turn;
    });
}

}  // namespace

platform::Task<Result<Run>> git_with(fs::path root, Access access,
                                     std::vector<std::string> arguments, std::chrono::seconds limit,
                                     Settings settings) {
    if (access == Access::Reading) {
        auto reading =
            run_reading(std::move(root), std::move(arguments), limit, std::move(settings));
        co_return co_await std::move(reading);
    }
    auto running =
        run_once(std::move(root), std::move(arguments), limit, std::move(settings), Environment{});
    co_return co_await std::move(running);
}

platform::Task<Result<Run>> git_for(fs::path root, Access access,
                                    std::vector<std::string> arguments,
                                    std::chrono::seconds limit) {
    auto running = git_with(std::move(root), access, std::move(arguments), limit, Settings{});
    co_return co_await std::move(running);
}

platform::Task<Result<Run>> git(fs::path root, Access access, std::vector<std::string> arguments) {
    const std::shared_ptr<platform::AsyncMutex> turn = turn_of(root);
    auto waiting = turn->lock();
    const platform::AsyncMutex::Lock held = co_await std::move(waiting);
    auto running = git_with(std::move(root), access, std::move(arguments), k_git_limit, Settings{});
    co_return co_await std::move(running);
}

}  // namespace talvoria::project_git
