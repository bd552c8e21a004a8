/*
 * Pins how single cell values are read and shown, how a column's kind is worked out from its
 * cells, and how a cell then becomes an SQL value. Most tests are a table of cases walked by one
 * loop, with the input or a case name in the failure message, so a new rule usually needs just a
 * new row. The CellValues tests call the parsing and naming functions directly. The ColumnTyping
 * tests build columns for detect, while convert is given a hand-made Detected, so a fault in
 * detection can't hide one in conversion.
 */
#include "data/cells.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace talvoria::data::cells {
namespace {

// A column of texts; the literals outlive the cells that view them.
std::vector<Cell> column_of_texts(std::initializer_list<std::string_view> values) {
    std::vector<Cell> column;
    for (std::string_view value : values)
        column.push_back(Cell::of_text(value));
    return column;
}

// `count` copies of one text.
std::vector<Cell> repeated_text(std::string_view value, std::size_t count) {
    return std::vector<Cell>(count, Cell::of_text(value));
}

TEST(CellValues, NumbersReadWithEitherDecimalMarkCurrencyPercentAndSigns) {
    struct Case {
        std::string_view text;
        // Chooses the decimal mark; the other of comma and point then counts as grouping.
        bool decimal_comma;
        // Empty means the text must be refused, and then the two flags below are not compared.
        std::optional<double> value;
        // The defaults let rows without a currency or percent marker leave both flags out.
        bool money = false;
        bool percent = false;
    };
    // With a decimal comma, "1.234,56" drops the point as grouping and gives 1234.56. With a
    // decimal point the same text has grouping after the decimal mark and is refused. Group sizes
    // are not checked, so "1.2.3" gives 123 and "1,5" gives 15. A percentage keeps its written
    // size: "12%" is 12, not 0.12. A value too large for a double is refused, but one too small
    // becomes 0. Some literals are split after a \x escape because a hex digit right behind it
    // would be read as part of the escape.
    const Case cases[] = {
        {"(1,234.50)", false, -1234.5},
        {"(5%)", false, -5, false, true},
        {"$5%", false, 5, true, true},
        {"USD 1,200", false, 1200, true},
        {"1,200 usd", false, 1200, true},
        {"Rs. 1,00,000", false, 100000, true},
        {"5 rs.", false, 5, true},
        {"\xE2\x82\xAC 3,50", true, 3.5, true},  // € before
        {"3,50\xE2\x82\xAC", true, 3.5, true},   // € after
        {"\xC2\xA3"
         "12",
         false, 12, true},         // £, a two-byte marker
        {"-$5", false, -5, true},  // the marker found on the second look
        {"$-5", false, -5, true},
        {"(-5)", false, 5},             // a minus inside parentheses
        {"-(5)", false, std::nullopt},  // a minus before them
        {"+7", false, 7},
        {"12%", false, 12, false, true},
        {"1.234,56", true, 1234.56},
        {"1 234,56", true, 1234.56},
        {"1,5", false, 15},  // the comma groups when the point is the decimal mark
        {"1.234,56", false, std::nullopt},
        {"1.2.3", false, std::nullopt},
        {"1.2.3", true, 123},
        {"1'234.5", false, 1234.5},
        {"1\xC2\xA0"
         "234",
         false, 1234},                   // a no-break space groups
        {"1.5 3", false, std::nullopt},  // grouping after the decimal mark
        {".5", false, 0.5},
        {",5", true, 0.5},
        {"1e3", false, 1000},
        {"1.5E-3", false, 0.0015},
        {"1e400", false, std::nullopt},
        {"1e-400", false, 0},
        {"e3", false, std::nullopt},
        {"1-2", false, std::nullopt},
        {"12 kg", false, std::nullopt},
        {"us", false, std::nullopt},
        {"", false, std::nullopt},
        {"()", false, std::nullopt},
        {"$", false, std::nullopt},
        {"%", false, std::nullopt},
        {"-", false, std::nullopt},
        {"1e", false, std::nullopt},
    };
    for (const auto& test : cases) {
        auto parsed = parse_number(test.text, test.decimal_comma);
        // This has to be an ASSERT: if a text were wrongly accepted, the loop would go on to
        // dereference an empty expected value.
        ASSERT_EQ(parsed.has_value(), test.value.has_value()) << test.text;
        if (!parsed)
            continue;
        // Compared within a few units in the last place, since a value such as 0.0015 has no exact
        // binary form.
        EXPECT_DOUBLE_EQ(parsed->value, *test.value) << test.text;
        EXPECT_EQ(parsed->money, test.money) << test.text;
        EXPECT_EQ(parsed->percent, test.percent) << test.text;
    }
}

// Digits are left to the number parser, which is why a column of "1" and "0" is typed as Integer
// further down. Case and outer spaces are ignored, but the whole text must be the word, so "yes!"
// and "nope" are refused.
TEST(CellValues, BooleansAreWordsNotDigits) {
    struct Case {
        std::string_view text;
        // Three outcomes: true, false, and {} for a text that is no boolean at all. Treating {} as
        // false would turn unreadable cells into answers.
        std::optional<bool> value;
    };
    const Case cases[] = {
        {"true", true}, {"Y", true},      {" yes ", true}, {"T", true},  {"no", false},
        {"F", false},   {"FALSE", false}, {"n", false},    {"1", {}},    {"0", {}},
        {"on", {}},     {"off", {}},      {"", {}},        {"yes!", {}}, {"nope", {}},
    };
    for (const auto& test : cases)
        EXPECT_EQ(parse_bool(test.text), test.value) << test.text;
}

TEST(CellValues, DatesDayFirstMonthFirstAndWithTimes) {
    struct Case {
        std::string_view text;
        // A preference for ambiguous dates, not a demand: "31/12/2024" is read day first even when
        // this is false, because there is no month 31.
        bool day_first;
        // Ten characters when there is no time or the time is midnight, otherwise the date, a
        // space and hh:mm:ss.
        std::optional<std::string> date;
    };
    // "5/1/24" follows the preference and gives 5 January or 1 May. "29/02/2023" fails in both
    // orders, as 2023 is no leap year and there is no month 29. A zone suffix is dropped without
    // shifting the clock time, so 10:30:15+02:00 stays 10:30:15. Years have bounds too: 1899 is
    // refused while 2200 is still accepted.
    const Case cases[] = {
        {"2024-01-05T10:30:00.000Z", true, "2024-01-05 10:30:00"},
        {"2024-01-05T00:00:00Z", true, "2024-01-05"},
        {"2024-01-05 10:30:15+02:00", true, "2024-01-05 10:30:15"},
        {"05/01/2024 1:05 PM", true, "2024-01-05 13:05:00"},
        {"05/01/2024 1:05 PM", false, "2024-05-01 13:05:00"},
        {"05/01/2024 12:30 AM", true, "2024-01-05 00:30:00"},
        {"2024-01-05 25:00", true, std::nullopt},  // not a time, and then no date either
        {"31/12/2024", false, "2024-12-31"},
        {"02/13/24", true, "2024-02-13"},
        {"29/02/2023", true, std::nullopt},
        {"29/02/2024", true, "2024-02-29"},
        {"5.1.24", true, "2024-01-05"},
        {"5/1/24", true, "2024-01-05"},
        {"5/1/24", false, "2024-05-01"},
        {"1/2/3", true, std::nullopt},  // five characters
        {"2024-03", true, "2024-03-01"},
        {"Jan 2024", true, "2024-01-01"},
        {"january 24", true, "2024-01-01"},
        {"march-24", true, "2024-03-01"},
        {"5 Jan 2024", true, "2024-01-05"},
        {"05-jan-24", false, "2024-01-05"},
        {"Jan 5, 2024", true, "2024-01-05"},
        {"2024-Jan-05", true, std::nullopt},
        {"Monday, 5 January 2024", true, std::nullopt},
        {"1899-12-31", true, std::nullopt},
        {"2200-12-31", true, "2200-12-31"},
        {"2024-13-01", true, std::nullopt},  // year first is never swapped
    };
    for (const auto& test : cases)
        EXPECT_EQ(parse_date(test.text, test.day_first), test.date)
            << test.text << (test.day_first ? " day first" : " month first");
}

TEST(CellValues, TimesYearsAndMonthNames) {
    struct TimeCase {
        std::string_view text;
        std::optional<std::string> time;
    };
    // An hour and a minute are required, and seconds default to zero, even when they can't be
    // read, as in "10:30:xx". Fractions are cut, not rounded: 15.999 seconds give 15. For the
    // twelve-hour clock, 7 pm becomes 7 + 12 = 19, while 12 am becomes 0 and 12 pm stays 12.
    const TimeCase times[] = {
        {"1:05 PM", "13:05:00"},  {"7:05pm", "19:05:00"},         {"12:30 am", "00:30:00"},
        {"12:00 pm", "12:00:00"}, {"23:59:59", "23:59:59"},       {"10:30:15.999Z", "10:30:15"},
        {"10:30:xx", "10:30:00"}, {"10:05:07+02:00", "10:05:07"}, {"24:00", std::nullopt},
        {"10:60", std::nullopt},  {"10", std::nullopt},           {"10 : 30", std::nullopt},
        {":30", std::nullopt},
    };
    for (const auto& test : times)
        EXPECT_EQ(split_time(test.text), test.time) << test.text;

    struct YearCase {
        std::string_view token;
        std::optional<int> year;
    };
    // Two-digit years turn over at 70: 69 is 2069 but 70 is 1970. One or three digits are refused
    // instead of being padded.
    const YearCase years[] = {
        {"69", 2069}, {"70", 1970}, {"00", 2000}, {"2024", 2024},
        {"7", {}},    {"123", {}},  {"2o24", {}},
    };
    for (const auto& test : years)
        EXPECT_EQ(year_of(test.token), test.year) << test.token;

    struct MonthCase {
        std::string_view token;
        std::optional<int> month;
    };
    // A token must be the start of a full month name and have at least three letters, apart from
    // trailing points. "Janu." passes, "Janus" and "mayo" run past the name, and "Ma" is too short
    // to tell March from May.
    const MonthCase months[] = {
        {"Jan", 1}, {"Janu.", 1},  {"January", 1}, {"SEPTEMBER", 9}, {"sept.", 9},
        {"may", 5}, {"Janus", {}}, {"Ma", {}},     {"mayo", {}},     {"dec..", 12},
    };
    for (const auto& test : months)
        EXPECT_EQ(month_of(test.token), test.month) << test.token;

    EXPECT_EQ(ymd(2024, 2, 29), "2024-02-29");
    EXPECT_EQ(ymd(1900, 2, 29), std::nullopt);  // a century that is no leap year
    // 2000 divides by 400, so the exception for centuries does not apply and 29 February exists.
    EXPECT_EQ(ymd(2000, 2, 29), "2000-02-29");
}

TEST(CellValues, WorkbookSerialsAtTheirBounds) {
    struct Case {
        // Whole days counted from 1899-12-30, with the time of day as the fraction; accepted from
        // 1 up to 2958465.
        double serial;
        std::optional<std::string> date;
    };
    // The fraction is scaled to 86,400 seconds and rounded: 0.5 gives 43,200, which is 12:00:00.
    // For 45000.999999 the product is 86,399.9 and rounds to a full day, yet the date stays 15
    // March and is not carried over to the 16th. Serial 61 is 1 March 1900, which fixes the
    // starting day for the early serials.
    const Case cases[] = {
        {45000.5, "2023-03-15 12:00:00"},
        {1, "1899-12-31"},
        {25569, "1970-01-01"},
        {61, "1900-03-01"},
        {2958465, "9999-12-31"},
        {45000.00001, "2023-03-15 00:00:01"},  // 0.864 seconds round up
        {45000.999999, "2023-03-15"},          // rounds to a whole day: the date alone
        {0.5, std::nullopt},
        {2958466, std::nullopt},
    };
    for (const auto& test : cases)
        EXPECT_EQ(excel_serial_date(test.serial), test.date) << test.serial;
}

// The first cell that isn't blank decides alone, so a number standing before "Total" makes the row
// ordinary data.
TEST(CellValues, TotalRowsStartWithATotalWord) {
    struct Case {
        std::vector<Cell> row;
        bool total;
    };
    // The total word must end where it is matched, at the end of the text, a space or a colon.
    // That lets "Total 2024" and "sum: all" through but keeps "summary" and "Totals2024" as data.
    const Case cases[] = {
        {column_of_texts({"Total", "12"}), true},
        {column_of_texts({"Grand total:", "12"}), true},
        {column_of_texts({"Sum"}), true},
        {column_of_texts({"Total 2024"}), true},
        {column_of_texts({"sum: all"}), true},
        {column_of_texts({"SUBTOTAL"}), true},
        {column_of_texts({"Totals2024"}), false},
        {column_of_texts({"summary"}), false},
        {{Cell(), Cell::of_text("  "), Cell::of_text("Total")}, true},
        {{Cell::of_number(5), Cell::of_text("Total")}, false},
        {column_of_texts({"", " "}), false},
    };
    // The message calls back(), so a case must have at least one cell.
    for (const auto& test : cases)
        EXPECT_EQ(is_total_row(test.row), test.total) << test.row.back().shown();
}

TEST(CellValues, ShownTexts) {
    struct Case {
        Cell cell;
        std::string_view shown;
    };
    // Numbers appear without an exponent and with rounding noise removed: 0.1 + 0.2 is really
    // 0.30000000000000004 and shows as 0.3, and 1e-11 rounds away to 0. Large values keep their
    // fraction where a double can hold it, as 1e15 + 0.5 does exactly. Texts are trimmed only for
    // showing here; the cell was made from the untrimmed text.
    const Case cases[] = {
        {Cell::of_number(1e15), "1000000000000000"},
        {Cell::of_number(0.1 + 0.2), "0.3"},
        {Cell::of_number(-7), "-7"},
        {Cell::of_number(3.14), "3.14"},
        {Cell::of_number(-0.5), "-0.5"},
        {Cell::of_number(1e15 + 0.5), "1000000000000000.5"},
        {Cell::of_number(1e20), "100000000000000000000"},
        {Cell::of_number(1e-11), "0"},
        {Cell::of_text(" a b "), "a b"},
        {Cell::of_bool(true), "TRUE"},
        {Cell::of_bool(false), "FALSE"},
        {Cell::of_date_time("2024-03-15 18:30:00"), "2024-03-15 18:30:00"},
        {Cell(), ""},
    };
    for (const auto& test : cases)
        EXPECT_EQ(test.cell.shown(), test.shown) << test.shown;
}

TEST(CellValues, CellsStaySmallAndTextsOutliveTheirSource) {
    // Checked while compiling, so a new member that makes the cell larger stops the build instead
    // of failing a run.
    static_assert(sizeof(Cell) == 16);
    CellTexts kept;
    std::vector<std::string_view> views;
    // The strings passed in are temporaries that die at the end of the statement, so the views
    // hold only if keep copies the bytes. Lengths run from 1 to 7 and come to nearly 80,000 bytes
    // in total, enough to show whether earlier views survive while storage grows.
    for (int index = 0; index < 20000; ++index)
        views.push_back(kept.keep(std::string(index % 7 + 1, static_cast<char>('a' + index % 26))));
    // One text longer than the short ones put together, for storage that hands out space in
    // blocks.
    views.push_back(kept.keep(std::string(100000, 'z')));
    std::string_view whole = kept.adopt("a,b\n1,2\n");
    // The views were taken before the move and are read after it, so moving must leave the bytes
    // at the same addresses. Storage that kept short texts inside the moved object itself would
    // break here.
    CellTexts moved = std::move(kept);
    // Rebuilds the expected text from the same formula as the filling loop; the two must be
    // changed together.
    for (int index = 0; index < 20000; ++index)
        EXPECT_EQ(views[static_cast<std::size_t>(index)],
                  std::string(index % 7 + 1, static_cast<char>('a' + index % 26)));
    EXPECT_EQ(views.back(), std::string(100000, 'z'));
    EXPECT_EQ(whole, "a,b\n1,2\n");
}

TEST(CellValues, SqlNamesAndUniqueNames) {
    struct Case {
        std::string_view text, name;
    };
    // Letters are lowered, and a run of other characters becomes one underscore, trimmed at the
    // ends: the four bytes of the two non-ASCII letters in the second row give the single
    // underscore of "gr_e". Only then is the result checked. A leading digit gets "c_", a leading
    // "x_" or "sqlite_" gets "t_", a keyword such as select gets a trailing underscore, and an
    // empty result becomes "field". The order shows in "X rate", which only turns into "x_rate"
    // after cleaning and so still gets its prefix.
    const Case cases[] = {
        {"  Order Date ", "order_date"},
        {"Gr\xC3\xB6\xC3\x9F"
         "e",
         "gr_e"},
        {"#", "field"},
        {"__x__", "x"},
        {"X rate", "t_x_rate"},
        {"sqlite_seq", "t_sqlite_seq"},
        {"select", "select_"},
        {"2nd", "c_2nd"},
        {"2024", "c_2024"},
        {"x_rate", "t_x_rate"},
        {"generated", "generated"},
        {"a -- b", "a_b"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(sql_name(test.text), test.name) << test.text;

    // std::less<> lets contains take a string_view without building a string for the lookup.
    const std::set<std::string, std::less<>> taken = {"sales", "sales_2", "sales_3"};
    auto is_taken = [&](std::string_view name) { return taken.contains(name); };
    // A free name is returned unchanged; otherwise numbering starts at 2 and the first free number
    // wins, here 4.
    EXPECT_EQ(unique_name("sales", is_taken), "sales_4");
    EXPECT_EQ(unique_name("costs", is_taken), "costs");
}

TEST(CellValues, KindsAreKnownByTheirNamesOnly) {
    // Walks the enumerators by number, so they must stay contiguous, and a kind placed before
    // Integer or after Text would go untested.
    for (int value = Kind::Integer; value <= Kind::Text; ++value) {
        Kind kind(static_cast<Kind::Value>(value));
        EXPECT_EQ(Kind::from_name(kind.name()), kind) << kind.name();
    }
    // Names match by exact case, and an SQL type name is no substitute for a kind's own name.
    EXPECT_EQ(Kind::from_name("Integer"), std::nullopt);
    EXPECT_EQ(Kind::from_name("real"), std::nullopt);
}

TEST(ColumnTyping, TheNeedIsNinetyFivePercentRoundedUp) {
    struct Case {
        std::size_t numbers, others;
        Kind kind;
        // Counts the cells that don't fit the chosen kind; it stays 0 for Text, which takes
        // anything.
        std::size_t unreadable;
    };
    // The need is 95 percent of the filled cells, rounded up: 19 cells give 18.05 and so 19, 20
    // give exactly 19, and 21 give 19.95 and so 20. The last row has 21 cells but only 19 numbers,
    // one short, and falls back to Text.
    const Case cases[] = {
        {18, 1, Kind::Text, 0},     // 19 cells need all 19
        {19, 1, Kind::Integer, 1},  // 20 cells need 19
        {20, 1, Kind::Integer, 1},  // 21 cells need 20
        {19, 2, Kind::Text, 0},
    };
    for (const auto& test : cases) {
        std::vector<Cell> column = repeated_text("42", test.numbers);
        for (std::size_t index = 0; index < test.others; ++index)
            column.push_back(Cell::of_text("n/a"));
        // Empty cells are not counted.
        column.push_back(Cell());
        // If the two blanks counted, 19 numbers and one other would make 22 cells with a need of
        // 21, and the second row would turn into Text.
        column.push_back(Cell::of_text(" "));
        Detected detected = detect(column, std::nullopt);
        EXPECT_EQ(detected.kind, test.kind) << test.numbers << " + " << test.others;
        EXPECT_EQ(detected.unreadable, test.unreadable) << test.numbers << " + " << test.others;
    }
}

TEST(ColumnTyping, KindsAndVotes) {
    struct Case {
        std::string_view name;
        std::vector<Cell> cells;
        // Left empty, the column's own dates vote on the order; a given value overrides the votes,
        // even when they are unanimous the other way.
        std::optional<bool> day_first;
        // Filled in member order: unreadable, kind, day_first, decimal_comma.
        Detected detected;
    };
    // Only a date with a number over 12 votes on the order, so "05/03/2024" is silent, and month
    // first needs more votes than day first: 2 to 1 wins, 1 to 1 does not. Decimal marks work
    // alike: "3,5" votes for the comma, "1,234" could be grouping and does not, and a tie leaves
    // the point. Money or percent needs at least half the cells, so 2 of 4 is enough and 1 of 3 is
    // not. When both reach half, money wins.
    const Case cases[] = {
        {"nothing", {Cell(), Cell::of_text("")}, {}, {0, Kind::Text, true, false}},
        {"booleans",
         {Cell::of_text("yes"), Cell::of_text("No"), Cell::of_bool(true)},
         {},
         {0, Kind::Bool, true, false}},
        {"1 and 0 are numbers", column_of_texts({"1", "0"}), {}, {0, Kind::Integer, true, false}},
        {"one day-first vote",
         column_of_texts({"05/03/2024", "20/03/2024"}),
         {},
         {0, Kind::Date, true, false}},
        {"no vote", column_of_texts({"05/03/2024"}), {}, {0, Kind::Date, true, false}},
        {"a tie", column_of_texts({"20/03/2024", "03/20/2024"}), {}, {0, Kind::Date, true, false}},
        {"month first wins",
         column_of_texts({"03/20/2024", "04/21/2024", "20/03/2024"}),
         {},
         {0, Kind::Date, false, false}},
        {"day first given",
         column_of_texts({"03/20/2024", "04/21/2024"}),
         true,
         {0, Kind::Date, true, false}},
        {"times",
         column_of_texts({"2024-01-05 10:30", "2024-01-06"}),
         {},
         {0, Kind::DateTime, true, false}},
        {"workbook dates",
         {Cell::of_date_time("2024-01-05"), Cell::of_text("6 Jan 2024")},
         {},
         {0, Kind::Date, true, false}},
        {"decimal comma",
         column_of_texts({"3,5", "4,25", "1.234,5"}),
         {},
         {0, Kind::Number, true, true}},
        {"grouping commas do not vote",
         column_of_texts({"1,234", "2,345"}),
         {},
         {0, Kind::Integer, true, false}},
        {"a tie is a point", column_of_texts({"3,5", "1.5"}), {}, {0, Kind::Number, true, false}},
        {"one point with three after",
         column_of_texts({"1.234"}),
         {},
         {0, Kind::Number, true, false}},
        {"integers turn number with one fraction",
         {Cell::of_number(1), Cell::of_number(2), Cell::of_text("3"), Cell::of_number(2.5)},
         {},
         {0, Kind::Number, true, false}},
        {"money from half",
         column_of_texts({"$5", "$6", "7", "8"}),
         {},
         {0, Kind::Money, true, false}},
        {"money under half",
         column_of_texts({"$5", "7", "8"}),
         {},
         {0, Kind::Integer, true, false}},
        {"percent from half",
         column_of_texts({"5%", "6%", "7", "8.5"}),
         {},
         {0, Kind::Percent, true, false}},
        {"money before percent",
         column_of_texts({"$5%", "$6", "7%", "8"}),
         {},
         {0, Kind::Money, true, false}},
    };
    for (const auto& test : cases) {
        Detected detected = detect(test.cells, test.day_first);
        // The fields are compared one by one so that a failure shows which of them differs.
        EXPECT_EQ(detected.kind, test.detected.kind) << test.name;
        EXPECT_EQ(detected.unreadable, test.detected.unreadable) << test.name;
        EXPECT_EQ(detected.day_first, test.detected.day_first) << test.name;
        EXPECT_EQ(detected.decimal_comma, test.detected.decimal_comma) << test.name;
    }
}

TEST(ColumnTyping, CodesWithLeadingZerosKeepAColumnText) {
    struct Case {
        std::string_view name;
        std::vector<Cell> cells;
        Kind kind;
    };
    // Takes the column by value, so the added cells go into a copy that belongs to one case.
    auto with = [](std::vector<Cell> column, std::initializer_list<std::string_view> more) {
        for (std::string_view value : more)
            column.push_back(Cell::of_text(value));
        return column;
    };
    // A code is a zero followed directly by another digit; stored as a number it would lose its
    // zeros. One in ten cells is enough to keep the column Text, while one in eleven, about 9
    // percent, is not. Eleven cells need all 11 to be numbers, so "0042" must itself still read as
    // a number there.
    const Case cases[] = {
        {"one code in ten cells", with(repeated_text("5", 9), {"0123"}), Kind::Text},
        {"one code in eleven cells", with(repeated_text("5", 10), {"0042"}), Kind::Integer},
        {"0.5 is no code", with(repeated_text("5", 9), {"0.5"}), Kind::Number},
        {"nor is 0,5", with(repeated_text("5", 9), {"0,5"}), Kind::Number},
        {"nor a lone 0", with(repeated_text("5", 9), {"0"}), Kind::Integer},
    };
    for (const auto& test : cases)
        EXPECT_EQ(detect(test.cells, std::nullopt).kind, test.kind) << test.name;
}

TEST(ColumnTyping, ConvertGivesEachKindsSqlValue) {
    auto kind = [](Kind value, bool day_first = true, bool decimal_comma = false) {
        // Designated initializers must follow the order in which the members are declared;
        // unreadable is left at its default.
        return Detected{.kind = value, .day_first = day_first, .decimal_comma = decimal_comma};
    };
    struct Case {
        Cell cell;
        Detected detected;
        // The expected type matters as well as the value: a Bool or Integer cell gives
        // std::int64_t, a Number, Money or Percent cell a double.
        SqlValue value;
    };
    // A blank cell becomes SqlNull, while a filled cell that doesn't fit becomes Unreadable, so
    // the two can be told apart. An Integer column keeps a stray 1.5 as a double instead of
    // rounding it, and whole numbers turn into doubles somewhere between 8e15 and 9e15. Plain
    // numbers are not taken as booleans or as date serials: 1 in a Bool column and 45000 in a Date
    // column are both Unreadable. A Date column cuts the time off, and a DateTime column keeps it.
    const Case cases[] = {
        {Cell(), kind(Kind::Integer), SqlNull{}},
        {Cell::of_text("  "), kind(Kind::Text), SqlNull{}},
        {Cell::of_text(" a "), kind(Kind::Text), std::string("a")},
        {Cell::of_number(3.5), kind(Kind::Text), std::string("3.5")},
        {Cell::of_text("Yes"), kind(Kind::Bool), std::int64_t{1}},
        {Cell::of_bool(false), kind(Kind::Bool), std::int64_t{0}},
        {Cell::of_number(1), kind(Kind::Bool), Unreadable{}},
        {Cell::of_text("05/03/2024"), kind(Kind::Date), std::string("2024-03-05")},
        {Cell::of_text("05/03/2024"), kind(Kind::Date, false), std::string("2024-05-03")},
        {Cell::of_text("2024-03-05 10:00"), kind(Kind::Date), std::string("2024-03-05")},
        {Cell::of_text("2024-03-05 10:00"), kind(Kind::DateTime),
         std::string("2024-03-05 10:00:00")},
        {Cell::of_date_time("2024-03-05 10:00:00"), kind(Kind::Date), std::string("2024-03-05")},
        {Cell::of_number(45000), kind(Kind::Date), Unreadable{}},
        {Cell::of_text("soon"), kind(Kind::DateTime), Unreadable{}},
        {Cell::of_text("1,234"), kind(Kind::Integer), std::int64_t{1234}},
        {Cell::of_text("1.5"), kind(Kind::Integer), 1.5},
        {Cell::of_number(8e15), kind(Kind::Integer), std::int64_t{8'000'000'000'000'000}},
        {Cell::of_number(9e15), kind(Kind::Integer), 9e15},
        {Cell::of_text("abc"), kind(Kind::Integer), Unreadable{}},
        {Cell::of_bool(true), kind(Kind::Number), Unreadable{}},
        {Cell::of_text("$1,200.50"), kind(Kind::Money), 1200.5},
        {Cell::of_text("12%"), kind(Kind::Percent), 12.0},
        {Cell::of_text("3,5"), kind(Kind::Number, true, true), 3.5},
        {Cell::of_number(2), kind(Kind::Number), 2.0},
    };
    for (const auto& test : cases)
        EXPECT_EQ(convert(test.cell, test.detected), test.value)
            << test.cell.shown() << " as " << test.detected.kind.name();
}

}  // namespace
}  // namespace talvoria::data::cells
