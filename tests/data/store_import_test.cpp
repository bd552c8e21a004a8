/*
 * Checks that sheets, documents and pictures become tables, catalogue rows and text passages in a
 * SQLite file, and that a refused import leaves none of these behind. The tests build small sheets
 * or files, pass them to the store through the DataDb's write connection, and then compare what
 * SQL finds over a separate read-only connection. Results that should succeed are unwrapped with a
 * throw, while expected failures stay as results so that their wording can be compared. Time comes
 * from a clock that the tests move by hand, so time stamps are exact. Cases about names and links
 * open a fresh database each, since both depend on the tables that are already there.
 */
#include "data/store_import.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/data_db.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_archive.hpp"

namespace talvoria::data::store {
namespace {

using cells::Cell;
using cells::Row;
using cells::Sheet;
using platform::sqlite::Statement;
using platform::sqlite::ValueType;
using testing::TempFolder;

using Grid = std::vector<std::vector<std::string>>;

// Unwraps a result or throws its message, which GoogleTest reports as a failure of the running
// test. Throwing, unlike ASSERT_TRUE, also works in the fixture's member initialisers and in
// helpers that return a value.
template <typename T>
T import_value(Result<T> result) {
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    // Result<void> holds no value to move out, so for it the function ends after the error check.
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

// A sheet of texts; "" is a blank cell. The sheet keeps its own copies of the texts.
Sheet text_sheet(std::string name, const Grid& grid) {
    Sheet sheet;
    sheet.name = std::move(name);
    for (const auto& values : grid) {
        Row row;
        // The cell is given the copy that texts.keep returns and not `value`, which belongs to the
        // caller's grid and may be a temporary that is gone before the sheet is imported.
        for (const std::string& value : values)
            row.push_back(Cell::of_text(sheet.texts.keep(value)));
        sheet.rows.push_back(std::move(row));
    }
    return sheet;
}

// A sheet with the header "n" over `rows` rows of one small number each.
Sheet number_sheet(std::string name, std::size_t rows) {
    Sheet sheet;
    sheet.name = std::move(name);
    sheet.rows.reserve(rows + 1);
    // The header may skip texts.keep because a string literal lives as long as the program. It is
    // the extra row in the reservation above: `rows` counts data rows only, as the import's row
    // counts do.
    sheet.rows.push_back(Row{Cell::of_text("n")});
    for (std::size_t index = 0; index < rows; ++index)
        sheet.rows.push_back(Row{Cell::of_number(static_cast<double>(index % 7))});
    return sheet;
}

// A choice that sets nothing but the sheet's position, counted from 0. The tests rely on the
// defaults of the rest: the sheet is included, its label comes from the names of file and sheet,
// and its column kinds are detected.
SheetChoice choice_of(std::uint64_t index) {
    SheetChoice choice;
    choice.index = index;
    return choice;
}

// Leaves `into` unset, which is what makes the import create a dataset under this name.
ImportTarget new_dataset(std::string name = "Imported") {
    ImportTarget target;
    target.name = std::move(name);
    return target;
}

// Sets `into` and no name, so the import adds to the dataset with this id. The id is not checked
// here; one test passes an unknown id on purpose.
ImportTarget into_dataset(std::int64_t id) {
    ImportTarget target;
    target.into = id;
    return target;
}

// A value as the tests compare it: NULL, an integer's digits, a real number in short form, text.
std::string shown_value(const Statement& row, int index) {
    // The storage class decides the form, but the result does not tell it: the integer 1 and the
    // text "1" both give "1", and a text "NULL" looks like a missing value. A test that cares
    // about the type has to ask for it in its SQL.
    switch (row.column_type(index)) {
        case ValueType::Null:
            return "NULL";
        case ValueType::Integer:
            return std::to_string(row.get<std::int64_t>(index).value());
        case ValueType::Real:
            return fmt::format("{}", row.get<double>(index).value());
        case ValueType::Text:
            return row.get<std::string>(index).value();
        case ValueType::Blob:
            break;
    }
    return "BLOB";
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t index = 0; index < times; ++index)
        text += piece;
    return text;
}

// A "data.sqlite" of its own per test, written through the DataDb's write connection and read
// back through a second, read-only connection, as the page's queries read it.
class Import : public ::testing::Test {
protected:
    Import()
        : db(import_value(DataDb::open(folder / "data.sqlite", clock))),
          reader(import_value(db->open_reader())) {}

    // Runs a store step under the DataDb's lock and answers its own result, which `with` would
    // otherwise word as a storage error.
    template <typename Step>
    auto write(Step step) {
        using Answer = decltype(step(std::declval<Connection&>()));
        // The step's own result is wrapped in a second one that is always a success, so `with`
        // passes it through unchanged and import_value below removes only the outer layer. If an
        // import fails with "Nothing to import: ...", the caller gets exactly that failed result.
        // It also means that `with` cannot notice the failure, so undoing a failed step is up to
        // the step itself.
        auto outcome =
            db->with([&](Connection& connection) { return Result<Answer>(step(connection)); });
        return import_value(std::move(outcome));
    }

    // Without choices every sheet is taken with its defaults, and without a progress function none
    // is called. The value is the id of the dataset written to, whether new or existing.
    Result<std::int64_t> import_sheets(const ImportTarget& target, std::string_view file_name,
                                       std::span<const Sheet> sheets,
                                       std::span<const SheetChoice> choices = {},
                                       const ImportProgress& progress = {}) {
        return write([&](Connection& connection) {
            return import(connection, clock, target, file_name, sheets, choices, progress);
        });
    }

    // Gives all rows with every column as text, so one Grid literal can state a whole expected
    // table. Queries that can give more than one row need an ORDER BY, as the grids are compared
    // in order.
    Grid read(std::string_view sql) {
        return import_value(
            reader.query_all(sql, [](Statement& row) -> Result<std::vector<std::string>> {
                std::vector<std::string> values;
                for (int index = 0; index < row.column_count(); ++index)
                    values.push_back(shown_value(row, index));
                return values;
            }));
    }

    std::int64_t count(std::string_view sql) {
        return import_value(reader.query_value<std::int64_t>(sql));
    }

    // Everything that an import may leave behind, to compare before and after a failed one.
    Grid traces() {
        // One row of eight values. The count over sqlite_master notices a leftover table or index
        // that the catalogue does not list, and the joined versions notice a failed import that
        // added no rows but still raised the version of an existing dataset. Cell contents and
        // time stamps are not part of it.
        return read(
            "SELECT (SELECT COUNT(*) FROM sqlite_master), (SELECT COUNT(*) FROM x_datasets), "
            "(SELECT group_concat(version) FROM x_datasets), (SELECT COUNT(*) FROM x_tables), "
            "(SELECT COUNT(*) FROM x_columns), (SELECT COUNT(*) FROM x_links), "
            "(SELECT COUNT(*) FROM x_documents), (SELECT COUNT(*) FROM x_passages)");
    }

    // Members are built in this order and destroyed in reverse, and both matter: the database
    // needs the folder and the clock, and the reader needs the database. On the way out the reader
    // closes first and the folder goes last, when no connection uses its file any more.
    TempFolder folder;
    // Stands still until a test advances it, so two stamps taken during one import are equal and
    // later differences are exact.
    platform::ManualClock clock{1'700'000'000'000};
    std::unique_ptr<DataDb> db;
    Connection reader;
};

// ---- tables -----------------------------------------------------------------------------------

TEST_F(Import, NamesTablesLabelsSourcesAndColumns) {
    struct SheetSpec {
        std::string name;
        Grid grid;
    };
    struct Case {
        std::string_view name;
        std::string file;
        std::vector<SheetSpec> sheets;
        std::vector<SheetChoice> choices;
        // Per written table: its name, label, source and column names.
        Grid tables;
    };
    // Two columns and a single data row. The check at the end of the loop expects one row in every
    // table, so a grid added to these cases needs exactly one row below its header too.
    const Grid two_by_one = {{"Id", "Amount"}, {"1", "2"}};
    auto labelled = [](std::uint64_t index, std::string label) {
        SheetChoice choice = choice_of(index);
        choice.label = std::move(label);
        return choice;
    };
    SheetChoice left_out = choice_of(0);
    left_out.include = false;
    // The label is kept as typed while the SQL name is made fit for use. "%%%" has nothing usable
    // and becomes "data", the keyword "Select" gets an underscore behind it, and "x_datasets", the
    // name of a catalogue table, gets "t_" in front. The blank label counts as none, so sheet D
    // keeps its own name. Among the headers, "date" clashes with "Date" and becomes date_2; "Date
    // 2" would be date_2 as well, which is now taken, so it ends as date_2_2.
    const Case cases[] = {
        {"a text file's one sheet",
         "Orders.csv",
         {{"Orders", two_by_one}},
         {},
         {{"orders", "Orders", "Orders.csv", "id amount"}}},
        {"generic and named sheets of a workbook",
         "Sales.xlsx",
         {{"Sheet1", two_by_one}, {"Notes", two_by_one}},
         {},
         {{"sales_sheet1", "Sales Sheet1", "Sales.xlsx › Sheet1", "id amount"},
          {"notes", "Notes", "Sales.xlsx › Notes", "id amount"}}},
        {"the only generic sheet takes the file's stem",
         "Budget 2024.xlsx",
         {{"Sheet1", two_by_one}},
         {},
         {{"budget_2024", "Budget 2024", "Budget 2024.xlsx", "id amount"}}},
        {"choices pick sheets by index; one for a missing sheet is ignored",
         "Sales.xlsx",
         {{"Sheet1", two_by_one}, {"Sheet2", two_by_one}},
         {choice_of(1), choice_of(7)},
         {{"sales_sheet2", "Sales Sheet2", "Sales.xlsx › Sheet2", "id amount"}}},
        {"a sheet left out",
         "Sales.xlsx",
         {{"Sheet1", two_by_one}, {"Notes", two_by_one}},
         {left_out, choice_of(1)},
         {{"notes", "Notes", "Sales.xlsx › Notes", "id amount"}}},
        {"labels given by the user",
         "Mixed.xlsx",
         {{"A", two_by_one},
          {"B", two_by_one},
          {"C", two_by_one},
          {"D", two_by_one},
          {"E", two_by_one}},
         {labelled(0, "%%%"), labelled(1, "Select"), labelled(2, "x_datasets"), labelled(3, "   "),
          labelled(4, " Padded ")},
         {{"data", "%%%", "Mixed.xlsx › A", "id amount"},
          {"select_", "Select", "Mixed.xlsx › B", "id amount"},
          {"t_x_datasets", "x_datasets", "Mixed.xlsx › C", "id amount"},
          {"d", "D", "Mixed.xlsx › D", "id amount"},
          {"padded", " Padded ", "Mixed.xlsx › E", "id amount"}}},
        {"headers that differ only in case",
         "Days.csv",
         {{"Days", {{"Date", "date", "Date 2", "Order"}, {"x", "y", "z", "1"}}}},
         {},
         {{"days", "Days", "Days.csv", "date date_2 date_2_2 order_"}}},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        // Several cases expect the same names, such as "notes". In a shared database the later one
        // would get a numbered name instead.
        TempFolder case_folder;
        auto case_db = import_value(DataDb::open(case_folder / "data.sqlite", clock));
        std::vector<Sheet> sheets;
        for (const SheetSpec& spec : expected.sheets)
            sheets.push_back(text_sheet(spec.name, spec.grid));
        auto imported = case_db->with([&](Connection& connection) {
            return import(connection, clock, new_dataset(), expected.file, sheets, expected.choices,
                          {});
        });
        ASSERT_TRUE(imported.ok()) << imported.error().message;

        auto case_reader = import_value(case_db->open_reader());
        // The inner query sorts by position before group_concat joins the names, so the text
        // follows the order of the sheet's columns.
        auto tables = import_value(case_reader.query_all(
            "SELECT sql_name, label, source, "
            "(SELECT group_concat(sql_name, ' ') FROM "
            "(SELECT sql_name FROM x_columns c WHERE c.table_id = t.id ORDER BY position)) "
            "FROM x_tables t ORDER BY id",
            [](Statement& row) -> Result<std::vector<std::string>> {
                return std::vector<std::string>{
                    TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                    TRY(row.get<std::string>(2)), TRY(row.get<std::string>(3))};
            }));
        EXPECT_EQ(tables, expected.tables);
        // Every catalogued table exists with its rows.
        for (const auto& table : tables) {
            // The name is part of the SQL text, since a table name cannot be a bound parameter,
            // and is therefore quoted as an identifier.
            EXPECT_EQ(import_value(case_reader.query_value<std::int64_t>(
                          fmt::format("SELECT COUNT(*) FROM {}", quote(table[0])))),
                      1);
        }
    }
}

TEST_F(Import, ASecondImportOfAFileGetsAFreeNameAndAVersion) {
    std::vector<Sheet> sheets;
    sheets.push_back(text_sheet("Orders", {{"Id"}, {"1"}}));
    const std::int64_t dataset =
        import_value(import_sheets(new_dataset("Shop"), "Orders.csv", sheets));
    EXPECT_EQ(read("SELECT name, version, created_at = updated_at FROM x_datasets"),
              (Grid{{"Shop", "1", "1"}}));

    // Names are free only when nothing of the file has them, in any letter case.
    import_value(write([](Connection& connection) {
        return connection.execute_batch("CREATE VIEW \"ORDERS_2\" AS SELECT 1");
    }));
    // The first import took "orders" and the view above holds "ORDERS_2", which SQLite treats as
    // the same name as orders_2, so the next free name is orders_3. The view is in no catalogue
    // table, so a search of x_tables alone would miss it. The 5 ms show up below as the distance
    // between created_at and updated_at, which proves that only the latter moved.
    clock.advance(std::chrono::milliseconds(5));
    EXPECT_EQ(import_value(import_sheets(into_dataset(dataset), "Orders.csv", sheets)), dataset);
    EXPECT_EQ(read("SELECT sql_name FROM x_tables ORDER BY id"), (Grid{{"orders"}, {"orders_3"}}));
    EXPECT_EQ(read("SELECT version, updated_at - created_at FROM x_datasets"), (Grid{{"2", "5"}}));
}

TEST_F(Import, KindsChosenByTheUserAndDateIndexes) {
    std::vector<Sheet> sheets;
    // "n/a" and "unknown" stand in the Amount column so that the chosen kind "number" meets two
    // cells it cannot read.
    sheets.push_back(text_sheet("Visits", {{"Day", "Amount", "Note", "Count"},
                                           {"2024-01-05", "12", "first", "1"},
                                           {"2024-02-06", "n/a", "second", "2"},
                                           {"2024-03-07", "7.5", "third", "3"},
                                           {"2024-04-08", "unknown", "fourth", "4"}}));
    SheetChoice choice = choice_of(0);
    // An unknown kind name keeps the detected kind; names past the last column are ignored.
    choice.kinds = std::vector<std::string>{"date", "number", "float", "integer", "text"};
    const SheetChoice choices[] = {choice};
    import_value(import_sheets(new_dataset(), "Visits.csv", sheets, choices));

    // Of the four amounts, 12 and 7.5 are read and the other two become NULL and are counted as
    // unreadable, so the profile below has 2 filled cells in that column and 4 in the others. The
    // kind "float" is unknown, so Note stays the text it was detected as.
    EXPECT_EQ(read("SELECT sql_name, kind, unreadable FROM x_columns ORDER BY position"),
              (Grid{{"day", "date", "0"},
                    {"amount", "number", "2"},
                    {"note", "text", "0"},
                    {"count", "integer", "0"}}));
    EXPECT_EQ(read("SELECT day, amount, note, count FROM visits"),
              (Grid{{"2024-01-05", "12", "first", "1"},
                    {"2024-02-06", "NULL", "second", "2"},
                    {"2024-03-07", "7.5", "third", "3"},
                    {"2024-04-08", "NULL", "fourth", "4"}}));
    // Only the date column gets an index, named after table and column with two underscores
    // between them.
    EXPECT_EQ(read("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'visits'"),
              (Grid{{"visits__day"}}));
    EXPECT_EQ(read("SELECT json_extract(profile, '$.filled') FROM x_columns ORDER BY position"),
              (Grid{{"4"}, {"2"}, {"4"}, {"4"}}));
    // The header is not counted, and a row with an unreadable cell is still written in full, so
    // nothing is skipped.
    EXPECT_EQ(read("SELECT row_count, skipped FROM x_tables"), (Grid{{"4", "0"}}));
}

TEST_F(Import, FailuresLeaveNothingBehind) {
    std::vector<Sheet> sheets;
    sheets.push_back(text_sheet("Orders", {{"Id"}, {"1"}}));
    // A successful import comes first so that there is a dataset to add to and the comparison does
    // not start from an empty catalogue.
    const std::int64_t dataset = import_value(import_sheets(new_dataset(), "Orders.csv", sheets));
    const Grid before = traces();

    // Two ways of having no rows: a header with nothing below it, and a sheet that is empty
    // altogether. The cases hold only spans of these vectors, so both vectors have to outlive
    // them.
    std::vector<Sheet> headers_only;
    headers_only.push_back(text_sheet("Sheet1", {{"Id", "Name"}}));
    headers_only.push_back(text_sheet("Sheet2", {}));
    struct Case {
        std::string_view name;
        ImportTarget target;
        std::span<const Sheet> sheets;
        std::string error;
    };
    // The first two cases are refused for their content. The last has valid rows and fails on the
    // database's foreign key, so it checks that work already begun is taken back. `before` is
    // valid for every case because each failure must restore the same state.
    const Case cases[] = {
        {"no sheet has rows", new_dataset(), headers_only,
         "Nothing to import: the chosen sheets have no rows"},
        {"no sheet has rows, into a dataset", into_dataset(dataset), headers_only,
         "Nothing to import: the chosen sheets have no rows"},
        {"a dataset that does not exist", into_dataset(dataset + 1), sheets,
         "Couldn't save the data: FOREIGN KEY constraint failed"},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        auto imported = import_sheets(expected.target, "Orders.csv", expected.sheets);
        ASSERT_FALSE(imported.ok());
        EXPECT_EQ(imported.error().message, expected.error);
        EXPECT_EQ(traces(), before);
    }
}

TEST_F(Import, ProgressCountsRowsOverTheWholeImport) {
    struct Case {
        std::string_view name;
        std::vector<std::size_t> sheet_rows;
        std::vector<std::uint64_t> calls;
    };
    // A report is due at every 10,000th row, counted across sheets, and once more at the end. With
    // 15,000 and 10,000 rows the second report falls on row 5,000 of the second sheet, and the
    // last one gives 25,000. With exactly 20,000 rows the final report repeats the number, so a
    // caller must accept the same count twice.
    const Case cases[] = {
        {"ends between two multiples", {15'000, 10'000}, {10'000, 20'000, 25'000}},
        {"ends on a multiple", {20'000}, {10'000, 20'000, 20'000}},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        std::vector<Sheet> sheets;
        for (std::size_t rows : expected.sheet_rows)
            sheets.push_back(number_sheet(fmt::format("Part {}", sheets.size() + 1), rows));
        std::vector<std::uint64_t> calls;
        import_value(import_sheets(new_dataset(), "Counts.xlsx", sheets, {},
                                   [&](std::uint64_t rows) { calls.push_back(rows); }));
        EXPECT_EQ(calls, expected.calls);
    }
}

TEST_F(Import, WritesAtMostTheRowLimit) {
    // The limit is 5,000,000 rows; here a shortened one stands for it, so that the import at the
    // limit is quick. Two halves of it, and one row more in a third sheet.
    const std::uint64_t limit = 5'000;
    // The sheets have 2,500, 2,500 and 1 rows. The first two reach the limit of 5,000 exactly,
    // which is allowed; the third makes 5,001.
    std::vector<Sheet> sheets;
    sheets.push_back(number_sheet("First", limit / 2));
    sheets.push_back(number_sheet("Second", limit - limit / 2));
    sheets.push_back(number_sheet("Third", 1));
    // Leaves out the third sheet, so this import ends right at the limit.
    const SheetChoice largest[] = {choice_of(0), choice_of(1)};
    ImportTarget target = new_dataset();
    target.max_rows = limit;
    const std::int64_t dataset = import_value(import_sheets(target, "Big.xlsx", sheets, largest));
    EXPECT_EQ(count("SELECT SUM(row_count) FROM x_tables"), static_cast<std::int64_t>(limit));

    const Grid before = traces();
    // This is a fresh target, so the shortened limit has to be set again; without it the 5,001
    // rows would be accepted.
    target = into_dataset(dataset);
    target.max_rows = limit;
    auto one_more = import_sheets(target, "Big.xlsx", sheets);
    ASSERT_FALSE(one_more.ok());
    EXPECT_EQ(one_more.error().message,
              "This data has more than 5000 rows; split it into smaller files");
    EXPECT_EQ(traces(), before);
}

// ---- links ------------------------------------------------------------------------------------

// Integer ids 1 to `last`, under the header `name`.
Grid numbered(std::vector<std::string> header, int last, int columns = 1) {
    Grid grid = {std::move(header)};
    // Every column of a row holds the same number: with two columns the rows are 1, 1 then 2, 2
    // and so on. `columns` must match the length of the header.
    for (int id = 1; id <= last; ++id)
        grid.push_back(
            std::vector<std::string>(static_cast<std::size_t>(columns), std::to_string(id)));
    return grid;
}

TEST_F(Import, LinksColumnsToTheTablesTheyAreNamedAfter) {
    // `customers` sets how much of the orders' column is covered. The orders name customers 1 to
    // 100; with 90 customers, 90 of the 100 values are found and the link is made, with 89 it is
    // not. When both columns are called "Customer id" and hold the same 100 values, each covers
    // the other, so there is a link in both directions.
    struct Case {
        std::string_view name;
        std::string customers_key;  // the customers' id column
        int customers;              // ids 1 to this many
        Grid links;
    };
    // Each order has its own id and refers to a customer; the orders name 100 customers.
    const Case cases[] = {
        {"90 % of the customers are known",
         "Id",
         90,
         {{"orders", "customer_id", "customers", "id"}}},
        {"89 % are not enough", "Id", 89, {}},
        {"the same name, either way round",
         "Customer id",
         100,
         {{"orders", "customer_id", "customers", "customer_id"},
          {"customers", "customer_id", "orders", "customer_id"}}},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        TempFolder case_folder;
        auto case_db = import_value(DataDb::open(case_folder / "data.sqlite", clock));
        std::vector<Sheet> sheets;
        sheets.push_back(text_sheet("Orders", numbered({"Id", "Customer id"}, 100, 2)));
        sheets.push_back(
            text_sheet("Customers", numbered({expected.customers_key}, expected.customers)));
        auto imported = case_db->with([&](Connection& connection) {
            return import(connection, clock, new_dataset(), "Shop.xlsx", sheets, {}, {});
        });
        ASSERT_TRUE(imported.ok()) << imported.error().message;
        // The ids of both tables are never linked to each other, however well they cover.
        auto case_reader = import_value(case_db->open_reader());
        // The joins replace table ids by names. Orders is the first sheet and has the lower id, so
        // its link comes first, and no case gives a table more than one link, which makes the
        // order certain.
        auto links = import_value(case_reader.query_all(
            "SELECT f.sql_name, l.column_name, t.sql_name, l.ref_column FROM x_links l "
            "JOIN x_tables f ON f.id = l.table_id JOIN x_tables t ON t.id = l.ref_table_id "
            "ORDER BY l.table_id",
            [](Statement& row) -> Result<std::vector<std::string>> {
                return std::vector<std::string>{
                    TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                    TRY(row.get<std::string>(2)), TRY(row.get<std::string>(3))};
            }));
        EXPECT_EQ(links, expected.links);
    }
}

TEST_F(Import, LinksAreInferredAgainOnEveryImport) {
    // The orders come alone at first, so "Customer id" has no table to refer to and the count
    // below is 0.
    std::vector<Sheet> orders;
    orders.push_back(text_sheet("Orders", numbered({"Customer id"}, 10)));
    const std::int64_t dataset = import_value(import_sheets(new_dataset(), "Orders.csv", orders));
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_links"), 0);

    // A stale inferred link goes; one that the user confirmed stays.
    import_value(write([](Connection& connection) {
        return connection.execute_batch(
            "INSERT INTO x_links (table_id, column_name, ref_table_id, ref_column, confirmed) "
            "VALUES (1, 'stale', 1, 'customer_id', 0), (1, 'kept', 1, 'customer_id', 1)");
    }));
    // The new table makes the earlier one linkable: orders.customer_id now refers to customers.id.
    // Inference must therefore look at all tables of the dataset and not just at those being
    // added. Table ids 1 and 2 can be written out because the database is new and these are its
    // first two tables.
    std::vector<Sheet> customers;
    customers.push_back(text_sheet("Customers", numbered({"Id"}, 10)));
    import_value(import_sheets(into_dataset(dataset), "Customers.csv", customers));
    EXPECT_EQ(read("SELECT table_id, column_name, ref_table_id, ref_column, confirmed FROM x_links "
                   "ORDER BY column_name"),
              (Grid{{"1", "customer_id", "2", "id", "0"}, {"1", "kept", "1", "customer_id", "1"}}));
}

// ---- documents and pictures -------------------------------------------------------------------

std::string word_cell(std::string_view text) {
    // The text goes into the XML unescaped, so the tests' texts must not contain "&" or "<". The
    // same holds for word_paragraph.
    return fmt::format("<w:tc><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:tc>", text);
}

std::string word_row(std::initializer_list<std::string_view> texts) {
    std::string row = "<w:tr>";
    for (auto text : texts)
        row += word_cell(text);
    return row + "</w:tr>";
}

std::string word_paragraph(std::string_view text) {
    return fmt::format("<w:p><w:r><w:t>{}</w:t></w:r></w:p>", text);
}

TEST_F(Import, AWordDocumentGivesPassagesAndTables) {
    const std::string body =
        word_paragraph("Quarterly plan for the shop.") + "<w:tbl>" + word_row({"Id", "Region"}) +
        word_row({"1", "North"}) + word_row({"2", "South"}) + "</w:tbl>" +
        word_paragraph("Staff by region follows.") + "<w:tbl>" + word_row({"Name", "Region id"}) +
        word_row({"Ada", "1"}) + word_row({"Alan", "2"}) + "</w:tbl>";
    const auto file = folder / "Plan.docx";
    // A .docx file is a zip archive of XML parts; these two parts are enough for the reader used
    // here.
    testing::write_file(
        file,
        testing::zip_of({{"[Content_Types].xml", "<Types/>"},
                         {"word/document.xml",
                          fmt::format("<w:document><w:body>{}</w:body></w:document>", body)}}));
    const auto document = import_value(docs::read_document(file));
    ASSERT_EQ(document.tables.size(), 2u);

    const auto imported = import_value(write([&](Connection& connection) {
        return import_document(connection, clock, new_dataset("Plans"), "Plan.docx", document, {},
                               {});
    }));
    EXPECT_NE(imported.document_id, 0);
    // The expected number is summed from the pages that the reader returned, so the test does not
    // depend on how the reader lays out paragraphs and table cells as text.
    std::uint64_t characters = 0;
    for (const auto& unit : document.pages)
        characters += platform::count_characters(unit.text);
    EXPECT_EQ(read("SELECT dataset_id, name, kind, pages, unit, chars, described, file "
                   "FROM x_documents"),
              (Grid{{std::to_string(imported.dataset_id), "Plan.docx", "document", "NULL", "pages",
                     std::to_string(characters), "1", "NULL"}}));
    // Comparing with the total says that every passage has this context, but it would also hold if
    // there were no passages, hence the check for more than 0 that follows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_passages WHERE context = 'Plan'"),
              count("SELECT COUNT(*) FROM x_passages"));
    EXPECT_GT(count("SELECT COUNT(*) FROM x_passages"), 0);
    EXPECT_EQ(
        read("SELECT dataset_id, sql_name, label, source, row_count FROM x_tables ORDER BY id"),
        (Grid{{std::to_string(imported.dataset_id), "plan_table_1", "Plan table 1",
               "Plan.docx › Plan table 1", "2"},
              {std::to_string(imported.dataset_id), "plan_table_2", "Plan table 2",
               "Plan.docx › Plan table 2", "2"}}));
    EXPECT_EQ(read("SELECT version FROM x_datasets"), (Grid{{"1"}}));
    // The passages are found by the document's name as well as by their words.
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_passages_fts WHERE x_passages_fts MATCH 'plan'"),
              count("SELECT COUNT(*) FROM x_passages"));
}

TEST_F(Import, DocumentsWithoutPassagesOrTables) {
    const auto records = folder / "people.json";
    testing::write_file(records,
                        R"([{"name": "Ada", "born": 1815}, {"name": "Alan", "born": 1912}])");
    const auto spaces = folder / "blank.txt";
    testing::write_file(spaces, "   \n  ");

    const auto table_only = import_value(write([&](Connection& connection) {
        return import_document(connection, clock, new_dataset(), "people.json",
                               import_value(docs::read_document(records)), {}, {});
    }));
    // An id of 0 says that no document was stored: the records became a table and there was no
    // text to keep.
    EXPECT_EQ(table_only.document_id, 0);
    EXPECT_EQ(read("SELECT sql_name, source FROM x_tables"), (Grid{{"people", "people.json"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_documents"), 0);

    const Grid before = traces();
    const auto blank = import_value(docs::read_document(spaces));
    // Both targets matter: a failed import must not leave a new, empty dataset, nor raise the
    // version of the existing one.
    for (const ImportTarget& target : {new_dataset(), into_dataset(table_only.dataset_id)}) {
        auto nothing = write([&](Connection& connection) {
            return import_document(connection, clock, target, "blank.txt", blank, {}, {});
        });
        ASSERT_FALSE(nothing.ok());
        EXPECT_EQ(nothing.error().message, "Nothing to add: no text, and no tables were chosen");
        EXPECT_EQ(traces(), before);
    }

    // Tables that the user left out count as none.
    SheetChoice left_out = choice_of(0);
    left_out.include = false;
    const SheetChoice choices[] = {left_out};
    auto none_chosen = write([&](Connection& connection) {
        return import_document(connection, clock, new_dataset(), "people.json",
                               import_value(docs::read_document(records)), choices, {});
    });
    ASSERT_FALSE(none_chosen.ok());
    EXPECT_EQ(none_chosen.error().message, "Nothing to add: no text, and no tables were chosen");
}

TEST_F(Import, PassagesKeepTheirPagesPositionsAndContext) {
    docs::ReadDocument document;
    document.unit = "slides";
    // The numbers have a gap and the second page is blank, so page number, page count and passage
    // position all differ and cannot be mixed up unnoticed.
    document.pages = {{1, "Opening words."}, {2, "  "}, {7, repeated("x", 3000)}};
    std::vector<std::uint64_t> progress;
    const auto imported = import_value(write([&](Connection& connection) {
        return import_document(connection, clock, new_dataset(), "Annual report.final.pptx",
                               document, {}, [&](std::uint64_t rows) { progress.push_back(rows); });
    }));
    // `pages` is 7, the number of the last page, and not 3, the count of pages. The characters
    // include the blank page: 14 + 2 + 3,000 = 3,016.
    EXPECT_EQ(read("SELECT pages, unit, chars FROM x_documents"), (Grid{{"7", "slides", "3016"}}));
    // The blank page gives no passage. The 3,000 characters of page 7 are cut into 1,200, 1,200
    // and 600 without overlap, and positions run on from page to page instead of starting again at
    // 0.
    EXPECT_EQ(
        read("SELECT document_id, page, position, length(text), context FROM x_passages "
             "ORDER BY id"),
        (Grid{{std::to_string(imported.document_id), "1", "0", "14", "Annual report.final"},
              {std::to_string(imported.document_id), "7", "1", "1200", "Annual report.final"},
              {std::to_string(imported.document_id), "7", "2", "1200", "Annual report.final"},
              {std::to_string(imported.document_id), "7", "3", "600", "Annual report.final"}}));
    // The rows of the document's tables, none here, are reported once after the commit.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{0}));

    // Only the last extension is cut off, so "Annual report.final" keeps its inner dot. A dot at
    // the very start is not an extension, so ".env" stays whole, while "notes." loses its bare
    // dot.
    for (const auto& [name, context] : std::vector<std::array<std::string, 2>>{
             {"Annual report.final.pdf", "Annual report.final"},
             {".env", ".env"},
             {"README", "README"},
             {"notes.", "notes"},
         }) {
        EXPECT_EQ(name_context(name), context) << name;
    }
}

TEST_F(Import, APictureIsDescribedAndDescribedAgain) {
    // A picture arrives without text, so it is stored with 0 characters and not yet described, and
    // it has no passages until set_document_text supplies a description.
    const auto picture = import_value(write([&](Connection& connection) {
        return import_image(connection, clock, new_dataset("Photos"), "Cat.JPG",
                            "0123456789abcdef01234567.jpg");
    }));
    EXPECT_EQ(
        read("SELECT name, kind, file, chars, described, pages, unit FROM x_documents"),
        (Grid{{"Cat.JPG", "image", "0123456789abcdef01234567.jpg", "0", "0", "NULL", "NULL"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_passages"), 0);

    struct Step {
        std::string text;
        Grid passages;  // page, position, length, context
        std::string chars;
        std::string version;
    };
    // "é" takes two bytes in UTF-8, so the first text has 6,000 bytes but 3,000 characters; the
    // expected 1,200, 1,200 and 600 show that passages are cut by characters. The second text is
    // shorter on purpose: its single passage must replace the three older ones, not join them. The
    // steps build on each other, so the versions rise from 2 to 3 and their order cannot be
    // changed.
    const Step steps[] = {
        {repeated("é", 3000),
         {{"NULL", "0", "1200", "Cat"}, {"NULL", "1", "1200", "Cat"}, {"NULL", "2", "600", "Cat"}},
         "3000",
         "2"},
        {"A grey cat asleep on a chair.", {{"NULL", "0", "29", "Cat"}}, "29", "3"},
    };
    for (const Step& step : steps) {
        // Without this step updated_at would already equal the current time, and a missing update
        // would go unnoticed.
        clock.advance(std::chrono::milliseconds(10));
        import_value(write([&](Connection& connection) {
            return set_document_text(connection, clock, picture.document_id, step.text);
        }));
        EXPECT_EQ(read("SELECT page, position, length(text), context FROM x_passages ORDER BY id"),
                  step.passages);
        EXPECT_EQ(read("SELECT chars, described FROM x_documents"), (Grid{{step.chars, "1"}}));
        EXPECT_EQ(read("SELECT version, updated_at = " + std::to_string(clock.now_ms()) +
                       " FROM x_datasets"),
                  (Grid{{step.version, "1"}}));
    }

    const Grid before = traces();
    // The only document has the id before this one, so the lookup finds no row, and the call must
    // fail without storing passages or raising the version.
    auto missing = write([&](Connection& connection) {
        return set_document_text(connection, clock, picture.document_id + 1, "Some text.");
    });
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Query returned no rows");
    EXPECT_EQ(traces(), before);
}

}  // namespace
}  // namespace talvoria::data::store
