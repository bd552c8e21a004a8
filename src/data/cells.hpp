#pragma once

// The values of imported grids and the rules that type them. A table file arrives as rows of
// untyped cells: a text file gives only texts, a workbook numbers, booleans, texts and dates, and
// one column may mix them all. This module reads those cells as booleans, numbers (either decimal
// mark, grouping, currency markers, percent, parentheses for negatives) and dates (day first or
// month first, many written forms, workbook serials), decides each column's kind by thresholds and
// votes, converts each cell to the SQL value of its column and makes safe SQL names.
//
// The rules are pure: no file, database or thread is touched. Readings never fail; a cell that
// does not read gives nothing. The table file reader at the end (cells_read.cpp) is the one part
// that reads files: delimited text in any common encoding and spreadsheet workbooks, into sheets.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace talvoria::data::cells {

// One value of a grid. A file's readers hand over millions of them, so a cell holds no text of its
// own: a text is a view into storage that its sheet keeps (`CellTexts`), or into any text that
// outlives the cell, such as a literal.
class Cell {
public:
    enum class Type : std::uint8_t { Empty, Text, Number, Bool, DateTime };

    Cell() = default;
    static Cell of_text(std::string_view text);
    static Cell of_number(double value);
    static Cell of_bool(bool value);
    // `canonical` is a date "YYYY-MM-DD" or a date and time "YYYY-MM-DD HH:MM:SS".
    static Cell of_date_time(std::string_view canonical);

    Type type() const { return m_type; }
    // The text of a Text or DateTime cell; empty for the others.
    std::string_view text() const {
        return m_type == Type::Text || m_type == Type::DateTime
                   ? std::string_view(m_payload.characters, m_size)
                   : std::string_view();
    }
    double number() const { return m_type == Type::Number ? m_payload.number : 0.0; }
    bool boolean() const { return m_type == Type::Bool && m_payload.flag; }

    // Neither Empty nor a Text that is blank once trimmed. Every rule that counts cells counts
    // these only.
    bool non_empty() const;

    // The cell as the user sees it: "" for Empty, a Text trimmed, "TRUE" or "FALSE", a DateTime's
    // text, and a number as its integer digits or in fixed notation without trailing zeros.
    std::string shown() const;

private:
    union Payload {
        const char* characters;
        double number;
        bool flag;
    };

    Payload m_payload{.characters = nullptr};
    std::uint32_t m_size = 0;
    Type m_type = Type::Empty;
};

using Row = std::vector<Cell>;

// The texts that a sheet's cells view. Texts are copied into large blocks, so that a workbook of a
// million short strings costs a million copies but not a million allocations; a whole text (a
// file's decoded contents) can be kept as it is, for cells that view pieces of it.
class CellTexts {
public:
    CellTexts() = default;
    CellTexts(CellTexts&&) = default;
    CellTexts& operator=(CellTexts&&) = default;

    // A lasting copy of `text`.
    std::string_view keep(std::string_view text);
    // Keeps `text` itself and answers a view of it that lasts as long as this storage.
    std::string_view adopt(std::string text);
    // Takes over every text that `other` keeps; their views stay valid.
    void take(CellTexts&& other);

private:
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_free = nullptr;
    std::size_t m_room = 0;
    std::vector<std::unique_ptr<std::string>> m_adopted;
};

// One grid: a workbook's worksheet or a text file. Rows may differ in length; a missing cell
// behaves as Empty. A sheet moves but is never copied, since its cells view its own texts.
struct Sheet {
    std::string name;
    std::vector<Row> rows;
    CellTexts texts;
};

// The kind of an imported column.
class Kind {
public:
    enum Value : std::uint8_t { Integer, Number, Money, Percent, Date, DateTime, Bool, Text };

    constexpr Kind(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // Exactly one of the eight names, letter case included.
    static std::optional<Kind> from_name(std::string_view name);

    // "integer", "number", "money", "percent", "date", "datetime", "bool" or "text": the name kept
    // in the catalogue and sent to the page.
    std::string_view name() const;
    // The type of the column in the data table: "INTEGER", "REAL" or "TEXT".
    std::string_view sql_type() const;
    bool numeric() const { return m_value <= Percent; }
    bool dated() const { return m_value == Date || m_value == DateTime; }

private:
    Value m_value;
};

// What detection decided about one column.
struct Detected {
    std::size_t unreadable = 0;  // examined non-empty cells that do not read as `kind`
    Kind kind = Kind::Text;
    bool day_first = true;       // for the date kinds; true for every other kind
    bool decimal_comma = false;  // for the numeric kinds; false for every other kind
};

struct ParsedNumber {
    double value = 0;
    bool money = false;
    bool percent = false;
};

// The most columns a sheet of an import keeps; cells further right are ignored.
inline constexpr std::size_t k_max_columns = 300;

// ---- readers ----------------------------------------------------------------------------------

// "true", "yes", "t", "y" and "false", "no", "f", "n", in any letter case; nothing else (not 1 or
// 0).
std::optional<bool> parse_bool(std::string_view text);

// A number as people write it: with the decimal comma or point, grouping marks and spaces before
// the decimal mark, a currency marker before or after, a percent sign (12% gives 12), a sign or
// parentheses for negatives and an exponent.
std::optional<ParsedNumber> parse_number(std::string_view text, bool decimal_comma);

// "YYYY-MM-DD" for a real day of the years 1900 to 2200.
std::optional<std::string> ymd(std::int64_t year, std::int64_t month, std::int64_t day);
// The year of a token of two digits (00 to 69 are 2000 to 2069, 70 to 99 are 1970 to 1999) or
// four.
std::optional<int> year_of(std::string_view token);
// The month (1 to 12) of an English month name or its beginning of three letters or more.
std::optional<int> month_of(std::string_view token);

// "HH:MM:SS" of a written time: seconds and their fractions optional, "am" or "pm", a trailing
// "Z" or a "+" offset ignored.
std::optional<std::string> split_time(std::string_view text);
// "YYYY-MM-DD" of a written date without time; numeric dates whose day and month could be either
// way round are read as `day_first` says, unless only the other way gives a real day.
std::optional<std::string> parse_date_only(std::string_view text, bool day_first);
// A canonical date, with its time when one was written and it is not midnight.
std::optional<std::string> parse_date(std::string_view text, bool day_first);

// The canonical date of a workbook's date serial, counted in days from 1899-12-30 with the time
// of day as the fraction; serials from 1 up to 9999-12-31 only.
std::optional<std::string> excel_serial_date(double serial);

// Whether a row is a total line: its first non-empty cell is a text such as "Total", "Grand
// total: 2024" or "Sum 3".
bool is_total_row(std::span<const Cell> row);

// ---- column typing ----------------------------------------------------------------------------

// The kind of a column from its cells (missing cells passed as Empty). `day_first` given fixes the
// reading of numeric dates; otherwise the column's texts vote on it. Always decides, text at the
// end.
Detected detect(std::span<const Cell> cells, std::optional<bool> day_first);

// The SQL value of a cell in a column of the detected kind.
struct SqlNull {
    bool operator==(const SqlNull&) const = default;
};
struct Unreadable {
    bool operator==(const Unreadable&) const = default;
};
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string, Unreadable>;

SqlValue convert(const Cell& cell, const Detected& detected);

// ---- names ------------------------------------------------------------------------------------

// A name that SQL takes without quotes: lower-case ASCII letters, digits and single "_", never
// starting with a digit, with SQLite's "sqlite_" or the catalogue's "x_", or being a keyword.
std::string sql_name(std::string_view text);

// `base`, or the first of "{base}_2", "{base}_3", … that `taken` says is free.
std::string unique_name(std::string_view base, const std::function<bool(std::string_view)>& taken);

// ---- reading table files ----------------------------------------------------------------------

// The largest table file that is read: 512 MiB.
inline constexpr std::uint64_t k_table_file_limit = 536'870'912;

// The sheets of a table file: one for a delimited text file ("csv", "tsv", "txt", named after the
// file's stem), one per worksheet holding data for a workbook ("xlsx", "xlsm", "xlsb", "xls",
// "ods"). Fails with a sentence for the user. Blocking work that may take long on big files.
Result<std::vector<Sheet>> read_file(const std::filesystem::path& path);

// The text of a delimited text file's bytes: UTF-16 after its byte order mark, else UTF-8 (its
// byte order mark dropped), else Windows-1252. Every byte sequence decodes.
std::string decode(std::string bytes);

// The one sheet of a delimited text file's bytes, named `name`: decoded, its delimiter sniffed and
// its lines split into rows of text cells. Every byte sequence reads.
// A table that would keep more than its budget of rows and cells is refused with "This
// spreadsheet is too big to read."; a row keeps only the fields that a sheet's columns can use.
Result<Sheet> read_text(std::string bytes, std::string name);

// The delimiter that splits the first 20 non-blank lines most consistently: ",", ";", tab or "|",
// and "," when none splits them.
char sniff_delimiter(std::string_view text);

// The worksheets of a workbook that hold data, read as cells.
Result<std::vector<Sheet>> read_workbook(const std::filesystem::path& path);

}  // namespace talvoria::data::cells
