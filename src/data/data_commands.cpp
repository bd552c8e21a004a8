/*
 * Cleans and checks the text of notes and models, passes chat sources on to the store, and runs
 * SQL queries over chosen data. A refused text ends its command before the database is touched.
 * data_query opens its own read-only connection on a blocking thread, while the other commands
 * reach the database through `with`. The lambdas borrow arguments and locals of the calling
 * coroutine, so each command awaits its work before it returns.
 */
#include "data/data_commands.hpp"

#include <exception>
#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "commands/registry.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace talvoria::commands::data {

using platform::sqlite::Connection;

// Finds the runtime through the executor this coroutine runs on, so it has to be awaited on an
// executor that belongs to a Runtime. The caller stays suspended until the work ends, which lets
// the work fill variables in the caller's frame.
Task<void> detail::run_blocking(std::function<void()> work) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto running = runtime.blocking(std::move(work));
    co_await std::move(running);
}

Task<Status> detail::run_blocking_caught(std::function<void()> work) {
    std::optional<std::string> failure;
    try {
        auto running = run_blocking(std::move(work));
        co_await std::move(running);
    } catch (const std::exception& error) {
        // Copies the message, because the text from what() need not outlive the handler.
        // Exceptions not derived from std::exception still pass through to the caller.
        failure = error.what();
    }
    if (failure)
        co_return Error(std::move(*failure));
    co_return ok();
}

// Cuts a name that is too long to its first k_max_name_characters characters, where clean_note
// refuses a long note instead. When no text remains it returns nothing, and the caller words the
// error.
std::optional<std::string> clean_name(std::string_view text) {
    std::string collapsed = platform::collapse_white_space(text);
    if (collapsed.empty())
        return std::nullopt;
    return std::string(platform::first_characters(collapsed, k_max_name_characters));
}

Result<std::string> clean_note(std::string_view text) {
    std::string cleaned = platform::collapse_white_space(text);
    if (cleaned.empty())
        return Error("A note can't be empty");
    // Measured after collapsing, so a long run of spaces inside the note counts only as what is
    // left of it.
    if (platform::count_characters(cleaned) > k_max_note_characters)
        return fail("A note can be at most {} characters", k_max_note_characters);
    return cleaned;
}

Task<Result<store::Note>> data_note_add(DataDb& db, std::int64_t dataset_id, std::string text,
                                        std::string origin,
                                        std::optional<std::int64_t> restore_id) {
    // Ends the command with clean_note's own error, so a bad text is reported before a bad origin.
    auto cleaned = CO_TRY(clean_note(text));
    // The comparison is exact: "User" is refused just as an empty origin is.
    if (origin != "user" && origin != "model")
        co_return Error("origin must be user or model");
    auto adding = with(db, [&](Connection& connection) {
        return store::add_note(connection, db.clock(), dataset_id, cleaned, origin, restore_id);
    });
    co_return co_await std::move(adding);
}

Task<Result<store::Note>> data_note_update(DataDb& db, std::int64_t id, std::string text) {
    auto cleaned = CO_TRY(clean_note(text));
    auto updating = with(db, [&](Connection& connection) {
        return store::update_note(connection, db.clock(), id, cleaned);
    });
    co_return co_await std::move(updating);
}

Task<Status> data_note_delete(DataDb& db, std::int64_t id) {
    auto deleting =
        with(db, [id](Connection& connection) { return store::delete_note(connection, id); });
    co_return co_await std::move(deleting);
}

Task<Result<store::SavedModel>> data_model_save(DataDb& db, std::int64_t dataset_id,
                                                std::string name, std::string kind,
                                                std::string target, platform::Json spec,
                                                platform::Json metrics) {
    auto cleaned = clean_name(name);
    if (!cleaned)
        co_return Error("A model needs a name");
    std::string spec_text = spec.dump();
    // The limit is in bytes of the serialised JSON, not in characters, and a spec of exactly that
    // size still passes.
    if (spec_text.size() > k_max_model_spec_bytes)
        co_return Error("This model is too big to save");
    std::string metrics_text = metrics.dump();
    auto saving = with(db, [&](Connection& connection) {
        return store::save_model(connection, db.clock(), dataset_id, *cleaned, kind, target,
                                 spec_text, metrics_text);
    });
    co_return co_await std::move(saving);
}

Task<Status> data_model_delete(DataDb& db, std::int64_t id) {
    auto deleting =
        with(db, [id](Connection& connection) { return store::delete_model(connection, id); });
    co_return co_await std::move(deleting);
}

Task<Result<store::ChatSources>> data_chat_get(DataDb& db, std::string conversation_id) {
    auto reading = with(db, [&](Connection& connection) {
        return store::chat_sources(connection, conversation_id);
    });
    co_return co_await std::move(reading);
}

Task<Status> data_chat_set(DataDb& db, std::string conversation_id, store::ChatSources sources) {
    auto writing = with(db, [&](Connection& connection) {
        return store::set_chat_sources(connection, conversation_id, sources);
    });
    co_return co_await std::move(writing);
}

Task<Result<std::uint64_t>> data_chat_prune(DataDb& db, std::vector<std::string> keep) {
    auto pruning =
        with(db, [&](Connection& connection) { return store::prune_chats(connection, keep); });
    co_return co_await std::move(pruning);
}

Task<Result<::talvoria::data::query::QueryResult>> data_query(
    DataDb& db, std::string sql, std::vector<std::int64_t> dataset_ids,
    std::optional<std::vector<std::int64_t>> table_ids, std::optional<std::uint64_t> max_rows) {
    namespace query = ::talvoria::data::query;
    // Settles the number of rows before the work starts, also when the caller gave no maximum.
    std::uint64_t rows = query::row_limit(max_rows);
    std::filesystem::path path = db.path();
    // From here on a missing list of tables and an empty one look the same to the store.
    std::vector<std::int64_t> tables = table_ids.value_or(std::vector<std::int64_t>{});
    std::optional<Result<query::QueryResult>> outcome;
    std::function<void()> work = [&] {
        try {
            // Gives TRY a function that returns a Result: an early return leaves only this inner
            // lambda and its error lands in outcome. The outer lambda returns void and could not
            // carry it.
            outcome.emplace([&]() -> Result<query::QueryResult> {
                auto connection = TRY(query::open_read_only(path));
                auto names = store::scope_table_names(connection, dataset_ids, tables);
                if (!names.ok())
                    return ::talvoria::data::data_storage_error(names.error());
                // With no table in scope the command stops here, before the SQL is run.
                if (names->empty())
                    return Error("No data is chosen for this chat");
                return query::run_on(connection, sql, *names, rows, query::k_time_limit,
                                     query::k_max_answer_bytes);
            }());
        } catch (const std::exception& error) {
            // Turns an exception into a result, so outcome is filled on this path too and the
            // dereference at the end has something to read.
            outcome.emplace(fail("The query stopped unexpectedly: {}", error.what()));
        }
    };
    auto running = detail::run_blocking(std::move(work));
    co_await std::move(running);
    co_return std::move(*outcome);
}

// Argument names are the camel case forms of the parameters, such as datasetId for dataset_id, and
// follow the functions' own order after the database. restoreId, tableIds and maxRows are declared
// optional to match their parameters.
void register_commands(CommandTable& table) {
    table.add("data_note_add", data_note_add, state<DataDb>(), arg<std::int64_t>("datasetId"),
              arg<std::string>("text"), arg<std::string>("origin"),
              arg<std::optional<std::int64_t>>("restoreId"));
    table.add("data_note_update", data_note_update, state<DataDb>(), arg<std::int64_t>("id"),
              arg<std::string>("text"));
    table.add("data_note_delete", data_note_delete, state<DataDb>(), arg<std::int64_t>("id"));
    table.add("data_model_save", data_model_save, state<DataDb>(), arg<std::int64_t>("datasetId"),
              arg<std::string>("name"), arg<std::string>("kind"), arg<std::string>("target"),
              arg<platform::Json>("spec"), arg<platform::Json>("metrics"));
    table.add("data_model_delete", data_model_delete, state<DataDb>(), arg<std::int64_t>("id"));
    table.add("data_chat_get", data_chat_get, state<DataDb>(), arg<std::string>("conversationId"));
    table.add("data_chat_set", data_chat_set, state<DataDb>(), arg<std::string>("conversationId"),
              arg<store::ChatSources>("sources"));
    table.add("data_chat_prune", data_chat_prune, state<DataDb>(),
              arg<std::vector<std::string>>("keep"));
    table.add("data_query", data_query, state<DataDb>(), arg<std::string>("sql"),
              arg<std::vector<std::int64_t>>("datasetIds"),
              arg<std::optional<std::vector<std::int64_t>>>("tableIds"),
              arg<std::optional<std::uint64_t>>("maxRows"));
}

}  // namespace talvoria::commands::data
