#pragma once

// Sheet shaping and preview, a piece of the knowledge base's store. A read sheet is only a grid:
// its header may sit below a title block, total lines may sit between the data rows, and a row
// may reach past its header. Shaping finds the header row, names the columns, leaves out blank
// and total rows and bounds the width; column detection types each column from a bounded sample
// of the data rows. The preview runs both on every sheet of a picked file for the import screen,
// and the user's answers come back as one SheetChoice per sheet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "data/cells.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace talvoria::data::store {

// The most columns a sheet keeps; cells further right are ignored.
inline constexpr std::size_t k_max_sheet_columns = cells::k_max_columns;
// The most data rows a preview shows.
inline constexpr std::size_t k_preview_sample_rows = 20;
// The most characters of a column's header that a sheet keeps as the column's name, and of a
// sample cell that a preview shows: a name or a cell of a file may be a whole book long.
inline constexpr std::size_t k_header_characters = 200;
inline constexpr std::size_t k_preview_cell_characters = 200;

// The cell as the user sees it (`Cell::shown`), its first `limit` characters only, without making
// the whole of a long text first.
std::string shown_up_to(const cells::Cell& cell, std::size_t limit);

// One shaped sheet. It refers to the sheet's rows instead of copying them, so it must not outlive
// the sheet.
struct Shaped {
    // One display name per column, unique without regard to letter case.
    std::vector<std::string> headers;
    // The data rows in sheet order. A row may be shorter than the headers (its missing cells are
    // Empty) or longer (the cells past them are ignored).
    std::vector<const cells::Row*> rows;
    std::size_t header_index = 0;  // counted from 0
    // Rows after the header that were left out as blank or total rows.
    std::size_t skipped = 0;
};

// Work over a sheet's columns is spread over several threads once it has this many rows.
inline constexpr std::size_t k_rows_worth_threads = 4096;

// The row's cell at `position`; an empty one past the row's end.
const cells::Cell& cell_at(const cells::Row& row, std::size_t position);

// Shapes a sheet with its header at `header_row` (counted from 1; 0 counts as 1) or, when not
// given, at the first of the top rows that is at least half as full as the fullest.
Shaped shape(const cells::Sheet& sheet, std::optional<std::uint64_t> header_row);

// The kind of each column, in column order, from every data row of a sheet of up to 39,999 data
// rows and from an evenly spaced sample of 20,000 to 30,000 rows of a larger one.
std::vector<cells::Detected> detect_columns(const Shaped& shaped, std::optional<bool> day_first);

struct ColumnPreview {
    std::string label;
    cells::Kind kind = cells::Kind::Text;
    std::size_t unreadable = 0;  // examined cells that do not read as `kind`
};

struct SheetPreview {
    std::size_t index = 0;  // the sheet's position in its file, from 0
    std::string label;
    std::size_t header_row = 1;  // counted from 1
    std::vector<ColumnPreview> columns;
    // The first data rows, one display text per column.
    std::vector<std::vector<std::string>> sample;
    std::size_t rows = 0;
    std::size_t skipped = 0;
    // How the first date column reads its numeric dates; true without one.
    bool day_first = true;
};

void to_json(platform::Json& out, const ColumnPreview& column);
void to_json(platform::Json& out, const SheetPreview& preview);

// Shapes and types every sheet with what it detects itself, for the import screen.
std::vector<SheetPreview> preview(std::span<const cells::Sheet> sheets);

// The user's choices for one sheet of an import; an absent or null value leaves the choice to
// detection.
struct SheetChoice {
    std::uint64_t index = 0;
    bool include = true;
    std::optional<bool> day_first;
    std::optional<std::uint64_t> header_row;  // counted from 1; 0 counts as 1
    std::optional<std::vector<std::string>> kinds;
    std::optional<std::string> label;
};

Result<SheetChoice> read_record(const platform::Json& value, std::type_identity<SheetChoice>);

}  // namespace talvoria::data::store
