// The assistant's SQL over a table of 1,000,000 rows (id, ISO date, customer code, region of four
// values, amount with two decimals, yes/no), each beside Debian's sqlite3 shell running the same
// statement on the same file. Both sides open the file read-only per run; the shell's figure
// includes its own start. Target: within 1.2x of the shell.
//
//   DataQuery/GroupByMonth: counts and sums per month.
//   DataQuery/Rows1000: a 1,000-row SELECT of whole rows.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "data/data_db.hpp"
#include "data/query.hpp"
#include "shell_command.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::data::query {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_group_by_month =
    "SELECT substr(day, 1, 7) AS month, count(*), sum(amount) FROM sales GROUP BY month";
constexpr std::string_view k_thousand_rows =
    "SELECT * FROM sales WHERE region = 'North' LIMIT 1000";

// The knowledge base with the generated table, made once and removed when the program ends.
const fs::path& sales_file() {
    static const testing::TempFolder folder;
    static const fs::path path = [] {
        fs::path file = folder.path() / "data.sqlite";
        auto db = DataDb::open(file);
        if (!db.ok())
            throw std::runtime_error(db.error().message);
        auto made = (*db)->with([](Connection& connection) {
            return connection.execute_batch(R"(
                BEGIN;
                INSERT INTO x_datasets (id, name, created_at, updated_at)
                    VALUES (1, 'Sales', 0, 0);
                INSERT INTO x_tables (id, dataset_id, sql_name, label, source, created_at)
                    VALUES (1, 1, 'sales', 'Sales', 'sales.csv', 0);
                CREATE TABLE sales (id INTEGER, day TEXT, customer TEXT, region TEXT,
                                    amount REAL, paid INTEGER);
                WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000)
                INSERT INTO sales SELECT x, date('2020-01-01', '+' || (x % 1800) || ' days'),
                    printf('C%05d', x % 20000),
                    CASE x % 4 WHEN 0 THEN 'North' WHEN 1 THEN 'South' WHEN 2 THEN 'East'
                        ELSE 'West' END,
                    ((x * 7919) % 100000) / 100.0, x % 2 FROM n;
                COMMIT;
                PRAGMA wal_checkpoint(TRUNCATE);)");
        });
        if (!made.ok())
            throw std::runtime_error(made.error().message);
        return file;
    }();
    return path;
}

void run_query(benchmark::State& state, std::string_view sql) {
    const std::vector<std::string> tables{"sales"};
    for (auto _ : state) {
        auto connection = open_read_only(sales_file());
        if (!connection.ok()) {
            state.SkipWithError(connection.error().message.c_str());
            break;
        }
        auto result =
            run_on(*connection, sql, tables, k_default_rows, k_time_limit, k_max_answer_bytes);
        if (!result.ok()) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(result->rows.data());
    }
}

void run_shell(benchmark::State& state, std::string_view sql) {
    auto command = fmt::format("sqlite3 -readonly -list '{}' \"{}\"", sales_file().string(), sql);
    for (auto _ : state) {
        auto written = bench::output_size(command);
        if (!written) {
            state.SkipWithError("sqlite3 failed (is the sqlite3 package installed?)");
            break;
        }
        benchmark::DoNotOptimize(written);
    }
}

void BM_DataQuery_GroupByMonth(benchmark::State& state) {
    run_query(state, k_group_by_month);
}
void BM_DataQuery_GroupByMonth_Shell(benchmark::State& state) {
    run_shell(state, k_group_by_month);
}
void BM_DataQuery_Rows1000(benchmark::State& state) {
    run_query(state, k_thousand_rows);
}
void BM_DataQuery_Rows1000_Shell(benchmark::State& state) {
    run_shell(state, k_thousand_rows);
}

BENCHMARK(BM_DataQuery_GroupByMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataQuery_GroupByMonth_Shell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataQuery_Rows1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataQuery_Rows1000_Shell)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::data::query
