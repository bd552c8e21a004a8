#pragma once

// What the readers of spreadsheets share (attachments_xlsx, attachments_xlsb, attachments_ods,
// attachments_xls): each format's sheet source behind `Workbook`, the cells of a sheet and the
// text of a workbook, the numbers and dates as spreadsheet programs show them, and a streaming XML
// parser over a zip archive's entries.
//
// A sheet is kept as the cells it stores, never as a grid: a workbook may store one cell at A1 and
// one at the last cell of the sheet, or repeat an empty row a million times, and neither may cost
// more than the cells themselves. Cells are also kept only until the text they would give is
// longer than the cut `read` applies, so a huge sheet costs no more than the text that survives.

#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "documents/attachments.hpp"
#include "documents/attachments_workbook.hpp"
#include "platform/kept.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"

namespace talvoria::attachments::sheets {

// The cells of one sheet that hold a value, with the range they span. Positions are 0-based.
class SheetCells {
public:
    // `room`: how many characters of cell text may still be kept.
    explicit SheetCells(std::size_t room) : m_room(room) {}

    // Widens the used range by a block of cells holding a value.
    void cover(std::uint64_t row, std::uint64_t column, std::uint64_t rows, std::uint64_t columns) {
        m_any = true;
        m_first_row = std::min(m_first_row, row);
        m_first_column = std::min(m_first_column, column);
        m_last_row = std::max(m_last_row, row + rows - 1);
        m_last_column = std::max(m_last_column, column + columns - 1);
    }

    // Whether the kept cells already give more text than can survive the cut.
    bool full() const { return m_room == 0; }

    void keep(std::uint64_t row, std::uint64_t column, const std::string& text) {
        if (full())
            return;
        auto characters = platform::count_characters(text);
        m_room = characters >= m_room ? 0 : m_room - characters;
        m_cells.push_back({row, column, text});
    }

    // One value without repeats.
    void add(std::uint64_t row, std::uint64_t column, std::string text) {
        if (text.empty())
            return;
        cover(row, column, 1, 1);
        keep(row, column, text);
    }

    // The sheet's heading and row lines, stopping once they hold more than `limit` characters.
    std::string render(std::string_view name, std::size_t limit, std::size_t& characters);

private:
    struct Cell {
        std::uint64_t row;
        std::uint64_t column;
        std::string text;
    };

    std::vector<Cell> m_cells;
    std::size_t m_room;
    bool m_any = false;
    std::uint64_t m_first_row = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t m_first_column = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t m_last_row = 0;
    std::uint64_t m_last_column = 0;
};

// The text of a whole workbook, sheet after sheet.
class WorkbookText {
public:
    bool full() const { return m_characters > k_text_limit; }
    // A sheet may keep cells until they alone would pass the cut.
    SheetCells new_sheet() const {
        return SheetCells(full() ? 0 : k_text_limit + 1 - m_characters);
    }

    void add(std::string_view name, SheetCells& cells) {
        if (full())
            return;
        m_text += cells.render(name, k_text_limit, m_characters);
        m_text += '\n';
        m_characters += 1;
    }

    std::string take() { return std::move(m_text); }

private:
    std::string m_text;
    std::size_t m_characters = 0;
};

// About what one entry of a map or a set costs, for charging it to a budget.
inline constexpr std::uint64_t k_map_entry_bytes = 64;

// The shared strings of a workbook. A table may hold millions of strings, most of them short or
// empty, so they are copied into large blocks with one view each, and neither the views nor the
// blocks ever move: what the table costs is what it holds, without the spare room and the copies of
// a list that grows by doubling. Each string is charged to `kept` as it is added.
class StringTable {
public:
    explicit StringTable(platform::KeptBudget& kept) : m_kept(&kept) {}
    StringTable(StringTable&&) = default;
    StringTable& operator=(StringTable&&) = default;

    // Adds `text` unless the budget is spent.
    void add(std::string_view text);
    std::size_t size() const { return m_views.size(); }
    std::string_view operator[](std::size_t index) const { return m_views[index]; }

private:
    platform::KeptBudget* m_kept;
    std::deque<std::string_view> m_views;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_free = nullptr;
    std::size_t m_room = 0;
};

// What a growing list of `T` may hold per entry while it moves to a larger place: its entries,
// the spare room of doubling and the old place, about three entries each.
template <typename T>
inline constexpr std::uint64_t k_listed_bytes = 3 * sizeof(T);

// ---- numbers and dates --------------------------------------------------------------------------

// Up to 15 significant digits, the precision spreadsheet programs show: 12, 1.5, 0.3, 1e+20.
std::string number_text(double value);

std::optional<double> parse_number(std::string_view text);

// "HH:MM:SS".
std::string time_text(std::int64_t seconds);

// A serial day number (days since the workbook's epoch, the time of day as the fraction) as
// "YYYY-MM-DD", "HH:MM:SS" or both.
std::string serial_text(double serial, bool date1904, ValueShape shape);

// What a number format code shows: a date when it has year, day or month codes, a time when it
// has hour or second codes, a duration when its only time codes are elapsed ones ("[h]:mm").
// Quoted text, escaped characters and colours in brackets do not count.
ValueShape shape_of_format(std::string_view code);

ValueShape shape_of_builtin_format(std::uint32_t id);

// ---- streaming XML ------------------------------------------------------------------------------

using Attributes = const XML_Char**;

// The element or attribute name without its namespace prefix.
std::string_view local_name(const char* name);

std::optional<std::string_view> attribute(Attributes attributes, std::string_view name);

// A repeat count: the attribute's number, 1 when it is missing or not a positive number, and at
// most `largest`.
std::uint64_t count_attribute(Attributes attributes, std::string_view name, std::uint64_t largest);

// A handler of one XML part, fed as the zip reader inflates it.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void open(std::string_view name, Attributes attributes) = 0;
    virtual void close(std::string_view name) = 0;
    virtual void text(std::string_view text) = 0;
    // Pauses the parse after the current element: `parse_part` then ends early, and a
    // `PartParser` waits until it is run again.
    virtual bool done() const { return false; }
};

// The parse of one XML part, inflated from the zip entry as the parser needs it, that can pause
// when its handler is done and go on later from there. Document type declarations are refused, so
// that no entity can expand, and so is a single tag, comment or instruction longer than
// `k_markup_limit` (an attribute value of a gigabyte), which the parser would hold whole. What it
// keeps between runs is the parser's and the inflater's own state, never the part.
inline constexpr std::uint64_t k_markup_limit = 8ull * 1024 * 1024;

class PartParser {
public:
    static Result<std::unique_ptr<PartParser>> open(const ZipArchive& archive,
                                                    std::string_view entry, XmlHandler& handler);
    ~PartParser();
    PartParser(const PartParser&) = delete;
    PartParser& operator=(const PartParser&) = delete;

    // Parses on until the handler is done or the part ends. Fails with the XML parser's reason,
    // its line and the entry's name, and then fails the same way on every later run.
    Status run();
    // Whether the part has been parsed to its end.
    bool ended() const { return m_ended; }

private:
    PartParser(ZipArchive::Entry entry, std::string_view name, XmlHandler& handler);
    std::string failure() const;

    ZipArchive::Entry m_entry;
    std::string m_name;
    XmlHandler& m_handler;
    XML_Parser m_parser = nullptr;
    bool m_doctype = false;
    // Bytes handed to the parser since it last reported something. The parser holds a tag, a
    // comment or an instruction whole until it ends, so this is what it holds unparsed.
    std::uint64_t m_unreported = 0;
    bool m_suspended = false;
    bool m_input_ended = false;
    bool m_ended = false;
    std::optional<std::string> m_failure;
};

// Feeds the zip entry `entry` to `handler` as it is inflated, until the handler is done or the
// part ends (see `PartParser`).
Status parse_part(const ZipArchive& archive, std::string_view entry, XmlHandler& handler);

// ---- the kinds of workbook ----------------------------------------------------------------------

// One opened workbook of one format.
class SheetSource {
public:
    virtual ~SheetSource() = default;
    virtual const std::vector<std::string>& names() const = 0;
    virtual bool date1904() const = 0;
    virtual Status read(std::size_t index, WorkbookCells& cells) const = 0;
};

// A workbook whose sheets are parts of a zip archive sharing one string table and one list of cell
// shapes (xlsx, xlsm, xlsb); each format reads its own sheet parts.
class ZippedWorkbook : public SheetSource {
public:
    ZippedWorkbook(const ZipArchive& archive, std::vector<std::string> names,
                   std::vector<std::string> parts, bool date1904, StringTable strings,
                   std::vector<ValueShape> shapes)
        : m_archive(archive),
          m_names(std::move(names)),
          m_parts(std::move(parts)),
          m_date1904(date1904),
          m_strings(std::move(strings)),
          m_shapes(std::move(shapes)) {
        // Spreadsheet programs give every sheet a part of its own. A sheet naming the part of an
        // earlier one is not read: thousands of sheets on one large part would otherwise parse
        // it thousands of times.
        std::unordered_set<std::string_view> taken;
        m_shared.reserve(m_parts.size());
        for (const auto& part : m_parts)
            m_shared.push_back(!part.empty() && !taken.insert(part).second);
    }

    const std::vector<std::string>& names() const final { return m_names; }
    bool date1904() const final { return m_date1904; }

    Status read(std::size_t index, WorkbookCells& cells) const final {
        if (m_parts[index].empty())
            return fail("The sheet {} has no part in this workbook.", m_names[index]);
        if (m_shared[index])
            return fail("The sheet {} shares its part with an earlier sheet.", m_names[index]);
        return read_part(m_parts[index], cells);
    }

protected:
    virtual Status read_part(const std::string& part, WorkbookCells& cells) const = 0;

    const ZipArchive& m_archive;
    std::vector<std::string> m_names;
    std::vector<std::string> m_parts;
    std::vector<bool> m_shared;  // the sheet's part is an earlier sheet's
    bool m_date1904;
    StringTable m_strings;
    std::vector<ValueShape> m_shapes;
};

// An Office Open XML workbook (xlsx, xlsm) from its zip archive.
Result<std::unique_ptr<SheetSource>> open_office_workbook(const ZipArchive& archive);

// A binary Office workbook (xlsb) from its zip archive.
Result<std::unique_ptr<SheetSource>> open_binary_workbook(const ZipArchive& archive);

// An OpenDocument spreadsheet (ods) from its zip archive.
Result<std::unique_ptr<SheetSource>> open_open_document(const ZipArchive& archive);

// An Excel 97-2003 workbook (xls) read through freexl in the sheet reader program (`reader`),
// never in this process: the program hands back every sheet's name and cells at once. A crash
// there, a program still busy after `limit` (then stopped) or an answer that does not hold
// together gives "the workbook is damaged"; a workbook the library refuses gives its reason.
Result<std::unique_ptr<SheetSource>> open_legacy_workbook(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& reader,
    std::chrono::milliseconds limit = k_pdf_reader_limit);
// The workbook at `path`, through the sheet reader built beside the application.
Result<std::unique_ptr<SheetSource>> open_legacy_workbook(const std::filesystem::path& path);

// The sheet reader program built beside the application.
std::filesystem::path sheet_reader_program();

// The workbook in the sheet reader's answer (see helpers/sheet_reader/main.cpp).
Result<std::unique_ptr<SheetSource>> legacy_workbook_of_answer(std::string_view answer);

// The relationships of an Office package part ("xl/_rels/workbook.xml.rels") whose ids are
// `wanted`: target by id. Every relationship the part lists is charged to `kept`; past it the
// workbook is refused as too big.
using Relations = std::map<std::string, std::string, std::less<>>;
Result<Relations> read_relations(const ZipArchive& archive, std::string_view entry,
                                 std::span<const std::string> wanted, platform::KeptBudget& kept);

// A relationship target of the workbook part inside the package: relative to "xl/", or absolute
// from the root.
std::string part_path(std::string_view target);

}  // namespace talvoria::attachments::sheets
