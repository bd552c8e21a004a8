/*
 * Turns a project id into its folder, then runs the symbol work on the runtime's blocking pool and
 * awaits it, so the coroutine's own thread stays free during a walk. A failed folder look-up ends
 * the command before any job starts.
 */
#include "projects/project_symbols_commands.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "projects/projects.hpp"
#include "store/db.hpp"

namespace talvoria::commands::project_symbols {

namespace symbols = ::talvoria::project_symbols;

namespace {

// Counted in bytes after trimming: 200 pass, 201 are refused, and a non-ASCII letter takes
// several.
constexpr std::size_t k_name_bytes = 200;

}  // namespace

Task<Result<symbols::ProjectMap>> project_map(store::Db& db, std::string id) {
    auto root = CO_TRY(::talvoria::projects::root_of(db, id));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto& clock = db.clock();
    // The job owns a copy of the folder but only refers to the clock, which must outlive it.
    auto mapping = runtime.blocking([root, &clock] { return symbols::project_map(root, clock); });
    co_return co_await std::move(mapping);
}

Task<Result<symbols::Found>> project_find_symbol(store::Db& db, std::string id, std::string name) {
    std::string trimmed(platform::trim_white_space(name));
    // Checked before the project look-up, so a blank name costs no database work.
    if (trimmed.empty() || trimmed.size() > k_name_bytes)
        co_return Error("Give the name to look for.");
    auto root = CO_TRY(::talvoria::projects::root_of(db, id));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto& clock = db.clock();
    auto finding = runtime.blocking(
        [root, trimmed, &clock] { return symbols::project_find_symbol(root, trimmed, clock); });
    co_return co_await std::move(finding);
}

void register_commands(CommandTable& table) {
    // The arguments follow the order of the handler's parameters.
    table.add("project_map", project_map, state<store::Db>(), arg<std::string>("id"));
    table.add("project_find_symbol", project_find_symbol, state<store::Db>(),
              arg<std::string>("id"), arg<std::string>("name"));
}

}  // namespace talvoria::commands::project_symbols
