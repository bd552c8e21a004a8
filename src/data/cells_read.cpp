// Table files read into sheets: delimited text decoded, sniffed and parsed by our own reader, and
// workbooks read through the attachments' workbook reader with each stored value made a cell.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "data/cells.hpp"
#include "documents/attachments.hpp"
#include "documents/attachments_workbook.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/kept.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace talvoria::data::cells {

namespace {

constexpr std::array<char, 4> k_delimiters = {',', ';', '\t', '|'};

// The most of one field's or cell's text that a sheet keeps, as the attachment readers do.
constexpr std::size_t k_cell_text_bytes = attachments::k_cell_text_bytes;
// What the rows and cells of a text table may keep besides the text they view; a file that needs
// more (a line of a billion fields is cut, but a billion lines are not) is refused.
constexpr std::uint64_t k_text_grid_budget = 3ull << 29;

// A workbook can describe far more than memory holds: one value repeated over every row and column
// of a sheet takes a few bytes of XML, and one shared string shown in a million cells is a million
// copies. What the grids of a workbook keep, cells, rows and texts alike, is charged to this
// budget; past it the reading stops and the workbook is refused.
constexpr std::uint64_t k_workbook_grid_budget = 1ull << 30;

bool is_blank(std::string_view text) {
    for (platform::Character character : platform::characters(text)) {
        if (!platform::is_white_space(character.code_point))
            return false;
    }
    return true;
}

// ---- delimited text -----------------------------------------------------------------------------

// The parse of a text, or of a range of it, into rows. A field is a view into the text while it is
// a contiguous piece of it, which most fields are; a field that quotes change (a doubled quote,
// text after a closing quote) is copied into a buffer and kept in the parse's own storage. A parse
// can go on where it stopped, with the rest of the text.
class TextTable {
public:
    TextTable(std::string_view text, char delimiter, platform::KeptBudget& kept)
        : m_text(text), m_delimiter(delimiter), m_kept(kept) {}

    // Reads the text from `at` up to `to`. `last` when `to` is the text's end: a row still open
    // there is closed.
    void parse(std::size_t at, std::size_t to, bool last) {
        const std::size_t size = m_text.size();
        // One row per line is the usual shape; reserving for it saves moving a million rows as
        // the list grows.
        const auto lines = static_cast<std::size_t>(
            std::count(m_text.begin() + static_cast<std::ptrdiff_t>(at),
                       m_text.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
        if (!m_kept.charge((lines + 1) * sizeof(Row)))
            return;
        m_rows.reserve(m_rows.size() + lines + 1);
        while (at < to && !m_kept.spent()) {
            char character = m_text[at];
            if (m_quoted) {
                if (character == '"') {
                    if (at + 1 < size && m_text[at + 1] == '"') {
                        append(at, 1);
                        at += 2;
                    } else {
                        // The next character, if any, is read outside the quotes.
                        m_quoted = false;
                        at += 1;
                    }
                    continue;
                }
                auto end = m_text.find('"', at);
                if (end == std::string_view::npos || end > to)
                    end = to;
                append(at, end - at);
                at = end;
                continue;
            }
            if (character == '"') {
                if (is_blank(field())) {
                    clear_field(at + 1);
                    m_quoted = true;
                } else {
                    append(at, 1);
                }
                at += 1;
            } else if (character == m_delimiter) {
                end_field(at + 1);
                at += 1;
            } else if (character == '\n' || character == '\r') {
                at += character == '\r' && at + 1 < size && m_text[at + 1] == '\n' ? 2 : 1;
                end_field(at);
                end_row();
            } else {
                auto end = at + 1;
                while (end < to && !special(m_text[end]))
                    ++end;
                append(at, end - at);
                at = end;
            }
        }
        if (last && (!field().empty() || !m_row.empty())) {
            end_field(size);
            end_row();
        }
    }

    // Whether the parse stands where a fresh one would start: at a row's beginning, outside
    // quotes.
    bool at_row_start() const {
        return !m_quoted && !m_buffered && m_begin == m_end && m_row.empty();
    }

    // How many rows it has read.
    std::size_t rows() const { return m_rows.size(); }

    // Moves the rows read, and the texts they view, to the end of `sheet`.
    void move_to(Sheet& sheet) {
        std::move(m_rows.begin(), m_rows.end(), std::back_inserter(sheet.rows));
        m_rows.clear();
        sheet.texts.take(std::move(m_texts));
    }

private:
    bool special(char character) const {
        return character == m_delimiter || character == '"' || character == '\n' ||
               character == '\r';
    }

    std::string_view field() const {
        return m_buffered ? std::string_view(m_buffer) : m_text.substr(m_begin, m_end - m_begin);
    }

    // The field stops growing at what a cell keeps; the rest of it is read past.
    void append(std::size_t at, std::size_t length) {
        const std::size_t kept = m_buffered ? m_buffer.size() : m_end - m_begin;
        if (m_field_cut)
            return;
        if (kept + length > k_cell_text_bytes) {
            auto piece = m_text.substr(at, k_cell_text_bytes - kept);
            length = piece.size() - platform::incomplete_tail(piece);
            m_field_cut = true;
        }
        if (!m_buffered) {
            if (m_begin == m_end) {
                m_begin = at;
                m_end = at + length;
                return;
            }
            if (m_end == at) {
                m_end += length;
                return;
            }
            m_buffer.assign(m_text.substr(m_begin, m_end - m_begin));
            m_buffered = true;
        }
        m_buffer.append(m_text.substr(at, length));
    }

    // Starts an empty field at `next`.
    void clear_field(std::size_t next) {
        m_buffered = false;
        m_field_cut = false;
        m_buffer.clear();
        m_begin = m_end = next;
    }

    // A row keeps its first `k_max_columns` fields, which are all that a sheet's columns use.
    // Of the fields past them it keeps the first that holds something, so that the row still
    // counts as holding data, and still reads as a total row, as it would whole.
    void end_field(std::size_t next) {
        Cell cell = Cell::of_text(field());
        bool keep =
            m_row.size() < k_max_columns || (m_row.size() == k_max_columns && cell.non_empty());
        if (keep) {
            if (m_buffered && m_kept.charge(m_buffer.size()))
                cell = Cell::of_text(m_texts.keep(m_buffer));
            m_row.push_back(cell);
        }
        clear_field(next);
    }

    void end_row() {
        auto width = m_row.size();
        m_kept.charge(m_row.capacity() * sizeof(Cell));
        m_rows.push_back(std::move(m_row));
        m_row = Row();
        m_row.reserve(width);
    }

    std::string_view m_text;
    char m_delimiter;
    platform::KeptBudget& m_kept;
    std::vector<Row> m_rows;
    CellTexts m_texts;
    Row m_row;
    bool m_quoted = false;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_buffered = false;
    bool m_field_cut = false;
    std::string m_buffer;
};

// A text at least this long is parsed in pieces on several threads.
constexpr std::size_t k_parallel_parse_bytes = 1 << 20;

// Where each of about `pieces` pieces of the text begins: the text's start, then the start of the
// line that follows each even share of it.
std::vector<std::size_t> piece_starts(std::string_view text, std::size_t pieces) {
    std::vector<std::size_t> starts{0};
    for (std::size_t piece = 1; piece < pieces; ++piece) {
        const std::size_t line_end = text.find('\n', piece * text.size() / pieces);
        if (line_end == std::string_view::npos)
            break;
        if (line_end + 1 > starts.back() && line_end + 1 < text.size())
            starts.push_back(line_end + 1);
    }
    return starts;
}

// Parses the text into the sheet's rows. A long text is cut at line ends into pieces that are
// parsed at once, each as if a row began there. That holds where the piece before ends outside
// quotes at a row's end; where it does not (a quoted field over several lines), that piece's
// parse goes on over the rest of the text, and the pieces after it are dropped.
Status parse_text(std::string_view text, char delimiter, Sheet& sheet) {
    platform::KeptBudget kept(k_text_grid_budget);
    // A text of more lines than the sheet could list is refused before any row is made.
    const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    if ((lines + 1) * sizeof(Row) > k_text_grid_budget / 2)
        return Error(std::string(attachments::k_sheet_too_big));
    const std::vector<std::size_t> starts =
        piece_starts(text, text.size() < k_parallel_parse_bytes
                               ? 1
                               : platform::usable_processors(platform::k_most_spread_threads));
    std::vector<TextTable> tables;
    tables.reserve(starts.size());
    for (std::size_t piece = 0; piece < starts.size(); ++piece)
        tables.emplace_back(text, delimiter, kept);
    auto end_of = [&](std::size_t piece) {
        return piece + 1 < starts.size() ? starts[piece + 1] : text.size();
    };
    platform::run_spread(starts.size(), platform::k_most_spread_threads, [&](std::size_t piece) {
        tables[piece].parse(starts[piece], end_of(piece), piece + 1 == starts.size());
    });

    std::size_t rows = 0;
    for (const TextTable& table : tables)
        rows += table.rows();
    if (kept.spent() || !kept.charge(rows * sizeof(Row)))
        return Error(std::string(attachments::k_sheet_too_big));
    sheet.rows.reserve(rows);
    for (std::size_t piece = 0; piece < tables.size(); ++piece) {
        const bool next_holds = piece + 1 == tables.size() || tables[piece].at_row_start();
        if (!next_holds)
            tables[piece].parse(end_of(piece), text.size(), true);
        tables[piece].move_to(sheet);
        if (!next_holds)
            break;
    }
    if (kept.spent())
        return Error(std::string(attachments::k_sheet_too_big));
    return ok();
}

std::string file_stem(const std::filesystem::path& path) {
    auto stem = platform::utf8_lossy(path.stem().string());
    return stem.empty() ? "data" : stem;
}

Result<std::vector<Sheet>> read_text_table(const std::filesystem::path& path) {
    auto bytes = platform::read_whole_file(path, k_table_file_limit);
    if (!bytes)
        return fail("Couldn't read this file: {}", bytes.error().message);
    std::vector<Sheet> sheets;
    sheets.push_back(TRY(read_text(std::move(*bytes), file_stem(path))));
    return sheets;
}

// ---- workbooks ----------------------------------------------------------------------------------

// Places a worksheet's values in a grid of rows, at their positions in the sheet, then cuts the
// grid to the used range. Rows keep only the cells up to their last value: a missing cell is
// Empty, so a sheet with one value in its far corner costs one long row, not a full rectangle.
class SheetGrid : public attachments::WorkbookCells {
public:
    SheetGrid(Sheet& sheet, bool date1904, platform::KeptBudget& kept)
        : m_sheet(sheet), m_date1904(date1904), m_kept(kept) {}

    void add_rows(std::uint64_t row, std::uint64_t rows,
                  std::span<const attachments::StoredCell> stored) override {
        m_cells.clear();
        for (const auto& cell : stored)
            m_cells.push_back(cell_of(cell.value));
        for (std::uint64_t offset = 0; offset < rows && !done(); ++offset) {
            for (std::size_t index = 0; index < stored.size() && !done(); ++index)
                place(row + offset, stored[index].column, stored[index].columns, m_cells[index]);
        }
    }

    bool done() const override { return m_kept.spent(); }
    bool too_big() const { return m_kept.spent(); }

    // The grid cut to the used range; false when the sheet holds no value.
    bool finish() {
        if (!m_any)
            return false;
        auto& rows = m_sheet.rows;
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(m_first_row));
        if (m_first_column > 0) {
            for (auto& row : rows) {
                row.erase(row.begin(),
                          row.begin() + static_cast<std::ptrdiff_t>(
                                            std::min<std::uint64_t>(m_first_column, row.size())));
            }
        }
        return true;
    }

private:
    Cell cell_of(const attachments::WorkbookValue& value) {
        using Type = attachments::WorkbookValue::Type;
        switch (value.type) {
            case Type::Number:
                return Cell::of_number(value.number);
            case Type::Text:
            case Type::DurationText:
                return Cell::of_text(keep(value.text));
            case Type::Bool:
                return Cell::of_bool(value.flag);
            case Type::Error:
                return Cell();
            case Type::Serial: {
                if (value.shape == attachments::ValueShape::Duration)
                    return Cell::of_number(value.number);
                // A workbook of the 1904 date system counts from 1904-01-01, its serial 0, which
                // is 1,462 days after 1899-12-30.
                std::optional<std::string> date;
                if (!m_date1904)
                    date = excel_serial_date(value.number);
                else if (value.number >= 0)
                    date = excel_serial_date(value.number + 1462);
                if (!date)
                    return Cell::of_number(value.number);
                return Cell::of_date_time(keep(*date));
            }
            case Type::DateText: {
                auto date = parse_date(value.text, true);
                if (!date)
                    return Cell::of_text(keep(value.text));
                return Cell::of_date_time(keep(*date));
            }
        }
        return Cell();
    }

    // A lasting copy of the text, made once for a text that the reader hands over again from the
    // same place (a shared string that many cells show); the copy is checked to match, since a
    // reader may also reuse one place for the texts of many cells.
    std::string_view keep(std::string_view text) {
        if (text.empty())
            return {};
        // Readers that hand over each text from a place of its own would fill the map with one
        // entry per cell: it is emptied now and then, which costs copies, never memory.
        if (m_copies.size() >= k_remembered_copies)
            m_copies.clear();
        auto [kept, added] = m_copies.try_emplace(text.data());
        if (!added && kept->second.size() == text.size() &&
            std::equal(text.begin(), text.end(), kept->second.begin()))
            return kept->second;
        if (!m_kept.charge(text.size()))
            return {};
        kept->second = m_sheet.texts.keep(text);
        return kept->second;
    }

    // Charges what making `list` `size` long allocates: a list that grows takes twice its room,
    // or the size asked when that is more.
    template <typename T>
    bool charge_growth(const std::vector<T>& list, std::uint64_t size) {
        if (size <= list.capacity())
            return true;
        auto room = std::max<std::uint64_t>(size, 2 * list.capacity());
        return m_kept.charge((room - list.capacity()) * sizeof(T));
    }

    void place(std::uint64_t row, std::uint64_t column, std::uint64_t columns, const Cell& cell) {
        auto& rows = m_sheet.rows;
        if (row >= rows.size()) {
            if (!charge_growth(rows, row + 1))
                return;
            rows.resize(row + 1);
        }
        auto& cells = rows[row];
        auto end = column + columns;
        if (end > cells.size()) {
            if (!charge_growth(cells, end))
                return;
            cells.resize(end);
        }
        std::fill(cells.begin() + static_cast<std::ptrdiff_t>(column),
                  cells.begin() + static_cast<std::ptrdiff_t>(end), cell);
        m_any = true;
        m_first_row = std::min(m_first_row, row);
        m_first_column = std::min(m_first_column, column);
    }

    Sheet& m_sheet;
    bool m_date1904;
    static constexpr std::size_t k_remembered_copies = 65'536;

    platform::KeptBudget& m_kept;
    std::unordered_map<const char*, std::string_view> m_copies;
    std::vector<Cell> m_cells;
    bool m_any = false;
    std::uint64_t m_first_row = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t m_first_column = std::numeric_limits<std::uint64_t>::max();
};

bool holds_data(const Sheet& sheet) {
    return std::any_of(sheet.rows.begin(), sheet.rows.end(), [](const Row& row) {
        return std::any_of(row.begin(), row.end(),
                           [](const Cell& cell) { return cell.non_empty(); });
    });
}

}  // namespace

// ---- entry points -------------------------------------------------------------------------------

std::string decode(std::string bytes) {
    auto unsigned_at = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
    if (bytes.size() >= 2 && ((unsigned_at(0) == 0xFF && unsigned_at(1) == 0xFE) ||
                              (unsigned_at(0) == 0xFE && unsigned_at(1) == 0xFF))) {
        std::string text;
        auto units = platform::as_bytes(bytes).subspan(2);
        if (unsigned_at(0) == 0xFF)
            platform::append_utf16le(text, units);
        else
            platform::append_utf16be(text, units);
        return text;
    }
    std::size_t start = bytes.size() >= 3 && unsigned_at(0) == 0xEF && unsigned_at(1) == 0xBB &&
                                unsigned_at(2) == 0xBF
                            ? 3
                            : 0;
    if (platform::is_valid_utf8(std::string_view(bytes).substr(start))) {
        bytes.erase(0, start);
        return bytes;
    }
    std::string text;
    platform::append_windows_1252(text, platform::as_bytes(bytes));
    return text;
}

Result<Sheet> read_text(std::string bytes, std::string name) {
    Sheet sheet;
    sheet.name = std::move(name);
    // The cells view the decoded text, which the sheet keeps.
    std::string_view text = sheet.texts.adopt(decode(std::move(bytes)));
    TRY(parse_text(text, sniff_delimiter(text), sheet));
    return sheet;
}

char sniff_delimiter(std::string_view text) {
    constexpr std::size_t k_sniffed_lines = 20;
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size() && lines.size() < k_sniffed_lines;) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!is_blank(line))
            lines.push_back(line);
        start = end + 1;
    }
    char best = ',';
    std::size_t best_score = 0;
    for (char delimiter : k_delimiters) {
        auto fields = [&](std::string_view line) {
            std::size_t count = 1;
            bool quoted = false;
            for (char character : line) {
                if (character == '"')
                    quoted = !quoted;
                else if (character == delimiter && !quoted)
                    ++count;
            }
            return count;
        };
        if (lines.empty())
            break;
        auto first = fields(lines.front());
        if (first < 2)
            continue;
        auto same = static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](std::string_view line) { return fields(line) == first; }));
        auto score = first + 100 * same;
        if (score > best_score) {
            best_score = score;
            best = delimiter;
        }
    }
    return best;
}

Result<std::vector<Sheet>> read_workbook(const std::filesystem::path& path) {
    std::array<char, 8192> buffer;
    std::ifstream file;
    file.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
    file.open(path, std::ios::binary);
    if (!file.is_open())
        return Error(platform::describe_errno(errno));
    TRY(attachments::check_workbook_size(file));
    file.close();

    auto workbook = attachments::Workbook::open(path);
    if (!workbook)
        return attachments::opening_failure(std::move(workbook).error());
    std::vector<Sheet> sheets;
    platform::KeptBudget kept(k_workbook_grid_budget);
    const auto& names = workbook->sheet_names();
    for (std::size_t index = 0; index < names.size(); ++index) {
        Sheet sheet;
        sheet.name = names[index];
        SheetGrid grid(sheet, workbook->date1904(), kept);
        auto read = workbook->read_sheet(index, grid);
        if (grid.too_big() || (!read && read.error().message == attachments::k_sheet_too_big))
            return Error(std::string(attachments::k_sheet_too_big));
        // A worksheet that cannot be read is left out, as one without data is.
        if (!read || !grid.finish() || !holds_data(sheet))
            continue;
        sheets.push_back(std::move(sheet));
    }
    if (sheets.empty())
        return Error("This spreadsheet has no data");
    return sheets;
}

Result<std::vector<Sheet>> read_file(const std::filesystem::path& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return fail("Couldn't open this file: {}", platform::describe_errno(errno));
    auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > k_table_file_limit) {
        return fail("This file is too big ({} MB); the limit is {} MB", size / 1'048'576,
                    k_table_file_limit / 1'048'576);
    }
    auto extension = platform::lower_case(platform::utf8_lossy(path.extension().string()));
    if (!extension.empty())
        extension.erase(0, 1);
    if (extension == "csv" || extension == "tsv" || extension == "txt")
        return read_text_table(path);
    if (attachments::workbook_format(extension))
        return read_workbook(path);
    return fail("\u201c.{}\u201d files can't be added as data; use CSV or Excel", extension);
}

}  // namespace talvoria::data::cells
