#pragma once

// The knowledge base's commands: the notes and saved models of a dataset and the data scope of
// each conversation, with the two helpers that every knowledge-base command shares: `with`, which
// runs one store step on the write connection, and `clean_name`. Each command checks and tidies
// its text arguments before the database is touched.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/data_db.hpp"
#include "data/query.hpp"
#include "data/store.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"
#include "platform/task.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::data {

using platform::Task;
using ::talvoria::data::DataDb;
namespace store = ::talvoria::data::store;

inline constexpr std::size_t k_max_name_characters = 80;
inline constexpr std::size_t k_max_note_characters = 500;
// The largest saved model, in bytes of its JSON text.
inline constexpr std::size_t k_max_model_spec_bytes = 20'000'000;

namespace detail {
// Runs `work` on the runtime's blocking pool and resumes the caller when it has finished; an
// exception it throws continues in the caller.
Task<void> run_blocking(std::function<void()> work);
// The same, with the text of an exception that `work` throws answered as the error.
Task<Status> run_blocking_caught(std::function<void()> work);
}  // namespace detail

// Runs one store step (a callable taking the write connection and answering a Result) under the
// database's lock, and answers its value. A poisoned lock answers "data storage is unavailable";
// an error of the step "data storage error: {}". The step runs on the blocking pool, so that a
// wait for the lock, held by a long import, never holds up the runtime's other tasks.
//
// Name the task before awaiting it (g++ 12):
//     auto step = with(db, [&](platform::sqlite::Connection& connection) { ... });
//     auto value = CO_TRY(co_await std::move(step));
template <typename Step>
Task<Result<platform::sqlite::ResultValueOf<Step&, platform::sqlite::Connection&>>> with(
    DataDb& db, Step step) {
    using Value = platform::sqlite::ResultValueOf<Step&, platform::sqlite::Connection&>;
    std::optional<Result<Value>> outcome;
    std::function<void()> work = [&db, &step, &outcome] { outcome.emplace(db.with(step)); };
    auto running = detail::run_blocking(std::move(work));
    co_await std::move(running);
    co_return std::move(*outcome);
}

// Runs the model's SQL over the tables of the chat's datasets and chosen tables, without the write
// connection's lock: the scope is read on a read-only connection of its own on the blocking pool,
// and the statement runs in the query runner, which is ended at the time limit. The rows are
// limited as `query::row_limit` says and the time to 20 seconds.
Task<Result<::talvoria::data::query::QueryResult>> data_query(
    DataDb& db, std::string sql, std::vector<std::int64_t> dataset_ids,
    std::optional<std::vector<std::int64_t>> table_ids, std::optional<std::uint64_t> max_rows);

// Every run of Unicode white space made one space, none at either end, cut to its first 80
// characters; nothing when no character is left.
std::optional<std::string> clean_name(std::string_view text);

// The note's text with every run of white space made one space and none at either end. Refuses a
// text that is then empty ("A note can't be empty") or longer than 500 characters ("A note can be
// at most 500 characters").
Result<std::string> clean_note(std::string_view text);

// The new note of the dataset. `origin` must be exactly "user" or "model". A `restore_id` that no
// note has becomes the new note's id.
Task<Result<store::Note>> data_note_add(DataDb& db, std::int64_t dataset_id, std::string text,
                                        std::string origin, std::optional<std::int64_t> restore_id);
// The note with its new text; its origin stays.
Task<Result<store::Note>> data_note_update(DataDb& db, std::int64_t id, std::string text);
// Succeeds also for an unknown id.
Task<Status> data_note_delete(DataDb& db, std::int64_t id);

// Saves the model under its cleaned name, replacing the dataset's model of that name.
Task<Result<store::SavedModel>> data_model_save(DataDb& db, std::int64_t dataset_id,
                                                std::string name, std::string kind,
                                                std::string target, platform::Json spec,
                                                platform::Json metrics);
// Succeeds also for an unknown id.
Task<Status> data_model_delete(DataDb& db, std::int64_t id);

Task<Result<store::ChatSources>> data_chat_get(DataDb& db, std::string conversation_id);
Task<Status> data_chat_set(DataDb& db, std::string conversation_id, store::ChatSources sources);
// Removes the scope of every conversation not in `keep`; answers how many rows went.
Task<Result<std::uint64_t>> data_chat_prune(DataDb& db, std::vector<std::string> keep);

// Registers the eight commands above.
void register_commands(CommandTable& table);

}  // namespace talvoria::commands::data
