/*
 * Answers two read commands by preparing their arguments on the calling side and handing a closure
 * over the store's functions to one shared helper. The helper opens the connection, runs the
 * closure on the blocking pool and carries its result or error back to the awaiting coroutine. The
 * closures hold references to the coroutines' locals, so each command must await the helper before
 * it returns.
 */
#include "data/passages_commands.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <utility>

#include "commands/registry.hpp"
#include "data/data_commands.hpp"
#include "data/query.hpp"

namespace talvoria::commands::data {

namespace {

using platform::sqlite::Connection;

// Runs `read` on a read-only connection of its own, on the blocking pool. The database's errors
// become "data storage error: {}"; an exception that escapes the read ends the call with its
// description.
template <typename T>
Task<Result<T>> read_on_own_connection(const DataDb& db, std::string_view what,
                                       std::function<Result<T>(Connection&)> read) {
    std::filesystem::path path = db.path();
    std::optional<Result<T>> outcome;
    // Captures by reference: `path`, `outcome`, `what` and `read` live in this coroutine's frame,
    // which stays alive while it is suspended on the await below.
    std::function<void()> work = [&] {
        try {
            auto connection = ::talvoria::data::query::open_read_only(path);
            if (!connection.ok()) {
                // Passed on unwrapped, since `open_read_only` has already worded it as a sentence
                // beginning "Couldn't open the data".
                outcome.emplace(std::move(connection).error());
                return;
            }
            auto value = read(*connection);
            if (!value.ok())
                outcome.emplace(::talvoria::data::data_storage_error(value.error()));
            else
                outcome.emplace(std::move(value));
        } catch (const std::exception& error) {
            outcome.emplace(fail("{} stopped unexpectedly: {}", what, error.what()));
        }
    };
    auto running = detail::run_blocking(std::move(work));
    co_await std::move(running);
    // The dereference needs `outcome` to be filled, so any new early return in `work` must emplace
    // a result first.
    co_return std::move(*outcome);
}

}  // namespace

void to_json(platform::Json& json, const DocumentPart& part) {
    json = platform::Json::object();
    json["passages"] = part.passages;
    json["total"] = part.total;
}

Task<Result<std::vector<store::PassageHit>>> data_search(
    DataDb& db, std::vector<std::string> terms, std::vector<std::int64_t> dataset_ids,
    std::optional<std::vector<std::int64_t>> document_ids, std::int64_t limit) {
    if (terms.size() > k_max_search_terms)
        terms.resize(k_max_search_terms);
    // A missing list and an empty one reach the store alike, as an empty vector.
    std::vector<std::int64_t> documents = document_ids.value_or(std::vector<std::int64_t>{});
    // A limit of 0 or -5 becomes 1, and 500 becomes 20.
    const std::int64_t hits = std::clamp<std::int64_t>(limit, 1, k_max_search_hits);
    std::function<Result<std::vector<store::PassageHit>>(Connection&)> read =
        [&](Connection& connection) {
            return store::search_in(connection, dataset_ids, documents, terms, hits);
        };
    auto searching =
        read_on_own_connection<std::vector<store::PassageHit>>(db, "The search", std::move(read));
    co_return co_await std::move(searching);
}

Task<Result<DocumentPart>> data_read_document(DataDb& db, std::int64_t document_id,
                                              std::int64_t from, std::int64_t limit) {
    // Only `limit` is clamped; `from` goes to the store as the caller gave it.
    const std::int64_t passages = std::clamp<std::int64_t>(limit, 1, k_max_read_passages);
    std::function<Result<DocumentPart>(Connection&)> read =
        [&](Connection& connection) -> Result<DocumentPart> {
        // On failure TRY leaves the closure with the store's error, which the helper then
        // prefixes; the explicit return type lets that error and `part` both convert to one
        // Result.
        auto page = TRY(store::read_passages(connection, document_id, from, passages));
        DocumentPart part;
        part.passages = std::move(page.passages);
        part.total = page.total;
        return part;
    };
    auto reading =
        read_on_own_connection<DocumentPart>(db, "Reading the document", std::move(read));
    co_return co_await std::move(reading);
}

void register_passage_commands(CommandTable& table) {
    // The entries follow the function's parameter order, with the database taken from shared state
    // and the rest looked up by these names.
    table.add("data_search", data_search, state<DataDb>(), arg<std::vector<std::string>>("terms"),
              arg<std::vector<std::int64_t>>("datasetIds"),
              arg<std::optional<std::vector<std::int64_t>>>("documentIds"),
              arg<std::int64_t>("limit"));
    table.add("data_read_document", data_read_document, state<DataDb>(),
              arg<std::int64_t>("documentId"), arg<std::int64_t>("from"),
              arg<std::int64_t>("limit"));
}

}  // namespace talvoria::commands::data
