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
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/guarded.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"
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

// ---- whose repository ---------------------------------------------------------------------------

// Where git may find the repository of a folder. The nearest ".git" at or above the folder decides;
// git is then kept from looking any higher than the folder that holds it.
struct Repository {
    enum class Found {
        // No ".git" at all: a plain folder.
        Nothing,
        // A ".git" folder of its own, or a pointer to a repository that names this folder back.
        Own,
        // A folder that is a repository itself, without a work tree (`git init --bare`).
        Bare,
        // A ".git" that borrows another repository's history without that repository knowing.
        Elsewhere,
    };
    Found found = Found::Nothing;
    // The folder holding the ".git", or the bare repository's own folder.
    fs::path work_tree;
};

bool same_file(const fs::path& left, const fs::path& right) {
    std::error_code error;
    return fs::equivalent(left, right, error);
}

bool is_link(const fs::path& path) {
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
}

// The most of a repository's own small file (a pointer, a configuration) that is read; a larger
// one, or anything but a file, reads as none (platform/regular_file.hpp).
constexpr std::uint64_t k_largest_read_file = 1024 * 1024;

std::optional<std::string> small_file(const fs::path& file) {
    return platform::read_regular_file(file, k_largest_read_file);
}

// The first line of a small file, trimmed; nothing when it can't be read.
std::optional<std::string> first_line_of(const fs::path& file) {
    auto read = small_file(file);
    if (!read)
        return std::nullopt;
    std::string_view text = *read;
    return std::string(platform::trim_white_space(text.substr(0, text.find('\n'))));
}

// A path as a repository's file writes it: relative ones are relative to `base`.
fs::path resolved(std::string_view written, const fs::path& base) {
    const fs::path path(written);
    return path.is_relative() ? base / path : path;
}

// The value of `core.worktree` in a repository's configuration file, read the simple way git
// writes it ("[core]" and "worktree = <path>", the value perhaps in double quotes).
std::optional<std::string> configured_work_tree(const fs::path& config) {
    auto read = small_file(config);
    if (!read)
        return std::nullopt;
    std::optional<std::string> found;
    bool in_core = false;
    std::string_view rest = *read;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = platform::trim_white_space(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.starts_with('[')) {
            in_core = platform::ascii_lower(line.substr(0, line.find(']') + 1)) == "[core]";
            continue;
        }
        const auto equals = line.find('=');
        if (!in_core || equals == std::string_view::npos)
            continue;
        if (platform::ascii_lower(platform::trim_white_space(line.substr(0, equals))) != "worktree")
            continue;
        std::string_view value = platform::trim_white_space(line.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        found = std::string(value);
    }
    return found;
}

// Whether the repository folder `git_dir`, which the ".git" of `folder` points to, names `folder`
// back: a linked work tree's folder inside its repository's "worktrees", whose "gitdir" file
// names this ".git", or a submodule's repository whose `core.worktree` is this folder. Anyone
// can write a pointer; only the repository itself can say that the pointer is its own.
bool names_back(const fs::path& git_dir, const fs::path& folder) {
    const fs::path dot_git = folder / ".git";
    if (fs::exists(git_dir / "commondir")) {
        auto common = first_line_of(git_dir / "commondir");
        auto pointer = first_line_of(git_dir / "gitdir");
        std::error_code error;
        const fs::path canonical = fs::canonical(git_dir, error);
        return common && pointer && !error && canonical.parent_path().filename() == "worktrees" &&
               same_file(canonical.parent_path().parent_path(), resolved(*common, git_dir)) &&
               same_file(resolved(*pointer, git_dir), dot_git);
    }
    auto work_tree = configured_work_tree(git_dir / "config");
    return work_tree && same_file(resolved(*work_tree, git_dir), folder);
}

// Whether a repository folder takes its history from somewhere else: through links in place of
// its objects, their folders or its references, or through a list of other repositories' objects
// to borrow ("objects/info/alternates", as `git clone --shared` and `--reference` write). The
// objects of another repository are its history, whatever names this one gives them.
bool borrows_history(const fs::path& git_dir) {
    if (is_link(git_dir / "objects") || is_link(git_dir / "refs") ||
        is_link(git_dir / "packed-refs") || is_link(git_dir / "HEAD"))
        return true;
    // The entries' kinds come with the folder's listing, so this costs no call per entry.
    std::error_code error;
    for (fs::directory_iterator entry(git_dir / "objects", error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code unknown;
        if (entry->is_symlink(unknown) || unknown)
            return true;
    }
    // One that can't be read (too large, not a file) may still be read by git.
    const fs::path alternates = git_dir / "objects/info/alternates";
    if (!fs::exists(alternates, error))
        return false;
    auto listed = small_file(alternates);
    return !listed || !only_white_space(*listed);
}

// The folder of a repository's shared parts (objects, references, configuration): the one its
// "commondir" names for a linked work tree's administrative folder, else the folder itself.
fs::path common_folder(const fs::path& git_dir) {
    auto common = first_line_of(git_dir / "commondir");
    return common ? resolved(*common, git_dir) : git_dir;
}

// What the ".git" in `folder` is.
Repository::Found judge_dot_git(const fs::path& folder) {
    const fs::path dot_git = folder / ".git";
    struct stat entry {};
    if (::lstat(dot_git.c_str(), &entry) != 0)
        return Repository::Found::Nothing;
    using Found = Repository::Found;
    if (S_ISDIR(entry.st_mode)) {
        // A folder with "commondir" is the administrative folder of a linked work tree, which
        // never stands as a work tree's ".git" itself.
        if (fs::exists(dot_git / "commondir") || borrows_history(dot_git))
            return Found::Elsewhere;
        return Found::Own;
    }
    fs::path git_dir;
    if (S_ISLNK(entry.st_mode)) {
        std::error_code error;
        git_dir = fs::canonical(dot_git, error);
        if (error)
            return Found::Elsewhere;
    } else {
        auto pointer = first_line_of(dot_git);
        if (!pointer || !pointer->starts_with("gitdir:"))
            return Found::Elsewhere;
        git_dir =
            resolved(platform::trim_white_space(std::string_view(*pointer).substr(7)), folder);
    }
    if (!names_back(git_dir, folder) || borrows_history(git_dir) ||
        borrows_history(common_folder(git_dir)))
        return Found::Elsewhere;
    return Found::Own;
}

// Whether `folder` is a repository itself, as git tells one: a HEAD file beside the folders of
// objects and references.
bool is_bare_repository(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / "HEAD", error) &&
           fs::is_directory(folder / "objects", error) && fs::is_directory(folder / "refs", error);
}

// The repository of `root`, found as git finds it: in each folder from `root` up, its ".git"
// first, then the folder itself as a bare repository.
Repository repository_of(const fs::path& root) {
    using Found = Repository::Found;
    for (fs::path folder = root;; folder = folder.parent_path()) {
        const Found found = judge_dot_git(folder);
        if (found != Found::Nothing)
            return Repository{found, folder};
        if (is_bare_repository(folder)) {
            const bool borrows = fs::exists(folder / "commondir") || borrows_history(folder);
            return Repository{borrows ? Found::Elsewhere : Found::Bare, folder};
        }
        if (folder == folder.parent_path())
            return Repository{};
    }
}

// Whether git makes a repository with `arguments`, which must not be told a work tree: `init`
// would write it into the new repository's configuration.
bool makes_a_repository(const std::vector<std::string>& arguments) {
    return !arguments.empty() && (arguments.front() == "init" || arguments.front() == "clone");
}

// Whether `arguments` name the repository themselves (the push's own folder), so that no folder
// decides it.
bool names_its_repository(const std::vector<std::string>& arguments) {
    return makes_a_repository(arguments) ||
           (!arguments.empty() && arguments.front().starts_with("--git-dir="));
}

// The note of a folder that has no repository of its own; nothing for one that has.
std::optional<std::string> outside_note(const Repository& repository) {
    switch (repository.found) {
        case Repository::Found::Nothing:
            return std::string(k_not_a_repository);
        case Repository::Found::Elsewhere:
            return std::string(k_repository_elsewhere);
        case Repository::Found::Own:
        case Repository::Found::Bare:
            break;
    }
    return std::nullopt;
}

// ---- the repository's own configuration ---------------------------------------------------------

// What tells that a configuration file has changed: its identity, times and a digest of its
// content. The content decides: a writer that keeps times (`cp -p`, `tar -x`, `rsync -a`) or a
// change within one tick of the file system's clock leaves the times as they were.
struct FileIdentity {
    std::string path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    std::string digest;

    bool operator==(const FileIdentity&) const = default;
};

std::int64_t nanoseconds_of(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Nothing when the file exists but can't be told apart from a changed one (unreadable, too
// large); the list is then made afresh for every read.
std::optional<FileIdentity> identity_of(const fs::path& path) {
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
    if (!S_ISREG(entry.st_mode))
        return identity;
    auto content = small_file(path);
    if (!content)
        return std::nullopt;
    identity.digest = platform::sha256_hex(std::string_view(*content));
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
    auto pointer = first_line_of(dot_git);
    if (!pointer || !pointer->starts_with("gitdir:"))
        return std::nullopt;
    const fs::path git_dir =
        resolved(platform::trim_white_space(std::string_view(*pointer).substr(7)), work_tree);
    const fs::path common = common_folder(git_dir);
    return std::vector<fs::path>{dot_git, git_dir / "commondir", common / "config",
                                 git_dir / "config.worktree"};
}

// The repository's drivers as last listed, with the identities of the files that decided them.
// A list is `settled` when its files were the same before and after the listing; an unsettled
// one only says which files to look at before the next listing.
struct KeptDrivers {
    std::vector<FileIdentity> files;
    Drivers drivers;
    bool settled = false;
};

using KeptLists = std::map<fs::path, KeptDrivers>;

platform::Guarded<KeptLists, platform::AfterFailure::GoOn>& kept_lists() {
    static platform::Guarded<KeptLists, platform::AfterFailure::GoOn> lists;
    return lists;
}

// Nothing when one of the files can't be kept track of.
std::optional<std::vector<FileIdentity>> identities_of(const std::vector<fs::path>& files) {
    std::vector<FileIdentity> identities;
    identities.reserve(files.size());
    for (const fs::path& file : files) {
        auto identity = identity_of(file);
        if (!identity)
            return std::nullopt;
        identities.push_back(std::move(*identity));
    }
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
    if (!kept || !kept->settled)
        return std::nullopt;
    std::vector<fs::path> files;
    for (const FileIdentity& identity : kept->files)
        files.emplace_back(identity.path);
    if (identities_of(files) != kept->files)
        return std::nullopt;
    return std::move(kept->drivers);
}

// The files that decide the drivers of `work_tree` before it is listed, as far as they are known
// without the listing: the fixed ones, and those of the list kept before.
std::vector<fs::path> known_configuration(const fs::path& work_tree) {
    std::vector<fs::path> files = configuration_files(work_tree).value_or(std::vector<fs::path>{});
    kept_lists().with([&](KeptLists& lists) {
        if (auto found = lists.find(work_tree); found != lists.end()) {
            for (const FileIdentity& identity : found->second.files)
                files.emplace_back(identity.path);
        }
    });
    return files;
}

// Keeps the drivers just listed for `work_tree`, to serve the next reads when every file that
// decided them is as it was before the listing started (`before`, taken of the files known
// then): a file changed while git read it may have given git either content, and a file the
// listing named for the first time had no identity taken before it.
void keep_drivers(const fs::path& work_tree, const RepositoryDrivers& listed,
                  const std::map<std::string, FileIdentity>& before) {
    auto fixed = configuration_files(work_tree);
    if (!listed.cacheable || !fixed)
        return;
    std::vector<fs::path> files(listed.files.begin(), listed.files.end());
    files.insert(files.end(), fixed->begin(), fixed->end());
    auto identities = identities_of(files);
    if (!identities)
        return;
    bool settled = true;
    for (const FileIdentity& identity : *identities) {
        auto found = before.find(identity.path);
        settled = settled && found != before.end() && found->second == identity;
    }
    kept_lists().with([&](KeptLists& lists) {
        lists[work_tree] = KeptDrivers{std::move(*identities), listed.drivers, settled};
    });
}

Result<platform::Process> start_git(const fs::path& root, const Repository& repository,
                                    std::vector<std::string> arguments, const Settings& settings,
                                    const Environment& variables) {
    auto program = platform::program_on_path("git");
    if (!program)
        return Error(std::string(k_not_installed));
    platform::Command command;
    command.argv = {*program};
    const bool own = repository.found == Repository::Found::Own;
    const bool bare = repository.found == Repository::Found::Bare;
    const bool judged = own || bare;
    // The option outranks `core.worktree` and `core.bare` of any configuration file.
    if (own && !makes_a_repository(arguments))
        command.argv.push_back("--work-tree=" + repository.work_tree.string());
    command.argv.insert(command.argv.end(), {"-c", "core.quotepath=false", "-c", "color.ui=false"});
    command.argv.insert(command.argv.end(), std::make_move_iterator(arguments.begin()),
                        std::make_move_iterator(arguments.end()));
    command.environment = variables;
    // A bare repository is the judged folder and no other, and has no work tree.
    if (bare && !makes_a_repository(arguments))
        command.environment.emplace_back("GIT_DIR", repository.work_tree.string());
    // git looks for the repository no higher than the folder whose ".git" was judged above (or,
    // for a new one, than the project folder).
    const fs::path highest = judged ? repository.work_tree : root;
    if (highest.has_parent_path() && highest.parent_path() != highest)
        command.environment.emplace_back("GIT_CEILING_DIRECTORIES", highest.parent_path().string());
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

platform::Task<Result<Run>> run_once(fs::path root, const Repository& repository,
                                     std::vector<std::string> arguments, std::chrono::seconds limit,
                                     Settings settings, Environment variables) {
    platform::Process process =
        CO_TRY(start_git(root, repository, std::move(arguments), settings, variables));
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
    // A ".git" folder that holds no repository: git's own answer says the folder has none.
    if (!run.success && run.text.find("not a git repository") != std::string::npos)
        run.outside = std::string(k_not_a_repository);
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

platform::Task<Result<Run>> run_reading(fs::path root, const Repository& repository,
                                        std::vector<std::string> arguments,
                                        std::chrono::seconds limit, Settings given) {
    Settings settings = with_reading_settings(std::move(given));
    Environment variables = reading_variables();

    std::optional<fs::path> work_tree;
    if (repository.found == Repository::Found::Own)
        work_tree = repository.work_tree;
    std::optional<Drivers> drivers;
    if (work_tree)
        drivers = kept_drivers(*work_tree);
    if (!drivers) {
        std::map<std::string, FileIdentity> before;
        if (work_tree) {
            for (const fs::path& file : known_configuration(*work_tree)) {
                if (auto identity = identity_of(file))
                    before.emplace(identity->path, std::move(*identity));
            }
        }
        std::vector<std::string> listing{"--no-pager",   "config",        "--list",    "-z",
                                         "--show-scope", "--show-origin", "--includes"};
        auto listing_run =
            run_once(root, repository, std::move(listing), limit, settings, variables);
        // Awaited apart from CO_TRY: g++ 12 cannot compile an await inside its statement
        // expression.
        auto listed = co_await std::move(listing_run);
        Run listed_run = CO_TRY(std::move(listed));
        if (!listed_run.success)
            co_return listed_run;
        const RepositoryDrivers read = read_listing(listed_run.text, root);
        if (work_tree)
            keep_drivers(*work_tree, read, before);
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
    auto running = run_once(std::move(root), repository, std::move(command), limit,
                            std::move(settings), std::move(variables));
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
    const Repository repository = repository_of(root);
    if (!names_its_repository(arguments)) {
        if (auto note = outside_note(repository)) {
            Run outside;
            outside.outside = std::move(note);
            co_return outside;
        }
    } else if (repository.found == Repository::Found::Elsewhere && makes_a_repository(arguments)) {
        // git would start the new repository in the one the pointer names.
        Run outside;
        outside.outside = std::string(k_repository_elsewhere);
        co_return outside;
    }
    if (access == Access::Reading) {
        auto reading = run_reading(std::move(root), repository, std::move(arguments), limit,
                                   std::move(settings));
        co_return co_await std::move(reading);
    }
    auto running = run_once(std::move(root), repository, std::move(arguments), limit,
                            std::move(settings), Environment{});
    co_return co_await std::move(running);
}

std::optional<std::string> outside_note(const fs::path& root) {
    return outside_note(repository_of(root));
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
