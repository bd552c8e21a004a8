/*
 * Turns the raw rows of a sheet into a header with data rows, guesses what each column holds, and
 * sums this up as a preview from which a user's choice can be made. Shaping comes first: it
 * settles the header and the columns, and detection then reads the rows that it kept. The shaped
 * sheet holds pointers to the rows of the sheet it came from, so that sheet must outlive it and
 * its rows must not move. The choice that comes back as JSON is read here too.
 */
#include "data/store_sheets.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace talvoria::data::store {

namespace {

// The header is looked for among the top rows, judged against the fullest of a few more.
constexpr std::size_t k_header_candidate_rows = 30;
constexpr std::size_t k_header_width_rows = 50;
// Detection reads every data row up to twice this many, and every k-th row beyond.
constexpr std::size_t k_detection_sample_rows = 20000;

std::size_t non_empty_cells(const cells::Row& row) {
    return static_cast<std::size_t>(std::count_if(
        row.begin(), row.end(), [](const cells::Cell& cell) { return cell.non_empty(); }));
}

// The position after the row's last non-empty cell; 0 for a blank row.
std::size_t filled_width(const cells::Row& row) {
    // Searching from the back counts gaps inside the row: a filled, a blank, a filled and a blank
    // cell give 3.
    auto last = std::find_if(row.rbegin(), row.rend(),
                             [](const cells::Cell& cell) { return cell.non_empty(); });
    return static_cast<std::size_t>(row.rend() - last);
}

// Takes the first row with at least half as many filled cells as the fullest one, which passes
// over titles. With a title of one cell, a blank row and then six names over rows of six, 2 and 0
// are below 6 but 12 is not, so the index is 2. Without such a row the first row is the header.
std::size_t find_header_index(const std::vector<cells::Row>& rows) {
    std::size_t widest = 0;
    for (std::size_t index = 0; index < std::min(rows.size(), k_header_width_rows); ++index)
        widest = std::max(widest, non_empty_cells(rows[index]));
    for (std::size_t index = 0; index < std::min(rows.size(), k_header_candidate_rows); ++index) {
        std::size_t filled = non_empty_cells(rows[index]);
        // The first test keeps a blank row from passing when all the rows measured are blank and
        // `widest` is 0.
        if (filled >= 1 && 2 * filled >= widest)
            return index;
    }
    return 0;
}

// Column names that differ once lower-cased: a repeated name gets " 2", " 3", … after it.
std::vector<std::string> distinct_headers(std::vector<std::string> headers) {
    // Holds the lower-cased form of each name given so far, made-up ones included. "Name", "name",
    // "NAME" become "Name", "name 2", "NAME 3", since "name 2" is taken by the time the third is
    // named.
    std::unordered_set<std::string> taken;
    for (std::string& header : headers) {
        std::string lowered = platform::lower_case(header);
        if (taken.contains(lowered)) {
            std::string candidate;
            for (std::size_t suffix = 2;; ++suffix) {
                candidate = fmt::format("{} {}", header, suffix);
                lowered = platform::lower_case(candidate);
                if (!taken.contains(lowered))
                    break;
            }
            header = std::move(candidate);
        }
        taken.insert(std::move(lowered));
    }
    return headers;
}

}  // namespace

// `header_row` counts from 1, and 0 is taken as 1; without it the header is looked for. A sheet
// without rows gives a result without headers or rows.
Shaped shape(const cells::Sheet& sheet, std::optional<std::uint64_t> header_row) {
    const std::vector<cells::Row>& rows = sheet.rows;
    Shaped shaped;
    if (rows.empty())
        return shaped;
    std::size_t header_index = 0;
    if (header_row)
        header_index = *header_row == 0 ? 0 : static_cast<std::size_t>(*header_row - 1);
    else
        header_index = find_header_index(rows);
    // A header row beyond the end becomes the last row, which leaves no data rows. The subtraction
    // cannot wrap, as an empty sheet was answered above.
    header_index = std::min(header_index, rows.size() - 1);
    shaped.header_index = header_index;

    // Every later row widens the sheet, blank and total rows included, so that a column of data
    // without a header still gets a name.
    std::size_t columns = filled_width(rows[header_index]);
    for (std::size_t index = header_index + 1; index < rows.size(); ++index)
        columns = std::max(columns, filled_width(rows[index]));
    // Columns past the limit get no header, and detection and preview go by the headers, so their
    // cells are not read there.
    columns = std::min(columns, k_max_sheet_columns);

    const cells::Row& header = rows[header_index];
    std::vector<std::string> headers;
    headers.reserve(columns);
    for (std::size_t position = 0; position < columns; ++position) {
        // The header row may be shorter than the widest row. A missing or blank name is made from
        // the place in the sheet, so the third column becomes "Column 3".
        std::string name = position < header.size()
                               ? shown_up_to(header[position], k_header_characters)
                               : std::string();
        headers.push_back(name.empty() ? fmt::format("Column {}", position + 1) : std::move(name));
    }
    shaped.headers = distinct_headers(std::move(headers));

    shaped.rows.reserve(rows.size() - header_index - 1);
    for (std::size_t index = header_index + 1; index < rows.size(); ++index) {
        const cells::Row& row = rows[index];
        // Only rows below the header are counted as skipped; those above it are left out without
        // being counted.
        if (non_empty_cells(row) == 0 || cells::is_total_row(row))
            ++shaped.skipped;
        else
            shaped.rows.push_back(&row);
    }
    return shaped;
}

// Text is trimmed again after the cut, which may fall just behind a space: " abc def" with a limit
// of 4 becomes "abc " and then "abc".
std::string shown_up_to(const cells::Cell& cell, std::size_t limit) {
    if (cell.type() == cells::Cell::Type::Text) {
        auto text = platform::first_characters(platform::trim_white_space(cell.text()), limit);
        return std::string(platform::trim_white_space(text));
    }
    return std::string(platform::first_characters(cell.shown(), limit));
}

// Rows may be shorter than the header, and a position past the end reads as an empty cell. That
// cell is static, so the reference to it stays valid after the call.
const cells::Cell& cell_at(const cells::Row& row, std::size_t position) {
    static const cells::Cell k_missing;
    return position < row.size() ? row[position] : k_missing;
}

std::vector<cells::Detected> detect_columns(const Shaped& shaped, std::optional<bool> day_first) {
    // Whole-number division keeps the step at 1 up to 39,999 rows; 50,000 rows give a step of 2
    // and a sample of 25,000.
    const std::size_t step = std::max<std::size_t>(1, shaped.rows.size() / k_detection_sample_rows);
    std::vector<const cells::Row*> sample;
    sample.reserve(shaped.rows.size() / step + 1);
    for (std::size_t position = 0; position < shaped.rows.size(); position += step)
        sample.push_back(shaped.rows[position]);

    // Sized before the work is spread, so that each call writes only to its own column's element
    // and needs no lock.
    std::vector<cells::Detected> detected(shaped.headers.size());
    const unsigned threads =
        sample.size() < k_rows_worth_threads ? 1 : platform::k_most_spread_threads;
    platform::run_spread(detected.size(), threads, [&](std::size_t position) {
        // The cells are copied out of the rows because detection takes one column as a continuous
        // run.
        std::vector<cells::Cell> column(sample.size());
        for (std::size_t index = 0; index < sample.size(); ++index) {
            const cells::Row& row = *sample[index];
            column[index] = cell_at(row, position);
        }
        detected[position] = cells::detect(column, day_first);
    });
    return detected;
}

void to_json(platform::Json& out, const ColumnPreview& column) {
    out = platform::Json{
        {"label", column.label}, {"kind", column.kind.name()}, {"unreadable", column.unreadable}};
}

void to_json(platform::Json& out, const SheetPreview& preview) {
    out = platform::Json{{"index", preview.index},          {"label", preview.label},
                         {"headerRow", preview.header_row}, {"columns", preview.columns},
                         {"sample", preview.sample},        {"rows", preview.rows},
                         {"skipped", preview.skipped},      {"dayFirst", preview.day_first}};
}

// Works without any choice, so header and day order are both guessed. Every sheet gets an entry,
// even one without rows, and its index is its place in `sheets`.
std::vector<SheetPreview> preview(std::span<const cells::Sheet> sheets) {
    std::vector<SheetPreview> previews;
    previews.reserve(sheets.size());
    for (std::size_t index = 0; index < sheets.size(); ++index) {
        const cells::Sheet& sheet = sheets[index];
        Shaped shaped = shape(sheet, std::nullopt);
        std::vector<cells::Detected> detected = detect_columns(shaped, std::nullopt);

        SheetPreview sheet_preview;
        sheet_preview.index = index;
        sheet_preview.label =
            std::string(platform::first_characters(sheet.name, k_header_characters));
        // Counted from 1, as `shape` expects it, so the number can be handed back unchanged as a
        // chosen header row.
        sheet_preview.header_row = shaped.header_index + 1;
        for (std::size_t position = 0; position < shaped.headers.size(); ++position) {
            sheet_preview.columns.push_back({.label = shaped.headers[position],
                                             .kind = detected[position].kind,
                                             .unreadable = detected[position].unreadable});
        }
        std::size_t sample_rows = std::min(shaped.rows.size(), k_preview_sample_rows);
        for (std::size_t row_index = 0; row_index < sample_rows; ++row_index) {
            const cells::Row& row = *shaped.rows[row_index];
            std::vector<std::string> shown;
            shown.reserve(shaped.headers.size());
            // Short rows are filled up with empty strings, so each sample row has as many entries
            // as there are columns.
            for (std::size_t position = 0; position < shaped.headers.size(); ++position)
                shown.push_back(position < row.size()
                                    ? shown_up_to(row[position], k_preview_cell_characters)
                                    : std::string());
            sheet_preview.sample.push_back(std::move(shown));
        }
        sheet_preview.rows = shaped.rows.size();
        sheet_preview.skipped = shaped.skipped;
        auto dated =
            std::find_if(detected.begin(), detected.end(),
                         [](const cells::Detected& column) { return column.kind.dated(); });
        // The first dated column speaks for the whole sheet; without one the answer is true.
        sheet_preview.day_first = dated == detected.end() || dated->day_first;
        previews.push_back(std::move(sheet_preview));
    }
    return previews;
}

// Only the index is required. A missing `include` means yes, while the other fields stay empty
// when missing, which keeps "not chosen" apart from a chosen value such as false for the day
// order.
Result<SheetChoice> read_record(const platform::Json& value, std::type_identity<SheetChoice>) {
    auto fields = TRY(platform::JsonFields::of(value, "SheetChoice"));
    SheetChoice choice;
    choice.index = TRY(fields.required<std::uint64_t>("index"));
    choice.include = TRY(fields.optional<bool>("include")).value_or(true);
    choice.day_first = TRY(fields.optional<bool>("dayFirst"));
    choice.header_row = TRY(fields.optional<std::uint64_t>("headerRow"));
    choice.kinds = TRY(fields.optional<std::vector<std::string>>("kinds"));
    choice.label = TRY(fields.optional<std::string>("label"));
    return choice;
}

}  // namespace talvoria::data::store
