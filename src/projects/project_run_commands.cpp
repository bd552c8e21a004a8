/*
 * Runs command lines for a project, either one line in the project's own folder or several in turn
 * inside a temporary copy made with the staged changes. Both ways first resolve the project's
 * root, then register the request id with the cancel registry and hand the resulting flag to the
 * runner, so that a cancel reaches the line in progress. A guard object takes the id off the
 * registry once the run is over. The staged way makes and removes its copy on the blocking pool,
 * around the run. The command table binds both functions to the names and arguments the page calls
 * them with.
 */
#include "projects/project_run_commands.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/cancel.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "projects/project_copy.hpp"
#include "projects/projects.hpp"
#include "store/db.hpp"

namespace talvoria::commands::project_run {

namespace run = ::talvoria::project_run;
namespace test_copies = ::talvoria::project_copy;
using run::Ran;

namespace {

// Takes the request off the cancel registry however the command ends.
class RunRegistration {
public:
    // Built only after the registry has accepted the id, because the destructor reports it as done
    // without asking. The registry is held by reference and must outlive this object.
    RunRegistration(platform::ChatCancels& cancels, std::string id, platform::CancelFlag flag)
        : m_cancels(cancels), m_id(std::move(id)), m_flag(std::move(flag)) {}
    // A copy would report the same request as done twice.
    RunRegistration(const RunRegistration&) = delete;
    RunRegistration& operator=(const RunRegistration&) = delete;
    ~RunRegistration() { m_cancels.done(m_id, m_flag); }

    const platform::CancelFlag& flag() const { return m_flag; }

private:
    platform::ChatCancels& m_cancels;
    std::string m_id;
    platform::CancelFlag m_flag;
};

// The id becomes part of a folder name in run_lines, so only ASCII letters and digits pass: "a1B2"
// does, "../x" doesn't. An empty id passes too; this looks at the characters, not at whether the
// project exists.
bool plain_project_id(std::string_view id) {
    return std::ranges::all_of(id, [](char letter) {
        return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z') ||
               (letter >= '0' && letter <= '9');
    });
}

// Runs the lines one after the other in the copy. A line that times out or is stopped is the
// last; an error sentence of any line is the answer.
Task<Result<std::vector<Ran>>> run_lines(
    const test_copies::TestCopy& copy, const std::vector<std::string>& lines,
    std::chrono::seconds limit, const platform::CancelFlag& flag, const shell::Channel& on_output,
    const std::filesystem::path& copies, const std::string& project_id) {
    std::vector<Ran> results;
    for (const std::string& line : lines) {
        // Builds share the project's one build folder, so that each run does not start from
        // nothing; Python leaves no compiled files in the copy. A copy has no ".git": git must
        // not walk up from it into a repository that holds the application's data folder.
        std::vector<std::pair<std::string, std::string>> extra = {
            {"CARGO_TARGET_DIR",
             platform::utf8_lossy((copies / ("target-" + project_id)).string())},
            {"PYTHONDONTWRITEBYTECODE", "1"},
            {"GIT_CEILING_DIRECTORIES", copies.string()},
        };
        // The limit counts for each line anew: three lines with a limit of 120 seconds may take
        // 360 in all. The flag is shared, so a cancel that arrives between two lines stops the
        // next one before it starts.
        auto running = run::run_with(copy.folder(), line, limit, flag, on_output, std::move(extra));
        auto finished = co_await std::move(running);
        // An error leaves here at once, and the results of the earlier lines go with it.
        Ran ran = CO_TRY(std::move(finished));
        // A nonzero exit code doesn't end the loop; the lines after a failed one still run. The
        // line that timed out or was stopped is kept as the last result, so the answer can be
        // shorter than the list of lines.
        bool last = ran.timed_out || ran.stopped;
        results.push_back(std::move(ran));
        if (last)
            break;
    }
    co_return results;
}

}  // namespace

Task<Result<Ran>> project_run(store::Db& db, platform::ChatCancels& cancels, std::string id,
                              std::string request_id, std::string command,
                              std::optional<std::uint64_t> timeout_secs, shell::Channel on_output) {
    // Resolved before the request is registered, so a failure here leaves nothing on the registry.
    const std::filesystem::path root = CO_TRY(::talvoria::projects::root_of(db, id));
    platform::CancelFlag flag = CO_TRY(cancels.register_request(request_id));
    const RunRegistration request(cancels, request_id, std::move(flag));
    // The runner takes the folder, the line and the flag by reference or view. They live in this
    // coroutine's frame, which stays until the run has been awaited.
    auto running =
        run::run_with(root, command, run::limit_of(timeout_secs), request.flag(), on_output, {});
    co_return co_await std::move(running);
}

Task<Result<std::vector<Ran>>> project_run_staged(shell::AppHandle& app, store::Db& db,
                                                  platform::ChatCancels& cancels, std::string id,
                                                  std::string request_id,
                                                  std::vector<std::string> commands,
                                                  std::vector<project_changes::Change> staged,
                                                  std::optional<std::uint64_t> timeout_secs,
                                                  shell::Channel on_output) {
    if (!plain_project_id(id))
        co_return Error("Unknown project.");
    const std::filesystem::path root = CO_TRY(::talvoria::projects::root_of(db, id));
    const std::filesystem::path copies = test_copies::copies_dir(app);

    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // Making the copy is file work that would hold up the event loop. The lambda captures locals
    // by reference, which holds because the task is awaited before any of them goes away.
    auto making =
        runtime.blocking([&] { return test_copies::TestCopy::make(root, copies, staged); });
    auto made = co_await std::move(making);
    test_copies::TestCopy copy = CO_TRY(std::move(made));

    // From here on errors are stored in the answer instead of being returned at once, so that a
    // refused registration or a failed line still reaches the removal of the copy below.
    Result<std::vector<Ran>> answer = std::vector<Ran>{};
    auto registered = cancels.register_request(request_id);
    if (!registered.ok()) {
        answer = std::move(registered).error();
    } else {
        // The guard lives only in this block: the request is off the registry before the copy is
        // removed, and a cancel can't reach the removal.
        const RunRegistration request(cancels, request_id, std::move(registered).value());
        auto running = run_lines(copy, commands, run::limit_of(timeout_secs), request.flag(),
                                 on_output, copies, id);
        answer = co_await std::move(running);
    }

    // The copy goes before the answer, on the blocking pool: it may hold many files.
    auto removing = runtime.blocking(
        [moved = std::move(copy)]() mutable { test_copies::TestCopy released = std::move(moved); });
    co_await std::move(removing);
    co_return answer;
}

// The entries after each function stand in the order of its parameters, and the quoted names are
// the keys the page sends. A changed parameter needs its entry changed in the same place.
void register_commands(CommandTable& table) {
    table.add("project_run", project_run, state<store::Db>(), state<platform::ChatCancels>(),
              arg<std::string>("id"), arg<std::string>("requestId"), arg<std::string>("command"),
              arg<std::optional<std::uint64_t>>("timeoutSecs"), channel<std::string>("onOutput"));
    table.add("project_run_staged", project_run_staged, app_handle(), state<store::Db>(),
              state<platform::ChatCancels>(), arg<std::string>("id"), arg<std::string>("requestId"),
              arg<std::vector<std::string>>("commands"),
              arg<std::vector<project_changes::Change>>("staged"),
              arg<std::optional<std::uint64_t>>("timeoutSecs"), channel<std::string>("onOutput"));
}

}  // namespace talvoria::commands::project_run
