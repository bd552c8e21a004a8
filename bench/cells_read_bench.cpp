// Reading table files for the knowledge base, each beside the floor of its bytes. The files are
// made here.
//
//   TableFile/Csv1MRows: `read_file` and `store::preview` of a 1,000,000-row, 6-column CSV
//     (about 40 MB). Target: < 1.5 s.
//   TableFile/Csv1MRows/cat: `cat file > /dev/null` of the same file, warm: the floor.
//   TableFile/Xlsx200kRows: `read_file` and `store::preview` of a 200,000-row, 6-column xlsx.
//     Target: < 4 s.
// Each prints the peak resident memory that the reading added (peak_extra_MB) beside the file's
// size (file_MB).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "data/cells.hpp"
#include "data/store_sheets.hpp"
#include "process_memory.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_archive.hpp"

namespace talvoria::data::cells {
namespace {

namespace fs = std::filesystem;

// The files made for the benchmarks, removed when the program ends.
const fs::path& table_bench_folder() {
    static const testing::TempFolder folder;
    return folder.path();
}

const fs::path& csv_file() {
    static const fs::path path = [] {
        auto path = table_bench_folder() / "orders.csv";
        std::string text = "id,day,customer,amount,paid,city\n";
        // Room for the whole text up front, so appending a million rows does not keep reallocating
        // and copying.
        text.reserve(42'000'000);
        for (int row = 1; row <= 1'000'000; ++row) {
            // Row 12345 becomes "12345,2024-10-26,Customer 2345,2372.45,no,City 95". Days stop at
            // 28, so every month gives a valid date.
            text += fmt::format("{},2024-{:02}-{:02},Customer {},{}.{:02},{},City {}\n", row,
                                row % 12 + 1, row % 28 + 1, row % 5000, row % 9973, row % 100,
                                row % 3 == 0 ? "no" : "yes", row % 250);
        }
        testing::write_file(path, text);
        return path;
    }();
    return path;
}

const fs::path& xlsx_file() {
    static const fs::path path = [] {
        auto path = table_bench_folder() / "orders.xlsx";
        std::string strings = "<sst>";
        for (int index = 0; index < 5000; ++index)
            strings += fmt::format("<si><t>Customer {}</t></si>", index);
        strings += "</sst>";
        std::string data = "<worksheet><sheetData><row r=\"1\">";
        // Headings are inline strings, so the shared strings hold customers only and an index
        // equals the customer's number.
        for (char column = 'A'; column <= 'F'; ++column) {
            data += fmt::format("<c r=\"{}1\" t=\"inlineStr\"><is><t>Column {}</t></is></c>",
                                column, column);
        }
        data += "</row>";
        // Row 1 is the heading, so rows 2 to 200,001 are the 200,000 data rows.
        for (int row = 2; row <= 200'001; ++row) {
            // Row 12345 holds 12345, the date serial 45345, string 2345, 2372.25, true and string
            // 1415 (86415 % 5000). B's s="1" picks the second cell format of the styles part, a
            // date format; both string indices stay below the 5,000 strings made above.
            data += fmt::format(
                "<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" s=\"1\"><v>{1}</v></c>"
                "<c r=\"C{0}\" t=\"s\"><v>{2}</v></c><c r=\"D{0}\"><v>{3}.25</v></c>"
                "<c r=\"E{0}\" t=\"b\"><v>{4}</v></c><c r=\"F{0}\" t=\"s\"><v>{5}</v></c></row>",
                row, 45000 + row % 1000, row % 5000, row % 9973, row % 2, (row * 7) % 5000);
        }
        data += "</sheetData></worksheet>";
        testing::write_file(
            path, testing::zip_of(
                      {{"xl/workbook.xml",
                        "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Orders\" sheetId=\"1\" "
                        "r:id=\"rId1\"/></sheets></workbook>"},
                       {"xl/_rels/workbook.xml.rels",
                        "<Relationships><Relationship Id=\"rId1\" "
                        "Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                       {"xl/sharedStrings.xml", strings},
                       {"xl/styles.xml",
                        "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs>"
                        "</styleSheet>"},
                       {"xl/worksheets/sheet1.xml", data}}));
        return path;
    }();
    return path;
}

// Times the read and the preview together and keeps the largest memory growth of all the
// iterations. The caller passes a path to a finished file, so neither the time nor the growth
// includes making it.
void read_and_preview(benchmark::State& state, const fs::path& path) {
    std::size_t peak_extra = 0;
    for (auto _ : state) {
        // On Linux, writing 5 here resets the process's peak resident size to its current one.
        // Without it VmHWM would still show an earlier peak, such as the text built for the file.
        // The temporary stream closes at the end of the statement, so the reset is done before the
        // next line measures.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::size_t before = bench::own_memory_bytes("VmRSS:");
        auto sheets = read_file(path);
        if (!sheets.ok()) {
            state.SkipWithError(sheets.error().message.c_str());
            // Leaves before the counters are set, so a failed run shows no memory figures.
            return;
        }
        auto previews = store::preview(*sheets);
        benchmark::DoNotOptimize(previews);
        // Read while the sheets and previews are both still alive; the difference is what this
        // iteration added at its highest point.
        peak_extra = std::max(peak_extra, bench::own_memory_bytes("VmHWM:") - before);
    }
    // Megabytes of 1,000,000 bytes, in both counters, so the two can be compared directly.
    state.counters["peak_extra_MB"] = static_cast<double>(peak_extra) / 1e6;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

void BM_Csv1MRows(benchmark::State& state) {
    read_and_preview(state, csv_file());
}

void BM_Csv1MRows_Cat(benchmark::State& state) {
    // Built before the loop, which also makes the CSV outside the timing; the timed part still
    // includes starting the shell and cat.
    auto command = fmt::format("cat '{}' > /dev/null", csv_file().string());
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("cat failed");
    }
}

void BM_Xlsx200kRows(benchmark::State& state) {
    read_and_preview(state, xlsx_file());
}

// Three fixed iterations keep the run short, and the library does not pick a count of its own.
BENCHMARK(BM_Csv1MRows)
    ->Name("TableFile/Csv1MRows")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Real time matters most here: cat works in a child process, whose processor time is not counted
// as the benchmark's own.
BENCHMARK(BM_Csv1MRows_Cat)
    ->Name("TableFile/Csv1MRows/cat")
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xlsx200kRows)
    ->Name("TableFile/Xlsx200kRows")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::data::cells
