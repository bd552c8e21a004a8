#pragma once

// Imports into the knowledge base, a piece of its store. Chosen sheets of a table file become
// typed data tables of "data.sqlite" with their catalogue rows, column profiles, date indexes and
// the links that can be inferred between the tables of a dataset; a read document becomes one
// document row whose text is cut into searchable passages, its tables written the same way; a
// picture becomes a document row that gets its passages once its description arrives.
//
// Each import is all or nothing: it runs in one transaction (a savepoint when the caller already
// has one open), so a failure leaves no table, row or version change behind and readers on other
// connections see the import either not at all or whole. The caller holds the write connection's
// lock for the whole call. Failures of the imports are sentences for the user; the passage
// functions answer the database's error unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "data/cells.hpp"
#include "data/docs.hpp"
#include "data/store.hpp"
#include "data/store_sheets.hpp"
#include "platform/result.hpp"

namespace talvoria::data::store {

// The most rows that one import writes over all its tables.
inline constexpr std::uint64_t k_max_import_rows = 5'000'000;
// Progress is reported each time the import's row count reaches a multiple of this.
inline constexpr std::uint64_t k_progress_rows = 10'000;

// Told the number of rows written so far. Called on the importing thread while the write
// connection's lock is held, so it must not wait for the database.
using ImportProgress = std::function<void(std::uint64_t rows)>;

// Where an import goes: into an existing dataset, or else into a new one of this name.
struct ImportTarget {
    std::optional<std::int64_t> into;
    std::string name;  // ignored when `into` is given
    // The most rows the import may write; tests shorten it.
    std::uint64_t max_rows = k_max_import_rows;
};

struct SheetsWritten {
    std::uint64_t tables = 0;
    std::uint64_t rows = 0;
};

struct ImportedDocument {
    std::int64_t dataset_id = 0;
    std::int64_t document_id = 0;  // 0 when the document gave no passage, only tables
};

// Writes the chosen sheets of a table file named `file_name` (with its extension) into the
// target dataset, infers the dataset's links and answers the dataset's id. Choices are matched to
// sheets by their `index`; without any choice every sheet is written. Reports progress every
// 10,000 rows and once more after the commit.
Result<std::int64_t> import(Connection& connection, const platform::Clock& clock,
                            const ImportTarget& target, std::string_view file_name,
                            std::span<const cells::Sheet> sheets,
                            std::span<const SheetChoice> choices, const ImportProgress& progress);

// Counts a change of the existing dataset in its version, or creates the new dataset, and answers
// its id. An id that names no dataset is answered as it is; what is then written for it fails on
// its foreign key.
Result<std::int64_t> begin_dataset(Connection& connection, const platform::Clock& clock,
                                   const ImportTarget& target);

// The sheet-writing step of the imports: one data table with its catalogue rows per chosen sheet
// that has a header and at least one data row, refusing them all when they hold more than
// `max_rows` rows. Runs inside the caller's transaction when there is one and undoes all it wrote
// on failure.
Result<SheetsWritten> write_sheets(Connection& connection, const platform::Clock& clock,
                                   std::int64_t dataset_id, std::string_view file_name,
                                   std::span<const cells::Sheet> sheets,
                                   std::span<const SheetChoice> choices, std::uint64_t max_rows,
                                   const ImportProgress& progress);

// Whether a table, index, view or trigger of the file has this name, ignoring letter case.
Result<bool> table_name_taken(Connection& connection, std::string_view name);

// Infers again the links between the dataset's tables: a text or integer column of one table
// is linked to the first column of distinct values of another table that it is named after (the
// same name, or "{table}_id" for its "id"), when at least nine in ten of its distinct values occur
// there. Links of "id" to "id" are never made; links that the user confirmed stay.
Status find_links(Connection& connection, std::int64_t dataset_id);

// ---- documents and pictures -------------------------------------------------------------------

// Writes a read document into the target dataset in one transaction: a document row with its
// text cut into passages (when the text gives any) and its chosen tables, whose source is the
// document's name. Reports the rows of its tables once more after the commit.
Result<ImportedDocument> import_document(Connection& connection, const platform::Clock& clock,
                                         const ImportTarget& target, std::string_view name,
                                         const docs::ReadDocument& document,
                                         std::span<const SheetChoice> choices,
                                         const ImportProgress& progress);

// Records a picture kept in the files folder as `stored_file`; it has no passage until its
// description arrives through `set_document_text`.
Result<ImportedDocument> import_image(Connection& connection, const platform::Clock& clock,
                                      const ImportTarget& target, std::string_view name,
                                      std::string_view stored_file);

// Inserts the document's passages in order, positions counted from 0, each with `context`.
Status write_passages(Connection& connection, std::int64_t document_id, std::string_view context,
                      std::span<const docs::Passage> passages);

// Replaces the document's passages with those of `text` (one unit without page numbers), marks
// it described and counts the change in its dataset's version. "Query returned no rows" when
// there is no such document.
Status set_document_text(Connection& connection, const platform::Clock& clock,
                         std::int64_t document_id, std::string_view text);

// What a document's passages are found by beside their text: its name up to the last dot, or
// the whole name when it has no dot or only a leading one.
std::string name_context(std::string_view name);

}  // namespace talvoria::data::store
