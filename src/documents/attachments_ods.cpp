// OpenDocument spreadsheets (ods): the content part of the zip archive, with repeated rows and
// columns kept as counts.

#include <cmath>

#include <fmt/format.h>

#include "documents/attachments_sheets.hpp"

namespace talvoria::attachments::sheets {

namespace {

// What one row of a table may keep while it is read, before it is handed over: its cells are
// kept until the row ends, since a repeat count on the row comes first but applies to them all.
constexpr std::uint64_t k_row_kept_budget = 64ull * 1024 * 1024;
// How many elements one row may hold: its cells, their paragraphs, runs and marks of spaces. A row
// of the widest sheet holds some tens of thousands; a cell of a small file can hold a hundred
// million marks of spaces, whose text was cut long before but whose walk takes minutes.
constexpr std::uint64_t k_row_elements = 4'000'000;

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

// The names of the top-level tables, in order.
class OpenDocumentNames : public XmlHandler {
public:
    std::vector<std::string> names;

    bool done() const override { return m_kept.spent(); }

    void open(std::string_view name, Attributes attributes) override {
        if (name == "table" && ++m_depth == 1) {
            names.emplace_back(attribute(attributes, "name").value_or(""));
            m_kept.charge(k_listed_bytes<std::string> + names.back().size());
        } else if (name == "table-row") {
            m_row_elements = 0;
        } else if (++m_row_elements > k_row_elements) {
            m_kept.charge(k_workbook_kept_budget + 1);
        }
    }
    void close(std::string_view name) override {
        if (name == "table")
            --m_depth;
    }
    void text(std::string_view) override {}

    bool too_big() const { return m_kept.spent(); }

private:
    platform::KeptBudget m_kept{k_workbook_kept_budget};
    int m_depth = 0;
    // Elements since the last row began: a row of too many is refused here already, before the
    // tables are read.
    std::uint64_t m_row_elements = 0;
};

// The attribute with the qualified name `name`, prefix and all.
std::optional<std::string_view> qualified_attribute(Attributes attributes, std::string_view name) {
    for (auto* at = attributes; at[0]; at += 2) {
        if (std::string_view(at[0]) == name)
            return std::string_view(at[1]);
    }
    return std::nullopt;
}

// The values of the top-level tables, one at a time, with repeated rows and cells handed over as
// counts. It stays with its parse from one table to the next: `aim` names the next table to read
// and the receiver of its values, and the parse pauses once that table has ended.
class OpenDocumentTable : public XmlHandler {
public:
    // Reads table `index` into `cells`, which must not have begun yet.
    void aim(std::size_t index, WorkbookCells& cells) {
        m_index = index;
        m_cells = &cells;
        m_finished = false;
        m_in_cell = false;
        m_in_paragraph = false;
        m_row_cells.clear();
        m_row_texts.clear();
        m_cell_text.clear();
    }
    void forget_cells() { m_cells = nullptr; }

    // How many top-level tables the parse has entered.
    std::size_t tables_begun() const { return m_tables_begun; }

    bool done() const override {
        return m_finished || m_row_kept.spent() || (m_cells && m_cells->done());
    }
    // Whether a row held more than a row of a sheet may keep, which ended the parse.
    bool too_big() const { return m_row_kept.spent(); }

    void open(std::string_view name, Attributes attributes) override {
        if (m_skipped_depth > 0) {
            ++m_skipped_depth;
            return;
        }
        if (name == "table") {
            ++m_table_depth;
            if (m_table_depth == 1) {
                m_row = 0;
                ++m_tables_begun;
            }
            return;
        }
        if (m_table_depth != 1 || m_tables_seen != m_index || !m_cells)
            return;
        if (++m_row_elements > k_row_elements)
            m_row_kept.charge(k_row_kept_budget + 1);
        if (name == "annotation") {
            m_skipped_depth = 1;
        } else if (name == "table-row") {
            m_row_repeat = count_attribute(attributes, "number-rows-repeated", k_sheet_rows);
            m_column = 0;
            m_row_cells.clear();
            m_row_texts.clear();
            m_row_kept.reset();
            m_row_elements = 0;
        } else if (name == "table-cell" || name == "covered-table-cell") {
            m_in_cell = true;
            m_column_repeat =
                count_attribute(attributes, "number-columns-repeated", k_sheet_columns);
            m_cell = cell_of(attributes);
            m_cell_text.clear();
            m_paragraphs = 0;
        } else if (m_in_cell && name == "p") {
            if (m_paragraphs++ > 0)
                m_cell_text.append("\n");
            m_in_paragraph = true;
        } else if (m_in_paragraph && name == "s") {
            m_cell_text.append_repeated(count_attribute(attributes, "c", k_cell_text_bytes), ' ');
        } else if (m_in_paragraph && name == "tab") {
            m_cell_text.append("\t");
        } else if (m_in_paragraph && name == "line-break") {
            m_cell_text.append("\n");
        }
    }

    void close(std::string_view name) override {
        if (m_skipped_depth > 0) {
            --m_skipped_depth;
            return;
        }
        if (name == "table") {
            if (m_table_depth == 1) {
                if (m_tables_seen == m_index)
                    m_finished = true;
                ++m_tables_seen;
            }
            --m_table_depth;
            return;
        }
        if (m_table_depth != 1 || m_tables_seen != m_index || !m_cells)
            return;
        if (name == "p") {
            m_in_paragraph = false;
        } else if (name == "table-cell" || name == "covered-table-cell") {
            m_in_cell = false;
            close_cell();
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
    struct TableCell {
        WorkbookValue::Type type = WorkbookValue::Type::Text;
        bool typed = false;  // the value comes from the attributes, not from the paragraphs
        bool flag = false;
        double number = 0;
        std::string text;
        std::string shown;
    };

    // The value that the cell's attributes give; for text, which comes from the paragraphs,
    // only the type.
    static TableCell cell_of(Attributes attributes) {
        using Type = WorkbookValue::Type;
        TableCell cell;
        auto type = attribute(attributes, "value-type").value_or("");
        if (qualified_attribute(attributes, "calcext:value-type").value_or("") == "error") {
            cell.type = Type::Error;
        } else if (type == "float" || type == "percentage" || type == "currency") {
            cell.typed = true;
            auto value = attribute(attributes, "value").value_or("");
            if (auto number = parse_number(value)) {
                cell.type = Type::Number;
                cell.number = *number;
            } else {
                platform::CappedText text(k_cell_text_bytes);
                text.append(value);
                cell.text = text.text();
            }
        } else if (type == "date") {
            cell.typed = true;
            cell.type = Type::DateText;
            cell.text = attribute(attributes, "date-value").value_or("");
            cell.shown = stamp_text(cell.text);
        } else if (type == "time") {
            cell.typed = true;
            cell.type = Type::DurationText;
            cell.text = attribute(attributes, "time-value").value_or("");
            cell.shown = duration_text(cell.text);
        } else if (type == "boolean") {
            cell.typed = true;
            cell.type = Type::Bool;
            cell.flag = attribute(attributes, "boolean-value").value_or("") == "true";
        }
        return cell;
    }

    void close_cell() {
        if (!m_cell.typed)
            m_cell.text = m_cell_text.text();
        bool holds_value = m_cell.type == WorkbookValue::Type::Number ||
                           m_cell.type == WorkbookValue::Type::Bool || !m_cell.text.empty();
        if (!holds_value)
            return;
        m_row_kept.charge(k_listed_bytes<TableCell> + k_listed_bytes<StoredCell> +
                          m_cell.text.size() + m_cell.shown.size());
        m_row_texts.push_back(std::move(m_cell));
        StoredCell stored{m_column, m_column_repeat, {}};
        m_row_cells.push_back(stored);
    }

    // The row's cells, as often as the row repeats, clamped to the sheet.
    void close_row() {
        auto rows = std::min(m_row_repeat, k_sheet_rows - std::min(m_row, k_sheet_rows - 1));
        // The values view the texts only now that the row's list of texts no longer grows.
        for (std::size_t index = 0; index < m_row_cells.size(); ++index) {
            const TableCell& cell = m_row_texts[index];
            auto& value = m_row_cells[index].value;
            value.type = cell.type;
            value.flag = cell.flag;
            value.number = cell.number;
            value.text = cell.text;
            value.shown = cell.shown;
        }
        if (!m_row_cells.empty())
            m_cells->add_rows(m_row, rows, m_row_cells);
        m_row = std::min(m_row + rows, k_sheet_rows);
    }

    std::size_t m_index = 0;
    WorkbookCells* m_cells = nullptr;
    std::size_t m_tables_seen = 0;
    std::size_t m_tables_begun = 0;
    bool m_finished = false;
    int m_table_depth = 0;
    int m_skipped_depth = 0;
    std::uint64_t m_row = 0;
    std::uint64_t m_row_repeat = 1;
    std::uint64_t m_column = 0;
    std::uint64_t m_column_repeat = 1;
    std::vector<StoredCell> m_row_cells;
    std::vector<TableCell> m_row_texts;
    bool m_in_cell = false;
    bool m_in_paragraph = false;
    std::size_t m_paragraphs = 0;
    TableCell m_cell;
    // A cell's text keeps what the text of the workbook can use of it, however many paragraphs
    // and runs of spaces the file gives it.
    platform::CappedText m_cell_text{k_cell_text_bytes};
    // What the row being read keeps until it is handed over, and the elements it has made.
    platform::KeptBudget m_row_kept{k_row_kept_budget};
    std::uint64_t m_row_elements = 0;
};

// The content part holds every table, one after the other. Its parse is kept between reads and
// goes on from where the last table ended, so that reading the tables in order parses the part
// once; only a table that the parse has already passed starts it again.
class OpenDocument : public SheetSource {
public:
    OpenDocument(const ZipArchive& archive, std::vector<std::string> names)
        : m_archive(archive), m_names(std::move(names)) {}

    const std::vector<std::string>& names() const override { return m_names; }
    // OpenDocument stores dates as ISO 8601 text, never as serials.
    bool date1904() const override { return false; }

    Status read(std::size_t index, WorkbookCells& cells) const override {
        if (!m_parser || m_table->tables_begun() > index) {
            m_parser.reset();
            m_table = std::make_unique<OpenDocumentTable>();
            m_parser = TRY(PartParser::open(m_archive, "content.xml", *m_table));
        }
        m_table->aim(index, cells);
        auto status = m_parser->run();
        m_table->forget_cells();
        if (status && m_table->too_big())
            status = Error(std::string(k_sheet_too_big));
        // A parse that failed starts again at the next read, which then fails the same way.
        if (!status)
            m_parser.reset();
        return status;
    }

private:
    const ZipArchive& m_archive;
    std::vector<std::string> m_names;
    mutable std::unique_ptr<OpenDocumentTable> m_table;
    mutable std::unique_ptr<PartParser> m_parser;
};

}  // namespace

Result<std::unique_ptr<SheetSource>> open_open_document(const ZipArchive& archive) {
    OpenDocumentNames names;
    TRY(parse_part(archive, "content.xml", names));
    if (names.too_big())
        return Error(std::string(k_sheet_too_big));
    return std::unique_ptr<SheetSource>(
        std::make_unique<OpenDocument>(archive, std::move(names.names)));
}

}  // namespace talvoria::attachments::sheets
