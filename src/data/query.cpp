#include "data/query.hpp"

#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/encoding.hpp"
#include "platform/text.hpp"

namespace talvoria::data::query {

namespace {

using platform::sqlite::Action;
using platform::sqlite::ActionKind;
using platform::sqlite::Statement;
using platform::sqlite::ValueType;

// Our own marker for a text of two statements, worded for the model by the error map.
constexpr std::string_view k_query_several_statements = "Multiple statements provided";

// Functions that reach past the tables: files, extensions, the editor, tokenizer pointers and
// the rows' places in the file.
constexpr std::string_view k_query_denied_functions[] = {
    "edit", "readfile", "writefile", "sqlite_offset", "load_extension", "fts3_tokenizer"};

bool authorize_query_action(const Scope& scope, const Action& action) {
    switch (action.kind) {
        case ActionKind::Read: {
            if (action.database && *action.database != "main")
                return false;
            if (!action.first)
                return true;
            if (action.database)
                return scope.allows(*action.first);
            // Reported without a database: a count(*) or a constant selected from a table, or the
            // same of a common table expression. A real table outside the scope is refused here
            // too, or the catalogue and other datasets could be counted and probed.
            return scope.allows(*action.first) || !scope.in_schema(*action.first);
        }
        case ActionKind::Select:
        case ActionKind::Recursive:
            return true;
        case ActionKind::Function: {
            std::string name = platform::lower_case(action.second.value_or(""));
            for (std::string_view denied : k_query_denied_functions) {
                if (name == denied)
                    return false;
            }
            return true;
        }
        case ActionKind::Other:
            return false;
    }
    return false;
}

Json query_cell(const Statement& row, int index) {
    switch (row.column_type(index)) {
        case ValueType::Null:
            return nullptr;
        case ValueType::Integer:
            return row.get<std::int64_t>(index).value();
        case ValueType::Real: {
            double value = row.get<double>(index).value();
            if (!std::isfinite(value))
                return nullptr;
            return value;
        }
        case ValueType::Text:
            return platform::utf8_lossy(row.get<std::string>(index).value());
        case ValueType::Blob:
            return "(binary)";
    }
    return nullptr;
}

// A row as the answer keeps it, and what it holds in bytes.
struct KeptRow {
    std::vector<Json> values;
    std::size_t bytes = 0;
};

// The row's values, or nothing when they would hold more than `room` bytes. A text is measured
// before it is copied, so a row past the bound never costs more than its last value.
std::optional<KeptRow> bounded_row(const Statement& row, int columns, std::size_t room) {
    KeptRow kept;
    kept.values.reserve(static_cast<std::size_t>(columns));
    for (int index = 0; index < columns; ++index) {
        const std::size_t stored =
            row.column_type(index) == ValueType::Text ? row.column_bytes(index) : 0;
        if (kept.bytes + sizeof(Json) + stored > room)
            return std::nullopt;
        Json value = query_cell(row, index);
        // Replacement characters for bytes that are not UTF-8 make a text longer than stored.
        kept.bytes += sizeof(Json) + (value.is_string() ? value.get_ref<const std::string&>().size()
                                                        : std::size_t{0});
        if (kept.bytes > room)
            return std::nullopt;
        kept.values.push_back(std::move(value));
    }
    return kept;
}

Error worded_query_error(const Error& error, const Scope& scope,
                         std::chrono::milliseconds time_limit) {
    const std::string& text = error.message;
    if (text.find("not authorized") != std::string::npos ||
        text.find("prohibited") != std::string::npos) {
        return fail("Only SELECT queries on these tables are allowed: {}", scope.names);
    }
    if (text.find("interrupted") != std::string::npos)
        return took_too_long(time_limit);
    if (text == k_query_several_statements)
        return Error("Send one SELECT statement at a time");
    return fail("SQL error: {}. Tables you can use: {}", text, scope.names);
}

// The model's text without white space at either end and without the semicolons that end it.
std::string_view trimmed_query(std::string_view sql) {
    sql = platform::trim_white_space(sql);
    while (!sql.empty() && sql.back() == ';')
        sql.remove_suffix(1);
    return platform::trim_white_space(sql);
}

}  // namespace

Error took_too_long(std::chrono::milliseconds time_limit) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_limit).count();
    return fail("The query took longer than {} s. Group or filter more so less is computed.",
                seconds);
}

void to_json(Json& json, const QueryResult& result) {
    json = Json{{"columns", result.columns},
                {"rows", result.rows},
                {"truncated", result.truncated},
                {"millis", result.millis}};
}

Result<Connection> open_read_only(const std::filesystem::path& path) {
    platform::sqlite::OpenOptions options;
    options.access = platform::sqlite::Access::ReadOnly;
    options.threading = platform::sqlite::Threading::MultiThread;
    options.result_codes = platform::sqlite::ResultCodes::Primary;
    auto connection = Connection::open(path, options);
    if (!connection.ok())
        return fail("Couldn't open the data: {}", connection.error().message);
    return connection;
}

std::uint64_t row_limit(std::optional<std::uint64_t> requested) {
    if (!requested)
        return k_default_rows;
    if (*requested == 0)
        return 1;
    return std::min(*requested, k_max_rows);
}

Scope::Scope(std::span<const std::string> table_names) {
    for (const std::string& name : table_names) {
        allowed.insert(platform::lower_case(name));
        if (!names.empty())
            names += ", ";
        names += name;
    }
}

bool Scope::allows(std::string_view table) const {
    return allowed.contains(platform::lower_case(table));
}

bool Scope::in_schema(std::string_view name) const {
    return schema.contains(platform::lower_case(name));
}

Status read_schema_names(Connection& connection, Scope& scope) {
    for (std::string_view name :
         {"sqlite_schema", "sqlite_master", "sqlite_temp_schema", "sqlite_temp_master"}) {
        scope.schema.insert(std::string(name));
    }
    auto names = TRY(connection.query_all(
        "SELECT name FROM sqlite_schema",
        [](platform::sqlite::Statement& row) { return row.get<std::string>(0); }));
    for (const std::string& name : names)
        scope.schema.insert(platform::lower_case(name));
    return ok();
}

Result<QueryResult> guarded(Connection& connection, const Scope& scope,
                            std::chrono::milliseconds time_limit,
                            const std::function<Result<QueryResult>()>& body) {
    connection.set_authorizer(
        [&scope](const Action& action) { return authorize_query_action(scope, action); });
    auto deadline = std::chrono::steady_clock::now() + time_limit;
    connection.set_progress_handler(
        k_steps_between_checks, [deadline] { return std::chrono::steady_clock::now() > deadline; });
    // Both leave the connection on every path, an exception's included.
    struct Removal {
        Connection& connection;
        ~Removal() {
            connection.set_authorizer({});
            connection.set_progress_handler(0, {});
        }
    } removal{connection};
    connection.set_limit(platform::sqlite::Limit::Length, k_max_value_bytes);
    connection.set_limit(platform::sqlite::Limit::LikePatternLength, k_max_pattern_bytes);

    auto result = body();
    if (!result.ok())
        return worded_query_error(result.error(), scope, time_limit);
    return result;
}

Result<QueryResult> run_here(Connection& connection, std::string_view sql,
                             std::span<const std::string> table_names, std::uint64_t max_rows,
                             std::chrono::milliseconds time_limit, std::size_t max_bytes) {
    std::string_view text = trimmed_query(sql);
    if (text.empty())
        return Error("The query is empty");
    Scope scope(table_names);
    if (auto read = read_schema_names(connection, scope); !read.ok())
        return fail("SQL error: {}. Tables you can use: {}", read.error().message, scope.names);

    // Refusals that are already the model's sentences skip the error map: the body records them
    // here and fails with a placeholder.
    std::optional<Error> refusal;
    auto result = guarded(connection, scope, time_limit, [&]() -> Result<QueryResult> {
        auto started = std::chrono::steady_clock::now();
        std::string_view rest = text;
        auto first = TRY(connection.prepare_next(rest));
        if (!first) {
            refusal = Error("The query is empty");
            return Error("");
        }
        if (!platform::trim_white_space(rest).empty()) {
            auto second = TRY(connection.prepare_next(rest));
            if (second)
                return Error(std::string(k_query_several_statements));
        }
        Statement& statement = *first;
        if (!statement.read_only()) {
            refusal = Error("Only SELECT queries are allowed");
            return Error("");
        }
        // Nothing is ever bound, and the library would run an unbound parameter as NULL.
        if (int needed = statement.parameter_count(); needed != 0) {
            return fail("Wrong number of parameters passed to query. Got 0, needed {}", needed);
        }

        QueryResult answer;
        int columns = statement.column_count();
        for (int index = 0; index < columns; ++index)
            answer.columns.push_back(statement.column_name(index));
        std::size_t answer_bytes = 0;
        while (TRY(statement.step())) {
            if (answer.rows.size() >= max_rows) {
                answer.truncated = true;
                break;
            }
            // The byte bound ends the answer as the row limit does: the rows kept so far, and
            // the mark that more existed.
            auto row = bounded_row(statement, columns, max_bytes - answer_bytes);
            if (!row) {
                answer.truncated = true;
                break;
            }
            answer_bytes += row->bytes;
            answer.rows.push_back(std::move(row->values));
        }
        answer.millis =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count());
        return answer;
    });
    if (refusal)
        return std::move(*refusal);
    return result;
}

}  // namespace talvoria::data::query
