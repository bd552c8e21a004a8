// Imports into the knowledge base: chosen sheets written as typed data tables with their
// catalogue rows, profiles, date indexes and inferred links, and documents and pictures written
// as document rows with searchable passages.

#include "data/store_import.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace talvoria::data::store {

using platform::sqlite::Statement;
using platform::sqlite::Transaction;
using platform::sqlite::ValueType;

namespace {

// The least share of a column's distinct values that must occur in another table's column for
// the one to be linked to the other.
constexpr double k_link_coverage = 0.9;

// A database failure of an import, worded for the user.
template <typename T>
Result<T> or_save_err(Result<T> result) {
    // A success passes through untouched, so the wrapper can sit around a database call inside TRY
    // without changing what the call yields.
    if (!result.ok())
        return save_err(result.error());
    return result;
}

// Answers with a pointer into the caller's span, so it holds only as long as the choices do. It is
// null when the sheet has no choice, and the first match wins when two choices carry the same
// index.
const SheetChoice* choice_for(std::span<const SheetChoice> choices, std::size_t index) {
    auto found = std::find_if(choices.begin(), choices.end(),
                              [&](const SheetChoice& choice) { return choice.index == index; });
    return found == choices.end() ? nullptr : &*found;
}

// The file name without its last extension.
std::string stem_of(std::string_view file_name) {
    // Only the last extension goes: "sales.2024.xlsx" gives "sales.2024".
    return std::filesystem::path(file_name).stem().string();
}

// The user's label comes first unless it is blank, then the file's stem for a default sheet name,
// then the sheet's own name. `sheet_count` is the number of sheets in the whole file, not of those
// chosen.
std::string sheet_label(const SheetChoice* choice, std::string_view file_name,
                        const cells::Sheet& sheet, std::size_t sheet_count) {
    if (choice && choice->label && !platform::trim_white_space(*choice->label).empty())
        return *choice->label;
    // A workbook's default sheet names say nothing, so the file's name stands in for them.
    if (platform::lower_case(sheet.name).starts_with("sheet")) {
        std::string stem = stem_of(file_name);
        // For "sales.xlsx", a lone "Sheet1" becomes "sales". In a workbook of several sheets the
        // sheet name is kept to tell them apart, as in "sales Sheet2".
        return sheet_count == 1 ? stem : fmt::format("{} {}", stem, sheet.name);
    }
    return sheet.name;
}

// Where the data came from, as kept in the catalogue: "sales.xlsx" for a file with one sheet,
// "sales.xlsx › North" for a sheet among several.
std::string sheet_source(std::string_view file_name, const cells::Sheet& sheet,
                         std::size_t sheet_count) {
    if (sheet_count == 1)
        return std::string(file_name);
    return fmt::format("{} › {}", file_name, sheet.name);
}

// A name for the data table that no table, index, view or trigger of the file has yet.
Result<std::string> free_table_name(Connection& connection, std::string_view label) {
    std::string base = cells::sql_name(label);
    if (base == "field")
        base = "data";
    // The search's callback can answer only yes or no, so a database failure is carried out of it
    // through this variable.
    std::optional<Error> failure;
    std::string name = cells::unique_name(base, [&](std::string_view candidate) {
        auto taken = table_name_taken(connection, candidate);
        if (!taken.ok()) {
            // Answering "free" ends the search; the failure is returned below.
            failure.emplace(std::move(taken).error());
            return false;
        }
        return *taken;
    });
    // This must be looked at before `name` is used: after a failure the name was accepted without
    // having been checked.
    if (failure)
        return std::move(*failure);
    return name;
}

// The names stand in the same order as the headers, so one position serves both. Each name is
// compared with those already made for earlier columns, which keeps two equal headers from giving
// the table two columns of one name.
std::vector<std::string> column_names(const std::vector<std::string>& headers) {
    std::vector<std::string> names;
    names.reserve(headers.size());
    for (const std::string& header : headers) {
        names.push_back(cells::unique_name(cells::sql_name(header), [&](std::string_view name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        }));
    }
    return names;
}

// Binds a converted cell, which stays as it is until its row is written; an unreadable one is
// stored as null.
Status bind_value(Statement& statement, int index, const cells::SqlValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value))
        return statement.bind(index, *integer);
    if (const auto* real = std::get_if<double>(&value))
        return statement.bind(index, *real);
    if (const auto* text = std::get_if<std::string>(&value))
        return statement.bind_unowned(index, *text);
    // Whatever is not an integer, a real or a text ends here. An unreadable cell is then no longer
    // distinguishable in the data table, which is why write_sheet counts such cells per column.
    return statement.bind(index, nullptr);
}

// The parameters of a row of `count` values: "?, ?, ...".
std::string placeholders_for(std::size_t count) {
    std::string placeholders;
    for (std::size_t position = 0; position < count; ++position)
        placeholders += position == 0 ? "?" : ", ?";
    return placeholders;
}

// The counters of the columns' values, which the profiles take.
std::vector<CountedValues> counters_for(const std::vector<cells::Detected>& detected) {
    // One counter per column, in column order, since ColumnCounting and the profiles pair them by
    // position. Each takes the same SQL type that its column is declared with.
    std::vector<CountedValues> counted;
    for (const cells::Detected& column : detected)
        counted.emplace_back(column.kind.sql_type());
    return counted;
}

// Counts a converted cell among its column's values.
void count_value(CountedValues& counted, const cells::SqlValue& value) {
    // A value of another alternative, such as an unreadable cell, is passed over, so the counts
    // cover just the cells that hold a value.
    if (const auto* integer = std::get_if<std::int64_t>(&value))
        counted.add(*integer);
    else if (const auto* real = std::get_if<double>(&value))
        counted.add(*real);
    else if (const auto* text = std::get_if<std::string>(&value))
        counted.add(std::string_view(*text));
}

// Counts and settles the columns' values on a thread of its own while the rows are written, spread
// over more threads for a large table, converting each column's cells as the writer does. The
// counting ends, finished or not, before it goes.
class ColumnCounting {
public:
    // The three arguments are captured by reference and read or filled from other threads. They
    // must outlive this object, and until finish() returns nobody else may change them or read
    // `counted`. With 8 usable processors a large sheet gets 7 threads; with 1, the count is
    // raised to 2 and leaves 1, so there is still a thread to count on.
    ColumnCounting(const Shaped& shaped, const std::vector<cells::Detected>& detected,
                   std::vector<CountedValues>& counted) {
        // The writer keeps one processor busy itself.
        const unsigned threads =
            shaped.rows.size() < k_rows_worth_threads
                ? 1
                : std::max(platform::usable_processors(platform::k_most_spread_threads), 2u) - 1;
        // The thread is started in the constructor's body, when m_stopping already has its value,
        // because the counting reads that flag from its first row on.
        m_thread = platform::start_thread([this, &shaped, &detected, &counted, threads] {
            // The work is divided by column. A call touches the counter at its own position and
            // otherwise only reads shared data, so columns can be counted side by side without a
            // lock.
            platform::run_spread(counted.size(), threads, [&](std::size_t position) {
                for (std::size_t index = 0; index < shaped.rows.size(); ++index) {
                    // The flag is looked at on rows 0, 4096, 8192 and so on, which keeps the check
                    // cheap and still ends a long column soon. A column left this way stays
                    // unsettled, which does no harm because the flag is raised only in the
                    // destructor.
                    if (index % k_rows_between_looks == 0 && m_stopping)
                        return;
                    // The cell is converted anew instead of being taken from the writer, whose
                    // converted values are overwritten with every row.
                    count_value(
                        counted[position],
                        cells::convert(cell_at(*shaped.rows[index], position), detected[position]));
                }
                // Settling comes after the column's last row and is done here, so that its cost
                // falls on the counting threads and not on the writer.
                counted[position].settle();
            });
        });
    }
    // Matters when write_sheet returns early on an error: the counting still refers to that
    // function's locals, and destroying a std::thread that was not joined would end the program.
    // Raising the flag first keeps the wait short.
    ~ColumnCounting() {
        m_stopping = true;
        finish();
    }
    // The running thread holds this object's address, so the object must not be copied.
    ColumnCounting(const ColumnCounting&) = delete;
    ColumnCounting& operator=(const ColumnCounting&) = delete;

    // Waits until every column is counted and settled.
    void finish() {
        // A thread can be joined only once, and finish() runs twice on the normal path: from
        // write_sheet and again from the destructor.
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // How many rows are counted between two looks at whether the writer gave up.
    static constexpr std::size_t k_rows_between_looks = 4096;

    // Atomic because the writer's thread sets it while the counting threads read it.
    std::atomic<bool> m_stopping = false;
    std::thread m_thread;
};

// Counts the import's rows and reports them at every 10,000th.
class RowCounter {
public:
    // Keeps a reference, so the callback must outlive the counter. The callback may be empty.
    explicit RowCounter(const ImportProgress& progress) : m_progress(progress) {}

    void written() {
        // One counter serves all the sheets of a write_sheets call, so the reported number goes on
        // rising from sheet to sheet. Rows after the last full step are not reported here; the
        // importing functions report the final total after their commit.
        ++m_rows;
        if (m_rows % k_progress_rows == 0 && m_progress)
            m_progress(m_rows);
    }

    std::uint64_t rows() const { return m_rows; }

private:
    const ImportProgress& m_progress;
    std::uint64_t m_rows = 0;
};

// A sheet that the user chose and that has a header and data rows to write.
struct ChosenSheet {
    // The position in the full list of sheets, including those that were left out.
    std::size_t index = 0;
    // Null when the import was given no choices at all; the sheet is then written with what was
    // detected.
    const SheetChoice* choice = nullptr;
    // Holds pointers to the rows, so the rows they point at must stay in place until the sheet is
    // written.
    Shaped shaped;
};

// Writes one chosen sheet as a new data table with its catalogue rows.
Status write_sheet(Connection& connection, std::int64_t dataset_id, std::int64_t now,
                   std::string_view file_name, std::span<const cells::Sheet> sheets,
                   const ChosenSheet& chosen, RowCounter& counter) {
    const cells::Sheet& sheet = sheets[chosen.index];
    const SheetChoice* choice = chosen.choice;
    const Shaped& shaped = chosen.shaped;
    std::vector<cells::Detected> detected =
        detect_columns(shaped, choice ? choice->day_first : std::nullopt);
    if (choice && choice->kinds) {
        const std::vector<std::string>& kinds = *choice->kinds;
        // The user's kinds replace the detected ones by position. A list of another length is used
        // as far as both reach, and a name that is no known kind leaves the detected one. This has
        // to happen before the table is created, since the column types, the conversion, the
        // counting and the catalogue all go by `detected`.
        for (std::size_t position = 0; position < std::min(kinds.size(), detected.size());
             ++position) {
            if (auto kind = cells::Kind::from_name(kinds[position]))
                detected[position].kind = *kind;
        }
    }

    const std::string label = sheet_label(choice, file_name, sheet, sheets.size());
    // Looked up after the tables of earlier sheets were created in the same transaction, so two
    // sheets with the same label still get different table names.
    const std::string table = TRY(or_save_err(free_table_name(connection, label)));
    const std::string quoted_table = quote(table);
    const std::vector<std::string> columns = column_names(shaped.headers);

    std::string definitions;
    for (std::size_t position = 0; position < columns.size(); ++position) {
        if (position > 0)
            definitions += ", ";
        definitions +=
            fmt::format("{} {}", quote(columns[position]), detected[position].kind.sql_type());
    }
    TRY(or_save_err(
        connection.execute_batch(fmt::format("CREATE TABLE {} ({})", quoted_table, definitions))));

    // The row count starts at 0 and is set once the rows are in. The catalogue row has to come
    // first because the column rows refer to its id.
    TRY(or_save_err(connection.execute(
        "INSERT INTO x_tables (dataset_id, sql_name, label, source, row_count, skipped, "
        "created_at) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6)",
        dataset_id, table, label, sheet_source(file_name, sheet, sheets.size()), shaped.skipped,
        now)));
    // Read at once: the inserts of data rows below would each change the last row id.
    const std::int64_t table_id = connection.last_insert_rowid();

    const std::string placeholders = placeholders_for(columns.size());
    std::vector<CountedValues> counted = counters_for(detected);
    // From here until finish() the counting threads read `shaped` and `detected` and fill
    // `counted`, so none of them may be touched in between. All three are declared earlier and
    // therefore outlive this object on an early return.
    ColumnCounting counting(shaped, detected, counted);
    {
        // The insert names no columns, so it relies on the values being bound in the order in
        // which the table was created.
        auto insert = TRY(or_save_err(connection.prepare(
            fmt::format("INSERT INTO {} VALUES ({})", quoted_table, placeholders))));
        std::vector<std::int64_t> unreadable(columns.size(), 0);
        // A row's converted cells, which its bound texts view until the row is written.
        std::vector<cells::SqlValue> values(columns.size());
        for (const cells::Row* row : shaped.rows) {
            for (std::size_t position = 0; position < columns.size(); ++position) {
                // The reference is to the slot in `values`, not to the temporary result, so a text
                // bound from it stays valid until the row has run.
                cells::SqlValue& value = values[position] =
                    cells::convert(cell_at(*row, position), detected[position]);
                if (std::holds_alternative<cells::Unreadable>(value))
                    ++unreadable[position];
                // SQLite numbers its parameters from 1, so the column at position 0 is bound to
                // parameter 1.
                TRY(or_save_err(bind_value(insert, static_cast<int>(position) + 1, value)));
            }
            TRY(or_save_err(insert.run()));
            // A statement that has run must be reset before SQLite lets new values be bound to it.
            TRY(or_save_err(insert.reset()));
            counter.written();
        }

        TRY(or_save_err(connection.execute("UPDATE x_tables SET row_count = ?2 WHERE id = ?1",
                                           table_id, shaped.rows.size())));

        // The column rows are written after the data because the number of unreadable cells is
        // known only then.
        auto column_row = TRY(or_save_err(connection.prepare(
            "INSERT INTO x_columns (table_id, position, sql_name, label, kind, unreadable) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")));
        for (std::size_t position = 0; position < columns.size(); ++position) {
            TRY(or_save_err(
                column_row.bind_all(table_id, position, columns[position], shaped.headers[position],
                                    detected[position].kind.name(), unreadable[position])));
            TRY(or_save_err(column_row.run()));
            TRY(or_save_err(column_row.reset()));
        }
    }

    for (std::size_t position = 0; position < columns.size(); ++position) {
        // Only dated columns are indexed, and only after all rows are in, since building an index
        // once is cheaper than updating it with every insert. A column "day" of the table "sales"
        // gets the index "sales__day".
        if (!detected[position].kind.dated())
            continue;
        TRY(or_save_err(connection.execute_batch(fmt::format(
            "CREATE INDEX {} ON {} ({})", quote(fmt::format("{}__{}", table, columns[position])),
            quoted_table, quote(columns[position])))));
    }
    // The profiles read the counters, so the counting threads must be done with them first.
    counting.finish();
    return or_save_err(profile_table(connection, table_id, counted));
}

// A column as the link search sees it. `filled` and `distinct` come from the stored profile and
// are 0 where it lacks them, which keeps the column out of the search.
struct LinkColumn {
    std::string name;
    std::string kind;
    std::int64_t filled = 0;
    std::int64_t distinct = 0;
};

struct LinkTable {
    std::int64_t id = 0;
    std::string name;
    std::vector<LinkColumn> columns;
};

// A plural table name made singular the plain way: every trailing "s" dropped.
std::string_view name_stem(std::string_view table) {
    // "orders" gives "order", while "address" gives "addre", which is why names_match also tries
    // the whole name.
    while (table.ends_with('s'))
        table.remove_suffix(1);
    return table;
}

// Whether `column` of a table refers by its name to `key` of the table `target`: the same name,
// or "{target}_id" (the target's name whole or without its trailing "s") for the key "id".
bool names_match(std::string_view column, std::string_view key, std::string_view target) {
    if (column == key)
        return true;
    if (key != "id" || !column.ends_with("_id"))
        return false;
    // Cuts off the 3 characters of "_id": "customer_id" leaves "customer", which matches the table
    // "customers" by its stem. "address_id" matches "address" by its whole name.
    std::string_view prefix = column.substr(0, column.size() - 3);
    return prefix == name_stem(target) || prefix == target;
}

// The share of the distinct filled values of `column` that occur in `key`. The left join keeps
// values without a partner, which count as 0.0: with 9 of 10 values found the average is 0.9, just
// enough for a link. `key` must hold no value twice, or the join would count a value more than
// once; find_links picks only such keys.
Result<double> coverage(Connection& connection, const LinkTable& from, const LinkColumn& column,
                        const LinkTable& to, const LinkColumn& key) {
    const std::string c = quote(column.name);
    const std::string k = quote(key.name);
    auto statement = TRY(connection.prepare(fmt::format(
        "SELECT AVG(CASE WHEN p.{} IS NULL THEN 0.0 ELSE 1.0 END) FROM (SELECT DISTINCT {} AS v "
        "FROM {} WHERE {} IS NOT NULL) d LEFT JOIN {} p ON p.{} = d.v",
        k, c, quote(from.name), c, quote(to.name), k)));
    // An average over no rows is null in SQL, so a column without any filled value counts as not
    // covered.
    if (!TRY(statement.step()) || statement.column_type(0) == ValueType::Null)
        return 0.0;
    return statement.get<double>(0);
}

std::uint64_t total_characters(std::span<const docs::Unit> units) {
    std::uint64_t total = 0;
    for (const docs::Unit& unit : units)
        total += platform::count_characters(unit.text);
    return total;
}

// Units need not come in page order, and those without a page are passed over. If none has a page
// there is no answer.
std::optional<std::uint32_t> highest_page(std::span<const docs::Unit> units) {
    std::optional<std::uint32_t> highest;
    for (const docs::Unit& unit : units) {
        if (unit.page && (!highest || *unit.page > *highest))
            highest = unit.page;
    }
    return highest;
}

}  // namespace

// ---- tables -----------------------------------------------------------------------------------

Result<std::int64_t> import(Connection& connection, const platform::Clock& clock,
                            const ImportTarget& target, std::string_view file_name,
                            std::span<const cells::Sheet> sheets,
                            std::span<const SheetChoice> choices, const ImportProgress& progress) {
    // Covers the dataset row, the tables and the links together. write_sheets begins a transaction
    // of its own inside this one, so transactions must be able to nest.
    auto transaction = TRY(or_save_err(Transaction::begin(connection)));
    const std::int64_t dataset_id = TRY(or_save_err(begin_dataset(connection, clock, target)));
    const SheetsWritten written = TRY(write_sheets(connection, clock, dataset_id, file_name, sheets,
                                                   choices, target.max_rows, progress));
    // Returning without the commit also gives up the dataset row, or the raised version, that
    // begin_dataset has just written.
    if (written.tables == 0)
        return Error("Nothing to import: the chosen sheets have no rows");
    // Needs the profiles that write_sheet leaves behind. It looks at all tables of the dataset, so
    // tables added to an existing dataset can be linked with the older ones.
    TRY(or_save_err(find_links(connection, dataset_id)));
    TRY(or_save_err(transaction.commit()));
    // Reported after the commit, so the final total is announced only for rows that are stored.
    if (progress)
        progress(written.rows);
    return dataset_id;
}

// Opens no transaction itself; the import functions call it inside theirs, so that a failed import
// leaves neither an empty dataset nor a raised version. The target's name is used only when a new
// dataset is made.
Result<std::int64_t> begin_dataset(Connection& connection, const platform::Clock& clock,
                                   const ImportTarget& target) {
    const std::int64_t now = now_ms(clock);
    if (target.into) {
        TRY(connection.execute(
            "UPDATE x_datasets SET version = version + 1, updated_at = ?2 WHERE id = ?1",
            *target.into, now));
        return *target.into;
    }
    TRY(connection.execute(
        "INSERT INTO x_datasets (name, created_at, updated_at) VALUES (?1, ?2, ?2)", target.name,
        now));
    return connection.last_insert_rowid();
}

Result<SheetsWritten> write_sheets(Connection& connection, const platform::Clock& clock,
                                   std::int64_t dataset_id, std::string_view file_name,
                                   std::span<const cells::Sheet> sheets,
                                   std::span<const SheetChoice> choices, std::uint64_t max_rows,
                                   const ImportProgress& progress) {
    // Every chosen sheet is shaped first, so that an import over the row limit is refused before
    // anything is written, rather than after millions of rows that are then rolled back.
    std::vector<ChosenSheet> chosen;
    std::uint64_t total_rows = 0;
    for (std::size_t index = 0; index < sheets.size(); ++index) {
        const SheetChoice* choice = choice_for(choices, index);
        // Without any choices every sheet is taken. Once there is at least one, a sheet without a
        // choice is left out: choices for sheets 0 and 2 of three skip sheet 1.
        const bool included = choice ? choice->include : choices.empty();
        if (!included)
            continue;
        Shaped shaped = shape(sheets[index], choice ? choice->header_row : std::nullopt);
        // A sheet without headers or rows is passed over without an error, so the number of tables
        // written can be smaller than the number of sheets chosen, even 0. The callers decide
        // whether that is a failure.
        if (shaped.headers.empty() || shaped.rows.empty())
            continue;
        total_rows += shaped.rows.size();
        chosen.push_back(ChosenSheet{index, choice, std::move(shaped)});
    }
    // The limit holds for the chosen sheets together, and reaching it exactly is allowed: with a
    // limit of 1,000, two sheets of 600 rows are refused.
    if (total_rows > max_rows)
        return fail("This data has more than {} rows; split it into smaller files", max_rows);

    auto transaction = TRY(or_save_err(Transaction::begin(connection)));
    // Read once, so all tables of one import carry the same creation time.
    const std::int64_t now = now_ms(clock);
    RowCounter counter(progress);
    for (const ChosenSheet& sheet : chosen)
        TRY(write_sheet(connection, dataset_id, now, file_name, sheets, sheet, counter));
    TRY(or_save_err(transaction.commit()));
    SheetsWritten written;
    written.tables = chosen.size();
    written.rows = counter.rows();
    return written;
}

// SQLite treats names that differ only in ASCII case as the same, so both sides are lowered.
// sqlite_master also lists indexes, views and triggers, whose names could clash with a new
// table's.
Result<bool> table_name_taken(Connection& connection, std::string_view name) {
    auto count = TRY(connection.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE lower(name) = lower(?1)", name));
    return count > 0;
}

Status find_links(Connection& connection, std::int64_t dataset_id) {
    // Links that were only inferred are dropped and worked out anew, so the search can be repeated
    // after each import. Confirmed ones stay.
    TRY(
        connection.execute("DELETE FROM x_links WHERE confirmed = 0 AND table_id IN "
                           "(SELECT id FROM x_tables WHERE dataset_id = ?1)",
                           dataset_id));
    auto tables = TRY(connection.query_all(
        "SELECT id, sql_name FROM x_tables WHERE dataset_id = ?1",
        [](Statement& row) -> Result<LinkTable> {
            LinkTable table;
            table.id = TRY(row.get<std::int64_t>(0));
            table.name = TRY(row.get<std::string>(1));
            return table;
        },
        dataset_id));
    for (LinkTable& table : tables) {
        table.columns = TRY(connection.query_all(
            "SELECT sql_name, kind, json_extract(profile, '$.filled'), "
            "json_extract(profile, '$.distinct') FROM x_columns WHERE table_id = ?1",
            [](Statement& row) -> Result<LinkColumn> {
                LinkColumn column;
                column.name = TRY(row.get<std::string>(0));
                column.kind = TRY(row.get<std::string>(1));
                // json_extract gives null for a missing entry or a missing profile, which is read
                // as 0.
                column.filled = TRY(row.get<std::optional<std::int64_t>>(2)).value_or(0);
                column.distinct = TRY(row.get<std::optional<std::int64_t>>(3)).value_or(0);
                return column;
            },
            table.id));
    }

    for (const LinkTable& from : tables) {
        for (const LinkTable& to : tables) {
            if (&from == &to)
                continue;
            for (const LinkColumn& column : from.columns) {
                // An empty column has nothing to compare, and kinds other than text and integer
                // are not used for links.
                if (column.filled <= 0 || (column.kind != "text" && column.kind != "integer"))
                    continue;
                auto key = std::find_if(
                    to.columns.begin(), to.columns.end(), [&](const LinkColumn& candidate) {
                        // A key must be of the same kind and unique, which shows in as many
                        // distinct values as filled ones: 50 filled with 50 distinct qualifies, 50
                        // with 49 does not.
                        return candidate.kind == column.kind && candidate.filled > 0 &&
                               candidate.filled == candidate.distinct &&
                               names_match(column.name, candidate.name, to.name);
                    });
                // Two tables that each number their own rows in "id" would match by name and often
                // by value too, without having anything to do with each other.
                if (key == to.columns.end() || (column.name == "id" && key->name == "id"))
                    continue;
                // Checked last because it runs a query over both tables, while the tests before it
                // need only what is already in memory.
                if (TRY(coverage(connection, from, column, to, *key)) < k_link_coverage)
                    continue;
                // A confirmed link may already stand for this column. OR IGNORE skips a row that
                // would break a uniqueness constraint instead of failing the whole import.
                TRY(connection.execute(
                    "INSERT OR IGNORE INTO x_links (table_id, column_name, ref_table_id, "
                    "ref_column) VALUES (?1, ?2, ?3, ?4)",
                    from.id, column.name, to.id, key->name));
            }
        }
    }
    return ok();
}

// ---- documents and pictures -------------------------------------------------------------------

Result<ImportedDocument> import_document(Connection& connection, const platform::Clock& clock,
                                         const ImportTarget& target, std::string_view name,
                                         const docs::ReadDocument& document,
                                         std::span<const SheetChoice> choices,
                                         const ImportProgress& progress) {
    auto transaction = TRY(or_save_err(Transaction::begin(connection)));
    ImportedDocument imported;
    imported.dataset_id = TRY(or_save_err(begin_dataset(connection, clock, target)));

    const std::vector<docs::Passage> passages = docs::passages(document.pages);
    // A document without text gets no document row, and its document_id keeps its initial value;
    // its tables can still be imported.
    if (!passages.empty()) {
        TRY(or_save_err(connection.execute(
            "INSERT INTO x_documents (dataset_id, name, kind, pages, unit, chars, described, "
            "created_at) VALUES (?1, ?2, 'document', ?3, ?4, ?5, 1, ?6)",
            imported.dataset_id, name, highest_page(document.pages), document.unit,
            total_characters(document.pages), now_ms(clock))));
        // Read before the passages are inserted, since those inserts change the last row id.
        imported.document_id = connection.last_insert_rowid();
        TRY(or_save_err(
            write_passages(connection, imported.document_id, name_context(name), passages)));
    }

    const SheetsWritten written =
        TRY(write_sheets(connection, clock, imported.dataset_id, name, document.tables, choices,
                         target.max_rows, progress));
    if (written.tables > 0)
        TRY(or_save_err(find_links(connection, imported.dataset_id)));
    // Text or tables alone are enough. With neither, leaving without the commit undoes what
    // begin_dataset wrote.
    if (passages.empty() && written.tables == 0)
        return Error("Nothing to add: no text, and no tables were chosen");
    TRY(or_save_err(transaction.commit()));
    if (progress)
        progress(written.rows);
    return imported;
}

Result<ImportedDocument> import_image(Connection& connection, const platform::Clock& clock,
                                      const ImportTarget& target, std::string_view name,
                                      std::string_view stored_file) {
    auto transaction = TRY(or_save_err(Transaction::begin(connection)));
    ImportedDocument imported;
    imported.dataset_id = TRY(or_save_err(begin_dataset(connection, clock, target)));
    // A picture starts with no characters, no passages and `described` at 0. set_document_text
    // later gives it its text and sets the mark to 1.
    TRY(or_save_err(connection.execute(
        "INSERT INTO x_documents (dataset_id, name, kind, file, chars, described, created_at) "
        "VALUES (?1, ?2, 'image', ?3, 0, 0, ?4)",
        imported.dataset_id, name, stored_file, now_ms(clock))));
    imported.document_id = connection.last_insert_rowid();
    TRY(or_save_err(transaction.commit()));
    return imported;
}

// Begins no transaction, so the caller must hold one if the passages are to be stored all or not
// at all. Positions count from 0 in the order given, and each row carries the same context.
Status write_passages(Connection& connection, std::int64_t document_id, std::string_view context,
                      std::span<const docs::Passage> passages) {
    auto insert = TRY(
        connection.prepare("INSERT INTO x_passages (document_id, page, position, text, context) "
                           "VALUES (?1, ?2, ?3, ?4, ?5)"));
    for (std::size_t position = 0; position < passages.size(); ++position) {
        const docs::Passage& passage = passages[position];
        TRY(insert.bind_all(document_id, passage.page, position, passage.text, context));
        TRY(insert.run());
        TRY(insert.reset());
    }
    return ok();
}

Status set_document_text(Connection& connection, const platform::Clock& clock,
                         std::int64_t document_id, std::string_view text) {
    auto transaction = TRY(Transaction::begin(connection));
    // The new text replaces the old, so earlier passages go first; otherwise both would be found
    // in a search.
    TRY(connection.execute("DELETE FROM x_passages WHERE document_id = ?1", document_id));
    // The text comes without pages, so its unit has none.
    const docs::Unit unit{std::nullopt, std::string(text)};
    const std::vector<docs::Passage> passages = docs::passages(std::span(&unit, 1));
    // A missing document is answered here, before its passages would fail on their foreign key
    // with a message that tells the user nothing.
    auto name = TRY(connection.query_value<std::string>(
        "SELECT name FROM x_documents WHERE id = ?1", document_id));
    TRY(write_passages(connection, document_id, name_context(name), passages));
    auto changed =
        TRY(connection.execute("UPDATE x_documents SET chars = ?2, described = 1 WHERE id = ?1",
                               document_id, platform::count_characters(text)));
    if (changed == 0)
        return Error(std::string(platform::sqlite::k_no_rows));
    // Raises the dataset's version as an import into it does, since its content has changed.
    TRY(
        connection.execute("UPDATE x_datasets SET version = version + 1, updated_at = ?2 "
                           "WHERE id = (SELECT dataset_id FROM x_documents WHERE id = ?1)",
                           document_id, now_ms(clock)));
    // The old passages' removal, the new ones, the character count and the version take effect
    // together or not at all.
    return transaction.commit();
}

// "notes.v2.pdf" gives "notes.v2". A name without a dot, or with its only dot in front as in
// ".profile", is kept whole, so a name that is not empty never yields an empty context.
std::string name_context(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string(name);
    return std::string(name.substr(0, dot));
}

}  // namespace talvoria::data::store
