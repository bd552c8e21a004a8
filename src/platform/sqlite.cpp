/*
 * Wraps the SQLite C library in owning types, so that handles are released by destructors and
 * library failures come back as Error or Result values. A Connection opens a database and compiles
 * text into Statements, which are bound, stepped row by row and read with typed getters. A
 * Statement keeps the raw connection handle beside its own, because the library stores error text
 * per connection. Transaction builds on execute_batch and turns into a savepoint when a
 * transaction is already open. The migration function at the end combines these, using the
 * database's own version number to decide which steps to run.
 */
#include "platform/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/core.h>

namespace talvoria::platform::sqlite {

namespace {

// One name serves every nesting level: SQLite matches the most recent savepoint of that name, so
// nested transactions must finish in the reverse order of their start.
constexpr std::string_view k_savepoint = "talvoria_nested";

int open_flags(const OpenOptions& options) {
    int flags = 0;
    switch (options.access) {
        case Access::ReadOnly:
            flags |= SQLITE_OPEN_READONLY;
            break;
        case Access::ReadWrite:
            flags |= SQLITE_OPEN_READWRITE;
            break;
        case Access::ReadWriteCreate:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            break;
    }
    // NOMUTEX leaves out the connection's own lock, so callers must keep two threads from using
    // the connection at once; FULLMUTEX makes the library serialize them.
    flags |=
        options.threading == Threading::MultiThread ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
    if (options.result_codes == ResultCodes::Extended) {
        flags |= SQLITE_OPEN_EXRESCODE;
    }
    return flags;
}

std::optional<std::string_view> detail_text(const char* text) {
    if (text == nullptr)
        return std::nullopt;
    return std::string_view(text);
}

ActionKind action_kind(int code) {
    switch (code) {
        case SQLITE_READ:
            return ActionKind::Read;
        case SQLITE_SELECT:
            return ActionKind::Select;
        case SQLITE_RECURSIVE:
            return ActionKind::Recursive;
        case SQLITE_FUNCTION:
            return ActionKind::Function;
        default:
            return ActionKind::Other;
    }
}

// SQLite calls this while it compiles a statement, so a refusal shows up as a failed prepare and
// not during step. `user_data` is the heap-allocated Authorizer that set_authorizer registered.
int authorize(void* user_data, int code, const char* first, const char* second,
              const char* database, const char* /*trigger_or_view*/) {
    const auto& authorizer = *static_cast<const Authorizer*>(user_data);
    Action action{action_kind(code), code, detail_text(first), detail_text(second),
                  detail_text(database)};
    return authorizer(action) ? SQLITE_OK : SQLITE_DENY;
}

// A nonzero answer interrupts the running statement, whose step() then returns an error.
int progress(void* user_data) {
    const auto& interrupt = *static_cast<const std::function<bool()>*>(user_data);
    return interrupt() ? 1 : 0;
}

int limit_code(Limit limit) {
    switch (limit) {
        case Limit::Length:
            return SQLITE_LIMIT_LENGTH;
        case Limit::LikePatternLength:
            return SQLITE_LIMIT_LIKE_PATTERN_LENGTH;
    }
    return SQLITE_LIMIT_LENGTH;
}

}  // namespace

// The phrases are worded to fit the sentence built by type_error, such as "holds text, expected an
// integer".
std::string_view value_type_name(ValueType type) {
    switch (type) {
        case ValueType::Integer:
            return "an integer";
        case ValueType::Real:
            return "a real number";
        case ValueType::Text:
            return "text";
        case ValueType::Blob:
            return "a blob";
        case ValueType::Null:
            return "NULL";
    }
    return "an unknown value";
}

// ---- Statement ------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr)),
      m_statement(std::exchange(other.m_statement, nullptr)) {}

// The old statement is finalized first, which does nothing for null. Without the self-assignment
// check, the object would finalize the very statement it is meant to keep.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(m_statement);
        m_connection = std::exchange(other.m_connection, nullptr);
        m_statement = std::exchange(other.m_statement, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(m_statement);
}

// The library keeps only the message of the latest call on the connection, so this must run right
// after the failure, before another call replaces the text.
Error Statement::error() const {
    return Error(sqlite3_errmsg(m_connection));
}

Error Statement::type_error(int index, std::string_view expected) const {
    return fail("column `{}` (index {}) holds {}, expected {}", column_name(index), index,
                value_type_name(column_type(index)), expected);
}

// Parameter indexes start at 1, whereas the column indexes taken by the getters start at 0.
Status Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK)
        return error();
    return ok();
}

Status Statement::bind(int index, double value) {
    if (sqlite3_bind_double(m_statement, index, value) != SQLITE_OK)
        return error();
    return ok();
}

// A view whose data pointer is null, such as a default-constructed one, binds NULL; an empty view
// of a real buffer binds empty text.
Status Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT: the library copies the text, so the caller's buffer may go away.
    if (sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        return error();
    }
    return ok();
}

// With SQLITE_STATIC the library keeps the caller's pointer, so the buffer must stay alive and
// unchanged until the parameter is bound again or the statement is finalized.
Status Statement::bind_unowned(int index, std::string_view value) {
    if (sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_STATIC,
                            SQLITE_UTF8) != SQLITE_OK) {
        return error();
    }
    return ok();
}

Status Statement::bind(int index, std::nullptr_t) {
    if (sqlite3_bind_null(m_statement, index) != SQLITE_OK)
        return error();
    return ok();
}

// True means a row is ready for the getters, false that the statement has finished. Every other
// code, a busy database included, becomes an error.
Result<bool> Statement::step() {
    switch (sqlite3_step(m_statement)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            return error();
    }
}

// Rows are stepped over and discarded, so a statement that returns some still runs to its end.
Status Statement::run() {
    while (TRY(step())) {
    }
    return ok();
}

// Bound values survive a reset. If the last step failed, the library reports that same failure
// again here, although the statement has been reset.
Status Statement::reset() {
    if (sqlite3_reset(m_statement) != SQLITE_OK)
        return error();
    return ok();
}

int Statement::column_count() const {
    return sqlite3_column_count(m_statement);
}

// This is the highest parameter index, not a count of distinct parameters: a statement whose only
// parameter is ?5 gives 5.
int Statement::parameter_count() const {
    return sqlite3_bind_parameter_count(m_statement);
}

bool Statement::read_only() const {
    return sqlite3_stmt_readonly(m_statement) != 0;
}

// For a number this is the length of its text form, since the library converts the value to
// measure it; NULL gives 0.
std::size_t Statement::column_bytes(int index) const {
    return static_cast<std::size_t>(sqlite3_column_bytes(m_statement, index));
}

// Ask for the type before reading the value: a read that converts the value leaves the reported
// type undefined. The getters below keep to this order.
ValueType Statement::column_type(int index) const {
    switch (sqlite3_column_type(m_statement, index)) {
        case SQLITE_INTEGER:
            return ValueType::Integer;
        case SQLITE_FLOAT:
            return ValueType::Real;
        case SQLITE_TEXT:
            return ValueType::Text;
        case SQLITE_BLOB:
            return ValueType::Blob;
        default:
            return ValueType::Null;
    }
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(m_statement, index);
    return name ? std::string(name) : std::string();
}

// The type is checked first because the library converts silently: the text "abc" would otherwise
// read as 0.
template <>
Result<std::int64_t> Statement::get<std::int64_t>(int index) const {
    if (column_type(index) != ValueType::Integer)
        return type_error(index, "an integer");
    return static_cast<std::int64_t>(sqlite3_column_int64(m_statement, index));
}

// Integers are accepted too, as a whole number may be stored as one: a stored 3 reads as 3.0.
template <>
Result<double> Statement::get<double>(int index) const {
    auto type = column_type(index);
    if (type != ValueType::Real && type != ValueType::Integer) {
        return type_error(index, "a real number");
    }
    return sqlite3_column_double(m_statement, index);
}

template <>
Result<std::string> Statement::get<std::string>(int index) const {
    if (column_type(index) != ValueType::Text)
        return type_error(index, "text");
    // The text is fetched before its size, so that the size describes the same UTF-8 form. Using
    // the size also keeps any zero bytes inside the text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, index));
    int size = sqlite3_column_bytes(m_statement, index);
    return std::string(text ? text : "", static_cast<std::size_t>(size));
}

// Any nonzero integer counts as true, so 2 and -1 do as well as 1.
template <>
Result<bool> Statement::get<bool>(int index) const {
    if (column_type(index) != ValueType::Integer)
        return type_error(index, "an integer");
    return sqlite3_column_int64(m_statement, index) != 0;
}

// Only NULL gives an empty optional; a value of another wrong type is still an error from the
// plain getter.
template <>
Result<std::optional<std::int64_t>> Statement::get<std::optional<std::int64_t>>(int index) const {
    if (column_type(index) == ValueType::Null)
        return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(TRY(get<std::int64_t>(index)));
}

template <>
Result<std::optional<std::string>> Statement::get<std::optional<std::string>>(int index) const {
    if (column_type(index) == ValueType::Null)
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(get<std::string>(index)));
}

// ---- Connection -----------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
    sqlite3* handle = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &handle, open_flags(options), nullptr);
    // The library hands back a handle even when opening fails; it carries the error text and
    // must still be closed.
    Connection connection(handle);
    // Without a handle there is no connection to ask for a message, so the text comes from the
    // result code alone.
    if (handle == nullptr)
        return Error(sqlite3_errstr(code));
    if (code != SQLITE_OK)
        return connection.error();
    // The library then retries for up to this many milliseconds when another connection holds a
    // lock; zero or less makes it fail at once.
    if (sqlite3_busy_timeout(handle, static_cast<int>(options.busy_timeout.count())) != SQLITE_OK) {
        return connection.error();
    }
    return connection;
}

// The callbacks live on the heap, so moving their owners leaves the addresses registered with the
// library valid.
Connection::Connection(Connection&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr)),
      m_authorizer(std::move(other.m_authorizer)),
      m_progress(std::move(other.m_progress)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(m_connection);
        m_connection = std::exchange(other.m_connection, nullptr);
        m_authorizer = std::move(other.m_authorizer);
        m_progress = std::move(other.m_progress);
    }
    return *this;
}

// Unlike sqlite3_close, the v2 call accepts a connection with unfinalized statements and puts off
// the real close until the last of them is gone.
Connection::~Connection() {
    sqlite3_close_v2(m_connection);
}

Error Connection::error() const {
    return Error(sqlite3_errmsg(m_connection));
}

// Only the first statement is compiled; text after it is ignored. Use prepare_next or
// execute_batch for several.
Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_connection, sql.data(), static_cast<int>(sql.size()), &statement,
                           nullptr) != SQLITE_OK) {
        return error();
    }
    if (statement == nullptr) {
        // Only whitespace or a comment: the library prepares nothing. A caller that asks for one
        // statement gave none, which is a mistake in the program's own text.
        return Error("the statement text holds no statement");
    }
    return Statement(m_connection, statement);
}

// On success `sql` is advanced past the compiled statement: "SELECT 1; SELECT 2" leaves " SELECT
// 2". On an error it stays as it was. An empty optional means the text held no statement.
Result<std::optional<Statement>> Connection::prepare_next(std::string_view& sql) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(m_connection, sql.data(), static_cast<int>(sql.size()), &statement,
                           &tail) != SQLITE_OK) {
        return error();
    }
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (statement == nullptr)
        return std::optional<Statement>();
    return std::optional<Statement>(Statement(m_connection, statement));
}

void Connection::set_authorizer(Authorizer authorizer) {
    if (!authorizer) {
        sqlite3_set_authorizer(m_connection, nullptr, nullptr);
        m_authorizer.reset();
        return;
    }
    // The new callback is registered before the assignment below frees the old one, so the library
    // never holds a pointer to a freed object. Removal keeps the same order.
    auto installed = std::make_unique<Authorizer>(std::move(authorizer));
    sqlite3_set_authorizer(m_connection, authorize, installed.get());
    m_authorizer = std::move(installed);
}

// `steps` is roughly the number of virtual machine instructions between two calls of `interrupt`;
// a smaller number reacts sooner but costs more.
void Connection::set_progress_handler(int steps, std::function<bool()> interrupt) {
    if (!interrupt) {
        sqlite3_progress_handler(m_connection, 0, nullptr, nullptr);
        m_progress.reset();
        return;
    }
    auto installed = std::make_unique<std::function<bool()>>(std::move(interrupt));
    sqlite3_progress_handler(m_connection, steps, progress, installed.get());
    m_progress = std::move(installed);
}

// Returns the previous value. A negative `value` changes nothing, which makes it a way to read the
// limit.
int Connection::set_limit(Limit limit, int value) {
    return sqlite3_limit(m_connection, limit_code(limit), value);
}

// Empty for an in-memory or temporary database, which has no file name.
std::filesystem::path Connection::file_path() const {
    const char* name = sqlite3_db_filename(m_connection, "main");
    return name ? std::filesystem::path(name) : std::filesystem::path();
}

// Each statement is compiled only after the one before it has run, so it can use a table created
// earlier in the batch. The first failure stops the batch, and what ran before stays in effect
// unless a surrounding transaction undoes it.
Status Connection::execute_batch(std::string_view sql) {
    const char* next = sql.data();
    const char* end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(m_connection, next, static_cast<int>(end - next), &raw, &tail) !=
            SQLITE_OK) {
            return error();
        }
        next = tail;
        if (raw == nullptr)
            continue;  // whitespace or a comment between statements
        // Taking ownership here finalizes the statement at the end of each round, also when
        // running it fails.
        Statement statement(m_connection, raw);
        TRY(statement.run());
    }
    return ok();
}

Result<std::int64_t> Connection::pragma_int(std::string_view name) {
    return query_value<std::int64_t>(fmt::format("PRAGMA {}", name));
}

Status Connection::set_pragma(std::string_view name, std::int64_t value) {
    return execute_batch(fmt::format("PRAGMA {} = {}", name, value));
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(m_connection);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(m_connection);
}

// Autocommit is off while a transaction is open. The library may switch it back on by itself when
// an error makes it roll back.
bool Connection::in_transaction() const {
    return sqlite3_get_autocommit(m_connection) == 0;
}

// The limit covers the whole process, not one connection; allocations beyond it fail as out of
// memory.
void set_heap_limit(std::int64_t bytes) {
    sqlite3_hard_heap_limit64(bytes);
}

// ---- Transaction ----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
    // SQLite refuses BEGIN inside an open transaction, so a nested one becomes a savepoint that
    // can be undone without losing the outer work.
    if (connection.in_transaction()) {
        TRY(connection.execute_batch(fmt::format("SAVEPOINT {}", k_savepoint)));
        return Transaction(connection, Kind::Savepoint);
    }
    // DEFERRED takes no lock yet, so a busy database is reported by the first statement that reads
    // or writes, not here.
    TRY(connection.execute_batch("BEGIN DEFERRED"));
    return Transaction(connection, Kind::Transaction);
}

// The source is marked finished so that its destructor does not roll back the work now held by the
// new object.
Transaction::Transaction(Transaction&& other) noexcept
    : m_connection(other.m_connection),
      m_kind(other.m_kind),
      m_finished(std::exchange(other.m_finished, true)) {}

// Leaving a scope without a successful commit, as on an early error return, undoes the work.
Transaction::~Transaction() {
    if (!m_finished)
        roll_back();
}

Status Transaction::commit() {
    // Releasing a savepoint only merges its changes into the enclosing transaction; they become
    // permanent when that one commits.
    if (m_kind == Kind::Savepoint) {
        TRY(m_connection->execute_batch(fmt::format("RELEASE {}", k_savepoint)));
    } else {
        // A failed COMMIT (a lock held elsewhere) leaves the transaction open; the destructor
        // then rolls it back.
        TRY(m_connection->execute_batch("COMMIT"));
    }
    m_finished = true;
    return ok();
}

void Transaction::roll_back() {
    // Set first, so that the destructor does not roll back again. In the savepoint case below,
    // ROLLBACK TO undoes the changes but leaves the savepoint open, hence the RELEASE after it.
    m_finished = true;
    // A rollback's own failure is ignored on purpose: the caller is already returning the error
    // that made it roll back, and the library has usually rolled back by itself by then (a full
    // disk or an I/O error ends the transaction), which is what makes ROLLBACK fail.
    if (m_kind == Kind::Savepoint) {
        (void)m_connection->execute_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0}", k_savepoint));
    } else {
        (void)m_connection->execute_batch("ROLLBACK");
    }
}

// ---- Migrations -----------------------------------------------------------------------------

Status migrate(Connection& connection, std::span<const std::string_view> steps) {
    // user_version counts the steps already applied. With 4 steps and version 2, steps[2] and
    // steps[3] run and the version ends at 4. New steps must therefore go at the end, and existing
    // ones keep their positions. A negative version, or one at or above the number of steps, runs
    // nothing and still succeeds.
    const std::int64_t latest = static_cast<std::int64_t>(steps.size());
    const std::int64_t version = TRY(connection.pragma_int("user_version"));
    for (std::int64_t done = version; done >= 0 && done < latest; ++done) {
        // The step and its new version number share one transaction, so a failure leaves the
        // database at the last completed step and the next call resumes there. A step's text must
        // not commit or roll back by itself, as that would end this transaction early.
        auto transaction = TRY(Transaction::begin(connection));
        TRY(connection.execute_batch(steps[static_cast<std::size_t>(done)]));
        TRY(connection.set_pragma("user_version", done + 1));
        TRY(transaction.commit());
    }
    return ok();
}

}  // namespace talvoria::platform::sqlite
