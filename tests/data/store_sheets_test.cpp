/*
 * Checks how a sheet of cells becomes a table: where the header row is found, which rows count as
 * data, how columns are named and what kind of value each holds. The tests build sheets by hand,
 * pass them to shape and, where kinds matter, hand the result to detect_columns. The preview of
 * whole sheets is compared as exact JSON, and SheetChoice is read from JSON to check its defaults
 * and error messages. A Shaped points into its sheet, so the tests keep the sheet in a local
 * variable while they read the result.
 */
#include "data/store_sheets.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace talvoria::data::store {
namespace {

using cells::Cell;
using cells::Kind;
using cells::Row;
using cells::Sheet;

// A row of texts; "" is a blank cell. The literals outlive the cells that view them.
Row shaping_row(std::initializer_list<std::string_view> values) {
    Row row;
    for (std::string_view value : values)
        row.push_back(Cell::of_text(value));
    return row;
}

// Takes the rows by value and moves them in, so a caller can pass the rows of a const table, which
// are copied, or give up a large vector with std::move.
Sheet shaping_sheet(std::vector<Row> rows, std::string name = "Sheet1") {
    Sheet sheet;
    sheet.name = std::move(name);
    sheet.rows = std::move(rows);
    return sheet;
}

// The first cell of each data row, as shown.
std::vector<std::string> shaped_first_cells(const Shaped& shaped) {
    std::vector<std::string> shown;
    // The entries are pointers into the sheet, which must still be alive here. An empty row has no
    // front cell to read and is shown as an empty string.
    for (const Row* row : shaped.rows)
        shown.push_back(row->empty() ? std::string() : row->front().shown());
    return shown;
}

// Five filled cells are the width that title lines are weighed against below: a title of one cell
// is passed over, but one of three cells is taken for the header.
const Row k_quarters_header = shaping_row({"Region", "Q1", "Q2", "Q3", "Q4"});
const Row k_quarters_row = shaping_row({"North", "1", "2", "3", "4"});

TEST(SheetShaping, FindsTheHeaderBelowATitleBlock) {
    struct Case {
        std::string_view name;
        std::vector<Row> rows;
        // Counted from 1, while header_index counts from 0. Empty means that the header has to be
        // searched for.
        std::optional<std::uint64_t> header_row;
        std::size_t header_index;
        std::size_t data_rows;
    };
    // Forty one-cell titles put the header at index 40. Without a given row the search settles on
    // index 0, which leaves 39 titles, the header and the quarters row as 41 data rows. Giving row
    // 41 selects index 40.
    std::vector<Row> forty_titles;
    for (int index = 0; index < 40; ++index)
        forty_titles.push_back(shaping_row({"A title line"}));
    forty_titles.push_back(k_quarters_header);
    forty_titles.push_back(k_quarters_row);
    // A given header row is clamped, not refused: 0 and 1 both mean the first row, and 9 in a
    // sheet of two rows means the last, index 1, with no data after it. A sheet without rows gives
    // index 0 and no data.
    const Case cases[] = {
        {"a one-cell title and a blank row",
         {shaping_row({"Sales"}), {}, k_quarters_header, k_quarters_row},
         {},
         2,
         1},
        {"a title of three cells out of five",
         {shaping_row({"Sales", "by", "region"}), {}, k_quarters_header, k_quarters_row},
         {},
         0,
         2},
        {"40 title lines", forty_titles, {}, 0, 41},
        {"40 title lines with the header given", forty_titles, 41, 40, 1},
        {"header row 0", {k_quarters_header, k_quarters_row}, 0, 0, 1},
        {"header row 1", {k_quarters_header, k_quarters_row}, 1, 0, 1},
        {"a header row beyond the last", {k_quarters_header, k_quarters_row}, 9, 1, 0},
        {"no rows", {}, {}, 0, 0},
    };
    for (const auto& test : cases) {
        Sheet sheet = shaping_sheet(test.rows);
        Shaped shaped = shape(sheet, test.header_row);
        EXPECT_EQ(shaped.header_index, test.header_index) << test.name;
        EXPECT_EQ(shaped.rows.size(), test.data_rows) << test.name;
    }
}

TEST(SheetShaping, LeavesOutBlankAndTotalRowsAfterTheHeaderOnly) {
    // The search passes over the one-cell "Total" and the blank row and takes index 2. Below it
    // five rows are left out: two blank ones, one of them holding only spaces, and those labelled
    // "Total", "Grand total:" and "Sum". "Summary" stays, so a label that merely begins like a
    // total must not match.
    Sheet sheet = shaping_sheet({
        shaping_row({"Total"}),  // before the header: neither data nor counted
        {},
        k_quarters_header,
        k_quarters_row,
        shaping_row({"", "  "}),
        shaping_row({"South", "5", "6", "7", "8"}),
        shaping_row({"Total", "6", "8", "10", "12"}),
        shaping_row({"Grand total:", "6", "8", "10", "12"}),
        {},
        shaping_row({"Sum", "6"}),
        shaping_row({"Summary", "of", "the", "year"}),
    });
    Shaped shaped = shape(sheet, std::nullopt);
    EXPECT_EQ(shaped.header_index, 2u);
    EXPECT_EQ(shaped_first_cells(shaped), (std::vector<std::string>{"North", "South", "Summary"}));
    EXPECT_EQ(shaped.skipped, 5u);
    // The rows are the sheet's own, not copies.
    EXPECT_EQ(shaped.rows.front(), &sheet.rows[3]);
}

TEST(SheetShaping, NamesColumnsUniquelyAndBoundsTheWidth) {
    // Names are compared without regard to case, and the number added is raised until the name is
    // free. "Name 2" collides with the "name 2" just made from "name" and becomes "Name 2 2";
    // "AMOUNT" finds "amount 2" taken and becomes "AMOUNT 3". A blank header is named by its
    // position counted from 1, as are columns past the header's end, here up to the tenth cell of
    // the total row.
    Sheet duplicates = shaping_sheet({
        shaping_row({"Amount", "amount", "", "Name", "name", "Name 2", "AMOUNT"}),
        // A later row reaches further than the header, blank and total rows too.
        shaping_row({"1", "2", "3", "4", "5", "6", "7", "8"}),
        shaping_row({"Total", "", "", "", "", "", "", "", "", "10"}),
    });
    Shaped shaped = shape(duplicates, std::nullopt);
    EXPECT_EQ(shaped.headers, (std::vector<std::string>{"Amount", "amount 2", "Column 3", "Name",
                                                        "name 2", "Name 2 2", "AMOUNT 3",
                                                        "Column 8", "Column 9", "Column 10"}));

    // A row of 350 cells must be cut to 300 columns. The header row is given, so the result does
    // not depend on whether the search would accept two cells beside 350.
    Row wide;
    for (int index = 0; index < 350; ++index)
        wide.push_back(Cell::of_number(index));
    Sheet wide_sheet = shaping_sheet({shaping_row({"a", "b"}), wide});
    Shaped wide_shaped = shape(wide_sheet, 1);
    ASSERT_EQ(wide_shaped.headers.size(), 300u);
    EXPECT_EQ(wide_shaped.headers.back(), "Column 300");

    // Header cells are shown as the user sees them.
    Sheet typed =
        shaping_sheet({{Cell::of_number(2024), Cell::of_bool(true), Cell::of_text(" x ")}});
    // The number is shown without decimals and the text loses its outer spaces.
    EXPECT_EQ(shape(typed, std::nullopt).headers, (std::vector<std::string>{"2024", "TRUE", "x"}));
}

TEST(SheetShaping, DetectionSamplesEveryKthRowOfLargeSheets) {
    // One column of "yes" with "maybe" in the rows whose position ends in 00 or 01. Detection
    // calls it bool, and its unreadable count is the number of "maybe" rows it looked at.
    struct Case {
        std::size_t rows;
        std::size_t unreadable;
    };
    // The sizes fit a step of rows / 20,000 in whole numbers: 39,999 gives 1, 40,000 gives 2 and
    // 100,000 gives 5. Steps 2 and 5 land on positions ending in 00 but not on those ending in 01.
    // The last case also requires that a share of exactly 5 % unreadable values is still accepted
    // as bool.
    const Case cases[] = {
        {39'999, 800},    // every row: 400 of each
        {40'000, 400},    // every second row: only the 00s
        {100'000, 1000},  // every fifth row, 20,000 in all: the 00s, exactly 5 % of them
    };
    for (const auto& test : cases) {
        std::vector<Row> rows;
        // One more than the data rows, for the header.
        rows.reserve(test.rows + 1);
        rows.push_back(shaping_row({"Paid"}));
        for (std::size_t position = 0; position < test.rows; ++position)
            rows.push_back(shaping_row({position % 100 <= 1 ? "maybe" : "yes"}));
        Sheet sheet = shaping_sheet(std::move(rows));
        Shaped shaped = shape(sheet, std::nullopt);
        // Sampling concerns detection alone; shaping still keeps every data row.
        ASSERT_EQ(shaped.rows.size(), test.rows);
        auto detected = detect_columns(shaped, std::nullopt);
        ASSERT_EQ(detected.size(), 1u);
        EXPECT_EQ(detected[0].kind, Kind::Bool) << test.rows;
        EXPECT_EQ(detected[0].unreadable, test.unreadable) << test.rows;
    }
}

TEST(SheetShaping, DetectionReadsShortRowsAsEmptyAndTakesTheGivenDayFirst) {
    // 13/04/2024 can only be read day first, as there is no month 13, and that settles the
    // ambiguous 03/04/2024 in the same column. The row with "b" has no second cell, which counts
    // as blank and not as unreadable.
    Sheet sheet = shaping_sheet({
        shaping_row({"Name", "When"}),
        shaping_row({"a", "03/04/2024"}),
        shaping_row({"b"}),
        shaping_row({"c", "13/04/2024"}),
    });
    Shaped shaped = shape(sheet, std::nullopt);
    auto voted = detect_columns(shaped, std::nullopt);
    ASSERT_EQ(voted.size(), 2u);
    EXPECT_EQ(voted[1].kind, Kind::Date);
    EXPECT_TRUE(voted[1].day_first);
    EXPECT_EQ(voted[1].unreadable, 0u);
    // A given order overrules the vote, even though a date in the column speaks against it.
    EXPECT_FALSE(detect_columns(shaped, false)[1].day_first);
}

TEST(SheetPreviewing, WritesEachSheetWithItsKeysInOrder) {
    // 03/20/2024 can only be read month first, hence dayFirst is false. The header at index 2 is
    // written as headerRow 3, and the two skipped rows are the blank one below the header and the
    // total.
    std::vector<Sheet> sheets;
    sheets.push_back(shaping_sheet(
        {
            shaping_row({"Sales 2024"}),
            {},
            shaping_row({"Date", "Amount", "Paid", "Code", "Units"}),
            {},
            {Cell::of_text("03/20/2024"), Cell::of_text("$1,200.50"), Cell::of_text("yes"),
             Cell::of_text("0012"), Cell::of_number(3)},
            {Cell::of_text("03/05/2024"), Cell::of_text("$80"), Cell::of_text("no"),
             Cell::of_text("0345"), Cell::of_number(2.5)},
            shaping_row({"Total", "$1,280.50"}),
        },
        "Sales"));
    // A sheet without rows is still listed, with headerRow 1 and dayFirst true.
    sheets.push_back(shaping_sheet({}, "Empty"));
    platform::Json written = preview(sheets);
    // Compared as one string because the order of the keys matters too. Sample cells are written
    // as shown text, even for numbers: 2.5 becomes "2.5".
    EXPECT_EQ(written.dump(),
              R"([{"index":0,"label":"Sales","headerRow":3,"columns":[)"
              R"({"label":"Date","kind":"date","unreadable":0},)"
              R"({"label":"Amount","kind":"money","unreadable":0},)"
              R"({"label":"Paid","kind":"bool","unreadable":0},)"
              R"({"label":"Code","kind":"text","unreadable":0},)"
              R"({"label":"Units","kind":"number","unreadable":0}],)"
              R"("sample":[["03/20/2024","$1,200.50","yes","0012","3"],)"
              R"(["03/05/2024","$80","no","0345","2.5"]],"rows":2,"skipped":2,"dayFirst":false},)"
              R"({"index":1,"label":"Empty","headerRow":1,"columns":[],"sample":[],"rows":0,)"
              R"("skipped":0,"dayFirst":true}])");
}

TEST(SheetPreviewing, SheetChoicesAreReadStrictly) {
    // A key the struct does not know, here "other", is ignored and does not make the read fail.
    auto choice = platform::read_json<SheetChoice>(
        platform::Json::parse(R"({"index":1,"include":false,"dayFirst":false,"headerRow":3,)"
                              R"("kinds":["text","integer"],"label":"Sales","other":true})"));
    ASSERT_TRUE(choice.ok()) << choice.error().message;
    EXPECT_EQ(choice->index, 1u);
    EXPECT_FALSE(choice->include);
    // An empty optional is not equal to false, so this also checks that the given value was
    // stored.
    EXPECT_EQ(choice->day_first, false);
    EXPECT_EQ(choice->header_row, 3u);
    EXPECT_EQ(choice->kinds, (std::vector<std::string>{"text", "integer"}));
    EXPECT_EQ(choice->label, "Sales");

    // null is read like an absent field: include falls back to true and the optional fields stay
    // empty, as does label, which is absent here.
    auto defaults = platform::read_json<SheetChoice>(platform::Json::parse(
        R"({"index":0,"include":null,"dayFirst":null,"headerRow":null,"kinds":null})"));
    ASSERT_TRUE(defaults.ok()) << defaults.error().message;
    EXPECT_TRUE(defaults->include);
    EXPECT_EQ(defaults->day_first, std::nullopt);
    EXPECT_EQ(defaults->header_row, std::nullopt);
    EXPECT_EQ(defaults->kinds, std::nullopt);
    EXPECT_EQ(defaults->label, std::nullopt);

    struct Case {
        std::string_view json, error;
    };
    // Values are not converted: "1" is not taken for 1, nor "yes" for true. Leaving out index is
    // an error because it has no default. The messages are compared in full, so a change of
    // wording fails here.
    const Case refused[] = {
        {R"({"include":true})", "missing field `index`"},
        {R"({"index":"1"})", R"(invalid type: string "1", expected u64)"},
        {R"({"index":0,"include":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"({"index":0,"headerRow":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"index":0,"kinds":[1]})", "invalid type: integer `1`, expected a string"},
        {R"([{"index":0}])", "invalid type: sequence, expected struct SheetChoice"},
    };
    for (const auto& test : refused) {
        auto read = platform::read_json<SheetChoice>(platform::Json::parse(test.json));
        ASSERT_FALSE(read.ok()) << test.json;
        EXPECT_EQ(read.error().message, test.error) << test.json;
    }
}

}  // namespace
}  // namespace talvoria::data::store
