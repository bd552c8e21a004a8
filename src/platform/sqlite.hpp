#pragma once

// A thin owning layer over the SQLite library: connections opened with explicit flags, prepared
// statements with numbered parameters (?1, ?2 ...), typed column reads that refuse a column of
// the wrong type, and deferred transactions that roll back unless committed. Every failure is a
// Result whose message is the library's own description of the error.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace talvoria::platform::sqlite {

// The message of a single-row read that found no row.
inline constexpr std::string_view k_no_rows = "Query returned no rows";

enum class Access { ReadOnly, ReadWrite, ReadWriteCreate };

// MultiThread: the connection does no locking of its own and its owner serialises every use.
// Serialized: the library locks the connection around each call.
enum class Threading { MultiThread, Serialized };

enum class ResultCodes { Primary, Extended };

struct OpenOptions {
    Access access = Access::ReadWriteCreate;
    Threading threading = Threading::Serialized;
    ResultCodes result_codes = ResultCodes::Extended;
    // How long a statement waits for a lock held by another connection before failing.
    std::chrono::milliseconds busy_timeout{0};
};

enum class ValueType { Integer, Real, Text, Blob, Null };

// The T of a Result<T>, for templates that take callables answering a Result.
template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
    using type = T;
};
template <typename Callable, typename... Args>
using ResultValueOf = typename ResultValue<std::invoke_result_t<Callable, Args...>>::type;

std::string_view value_type_name(ValueType type);

// What the library asks an authorizer about while it prepares a statement. The kinds that no
// caller tells apart are Other; `code` keeps the library's own action code for them.
enum class ActionKind { Read, Select, Recursive, Function, Other };

struct Action {
    ActionKind kind = ActionKind::Other;
    int code = 0;
    // The action's two details: for a read the table and the column, for a function nothing and
    // the function's name. Nothing where the library gives none.
    std::optional<std::string_view> first;
    std::optional<std::string_view> second;
    // The database the action is in ("main", "temp" or an attached name), when the library
    // names one.
    std::optional<std::string_view> database;
};

// Answers true to allow the action and false to deny it; a denied action fails the statement's
// preparation with the library's "not authorized" or "prohibited" error.
using Authorizer = std::function<bool(const Action&)>;

// Limits the library keeps per connection: the longest text or blob, and the longest pattern of
// LIKE and GLOB.
enum class Limit { Length, LikePatternLength };

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as ?1, ?2 ... in the statement's text.
    Status bind(int index, std::int64_t value);
    Status bind(int index, double value);
    Status bind(int index, std::string_view value);
    // Binds a text without a copy of it: the caller keeps it unchanged until the statement has
    // run with it.
    Status bind_unowned(int index, std::string_view value);
    Status bind(int index, std::nullptr_t);
    Status bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status bind(int index, T value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    // A flag is stored as the integer 1 or 0.
    template <typename T>
    requires std::is_same_v<T, bool> Status bind(int index, T value) {
        return bind(index, std::int64_t{value ? 1 : 0});
    }
    template <typename T>
    Status bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }

    // Binds the values to ?1, ?2 ... in order.
    template <typename... Params>
    Status bind_all(const Params&... params) {
        int index = 0;
        Status status;
        ((status.ok() ? (void)(status = bind(++index, params)) : (void)0), ...);
        return status;
    }

    // Runs the statement to its next row: true when a row is ready, false when it has finished.
    Result<bool> step();
    // Steps until the statement has finished, ignoring any rows.
    Status run();
    Status reset();

    int column_count() const;
    // The number of parameters the statement's text holds.
    int parameter_count() const;
    // True when the statement changes nothing in the database file.
    bool read_only() const;
    ValueType column_type(int index) const;
    // The size in bytes of the current row's text or blob in that column, read without copying it.
    std::size_t column_bytes(int index) const;
    std::string column_name(int index) const;

    // Typed reads of the current row's column (numbered from 0). A text read accepts only a
    // text value, an integer read only an integer, a flag an integer (any non-zero value is
    // true); an optional read turns NULL into nothing. Anything else is an error naming the
    // column.
    template <typename T>
    Result<T> get(int index) const;

    sqlite3_stmt* handle() const { return m_statement; }

private:
    friend class Connection;
    Statement(sqlite3* connection, sqlite3_stmt* statement)
        : m_connection(connection), m_statement(statement) {}

    Error error() const;
    Error type_error(int index, std::string_view expected) const;

    sqlite3* m_connection = nullptr;
    sqlite3_stmt* m_statement = nullptr;
};

template <>
Result<std::int64_t> Statement::get<std::int64_t>(int index) const;
template <>
Result<double> Statement::get<double>(int index) const;
template <>
Result<std::string> Statement::get<std::string>(int index) const;
template <>
Result<bool> Statement::get<bool>(int index) const;
template <>
Result<std::optional<std::int64_t>> Statement::get<std::optional<std::int64_t>>(int index) const;
template <>
Result<std::optional<std::string>> Statement::get<std::optional<std::string>>(int index) const;

class Connection {
public:
    // Opens the file at the path; on failure the half-opened handle is closed again.
    static Result<Connection> open(const std::filesystem::path& path, const OpenOptions& options);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<Statement> prepare(std::string_view sql);

    // Prepares the first statement of `sql` and leaves the text after it in `sql`. Nothing when
    // the text holds only white space and comments.
    Result<std::optional<Statement>> prepare_next(std::string_view& sql);

    // The authorizer asked about every action of each statement prepared from now on; an empty
    // one removes it.
    void set_authorizer(Authorizer authorizer);
    // `interrupt` is called every `steps` virtual-machine steps of a running statement; answering
    // true interrupts the statement, which then fails with the library's "interrupted" error. An
    // empty function removes the handler.
    void set_progress_handler(int steps, std::function<bool()> interrupt);
    // Sets the limit and answers the one it replaced.
    int set_limit(Limit limit, int value);
    // The file of the main database; empty for a database in memory.
    std::filesystem::path file_path() const;

    // Runs every statement of the text in order, ignoring rows; stops at the first failure.
    Status execute_batch(std::string_view sql);

    // Runs one statement with its parameters and answers how many rows it changed.
    template <typename... Params>
    Result<std::int64_t> execute(std::string_view sql, const Params&... params) {
        auto statement = TRY(prepare(sql));
        TRY(statement.bind_all(params...));
        TRY(statement.run());
        return changes();
    }

    // Runs a query and maps each row with `map` (a callable taking the statement and answering
    // Result<T>). The first row that cannot be mapped ends the query with its error.
    template <typename Map, typename... Params>
    auto query_all(std::string_view sql, Map&& map, const Params&... params)
        -> Result<std::vector<ResultValueOf<Map&, Statement&>>> {
        using Row = ResultValueOf<Map&, Statement&>;
        auto statement = TRY(prepare(sql));
        TRY(statement.bind_all(params...));
        std::vector<Row> rows;
        while (TRY(statement.step())) {
            rows.push_back(TRY(map(statement)));
        }
        return rows;
    }

    // Maps the first row of a query; no row is the error k_no_rows.
    template <typename Map, typename... Params>
    auto query_one(std::string_view sql, Map&& map, const Params&... params)
        -> Result<ResultValueOf<Map&, Statement&>> {
        auto statement = TRY(prepare(sql));
        TRY(statement.bind_all(params...));
        if (!TRY(statement.step())) {
            return Error(std::string(k_no_rows));
        }
        return map(statement);
    }

    // The first column of the first row, read as T; no row is the error k_no_rows.
    template <typename T, typename... Params>
    Result<T> query_value(std::string_view sql, const Params&... params) {
        return query_one(
            sql, [](Statement& row) { return row.get<T>(0); }, params...);
    }

    // "PRAGMA name" read as an integer, and "PRAGMA name = value". The name is always the
    // program's own text, never input.
    Result<std::int64_t> pragma_int(std::string_view name);
    Status set_pragma(std::string_view name, std::int64_t value);

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    // True while a transaction is open on this connection.
    bool in_transaction() const;

    sqlite3* handle() const { return m_connection; }

private:
    explicit Connection(sqlite3* connection) : m_connection(connection) {}
    Error error() const;

    sqlite3* m_connection = nullptr;
    // Where the library's callbacks find the functions; on the heap, so a moved connection's
    // callbacks still reach them.
    std::unique_ptr<Authorizer> m_authorizer;
    std::unique_ptr<std::function<bool()>> m_progress;
};

// The most memory the library may hold in this process, over all its connections; an allocation
// past it fails as the library's "out of memory" error.
void set_heap_limit(std::int64_t bytes);

// A deferred transaction that rolls back unless committed. Begun while another transaction is
// open on the connection, it becomes a savepoint inside that one, so an operation that runs its
// own transaction can also run inside a caller's.
class [[nodiscard]] Transaction {
public:
    static Result<Transaction> begin(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Status commit();

private:
    enum class Kind { Transaction, Savepoint };
    Transaction(Connection& connection, Kind kind) : m_connection(&connection), m_kind(kind) {}
    void roll_back();

    Connection* m_connection;
    Kind m_kind;
    bool m_finished = false;
};

// Brings the schema up to date: step n (counting from 1) runs when "user_version" is below n, in a
// transaction of its own that also sets the version to n, so a failed step resumes there next
// time. A version beyond the known steps (a newer app wrote the file), or a negative one, is left
// alone.
Status migrate(Connection& connection, std::span<const std::string_view> steps);

}  // namespace talvoria::platform::sqlite
