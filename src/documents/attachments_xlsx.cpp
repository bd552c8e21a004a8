// Office Open XML workbooks (xlsx, xlsm): the workbook, its relations, shared strings and styles,
// and each worksheet, read as XML parts of the zip archive.

#include <algorithm>
#include <charconv>
#include <map>

#include "documents/attachments_sheets.hpp"
#include "platform/kept.hpp"

namespace talvoria::attachments::sheets {

namespace {

// The relation is the id looked up later among the workbook's relations to find the worksheet
// part. A missing attribute leaves an empty string and the entry is still kept, so sheets hold
// their positions.
struct SheetEntry {
    std::string name;
    std::string relation;
};

class WorkbookPart : public XmlHandler {
public:
    explicit WorkbookPart(platform::KeptBudget& kept) : m_kept(kept) {}

    std::vector<SheetEntry> sheets;
    bool date1904 = false;

    // A spent budget ends the list early, so whoever runs the parse must check the budget
    // afterwards before trusting the sheets to be complete.
    bool done() const override { return m_kept.spent(); }

    void open(std::string_view name, Attributes attributes) override {
        if (name == "sheet") {
            sheets.push_back({std::string(attribute(attributes, "name").value_or("")),
                              std::string(attribute(attributes, "id").value_or(""))});
            // The fixed cost of an entry is charged besides its texts, so a long list of nameless
            // sheets uses up the budget too.
            m_kept.charge(k_listed_bytes<SheetEntry> + sheets.back().name.size() +
                          sheets.back().relation.size());
        } else if (name == "workbookPr") {
            // Both spellings of an XML boolean count as true; a missing attribute or any other
            // text leaves the flag false.
            auto value = attribute(attributes, "date1904").value_or("");
            date1904 = value == "1" || value == "true";
        }
    }
    void close(std::string_view) override {}
    void text(std::string_view) override {}

private:
    platform::KeptBudget& m_kept;
};

// Shared strings: each "si" is the text of its "t" elements, phonetic runs ("rPh") left out.
// Each string keeps what a cell can use of it, and the table as a whole is charged to the
// workbook's budget, entries and bytes alike: a table of millions of empty strings costs as much as
// their entries.
class SharedStringsPart : public XmlHandler {
public:
    // The table and done() share one budget, so the strings added by finish_item() are what ends
    // the parse once it is spent.
    explicit SharedStringsPart(platform::KeptBudget& kept) : strings(kept), m_kept(kept) {}

    StringTable strings;

    bool done() const override { return m_kept.spent(); }

    void open(std::string_view name, Attributes) override {
        if (name == "si") {
            // An item still open when the next one starts is stored first, so that it keeps its
            // place in the table.
            finish_item();
            m_item.clear();
            m_in_item = true;
        } else if (name == "rPh") {
            m_in_phonetic = true;
        } else if (name == "t") {
            m_in_text = m_in_item && !m_in_phonetic;
        }
    }
    void close(std::string_view name) override {
        if (name == "si")
            finish_item();
        else if (name == "rPh")
            m_in_phonetic = false;
        else if (name == "t")
            m_in_text = false;
    }
    void text(std::string_view text) override {
        // The text of an item may be split over several runs, each with its own "t"; appending
        // joins them into one string.
        if (m_in_text)
            m_item.append(text);
    }

private:
    // Runs on both the opening and the closing of "si"; the flag makes sure that an item is added
    // once.
    void finish_item() {
        if (!m_in_item)
            return;
        m_in_item = false;
        // Empty strings are added too: cells refer to strings by position, and skipping one would
        // shift each string after it.
        strings.add(m_item.text());
    }

    platform::KeptBudget& m_kept;
    platform::CappedText m_item{k_cell_text_bytes};
    bool m_in_item = false;
    bool m_in_phonetic = false;
    bool m_in_text = false;
};

// The shape of each cell style's number format ("cellXfs", by position).
class StylesPart : public XmlHandler {
public:
    explicit StylesPart(platform::KeptBudget& kept) : m_kept(kept) {}

    std::vector<ValueShape> shapes;

    bool done() const override { return m_kept.spent(); }

    void open(std::string_view name, Attributes attributes) override {
        if (name == "numFmt") {
            m_kept.charge(k_map_entry_bytes);
            auto id =
                count_attribute(attributes, "numFmtId", std::numeric_limits<std::uint32_t>::max());
            // An "xf" looks its format up as it opens, so a custom format has to be read before
            // the styles that use it; one read later would not change shapes already pushed.
            m_formats[static_cast<std::uint32_t>(id)] =
                shape_of_format(attribute(attributes, "formatCode").value_or(""));
        } else if (name == "cellXfs") {
            // "xf" elements also occur in "cellStyleXfs". Counting those would shift the positions
            // by which cells name their style.
            m_in_cell_formats = true;
        } else if (name == "xf" && m_in_cell_formats) {
            std::uint32_t id = 0;
            // A missing or unreadable id leaves 0, which is then looked up like any other id.
            if (auto text = attribute(attributes, "numFmtId"))
                std::from_chars(text->data(), text->data() + text->size(), id);
            auto custom = m_formats.find(id);
            // A format defined in the workbook wins over the built-in one with the same id.
            shapes.push_back(custom != m_formats.end() ? custom->second
                                                       : shape_of_builtin_format(id));
            m_kept.charge(k_listed_bytes<ValueShape>);
        }
    }
    void close(std::string_view name) override {
        if (name == "cellXfs")
            m_in_cell_formats = false;
    }
    void text(std::string_view) override {}

private:
    platform::KeptBudget& m_kept;
    std::map<std::uint32_t, ValueShape> m_formats;
    bool m_in_cell_formats = false;
};

// "C7" → row 6, column 2; the parts that are missing stay as they were.
void parse_reference(std::string_view reference, std::uint64_t& row, std::uint64_t& column) {
    // Letters are base 26 with digits 1 to 26 and no zero: "AB" gives 1 * 26 + 2 = 28, which is
    // column 27 counted from zero.
    std::uint64_t letters = 0;
    std::size_t index = 0;
    while (index < reference.size() && std::isalpha(static_cast<unsigned char>(reference[index]))) {
        letters =
            letters * 26 + static_cast<std::uint64_t>(std::toupper(reference[index]) - 'A' + 1);
        // Capping inside the loop keeps a long run of letters from overflowing; such a reference
        // ends up in the last column.
        if (letters > k_sheet_columns)
            letters = k_sheet_columns;
        ++index;
    }
    std::uint64_t number = 0;
    auto digits = reference.substr(index);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (letters > 0)
        column = letters - 1;
    // No digits, a zero or a number too big for 64 bits leave the row alone, while a readable
    // number past the sheet's end becomes the last row.
    if (error == std::errc() && number > 0)
        row = std::min(number, k_sheet_rows) - 1;
}

// Turns the events of one worksheet into cells: opening "c" fixes position, type and style, the
// text inside gathers in m_value, and closing "c" converts it and hands it to the WorkbookCells.
// The strings and shapes are held by reference, so they must be complete before the parse and
// outlive it.
class WorksheetPart : public XmlHandler {
public:
    WorksheetPart(WorkbookCells& cells, const StringTable& strings,
                  const std::vector<ValueShape>& shapes)
        : m_cells(cells), m_strings(strings), m_shapes(shapes) {}

    bool done() const override { return m_cells.done(); }

    void open(std::string_view name, Attributes attributes) override {
        if (name == "row") {
            // A row without a usable number follows the one before it. With r="5" the row becomes
            // 4 and the next unnumbered one 5.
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
            // The reference may move the row as well as the column; cells after it without a
            // reference then continue from there, but m_next_row is not touched.
            if (auto reference = attribute(attributes, "r"))
                parse_reference(*reference, m_row, m_column);
            m_next_column = m_column + 1;
            m_type = std::string(attribute(attributes, "t").value_or("n"));
            // Reset for each cell, since from_chars leaves the number as it was when the text is
            // unreadable, and the previous cell's style would carry over.
            m_style = 0;
            if (auto style = attribute(attributes, "s"))
                std::from_chars(style->data(), style->data() + style->size(), m_style);
            m_value.clear();
            m_in_cell = true;
        } else if (m_in_cell && name == "v") {
            // Text is gathered only inside "v" and "t", so a formula's own text in "f" stays out
            // of the value.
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
            StoredCell cell{m_column, 1, {}};
            // A cell without a value is not stored, but its column was already counted on opening,
            // so the next cell without a reference still lands in the right place.
            if (cell_value(cell.value))
                m_cells.add_rows(m_row, 1, std::span(&cell, 1));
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
    // The cell's value; false when it holds none.
    bool cell_value(WorkbookValue& value) {
        using Type = WorkbookValue::Type;
        const std::string& stored = m_value.text();
        // The stored text is the starting point: errors, inline strings and unparsable numbers
        // keep it, and a shared string replaces it.
        value.text = stored;
        // Here the stored text is an index into the shared strings; an empty, unreadable or
        // out-of-range one means no value.
        if (m_type == "s") {
            std::size_t index = 0;
            auto [end, error] =
                std::from_chars(stored.data(), stored.data() + stored.size(), index);
            if (error != std::errc() || index >= m_strings.size())
                return false;
            value.type = Type::Text;
            value.text = m_strings[index];
        } else if (m_type == "b" && (stored == "1" || stored == "0")) {
            // A boolean with any text but "1" or "0" falls through to the branch for other types
            // and is kept as text.
            value.type = Type::Bool;
            value.flag = stored == "1";
        } else if (m_type == "d") {
            value.type = Type::DateText;
            m_shown = stored;
            // "2024-03-05T10:30:00" is shown as "2024-03-05 10:30:00", while value.text is set
            // from the unchanged text.
            std::replace(m_shown.begin(), m_shown.end(), 'T', ' ');
            value.shown = m_shown;
        } else if (m_type == "e") {
            value.type = Type::Error;
        } else if (m_type != "n") {
            value.type = Type::Text;  // strings of formulas and inline strings
        } else if (auto number = parse_number(stored)) {
            // A style past the end of the table counts as a plain number, which also covers a
            // workbook whose shapes were cleared or never read.
            auto shape = m_style < m_shapes.size() ? m_shapes[m_style] : ValueShape::Number;
            value.type = shape == ValueShape::Number ? Type::Number : Type::Serial;
            value.shape = shape;
            value.number = *number;
        } else {
            value.type = Type::Text;
        }
        // Only text can be empty enough to drop the cell; this also catches a shared string that
        // is itself empty.
        return value.type != Type::Text || !value.text.empty();
    }

    WorkbookCells& m_cells;
    const StringTable& m_strings;
    const std::vector<ValueShape>& m_shapes;
    std::uint64_t m_next_row = 0;
    std::uint64_t m_row = 0;
    std::uint64_t m_next_column = 0;
    std::uint64_t m_column = 0;
    std::string m_type;
    std::size_t m_style = 0;
    // A cell's text keeps what the text of the workbook can use of it, however long the file
    // makes it.
    platform::CappedText m_value{k_cell_text_bytes};
    std::string m_shown;
    bool m_in_cell = false;
    bool m_in_value = false;
    bool m_in_phonetic = false;
};

class OfficeWorkbook : public ZippedWorkbook {
public:
    using ZippedWorkbook::ZippedWorkbook;

private:
    Status read_part(const std::string& part, WorkbookCells& cells) const override {
        // A new handler for each read, so row, column and type start afresh for each sheet.
        WorksheetPart sheet(cells, m_strings, m_shapes);
        return parse_part(m_archive, part, sheet);
    }
};

}  // namespace

// Reads what all sheets share and leaves the worksheets to read_part(). One budget covers all
// these parts, so what the sheet list uses is no longer there for strings and styles.
Result<std::unique_ptr<SheetSource>> open_office_workbook(const ZipArchive& archive) {
    platform::KeptBudget kept(k_workbook_kept_budget);
    WorkbookPart book(kept);
    TRY(parse_part(archive, "xl/workbook.xml", book));
    if (kept.spent())
        return Error(std::string(k_sheet_too_big));
    // Filled in sheet order, so that wanted[index] belongs to book.sheets[index] in the loop
    // below.
    std::vector<std::string> wanted;
    wanted.reserve(book.sheets.size());
    for (auto& sheet : book.sheets)
        wanted.push_back(std::move(sheet.relation));
    auto relations = TRY(read_relations(archive, "xl/_rels/workbook.xml.rels", wanted, kept));
    SharedStringsPart strings(kept);
    // The part may be absent, but one that fails to parse ends the opening, unlike styles: cells
    // would otherwise lose their texts.
    if (archive.contains("xl/sharedStrings.xml"))
        TRY(parse_part(archive, "xl/sharedStrings.xml", strings));
    StylesPart styles(kept);
    // Without readable styles every number shows as a number, which still says what it holds.
    if (archive.contains("xl/styles.xml") && !parse_part(archive, "xl/styles.xml", styles))
        styles.shapes.clear();
    // A spent budget stops the handlers early, so the tables may be cut short; the workbook is
    // refused instead of opened with strings missing.
    if (kept.spent())
        return Error(std::string(k_sheet_too_big));

    std::vector<std::string> names;
    std::vector<std::string> parts;
    for (std::size_t index = 0; index < book.sheets.size(); ++index) {
        names.push_back(std::move(book.sheets[index].name));
        auto target = relations.find(wanted[index]);
        // A sheet whose relation is not found gets an empty part name, which keeps names and parts
        // equally long and matched by index.
        parts.push_back(target == relations.end() ? std::string() : part_path(target->second));
    }
    return std::unique_ptr<SheetSource>(
        std::make_unique<OfficeWorkbook>(archive, std::move(names), std::move(parts), book.date1904,
                                         std::move(strings.strings), std::move(styles.shapes)));
}

}  // namespace talvoria::attachments::sheets
