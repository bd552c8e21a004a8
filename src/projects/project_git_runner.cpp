// Starting git for a project: the one place where the app runs git, and the rule that decides
// what a repository's own settings may make git do.
//
// A reading run can't simply leave the repository's configuration out: git has no switch for
// that. Instead every setting that names a program is given, for that run alone, a value that
// runs nothing of the repository's. Settings given to git by its caller (here through
// GIT_CONFIG_COUNT, which takes any key whole, unlike "-c key=value") outrank every
// configuration file, the included ones too. The drivers that attributes choose by name
// (filters, diff and merge drivers) are found first by asking git for the names its
// configuration defines, and each is switched off by its own name.

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "platform/async.hpp"
#include "platform/encoding.hpp"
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

// The configuration keys of the drivers that attributes choose by name.
constexpr std::string_view k_driver_keys =
    "^(filter|diff|merge)\\..+\\.(clean|smudge|process|required|textconv|cachetextconv|command|"
    "driver)$";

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

// The settings that switch off every driver whose key git listed in `keys` (NUL-separated,
// "filter.<name>.clean").
Settings driver_settings(std::string_view keys) {
    std::set<std::pair<std::string, std::string>> drivers;
    for (std::string_view rest = keys; !rest.empty();) {
        const auto end = rest.find('\0');
        const std::string_view key = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const auto first = key.find('.');
        const auto last = key.rfind('.');
        if (first == std::string_view::npos || last <= first)
            continue;
        drivers.emplace(std::string(key.substr(0, first)),
                        std::string(key.substr(first + 1, last - first - 1)));
    }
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

Result<platform::Process> start_git(const fs::path& root, std::vector<std::string> arguments,
                                    const Settings& settings, const Environment& variables) {
    auto program = platform::program_on_path("git");
    if (!program)
        return Error(std::string(k_not_installed));
    platform::Command command;
    command.argv = {*program, "-c", "core.quotepath=false", "-c", "color.ui=false"};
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

// A reading run: the settings and variables above, the drivers the configuration names switched
// off by name, and the command's own options. When git can't list the drivers (a configuration
// it can't read), that failure is the answer: the command itself would meet the same file.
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

    std::vector<std::string> listing{"--no-pager", "config",       "--name-only",
                                     "-z",         "--get-regexp", std::string(k_driver_keys)};
    auto listing_run = run_once(root, std::move(listing), limit, settings, variables);
    // Awaited apart from CO_TRY: g++ 12 cannot compile an await inside its statement expression.
    auto listed = co_await std::move(listing_run);
    Run drivers = CO_TRY(std::move(listed));
    // git answers 1 with nothing written when no key matches.
    if (!drivers.success && !only_white_space(drivers.text))
        co_return drivers;
    if (drivers.success) {
        Settings off = driver_settings(drivers.text);
        settings.insert(settings.end(), off.begin(), off.end());
    }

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
