#include "data/query.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/data_commands.hpp"
#include "data/data_db.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::data::query {
namespace {

using testing::answer_json;
using testing::dispatch_call;
using testing::TempFolder;

// A knowledge base in write-ahead mode with two datasets: "Sales" with the tables orders and
// returns, and the local-only "Staff" with salaries.
class SqlSandbox : public ::testing::Test {
protected:
    SqlSandbox() {
        app.state().emplace<platform::Runtime>(1, 2);
        auto opened = DataDb::open(folder / "data.sqlite");
        if (!opened.ok())
            throw std::runtime_error(opened.error().message);
        db = &app.state().manage<DataDb>(std::move(opened).value());
        write(R"(
            INSERT INTO x_datasets (id, name, local_only, created_at, updated_at) VALUES
                (1, 'Sales', 0, 0, 0), (2, 'Staff', 1, 0, 0);
            INSERT INTO x_tables (id, dataset_id, sql_name, label, source, created_at) VALUES
                (10, 1, 'orders', 'Orders', 'orders.csv', 0),
                (11, 1, 'returns', 'Returns', 'returns.csv', 0),
                (12, 2, 'salaries', 'Salaries', 'staff.xlsx', 0);
            INSERT INTO x_notes (dataset_id, text, origin, created_at, updated_at) VALUES
                (2, 'The board must not see this.', 'user', 0, 0);
            CREATE TABLE orders (id INTEGER, region TEXT, amount REAL, photo BLOB);
            INSERT INTO orders VALUES
                (1, 'North', 12.5, x'00ff'), (2, CAST(x'ff41' AS TEXT), 9e999, NULL);
            CREATE TABLE returns (id INTEGER);
            WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 11)
                INSERT INTO returns SELECT x FROM n;
            CREATE TABLE salaries (name TEXT, pay INTEGER);
            INSERT INTO salaries VALUES ('Ann', 90000);)");
        reader.emplace(open_read_only(folder / "data.sqlite").value());
    }

    void write(std::string_view sql) {
        auto done = db->with([&](platform::sqlite::Connection& connection) {
            return connection.execute_batch(sql);
        });
        if (!done.ok())
            throw std::runtime_error(done.error().message);
    }

    Result<QueryResult> query(std::string_view sql, std::uint64_t max_rows = 1000,
                              std::chrono::milliseconds limit = k_time_limit,
                              std::size_t max_bytes = k_max_answer_bytes) {
        return run_on(*reader, sql, sales, max_rows, limit, max_bytes);
    }

    std::int64_t orders_kept() {
        return db
            ->with([](platform::sqlite::Connection& connection) {
                return connection.query_value<std::int64_t>("SELECT count(*) FROM orders");
            })
            .value();
    }

    Json call(Json arguments) {
        return answer_json(dispatch_call(app, "data_query", std::move(arguments)));
    }

    TempFolder folder;
    shell::HeadlessApp app{folder / "app"};
    DataDb* db = nullptr;
    std::optional<Connection> reader;
    const std::vector<std::string> sales{"orders", "returns"};
};

// The answer as the model reads it: the refusal's sentence, or the rows.
Json outcome(const Result<QueryResult>& result) {
    if (!result.ok())
        return result.error().message;
    return Json(result->rows);
}

TEST_F(SqlSandbox, OnlyReadsOfTheScopesTablesRun) {
    const std::string refused = "Only SELECT queries on these tables are allowed: orders, returns";
    struct Case {
        std::string sql;
        Json answer;
    };
    const std::vector<Case> cases = {
        // Writes and changes of the schema or the connection.
        {"DELETE FROM orders", refused},
        {"INSERT INTO orders (id) VALUES (3)", refused},
        {"UPDATE orders SET amount = 0", refused},
        {"CREATE TABLE t (x)", refused},
        {"CREATE TEMP TABLE t (x)", refused},
        {"DROP TABLE orders", refused},
        {"ATTACH DATABASE 'other.sqlite' AS other", refused},
        {"PRAGMA table_info(orders)", refused},
        {"PRAGMA journal_mode = DELETE", refused},
        {"SELECT * FROM pragma_table_info('orders')", refused},
        {"BEGIN", refused},
        // Tables outside the scope, the catalogue and the schema, however they are read.
        {"SELECT * FROM salaries", refused},
        {"SELECT o.id FROM orders o JOIN salaries s ON s.pay > o.id", refused},
        {"SELECT text FROM x_notes", refused},
        {"SELECT count(*) FROM x_notes", refused},
        {"SELECT 1 FROM x_datasets", refused},
        {"SELECT name FROM sqlite_master", refused},
        {"SELECT count(*) FROM sqlite_master", refused},
        {"SELECT 1 FROM sqlite_master", refused},
        {"SELECT count(*) FROM salaries", refused},
        {"SELECT * FROM temp.sqlite_master", refused},
        // Functions that reach extensions or files. Debian's library has no file functions; a build
        // with them would refuse them as it refuses load_extension.
        {"SELECT load_extension('/tmp/evil.so')", refused},
        {"SELECT writefile('/tmp/out', id) FROM orders",
         "SQL error: no such function: writefile. Tables you can use: orders, returns"},
        // One statement at a time; the second is checked while it is prepared.
        {"SELECT 1; SELECT 2", "Send one SELECT statement at a time"},
        {"SELECT id FROM orders; DELETE FROM orders", refused},
        {"SELECT id FROM orders WHERE id = ?",
         "SQL error: Wrong number of parameters passed to query. Got 0, needed 1. Tables you can "
         "use: orders, returns"},
        {"SELECT missing FROM orders",
         "SQL error: no such column: missing. Tables you can use: orders, returns"},
        {"SELECT length(randomblob(900000000))",
         "SQL error: string or blob too big. Tables you can use: orders, returns"},
        {"SELECT region LIKE replace(hex(zeroblob(600)), '0', '%') FROM orders",
         "SQL error: LIKE or GLOB pattern too complex. Tables you can use: orders, returns"},
        // What may run.
        {"SELECT id FROM orders;;;", Json::array({{1}, {2}})},
        {"SELECT id FROM orders; ;", Json::array({{1}, {2}})},
        {"  \u3000SELECT id FROM main.orders -- the first\n", Json::array({{1}, {2}})},
        {"SELECT UPPER(region) FROM ORDERS WHERE id = 1", Json::array({{"NORTH"}})},
        {"SELECT count(*) FROM returns", Json::array({{11}})},
        {"WITH kept AS (SELECT id FROM orders) SELECT count(*) FROM kept", Json::array({{2}})},
        {"SELECT count(*) FROM (SELECT id FROM returns WHERE id > 9)", Json::array({{2}})},
        {"WITH x_notes AS (SELECT 1) SELECT count(*) FROM x_notes", refused},
        {"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) "
         "SELECT x FROM n JOIN returns ON returns.id = x",
         Json::array({{1}, {2}, {3}})},
        {" ; ; ", "The query is empty"},
        {"-- only a comment", "The query is empty"},
        {"\n\t ", "The query is empty"},
    };
    for (const auto& [sql, answer] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(outcome(query(sql)), answer);
        // Nothing of the query stays on the connection: the next statement is not checked.
        EXPECT_TRUE(reader->prepare("SELECT count(*) FROM x_notes").ok());
    }
    EXPECT_EQ(orders_kept(), 2);
}

TEST_F(SqlSandbox, ValuesRowLimitsAndTheColumns) {
    auto values = query("SELECT id, region, amount, photo, NULL AS empty FROM orders").value();
    EXPECT_EQ(values.columns,
              (std::vector<std::string>{"id", "region", "amount", "photo", "empty"}));
    EXPECT_EQ(Json(values.rows), Json::parse(R"json([[1, "North", 12.5, "(binary)", null],
                                                     [2, "\uFFFDA", null, null, null]])json"));
    EXPECT_FALSE(values.truncated);

    struct Case {
        std::string sql;
        std::uint64_t max_rows;
        std::size_t rows;
        bool truncated;
    };
    for (const auto& [sql, max_rows, rows, truncated] : std::vector<Case>{
             {"SELECT id FROM returns", 10, 10, true},
             {"SELECT id FROM returns LIMIT 10", 10, 10, false},
             {"SELECT id FROM returns", 11, 11, false},
             {"SELECT id FROM returns", 1, 1, true},
         }) {
        SCOPED_TRACE(sql + " / " + std::to_string(max_rows));
        auto result = query(sql, max_rows).value();
        EXPECT_EQ(result.rows.size(), rows);
        EXPECT_EQ(result.truncated, truncated);
    }
    EXPECT_EQ(row_limit(std::nullopt), 1000u);
    EXPECT_EQ(row_limit(0), 1u);
    EXPECT_EQ(row_limit(50'000), 50'000u);
    EXPECT_EQ(row_limit(50'001), 50'000u);

    Json json = values;
    EXPECT_EQ(json.dump().substr(0, 11), R"({"columns":)");
    std::vector<std::string> keys;
    for (const auto& item : json.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"columns", "rows", "truncated", "millis"}));
}

// Values each under the value cap still add up: the answer ends where its bytes would pass the
// bound, as it ends at the row limit, and keeps nothing of the row that did not fit.
TEST_F(SqlSandbox, AnAnswerEndsAtItsByteBound) {
    constexpr std::size_t k_value = sizeof(Json);
    // hex() of a zero blob of n bytes is a text of 2n characters, made without reading a table.
    const std::string megabyte_rows = "SELECT id, hex(zeroblob(500000)) FROM returns ORDER BY id";
    const std::size_t row = 2 * k_value + 1'000'000;
    struct Case {
        std::string sql;
        std::size_t max_bytes;
        std::size_t rows;
        bool truncated;
    };
    for (const auto& [sql, max_bytes, rows, truncated] : std::vector<Case>{
             {megabyte_rows, 3 * row, 3, true},
             {megabyte_rows, 3 * row + row - 1, 3, true},
             {megabyte_rows, 11 * row, 11, false},
             // A row whose first value is already too much ends the answer before it.
             {megabyte_rows, k_value + 10, 0, true},
             {"SELECT hex(zeroblob(500000)) || id FROM returns ORDER BY id", 900'000, 0, true},
             // Bytes that are not UTF-8 count as the replacement characters they become.
             {"SELECT CAST(x'41ff' AS TEXT) FROM returns", k_value + 2, 0, true},
             {"SELECT CAST(x'41ff' AS TEXT) FROM returns", k_value + 4, 1, true},
             // Numbers and nothing count as their fixed amount.
             {"SELECT id, NULL FROM returns ORDER BY id", 4 * 2 * k_value, 4, true},
         }) {
        SCOPED_TRACE(sql + " / " + std::to_string(max_bytes));
        auto result = query(sql, 1000, k_time_limit, max_bytes);
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(result->rows.size(), rows);
        EXPECT_EQ(result->truncated, truncated);
        for (std::size_t index = 0; index < result->rows.size() && sql == megabyte_rows; ++index)
            EXPECT_EQ(result->rows[index][0], index + 1);
    }

    // At the real bound, rows of 20 MB (each under the value cap) stop after the third. The sort
    // makes every row of 20 MB before the first comes out, seconds of work that a busy machine
    // stretches past the usual time limit; the time limit is not what is looked at here.
    auto large = query("SELECT id, hex(zeroblob(10000000)) FROM returns ORDER BY id", 1000,
                       std::chrono::minutes(10));
    ASSERT_TRUE(large.ok()) << large.error().message;
    ASSERT_EQ(large->rows.size(), 3u);
    EXPECT_TRUE(large->truncated);
    EXPECT_EQ(large->rows[2][1].get_ref<const std::string&>().size(), 20'000'000u);

    // The command answers with the same bound, as its JSON says.
    auto answer = call({{"sql", "SELECT hex(zeroblob(10000000)) FROM returns"},
                        {"datasetIds", {1}},
                        {"maxRows", 50'000}});
    EXPECT_EQ(answer["rows"].size(), 3u);
    EXPECT_EQ(answer["truncated"], true);
}

TEST_F(SqlSandbox, ARunawayQueryStopsAtItsLimit) {
    auto result = query(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
        "SELECT count(*) FROM n, returns",
        1000, std::chrono::seconds(1));
    EXPECT_EQ(outcome(result),
              "The query took longer than 1 s. Group or filter more so less is computed.");
    EXPECT_EQ(outcome(query("SELECT count(*) FROM returns")), Json::array({{11}}));
}

// The runners this process started that have not been reaped yet.
std::vector<std::string> runners_left() {
    std::vector<std::string> left;
    const std::string parent = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // "pid (name) state parent ...": the name may hold spaces, so the fields after it are
        // read from its closing parenthesis.
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream after(stat.substr(close + 1));
        std::string state, parent_id;
        after >> state >> parent_id;
        if (parent_id == parent &&
            stat.substr(open + 1, close - open - 1).starts_with("talvoria-query"))
            left.push_back(stat.substr(0, close + 1) + " " + state);
    }
    return left;
}

// Single calls whose cost grows with the product of their inputs' lengths, each one step of the
// library that its own deadline cannot look into, end at the limit all the same, and leave no
// process behind.
TEST_F(SqlSandbox, NoSingleCallOutlastsItsLimit) {
    // Texts of zeros that a long needle, pattern or set almost matches at every place.
    const std::string zeros = "hex(zeroblob(1500000))";
    const std::string almost = "hex(zeroblob(700000)) || '1'";
    // The longest patterns allowed still cost their length at every place of a long text.
    const std::string long_zeros = "hex(zeroblob(15000000))";
    const std::string pattern = "hex(zeroblob(450)) || '1'";
    const std::vector<std::string> calls = {
        "SELECT instr(" + zeros + ", " + almost + ")",
        "SELECT instr(zeroblob(3000000), CAST(zeroblob(1400000) || x'01' AS BLOB))",
        "SELECT count(*) FROM returns WHERE instr(" + zeros + " || id, " + almost + ")",
        "SELECT length(replace(" + zeros + ", " + almost + ", 'x'))",
        "SELECT length(ltrim(" + zeros + ", replace(" + almost + ", '0', 'x') || '0'))",
        "SELECT length(trim(" + zeros + ", replace(" + almost + ", '0', 'x') || '0'))",
        "SELECT " + long_zeros + " LIKE '%' || " + pattern,
        "SELECT " + long_zeros + " LIKE '%' || " + pattern + " ESCAPE '!'",
        "SELECT " + long_zeros + " GLOB '*' || " + pattern,
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n LIMIT 5000000) "
        "SELECT x FROM n ORDER BY hex(randomblob(8)) LIMIT 1",
    };
    const auto limit = std::chrono::seconds(1);
    for (const std::string& sql : calls) {
        SCOPED_TRACE(sql);
        auto started = std::chrono::steady_clock::now();
        auto result = query(sql, 1000, limit);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome(result),
                  "The query took longer than 1 s. Group or filter more so less is computed.");
        EXPECT_LT(took, limit + std::chrono::seconds(1));
        EXPECT_EQ(runners_left(), std::vector<std::string>{});
    }
    EXPECT_EQ(outcome(query("SELECT count(*) FROM returns")), Json::array({{11}}));
}

// The runner's answer read back, and every answer cut short refused rather than read as a
// smaller one.
TEST_F(SqlSandbox, AnAnswerCutShortIsNotTakenForAShorterOne) {
    auto result = query("SELECT id, region, amount, photo, NULL FROM orders").value();
    std::string bytes;
    encode_answer(result, [&bytes](std::string_view piece) { bytes.append(piece); });
    auto read = decode_answer(bytes).value();
    EXPECT_EQ(read.columns, result.columns);
    EXPECT_EQ(Json(read.rows), Json(result.rows));
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_EQ(outcome(decode_answer(std::string_view(bytes).substr(0, size))),
                  "The query stopped unexpectedly: its answer was cut short");
    }
    EXPECT_EQ(outcome(decode_answer(bytes + "x")),
              "The query stopped unexpectedly: its answer was cut short");
}

TEST_F(SqlSandbox, QueriesReadTheCommittedStateWithoutWaitingForAWriter) {
    auto holding = Connection::open(folder / "data.sqlite", {}).value();
    ASSERT_TRUE(holding.execute_batch("BEGIN IMMEDIATE; INSERT INTO returns VALUES (12);").ok());
    EXPECT_EQ(outcome(query("SELECT count(*) FROM returns")), Json::array({{11}}));
    ASSERT_TRUE(holding.execute_batch("COMMIT").ok());
    EXPECT_EQ(outcome(query("SELECT count(*) FROM returns")), Json::array({{12}}));
}

TEST_F(SqlSandbox, TheCommandFindsTheScopeBeforeReadingTheSql) {
    struct Case {
        Json arguments;
        Json answer;
    };
    const Json nobody = {{"error", "No data is chosen for this chat"}};
    for (const auto& [arguments, answer] : std::vector<Case>{
             {{{"sql", ""}, {"datasetIds", Json::array()}, {"tableIds", Json::array()}}, nobody},
             {{{"sql", "DELETE FROM orders"}, {"datasetIds", Json::array()}}, nobody},
             {{{"sql", "SELECT 1"}, {"datasetIds", {99}}, {"tableIds", {98}}}, nobody},
             // Datasets first, then the chosen tables; a table already listed and an unknown id
             // are left out.
             {{{"sql", "SELECT * FROM x_datasets"},
               {"datasetIds", {2, 1}},
               {"tableIds", {11, 97, 12}}},
              {{"error",
                "Only SELECT queries on these tables are allowed: salaries, orders, returns"}}},
             {{{"sql", "SELECT * FROM orders"}, {"datasetIds", Json::array()}, {"tableIds", {12}}},
              {{"error", "Only SELECT queries on these tables are allowed: salaries"}}},
         }) {
        SCOPED_TRACE(arguments.dump());
        EXPECT_EQ(call(arguments), answer);
    }

    auto answer = call(
        {{"sql", "SELECT id FROM returns ORDER BY id DESC"}, {"datasetIds", {1}}, {"maxRows", 2}});
    EXPECT_EQ(answer["rows"], Json::parse("[[11], [10]]"));
    EXPECT_EQ(answer["truncated"], true);
    EXPECT_TRUE(answer["millis"].is_number_unsigned());
}

}  // namespace
}  // namespace talvoria::data::query
