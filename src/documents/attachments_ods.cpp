// OpenDocument spreadsheets (ods): the content part of the zip archive, with repeated rows and
// columns kept as counts.

#include <cmath>

#include <fmt/format.h>

#include "documents/attachments_sheets.hpp"

namespace talvoria::attachments::sheets {

namespace {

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

}  // namespace

Status read_open_document(const ZipArchive& archive, WorkbookText& workbook) {
    OpenDocumentContent content(workbook);
    return parse_part(archive, "content.xml", content);
}

}  // namespace talvoria::attachments::sheets
