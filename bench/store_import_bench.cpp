// Importing a table file into the knowledge base, beside SQLite's own shell importing the same
// file. The file is made here.
//
//   TableImport/Csv1MRows: `read_file` and `store::import` of a 1,000,000-row, 6-column CSV
//     (about 40 MB: integer id, ISO date, customer code, region of four values, amount with two
//     decimals, yes or no) into a fresh "data.sqlite", profiles, the date index and links
//     included. Prints rows per second and the peak resident memory that the import added
//     (peak_extra_MB) beside the file's size (file_MB). Targets: under 4 times the shell's time;
//     peak memory under 10 times the file's size.
//   TableImport/Csv1MRows/sqlite3: Debian's `sqlite3` shell running `.import --csv --skip 1` of
//     the same file into a table of the same six typed columns in WAL mode: the floor. Prints
//     its rows per second and its own peak resident memory (peak_MB).
//   TableImport/Preview200kRows10Cols: what the user waits for with a 200,000-row, 10-column CSV
//     (about 13 MB): the file's preview, then the import command on the previewed file, profiles,
//     the date index and links included, through the application's command table. Each iteration
//     also runs the sqlite3 shell's `.import` of the same file into ten typed columns, and prints
//     the shell's time (sqlite3_ms) and the share of it that the app's whole path takes
//     (speed_vs_sqlite3, the shell's time over the app's: target at least 0.5).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "data/cells.hpp"
#include "data/data_db.hpp"
#include "data/data_import_commands.hpp"
#include "data/store_import.hpp"
#include "documents/pending_files.hpp"
#include "platform/runtime.hpp"
#include "process_memory.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::data::store {
namespace {

namespace fs = std::filesystem;

constexpr int k_import_bench_rows = 1'000'000;

// The files made for the benchmarks, removed when the program ends.
const fs::path& import_bench_folder() {
    static const testing::TempFolder folder;
    return folder.path();
}

const fs::path& orders_csv() {
    static const fs::path path = [] {
        static constexpr const char* k_regions[] = {"North", "South", "East", "West"};
        auto path = import_bench_folder() / "Orders.csv";
        std::string text = "id,day,customer,region,amount,paid\n";
        text.reserve(44'000'000);
        for (int row = 1; row <= k_import_bench_rows; ++row) {
            text +=
                fmt::format("{},20{:02}-{:02}-{:02},C{:05},{},{}.{:02},{}\n", row, 15 + row % 10,
                            row % 12 + 1, row % 28 + 1, row % 20'000, k_regions[row % 4],
                            row % 9973, row % 100, row % 3 == 0 ? "no" : "yes");
        }
        testing::write_file(path, text);
        return path;
    }();
    return path;
}

void BM_ImportCsv(benchmark::State& state) {
    const fs::path& csv = orders_csv();
    std::size_t peak_extra = 0;
    int run = 0;
    for (auto _ : state) {
        const fs::path folder = import_bench_folder() / fmt::format("import-{}", run++);
        fs::create_directories(folder);
        auto db = DataDb::open(folder / "data.sqlite");
        if (!db.ok()) {
            state.SkipWithError(db.error().message.c_str());
            return;
        }
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::size_t before = bench::own_memory_bytes("VmRSS:");
        auto sheets = cells::read_file(csv);
        if (!sheets.ok()) {
            state.SkipWithError(sheets.error().message.c_str());
            return;
        }
        ImportTarget target;
        target.name = "Orders";
        auto imported = (*db)->with([&](Connection& connection) {
            return import(connection, (*db)->clock(), target, "Orders.csv", *sheets, {}, {});
        });
        if (!imported.ok()) {
            state.SkipWithError(imported.error().message.c_str());
            return;
        }
        peak_extra = std::max(peak_extra, bench::own_memory_bytes("VmHWM:") - before);
        state.PauseTiming();
        *sheets = std::vector<cells::Sheet>();
        db->reset();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] = benchmark::Counter(
        static_cast<double>(k_import_bench_rows) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    state.counters["peak_extra_MB"] = static_cast<double>(peak_extra) / 1e6;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(csv)) / 1e6;
}

// Runs the shell with `script` on its standard input and its output into `output`; answers
// whether it succeeded.
bool run_sqlite_shell(const fs::path& database, const fs::path& script, const fs::path& output) {
    const pid_t child = fork();
    if (child == 0) {
        if (std::freopen(script.c_str(), "r", stdin) == nullptr ||
            std::freopen(output.c_str(), "w", stdout) == nullptr)
            _exit(127);
        execlp("sqlite3", "sqlite3", "-bail", database.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child < 0)
        return false;
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The shell's own peak resident memory in bytes, as its script's last line printed it.
std::size_t shell_peak_memory(const fs::path& output) {
    std::ifstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("VmHWM:"))
            return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

void BM_ImportCsv_Sqlite3(benchmark::State& state) {
    const fs::path& csv = orders_csv();
    const fs::path script = import_bench_folder() / "import.sql";
    const fs::path output = import_bench_folder() / "import.out";
    testing::write_file(script, fmt::format("PRAGMA journal_mode = WAL;\n"
                                            "CREATE TABLE orders (id INTEGER, day TEXT, "
                                            "customer TEXT, region TEXT, amount REAL, paid TEXT);\n"
                                            ".import --csv --skip 1 '{}' orders\n"
                                            // The command runs in a child of the shell, so its
                                            // parent is the shell, whose peak this reads (the
                                            // benchmark's own memory would count in a rusage of
                                            // a child forked from it).
                                            ".system grep VmHWM /proc/$PPID/status\n",
                                            csv.string()));
    std::size_t peak = 0;
    int run = 0;
    for (auto _ : state) {
        const fs::path database = import_bench_folder() / fmt::format("shell-{}.sqlite", run++);
        if (!run_sqlite_shell(database, script, output)) {
            state.SkipWithError("the sqlite3 shell failed (is Debian's sqlite3 installed?)");
            return;
        }
        peak = std::max(peak, shell_peak_memory(output));
        state.PauseTiming();
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(database.string() + suffix);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] = benchmark::Counter(
        static_cast<double>(k_import_bench_rows) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

constexpr int k_wide_rows = 200'000;

// Ten columns: integers, dates, codes, a few regions, money, yes or no, quantities, products,
// scores and a free text that is nearly unique.
const fs::path& wide_csv() {
    static const fs::path path = [] {
        static constexpr const char* k_regions[] = {"North", "South", "East", "West"};
        auto path = import_bench_folder() / "Wide.csv";
        std::string text = "id,day,customer,region,amount,paid,quantity,product,score,note\n";
        text.reserve(16'000'000);
        for (int row = 1; row <= k_wide_rows; ++row) {
            text += fmt::format(
                "{},20{:02}-{:02}-{:02},C{:05},{},{}.{:02},{},{},P-{:03},{}.{},note {} of {}\n",
                row, 15 + row % 10, row % 12 + 1, row % 28 + 1, row % 20'000, k_regions[row % 4],
                row % 9973, row % 100, row % 3 == 0 ? "no" : "yes", row % 50 + 1, row % 1000,
                row % 97, row % 10, row, row % 7);
        }
        testing::write_file(path, text);
        return path;
    }();
    return path;
}

// The sqlite3 shell's `.import` of the wide file into a fresh database; its time in milliseconds,
// or a negative number when it failed.
double sqlite3_wide_import_ms(const fs::path& database) {
    const fs::path script = import_bench_folder() / "wide.sql";
    const fs::path output = import_bench_folder() / "wide.out";
    testing::write_file(script,
                        fmt::format("PRAGMA journal_mode = WAL;\n"
                                    "CREATE TABLE wide (id INTEGER, day TEXT, customer TEXT, "
                                    "region TEXT, amount REAL, paid TEXT, quantity INTEGER, "
                                    "product TEXT, score REAL, note TEXT);\n"
                                    ".import --csv --skip 1 '{}' wide\n",
                                    wide_csv().string()));
    const auto started = std::chrono::steady_clock::now();
    const bool ran = run_sqlite_shell(database, script, output);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(database.string() + suffix);
    return ran ? ms : -1;
}

void BM_ImportWideCsv(benchmark::State& state) {
    const fs::path& csv = wide_csv();
    std::vector<double> app_ms, shell_ms;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = import_bench_folder() / fmt::format("wide-{}", run++);
        fs::create_directories(folder);
        shell::HeadlessApp app(folder);
        app.state().emplace<platform::Runtime>(1, 2);
        auto db = DataDb::open(folder / "data.sqlite");
        if (!db.ok()) {
            state.SkipWithError(db.error().message.c_str());
            return;
        }
        app.state().manage<DataDb>(std::move(db).value());
        auto& pending = app.state().emplace<PendingFiles>();
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        auto preview = commands::data::preview_file(csv, pending);
        auto imported = testing::dispatch_call(app, "data_import",
                                               {{"token", preview.token},
                                                {"into", nullptr},
                                                {"name", "Wide"},
                                                {"sheets", platform::Json::array()}});
        app_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
        if (preview.error || !testing::answer_json(imported).contains("id")) {
            state.SkipWithError("the preview or the import failed");
            return;
        }
        state.PauseTiming();
        shell_ms.push_back(sqlite3_wide_import_ms(folder / "shell.sqlite"));
        if (shell_ms.back() < 0) {
            state.SkipWithError("the sqlite3 shell failed (is Debian's sqlite3 installed?)");
            return;
        }
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    std::sort(app_ms.begin(), app_ms.end());
    std::sort(shell_ms.begin(), shell_ms.end());
    const double app_median = app_ms[app_ms.size() / 2];
    const double shell_median = shell_ms[shell_ms.size() / 2];
    state.counters["app_ms"] = app_median;
    state.counters["sqlite3_ms"] = shell_median;
    state.counters["speed_vs_sqlite3"] = shell_median / app_median;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(csv)) / 1e6;
}

BENCHMARK(BM_ImportWideCsv)
    ->Name("TableImport/Preview200kRows10Cols")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportCsv)
    ->Name("TableImport/Csv1MRows")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportCsv_Sqlite3)
    ->Name("TableImport/Csv1MRows/sqlite3")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::data::store
