#pragma once

// The assistant's SQL over the imported tables, run so that it can only read, only the tables of
// the chat's scope, only in the main database, for a limited time and a limited number of rows.
// Every refusal and failure is a sentence that tells the model how to write its next attempt.
//
// Each query runs in a process of its own (the query runner, helpers/query_runner), on a read-only
// connection that lives for that one query; the file is in write-ahead mode, so a query reads the
// last committed state while imports write. The library looks at the clock only between its own
// steps, and one call of a function over long values is a single step that may take minutes: a
// process can be ended at the deadline whatever it is doing, so no statement outlasts its limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace talvoria::data::query {

using platform::Json;
using platform::sqlite::Connection;

inline constexpr std::uint64_t k_default_rows = 1000;
inline constexpr std::uint64_t k_max_rows = 50'000;
inline constexpr std::chrono::seconds k_time_limit{20};
// How many virtual-machine steps pass between two looks at the clock.
inline constexpr int k_steps_between_checks = 2000;
// The longest text or blob one value may grow to: a single expression such as a huge
// randomblob() would otherwise take the whole memory of the machine.
inline constexpr int k_max_value_bytes = 32 * 1024 * 1024;
// The longest LIKE or GLOB pattern. Matching costs up to the pattern's length times the text's,
// and no question about a table needs a pattern this long.
inline constexpr int k_max_pattern_bytes = 1000;
// The most memory the library may take in the runner, and the most address space the runner may
// take in all: room for the answer below and for the library's sorting and values besides.
inline constexpr std::int64_t k_runner_heap_bytes = 1024LL * 1024 * 1024;
inline constexpr std::uint64_t k_runner_address_space_bytes = 3ULL * 1024 * 1024 * 1024;
// How long after the time limit the runner is ended when it has not answered by itself: its own
// clock stops an ordinary statement at the limit, and this covers its start and its answer.
inline constexpr std::chrono::milliseconds k_runner_grace{300};
// The most one answer holds: its texts and a small fixed amount per value. Rows of values each
// under the cap above would otherwise add up to more than the machine's memory.
inline constexpr std::size_t k_max_answer_bytes = 64 * 1024 * 1024;

struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<Json>> rows;
    // True when at least one more row existed beyond the rows kept: the row limit or the byte
    // bound ended the answer.
    bool truncated = false;
    std::uint64_t millis = 0;
};

void to_json(Json& json, const QueryResult& result);

// The file at `path`, opened read-only for one thread, with nothing else set.
// "Couldn't open the data: {}" when it can't be opened.
Result<Connection> open_read_only(const std::filesystem::path& path);

// The row limit the command applies: absent 1000, 0 one, at most 50,000.
std::uint64_t row_limit(std::optional<std::uint64_t> requested);

// The tables a query may read and how its sentences name them.
struct Scope {
    std::unordered_set<std::string> allowed;  // lower-cased SQL names
    std::string names;                        // the names as given, joined with ", "
    // Every name of the database's schema and the schema tables' own, lower-cased. A read the
    // library reports without a database (a count(*), or a constant selected from a table) names
    // a real table or a common table expression alike; only the real ones are checked.
    std::unordered_set<std::string> schema;

    explicit Scope(std::span<const std::string> table_names);
    bool allows(std::string_view table) const;
    bool in_schema(std::string_view name) const;
};

// Fills the scope's schema names from the database at `connection`.
Status read_schema_names(Connection& connection, Scope& scope);

// Runs `body` with the scope's authorizer and a deadline `time_limit` from now installed on the
// connection, removes both again whatever happens, and turns a database error of `body` into
// the sentence that tells the model what to change.
Result<QueryResult> guarded(Connection& connection, const Scope& scope,
                            std::chrono::milliseconds time_limit,
                            const std::function<Result<QueryResult>()>& body);

// The sentence of a query stopped at its time limit.
Error took_too_long(std::chrono::milliseconds time_limit);

// Runs one read-only statement over the scope's tables on `connection`, in this process, and
// answers at most `max_rows` of its rows, holding at most `max_bytes` of them. The query runner's
// work; the application calls run_on, which can end it.
Result<QueryResult> run_here(Connection& connection, std::string_view sql,
                             std::span<const std::string> table_names, std::uint64_t max_rows,
                             std::chrono::milliseconds time_limit, std::size_t max_bytes);

// The same in the query runner, over the file of `connection`, ended at the time limit (and a
// moment's grace) whatever the statement is doing.
Result<QueryResult> run_on(Connection& connection, std::string_view sql,
                           std::span<const std::string> table_names, std::uint64_t max_rows,
                           std::chrono::milliseconds time_limit, std::size_t max_bytes);

// The query runner's file: beside the running program, where the build and the package put it.
std::filesystem::path runner_program();

// What the application hands the query runner, and how both write it and the answer on the pipes
// between them.
struct RunnerRequest {
    std::filesystem::path database;
    std::string sql;
    std::vector<std::string> table_names;
    std::uint64_t max_rows = k_default_rows;
    std::chrono::milliseconds time_limit{k_time_limit};
    std::uint64_t max_bytes = k_max_answer_bytes;
};

std::string encode_request(const RunnerRequest& request);
Result<RunnerRequest> decode_request(std::string_view bytes);
// Hands the encoded answer to `write` in pieces, so that a large one is never held twice.
void encode_answer(const Result<QueryResult>& answer,
                   const std::function<void(std::string_view)>& write);
// The answer as the runner wrote it, or the failure of an answer that was cut short.
Result<QueryResult> decode_answer(std::string_view bytes);

}  // namespace talvoria::data::query
