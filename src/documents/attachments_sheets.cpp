// Spreadsheets as text: Office Open XML workbooks (xlsx, xlsm) and OpenDocument spreadsheets
// (ods) read from their zip archives with a streaming XML parser, and Excel 97-2003 workbooks
// (xls) through freexl.
//
// A sheet is kept as the cells it stores, never as a grid: a workbook may store one cell at A1 and
// one at the last cell of the sheet, or repeat an empty row a million times, and neither may cost
// more than the cells themselves. Cells are also kept only until the text they would give is
// longer than the cut `read` applies, so a huge sheet costs no more than the text that survives.

#include <expat.h>
#include <fcntl.h>
#include <freexl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "documents/attachments.hpp"
#include "platform/deleter.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"

namespace talvoria::attachments {

namespace {

// The largest sheet the spreadsheet programs make; repeat counts past it are clamped.
constexpr std::uint64_t k_sheet_rows = 1'048'576;
constexpr std::uint64_t k_sheet_columns = 16'384;

// 1 → "A", 26 → "Z", 27 → "AA".
std::string column_letters(std::uint64_t column) {
    std::string letters;
    while (column > 0) {
        letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
        column = (column - 1) / 26;
    }
    return letters;
}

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
    std::string render(std::string_view name, std::size_t limit, std::size_t& characters) {
        std::string text = fmt::format("## Sheet: {}\nColumns: ", name);
        characters += platform::count_characters(text);
        if (m_any) {
            for (auto column = m_first_column; column <= m_last_column; ++column) {
                if (column > m_first_column) {
                    text += " | ";
                    characters += 3;
                }
                auto letters = column_letters(column + 1);
                text += letters;
                characters += letters.size();
                if (characters > limit)
                    return text;
            }
        }
        text += '\n';
        characters += 1;

        std::stable_sort(m_cells.begin(), m_cells.end(), [](const Cell& left, const Cell& right) {
            return std::tie(left.row, left.column) < std::tie(right.row, right.column);
        });
        for (std::size_t start = 0; start < m_cells.size() && characters <= limit;) {
            auto end = start;
            bool blank = true;
            while (end < m_cells.size() && m_cells[end].row == m_cells[start].row) {
                if (!platform::trim_white_space(m_cells[end].text).empty())
                    blank = false;
                ++end;
            }
            if (!blank) {
                std::string line = fmt::format("Row {}: ", m_cells[start].row + 1);
                auto next = start;
                for (auto column = m_first_column; column <= m_last_column; ++column) {
                    if (column > m_first_column)
                        line += " | ";
                    // A position stored twice keeps its last value.
                    while (next < end && m_cells[next].column < column)
                        ++next;
                    while (next + 1 < end && m_cells[next + 1].column == column)
                        ++next;
                    if (next < end && m_cells[next].column == column)
                        line += m_cells[next].text;
                }
                line += '\n';
                characters += platform::count_characters(line);
                text += line;
            }
            start = end;
        }
        return text;
    }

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

// ---- numbers and dates --------------------------------------------------------------------------

// Up to 15 significant digits, the precision spreadsheet programs show: 12, 1.5, 0.3, 1e+20.
std::string number_text(double value) {
    if (value == 0)
        return "0";
    return fmt::format("{:.15g}", value);
}

std::optional<double> parse_number(std::string_view text) {
    text = platform::trim_ascii_space(text);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

enum class ValueShape { Number, Date, Time, DateTime };

std::string date_text(std::chrono::sys_days day) {
    std::chrono::year_month_day date(day);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string time_text(std::int64_t seconds) {
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// A serial day number (days since the workbook's epoch, the time of day as the fraction) as
// "YYYY-MM-DD", "HH:MM:SS" or both.
std::string serial_text(double serial, bool date1904, ValueShape shape) {
    using namespace std::chrono;
    // Beyond year 9999 no spreadsheet program shows a date either.
    if (!std::isfinite(serial) || serial < 0 || serial > 2'958'466)
        return number_text(serial);
    auto whole_days = static_cast<std::int64_t>(std::floor(serial));
    auto seconds = static_cast<std::int64_t>(std::llround((serial - whole_days) * 86400));
    if (seconds >= 86400) {
        whole_days += 1;
        seconds -= 86400;
    }
    // The 1900 system counts a 29 February 1900 that never was, so its first two months start a
    // day later than the rest.
    sys_days epoch = date1904          ? sys_days(year(1904) / January / 1)
                     : whole_days < 60 ? sys_days(year(1899) / December / 31)
                                       : sys_days(year(1899) / December / 30);
    auto day = epoch + days(whole_days);
    switch (shape) {
        case ValueShape::Date:
            return date_text(day);
        case ValueShape::Time:
            return time_text(seconds);
        case ValueShape::DateTime:
            return date_text(day) + " " + time_text(seconds);
        case ValueShape::Number:
            break;
    }
    return number_text(serial);
}

// What a number format code shows: a date when it has year, day or month codes, a time when it
// has hour or second codes. Quoted text, escaped characters and colours in brackets do not count.
ValueShape shape_of_format(std::string_view code) {
    bool date = false;
    bool time = false;
    bool month_or_minute = false;
    for (std::size_t index = 0; index < code.size(); ++index) {
        char character = static_cast<char>(std::tolower(static_cast<unsigned char>(code[index])));
        if (character == '"') {
            auto end = code.find('"', index + 1);
            index = end == std::string_view::npos ? code.size() : end;
        } else if (character == '\\' || character == '_' || character == '*') {
            ++index;
        } else if (character == '[') {
            auto end = code.find(']', index + 1);
            auto inside =
                code.substr(index + 1, end == std::string_view::npos ? std::string_view::npos
                                                                     : end - index - 1);
            // Elapsed time ([h], [mm], [ss]) is a time; colours and conditions are nothing.
            if (!inside.empty() && std::string_view("hHmMsS").find(inside[0]) != std::string::npos)
                time = true;
            index = end == std::string_view::npos ? code.size() : end;
        } else if (character == 'y' || character == 'd' || character == 'e') {
            date = true;
        } else if (character == 'h' || character == 's') {
            time = true;
        } else if (character == 'm') {
            month_or_minute = true;
        } else if (character == ';') {
            break;
        }
    }
    if (month_or_minute && !date && !time)
        date = true;
    if (date && time)
        return ValueShape::DateTime;
    if (date)
        return ValueShape::Date;
    if (time)
        return ValueShape::Time;
    return ValueShape::Number;
}

ValueShape shape_of_builtin_format(std::uint32_t id) {
    if ((id >= 14 && id <= 17) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58))
        return ValueShape::Date;
    if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47))
        return ValueShape::Time;
    if (id == 22)
        return ValueShape::DateTime;
    return ValueShape::Number;
}

// ---- streaming XML ------------------------------------------------------------------------------

using Attributes = const XML_Char**;

// The element or attribute name without its namespace prefix.
std::string_view local_name(const char* name) {
    std::string_view full(name);
    auto colon = full.rfind(':');
    return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

std::optional<std::string_view> attribute(Attributes attributes, std::string_view name) {
    for (auto* at = attributes; at[0]; at += 2) {
        if (local_name(at[0]) == name)
            return std::string_view(at[1]);
    }
    return std::nullopt;
}

std::uint64_t count_attribute(Attributes attributes, std::string_view name, std::uint64_t largest) {
    auto text = attribute(attributes, name);
    if (!text)
        return 1;
    std::uint64_t count = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), count);
    if (error != std::errc() || count == 0)
        return 1;
    return std::min(count, largest);
}

// A handler of one XML part, fed as the zip reader inflates it.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void open(std::string_view name, Attributes attributes) = 0;
    virtual void close(std::string_view name) = 0;
    virtual void text(std::string_view text) = 0;
    // Ends the parse early, after the current element.
    virtual bool done() const { return false; }
};

Status parse_part(const ZipArchive& archive, std::string_view entry, XmlHandler& handler) {
    platform::Owned<XML_ParserStruct, XML_ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser)
        return Error("The XML parser couldn't start.");
    XML_SetUserData(parser.get(), &handler);
    XML_SetElementHandler(
        parser.get(),
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            static_cast<XmlHandler*>(data)->open(local_name(name), attributes);
        },
        [](void* data, const XML_Char* name) {
            static_cast<XmlHandler*>(data)->close(local_name(name));
        });
    XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
        static_cast<XmlHandler*>(data)->text(
            std::string_view(text, static_cast<std::size_t>(length)));
    });

    std::optional<std::string> failure;
    TRY(archive.read(entry, [&](std::span<const std::uint8_t> piece) {
        auto status = XML_Parse(parser.get(), reinterpret_cast<const char*>(piece.data()),
                                static_cast<int>(piece.size()), XML_FALSE);
        if (status == XML_STATUS_ERROR) {
            failure =
                fmt::format("{} (line {} of {})", XML_ErrorString(XML_GetErrorCode(parser.get())),
                            XML_GetCurrentLineNumber(parser.get()), entry);
            return ZipArchive::Next::Stop;
        }
        return handler.done() ? ZipArchive::Next::Stop : ZipArchive::Next::More;
    }));
    if (failure)
        return Error(*failure);
    if (handler.done())
        return ok();
    if (XML_Parse(parser.get(), nullptr, 0, XML_TRUE) == XML_STATUS_ERROR) {
        return fail("{} (line {} of {})", XML_ErrorString(XML_GetErrorCode(parser.get())),
                    XML_GetCurrentLineNumber(parser.get()), entry);
    }
    return ok();
}

// ---- Office Open XML workbooks ------------------------------------------------------------------

struct SheetEntry {
    std::string name;
    std::string relation;
};

class WorkbookPart : public XmlHandler {
public:
    std::vector<SheetEntry> sheets;
    bool date1904 = false;

    void open(std::string_view name, Attributes attributes) override {
        if (name == "sheet") {
            sheets.push_back({std::string(attribute(attributes, "name").value_or("")),
                              std::string(attribute(attributes, "id").value_or(""))});
        } else if (name == "workbookPr") {
            auto value = attribute(attributes, "date1904").value_or("");
            date1904 = value == "1" || value == "true";
        }
    }
    void close(std::string_view) override {}
    void text(std::string_view) override {}
};

class RelationsPart : public XmlHandler {
public:
    std::map<std::string, std::string, std::less<>> targets;

    void open(std::string_view name, Attributes attributes) override {
        if (name == "Relationship") {
            targets[std::string(attribute(attributes, "Id").value_or(""))] =
                std::string(attribute(attributes, "Target").value_or(""));
        }
    }
    void close(std::string_view) override {}
    void text(std::string_view) override {}
};

// Shared strings: each "si" is the text of its "t" elements, phonetic runs ("rPh") left out.
class SharedStringsPart : public XmlHandler {
public:
    std::vector<std::string> strings;

    void open(std::string_view name, Attributes) override {
        if (name == "si") {
            strings.emplace_back();
            m_in_item = true;
        } else if (name == "rPh") {
            m_in_phonetic = true;
        } else if (name == "t") {
            m_in_text = m_in_item && !m_in_phonetic;
        }
    }
    void close(std::string_view name) override {
        if (name == "si")
            m_in_item = false;
        else if (name == "rPh")
            m_in_phonetic = false;
        else if (name == "t")
            m_in_text = false;
    }
    void text(std::string_view text) override {
        if (m_in_text)
            strings.back().append(text);
    }

private:
    bool m_in_item = false;
    bool m_in_phonetic = false;
    bool m_in_text = false;
};

// The shape of each cell style's number format ("cellXfs", by position).
class StylesPart : public XmlHandler {
public:
    std::vector<ValueShape> shapes;

    void open(std::string_view name, Attributes attributes) override {
        if (name == "numFmt") {
            auto id =
                count_attribute(attributes, "numFmtId", std::numeric_limits<std::uint32_t>::max());
            m_formats[static_cast<std::uint32_t>(id)] =
                shape_of_format(attribute(attributes, "formatCode").value_or(""));
        } else if (name == "cellXfs") {
            m_in_cell_formats = true;
        } else if (name == "xf" && m_in_cell_formats) {
            std::uint32_t id = 0;
            if (auto text = attribute(attributes, "numFmtId"))
                std::from_chars(text->data(), text->data() + text->size(), id);
            auto custom = m_formats.find(id);
            shapes.push_back(custom != m_formats.end() ? custom->second
                                                       : shape_of_builtin_format(id));
        }
    }
    void close(std::string_view name) override {
        if (name == "cellXfs")
            m_in_cell_formats = false;
    }
    void text(std::string_view) override {}

private:
    std::map<std::uint32_t, ValueShape> m_formats;
    bool m_in_cell_formats = false;
};

// "C7" → row 6, column 2; the parts that are missing stay as they were.
void parse_reference(std::string_view reference, std::uint64_t& row, std::uint64_t& column) {
    std::uint64_t letters = 0;
    std::size_t index = 0;
    while (index < reference.size() && std::isalpha(static_cast<unsigned char>(reference[index]))) {
        letters =
            letters * 26 + static_cast<std::uint64_t>(std::toupper(reference[index]) - 'A' + 1);
        if (letters > k_sheet_columns)
            letters = k_sheet_columns;
        ++index;
    }
    std::uint64_t number = 0;
    auto digits = reference.substr(index);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (letters > 0)
        column = letters - 1;
    if (error == std::errc() && number > 0)
        row = std::min(number, k_sheet_rows) - 1;
}

class WorksheetPart : public XmlHandler {
public:
    WorksheetPart(SheetCells& cells, const std::vector<std::string>& strings,
                  const std::vector<ValueShape>& shapes, bool date1904)
        : m_cells(cells), m_strings(strings), m_shapes(shapes), m_date1904(date1904) {}

    void open(std::string_view name, Attributes attributes) override {
        if (name == "row") {
            std::uint64_t row = m_next_row;
            if (auto number = attribute(attributes, "r")) {
                std::uint64_t column = 0;
                parse_reference(*number, row, column);
            }
            m_row = row;
            m_next_row = row + 1;
            m_next_column = 0;
        } else if (name == "c") {
            m_column = m_next_column;
            if (auto reference = attribute(attributes, "r"))
                parse_reference(*reference, m_row, m_column);
            m_next_column = m_column + 1;
            m_type = std::string(attribute(attributes, "t").value_or("n"));
            m_style = 0;
            if (auto style = attribute(attributes, "s"))
                std::from_chars(style->data(), style->data() + style->size(), m_style);
            m_value.clear();
            m_in_cell = true;
        } else if (m_in_cell && name == "v") {
            m_in_value = true;
        } else if (m_in_cell && name == "rPh") {
            m_in_phonetic = true;
        } else if (m_in_cell && name == "t") {
            m_in_value = !m_in_phonetic;
        }
    }

    void close(std::string_view name) override {
        if (name == "c") {
            m_in_cell = false;
            m_cells.add(m_row, m_column, cell_text());
        } else if (name == "v" || name == "t") {
            m_in_value = false;
        } else if (name == "rPh") {
            m_in_phonetic = false;
        }
    }

    void text(std::string_view text) override {
        if (m_in_value)
            m_value.append(text);
    }

private:
    std::string cell_text() const {
        if (m_type == "s") {
            std::size_t index = 0;
            auto [end, error] =
                std::from_chars(m_value.data(), m_value.data() + m_value.size(), index);
            return error == std::errc() && index < m_strings.size() ? m_strings[index] : "";
        }
        if (m_type == "b")
            return m_value == "1" ? "TRUE" : m_value == "0" ? "FALSE" : m_value;
        if (m_type == "d") {
            std::string text = m_value;
            std::replace(text.begin(), text.end(), 'T', ' ');
            return text;
        }
        if (m_type != "n")
            return m_value;  // strings of formulas, inline strings and error codes as stored
        auto number = parse_number(m_value);
        if (!number)
            return m_value;
        auto shape = m_style < m_shapes.size() ? m_shapes[m_style] : ValueShape::Number;
        if (shape == ValueShape::Number)
            return number_text(*number);
        return serial_text(*number, m_date1904, shape);
    }

    SheetCells& m_cells;
    const std::vector<std::string>& m_strings;
    const std::vector<ValueShape>& m_shapes;
    bool m_date1904;
    std::uint64_t m_next_row = 0;
    std::uint64_t m_row = 0;
    std::uint64_t m_next_column = 0;
    std::uint64_t m_column = 0;
    std::string m_type;
    std::size_t m_style = 0;
    std::string m_value;
    bool m_in_cell = false;
    bool m_in_value = false;
    bool m_in_phonetic = false;
};

// A relationship target inside the package: relative to "xl/", or absolute from the root.
std::string part_path(std::string_view target) {
    if (target.starts_with('/'))
        return std::string(target.substr(1));
    std::string path = "xl/";
    while (target.starts_with("../")) {
        target.remove_prefix(3);
        path.clear();
    }
    return path + std::string(target);
}

Status read_office_workbook(const ZipArchive& archive, WorkbookText& workbook) {
    WorkbookPart book;
    TRY(parse_part(archive, "xl/workbook.xml", book));
    RelationsPart relations;
    TRY(parse_part(archive, "xl/_rels/workbook.xml.rels", relations));
    SharedStringsPart strings;
    if (archive.contains("xl/sharedStrings.xml"))
        TRY(parse_part(archive, "xl/sharedStrings.xml", strings));
    StylesPart styles;
    // Without readable styles every number shows as a number, which still says what it holds.
    if (archive.contains("xl/styles.xml") && !parse_part(archive, "xl/styles.xml", styles))
        styles.shapes.clear();

    for (const auto& sheet : book.sheets) {
        if (workbook.full())
            break;
        auto target = relations.targets.find(sheet.relation);
        if (target == relations.targets.end())
            continue;
        auto cells = workbook.new_sheet();
        WorksheetPart part(cells, strings.strings, styles.shapes, book.date1904);
        // A sheet that cannot be read is left out; the others still count.
        if (!parse_part(archive, part_path(target->second), part))
            continue;
        workbook.add(sheet.name, cells);
    }
    return ok();
}

// ---- OpenDocument spreadsheets ------------------------------------------------------------------

// "PT13H05M09S" (with optional fractions of a second) as "13:05:09".
std::string duration_text(std::string_view duration) {
    std::int64_t hours = 0, minutes = 0;
    double seconds = 0;
    std::size_t index = duration.find('T');
    if (index == std::string_view::npos)
        return std::string(duration);
    ++index;
    while (index < duration.size()) {
        auto end = duration.find_first_of("HMS", index);
        if (end == std::string_view::npos)
            break;
        auto number = parse_number(duration.substr(index, end - index)).value_or(0);
        if (duration[end] == 'H')
            hours = static_cast<std::int64_t>(number);
        else if (duration[end] == 'M')
            minutes = static_cast<std::int64_t>(number);
        else
            seconds = number;
        index = end + 1;
    }
    return time_text(hours * 3600 + minutes * 60 + std::llround(seconds));
}

// "2024-01-31" stays; "2024-01-31T13:05:09.5" becomes "2024-01-31 13:05:09".
std::string stamp_text(std::string_view stamp) {
    auto time = stamp.find('T');
    if (time == std::string_view::npos)
        return std::string(stamp);
    auto clock = stamp.substr(time + 1, 8);
    if (clock == "00:00:00")
        return std::string(stamp.substr(0, time));
    return fmt::format("{} {}", stamp.substr(0, time), clock);
}

class OpenDocumentContent : public XmlHandler {
public:
    explicit OpenDocumentContent(WorkbookText& workbook) : m_workbook(workbook) {}

    bool done() const override { return m_workbook.full(); }

    void open(std::string_view name, Attributes attributes) override {
        if (m_skipped_depth > 0) {
            ++m_skipped_depth;
            return;
        }
        if (name == "table") {
            ++m_table_depth;
            if (m_table_depth == 1) {
                m_sheet_name = std::string(attribute(attributes, "name").value_or(""));
                m_cells.emplace(m_workbook.new_sheet());
                m_row = 0;
            }
            return;
        }
        if (m_table_depth != 1)
            return;
        if (name == "annotation") {
            m_skipped_depth = 1;
        } else if (name == "table-row") {
            m_row_repeat = count_attribute(attributes, "number-rows-repeated", k_sheet_rows);
            m_column = 0;
            m_row_cells.clear();
        } else if (name == "table-cell" || name == "covered-table-cell") {
            m_in_cell = true;
            m_column_repeat =
                count_attribute(attributes, "number-columns-repeated", k_sheet_columns);
            m_cell_value = value_of(attributes);
            m_cell_text.clear();
            m_paragraphs = 0;
        } else if (m_in_cell && name == "p") {
            if (m_paragraphs++ > 0)
                m_cell_text += '\n';
            m_in_paragraph = true;
        } else if (m_in_paragraph && name == "s") {
            m_cell_text.append(count_attribute(attributes, "c", 1024), ' ');
        } else if (m_in_paragraph && name == "tab") {
            m_cell_text += '\t';
        } else if (m_in_paragraph && name == "line-break") {
            m_cell_text += '\n';
        }
    }

    void close(std::string_view name) override {
        if (m_skipped_depth > 0) {
            --m_skipped_depth;
            return;
        }
        if (name == "table") {
            if (m_table_depth == 1 && m_cells) {
                m_workbook.add(m_sheet_name, *m_cells);
                m_cells.reset();
            }
            --m_table_depth;
            return;
        }
        if (m_table_depth != 1)
            return;
        if (name == "p") {
            m_in_paragraph = false;
        } else if (name == "table-cell" || name == "covered-table-cell") {
            m_in_cell = false;
            auto text = m_cell_value ? *m_cell_value : m_cell_text;
            if (!text.empty())
                m_row_cells.push_back({m_column, m_column_repeat, std::move(text)});
            m_column = std::min(m_column + m_column_repeat, k_sheet_columns);
        } else if (name == "table-row") {
            close_row();
        }
    }

    void text(std::string_view text) override {
        if (m_skipped_depth == 0 && m_in_paragraph)
            m_cell_text.append(text);
    }

private:
    struct RowCell {
        std::uint64_t column;
        std::uint64_t repeat;
        std::string text;
    };

    // The row's cells, as often as the row repeats, kept row by row so that the kept cells are
    // always the first ones of the sheet.
    void close_row() {
        auto rows = std::min(m_row_repeat, k_sheet_rows - std::min(m_row, k_sheet_rows - 1));
        for (const auto& cell : m_row_cells)
            m_cells->cover(m_row, cell.column, rows, cell.repeat);
        for (std::uint64_t offset = 0; offset < rows && !m_cells->full(); ++offset) {
            for (const auto& cell : m_row_cells) {
                for (std::uint64_t column = 0; column < cell.repeat && !m_cells->full(); ++column)
                    m_cells->keep(m_row + offset, cell.column + column, cell.text);
            }
        }
        m_row = std::min(m_row + rows, k_sheet_rows);
    }

    // The display form of a typed value; nothing for text, which is taken from the paragraphs.
    static std::optional<std::string> value_of(Attributes attributes) {
        auto type = attribute(attributes, "value-type").value_or("");
        if (type == "float" || type == "percentage" || type == "currency") {
            auto value = attribute(attributes, "value").value_or("");
            auto number = parse_number(value);
            return number ? number_text(*number) : std::string(value);
        }
        if (type == "date")
            return stamp_text(attribute(attributes, "date-value").value_or(""));
        if (type == "time")
            return duration_text(attribute(attributes, "time-value").value_or(""));
        if (type == "boolean")
            return attribute(attributes, "boolean-value").value_or("") == "true" ? "TRUE" : "FALSE";
        return std::nullopt;
    }

    WorkbookText& m_workbook;
    std::optional<SheetCells> m_cells;
    std::string m_sheet_name;
    int m_table_depth = 0;
    int m_skipped_depth = 0;
    std::uint64_t m_row = 0;
    std::uint64_t m_row_repeat = 1;
    std::uint64_t m_column = 0;
    std::uint64_t m_column_repeat = 1;
    std::vector<RowCell> m_row_cells;
    bool m_in_cell = false;
    bool m_in_paragraph = false;
    std::size_t m_paragraphs = 0;
    std::optional<std::string> m_cell_value;
    std::string m_cell_text;
};

// ---- Excel 97-2003 workbooks --------------------------------------------------------------------

std::string freexl_failure(int code) {
    switch (code) {
        case FREEXL_INSUFFICIENT_MEMORY:
            return "there is not enough memory";
        case FREEXL_CRAFTED_FILE:
            return "the workbook is damaged";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
            return "the file holds no workbook";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE:
            return "the file is not an Excel 97-2003 workbook";
        default:
            return fmt::format("the Excel 97-2003 reader failed (code {})", code);
    }
}

// freexl only opens paths: the bytes go to a temporary file that only this user can read and
// that is gone when the reading ends.
class PrivateCopy {
public:
    static Result<PrivateCopy> write(std::span<const std::uint8_t> bytes) {
        std::error_code error;
        auto folder = std::filesystem::temp_directory_path(error);
        if (error)
            folder = "/tmp";
        std::string path = (folder / "talvoria-sheet-XXXXXX").string();
        int descriptor = mkstemp(path.data());
        if (descriptor < 0)
            return fail("the workbook couldn't be copied: {}", platform::describe_errno(errno));
        PrivateCopy copy(path);
        std::size_t written = 0;
        while (written < bytes.size()) {
            auto count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                auto failure = platform::describe_errno(errno);
                ::close(descriptor);
                return fail("the workbook couldn't be copied: {}", failure);
            }
            written += static_cast<std::size_t>(count);
        }
        ::close(descriptor);
        return copy;
    }

    PrivateCopy(PrivateCopy&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    ~PrivateCopy() {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    const std::string& path() const { return m_path; }

private:
    explicit PrivateCopy(std::string path) : m_path(std::move(path)) {}
    std::string m_path;
};

std::string freexl_cell_text(const FreeXL_CellValue& cell) {
    switch (cell.type) {
        case FREEXL_CELL_INT:
            return std::to_string(cell.value.int_value);
        case FREEXL_CELL_DOUBLE:
            return number_text(cell.value.double_value);
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
            return cell.value.text_value ? platform::utf8_lossy(cell.value.text_value) : "";
        default:
            return "";
    }
}

Status read_legacy_workbook(std::span<const std::uint8_t> bytes, WorkbookText& workbook) {
    auto copy = TRY(PrivateCopy::write(bytes));
    const void* opened = nullptr;
    int status = freexl_open(copy.path().c_str(), &opened);
    platform::Owned<const void, freexl_close> handle(opened);
    if (status != FREEXL_OK)
        return Error(freexl_failure(status));
    unsigned int sheet_count = 0;
    if (freexl_get_info(opened, FREEXL_BIFF_SHEET_COUNT, &sheet_count) != FREEXL_OK)
        return Error(freexl_failure(FREEXL_CRAFTED_FILE));
    for (unsigned int sheet = 0; sheet < sheet_count && !workbook.full(); ++sheet) {
        auto index = static_cast<unsigned short>(sheet);
        const char* name = nullptr;
        unsigned int rows = 0;
        unsigned short columns = 0;
        if (freexl_get_worksheet_name(opened, index, &name) != FREEXL_OK ||
            freexl_select_active_worksheet(opened, index) != FREEXL_OK ||
            freexl_worksheet_dimensions(opened, &rows, &columns) != FREEXL_OK)
            continue;
        auto cells = workbook.new_sheet();
        for (unsigned int row = 0; row < rows; ++row) {
            for (unsigned short column = 0; column < columns; ++column) {
                FreeXL_CellValue cell;
                if (freexl_get_cell_value(opened, row, column, &cell) == FREEXL_OK)
                    cells.add(row, column, freexl_cell_text(cell));
            }
        }
        workbook.add(name ? platform::utf8_lossy(name) : std::string(), cells);
    }
    return ok();
}

bool is_compound_file(std::span<const std::uint8_t> bytes) {
    static constexpr std::array<std::uint8_t, 8> k_signature = {0xD0, 0xCF, 0x11, 0xE0,
                                                                0xA1, 0xB1, 0x1A, 0xE1};
    return bytes.size() >= k_signature.size() &&
           std::equal(k_signature.begin(), k_signature.end(), bytes.begin());
}

Status read_workbook(std::span<const std::uint8_t> bytes, WorkbookText& workbook) {
    if (is_compound_file(bytes))
        return read_legacy_workbook(bytes, workbook);
    auto archive = ZipArchive::open(bytes);
    if (!archive)
        return Error("the file is neither an Excel nor an OpenDocument workbook");
    if (archive->contains("xl/workbook.xml"))
        return read_office_workbook(*archive, workbook);
    if (archive->contains("content.xml")) {
        OpenDocumentContent content(workbook);
        return parse_part(*archive, "content.xml", content);
    }
    return Error("the archive is neither an Excel nor an OpenDocument workbook");
}

}  // namespace

Result<std::string> sheet_text(std::span<const std::uint8_t> bytes) {
    TRY(check_workbook_size(bytes));
    WorkbookText workbook;
    auto status = read_workbook(bytes, workbook);
    if (!status)
        return fail("Couldn't open this spreadsheet: {}", status.error().message);
    return workbook.take();
}

}  // namespace talvoria::attachments
