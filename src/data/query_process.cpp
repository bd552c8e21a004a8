// The application's side of the query runner: it starts the runner for one statement, hands it
// the request, reads its answer, and ends it once the time limit and a moment's grace have
// passed, however long the one step it is in would take.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <spdlog/spdlog.h>

#include "data/query.hpp"
#include "platform/logging.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace talvoria::data::query {

namespace {

constexpr std::string_view k_runner_name = "talvoria-query-runner";

// What became of the runner: its end, or nothing when it was stopped at the limit.
using RunnerEnd = Result<std::optional<platform::ProgramEnd>>;

platform::Task<RunnerEnd> run_runner(std::filesystem::path program, std::string request,
                                     std::chrono::milliseconds limit) {
    platform::Command command;
    command.argv = {program.string()};
    command.input = platform::Stdio::Pipe;
    platform::Process process = CO_TRY(platform::spawn(command, platform::ProcessGroup::Inherit));
    // Stopped at the limit, the runner is killed and reaped before this answers.
    auto finished = co_await platform::run_to_end(process, limit, std::move(request));
    co_return std::move(finished);
}

// The runner's answer, or the sentence of a runner that ended without one.
Result<QueryResult> runner_answer(platform::ProgramEnd& end) {
    auto log = logging::logger("query");
    if (end.errors.ok() && !end.errors->empty())
        log->warn("the query runner said: {}", platform::first_characters(*end.errors, 2000));
    if (!end.status.success()) {
        log->warn("the query runner ended with code {} and signal {}", end.status.code,
                  end.status.signal);
        return fail("The query stopped unexpectedly: its process ended with {} {}",
                    end.status.signal != 0 ? "signal" : "code",
                    end.status.signal != 0 ? end.status.signal : end.status.code);
    }
    if (!end.output.ok())
        return fail("The query stopped unexpectedly: {}", end.output.error().message);
    return decode_answer(*end.output);
}

}  // namespace

std::filesystem::path runner_program() {
    return platform::program_beside_this_one(k_runner_name);
}

Result<QueryResult> run_on(Connection& connection, std::string_view sql,
                           std::span<const std::string> table_names, std::uint64_t max_rows,
                           std::chrono::milliseconds time_limit, std::size_t max_bytes) {
    RunnerRequest request;
    request.database = connection.file_path();
    request.sql = std::string(sql);
    request.table_names.assign(table_names.begin(), table_names.end());
    request.max_rows = max_rows;
    request.time_limit = time_limit;
    request.max_bytes = max_bytes;

    // The runner is awaited on a loop of this thread's own: the caller is a blocking job.
    boost::asio::io_context context;
    std::optional<RunnerEnd> finished;
    auto running = [](std::filesystem::path program, std::string request,
                      std::chrono::milliseconds limit,
                      std::optional<RunnerEnd>& finished) -> platform::Task<void> {
        finished.emplace(co_await run_runner(std::move(program), std::move(request), limit));
    };
    boost::asio::co_spawn(
        context,
        running(runner_program(), encode_request(request), time_limit + k_runner_grace, finished),
        [&](std::exception_ptr failure) {
            if (failure)
                finished.emplace(Error("the query runner failed"));
        });
    context.run();
    if (!finished)
        return Error("The query stopped unexpectedly: the query runner gave no answer");
    if (!finished->ok())
        return fail("The query stopped unexpectedly: {}", finished->error().message);
    auto& end = finished->value();
    if (!end)
        return took_too_long(time_limit);
    return runner_answer(*end);
}

}  // namespace talvoria::data::query
