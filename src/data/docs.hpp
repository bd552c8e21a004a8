#pragma once

// Documents for the knowledge base: which kind of file the user picked (a table, a document or a
// picture), a document's text read into units (its pages, its slides, or the whole text as one
// unit) together with the tables found inside it, and that text cut into the passages that are
// stored and searched.
//
// The text of PDF, Word and PowerPoint files and of plain text comes from the attachment readers;
// web pages, RTF, JSON lists of records and the tables of Word files are read here.
//
// Every function here is a plain function of a path, bytes or text: nothing is kept between
// calls, so any number of blocking threads may call them at once. Counts and cuts are in
// characters (Unicode scalar values), never in bytes, apart from the file-size limit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/cells.hpp"
#include "platform/result.hpp"

namespace talvoria::data::docs {

// The largest document that is read: 200 MiB, itself included.
inline constexpr std::uint64_t k_document_size_limit = 200ull * 1024 * 1024;
// The most characters of one unit that a passage holds, not counting one joining line feed.
inline constexpr std::size_t k_passage_characters = 1200;

// How a picked file is previewed and imported.
enum class FileKind { Table, Document, Image };

// "table", "document" or "image", as the file preview names them.
std::string_view kind_name(FileKind kind);

// The kind by the file name's extension alone; any extension that is not a table's or a
// picture's, and no extension at all, is a document.
FileKind kind_of(const std::filesystem::path& path);

// The media type of a picture by its extension; "image/png" when the extension tells nothing.
std::string_view image_mime(const std::filesystem::path& path);

// A page, a slide, or a whole document's text. PDF pages and slides carry their numbers; the one
// unit of every other format has none.
struct Unit {
    std::optional<std::uint32_t> page;
    std::string text;

    bool operator==(const Unit&) const = default;
};

// A stored and searched piece of one unit's text, with that unit's page number.
struct Passage {
    std::optional<std::uint32_t> page;
    std::string text;

    bool operator==(const Passage&) const = default;
};

struct ReadDocument {
    std::vector<Unit> pages;
    // Tables of Word and JSON files, for the import to write as data tables.
    std::vector<cells::Sheet> tables;
    // "slides" for a presentation, "pages" for every other document.
    std::string unit;
};

// Reads the whole file and turns it into units and tables by its extension. Every failure is a
// sentence for the user; an attachment reader's sentence is passed on unchanged.
Result<ReadDocument> read_document(const std::filesystem::path& path);

// The units of a presentation's text, split at its "## Slide n" lines.
std::vector<Unit> slides(std::string_view text);

// The units' text cut into passages of at most `k_passage_characters` characters plus one
// joining line feed. Lines are kept whole where they fit, a passage never spans two units, and
// blank text gives no passage.
std::vector<Passage> passages(std::span<const Unit> units);

// One over-long line cut at sentence ends into pieces of at most `k_passage_characters`
// characters, a sentence too long for that into plain chunks. Pieces are trimmed, so a chunk of
// white space becomes an empty piece.
std::vector<std::string> split_long(std::string_view line);

// ---- markup and table readers -----------------------------------------------------------------

// A web page's visible text: scripts, styles and drawings dropped, block tags made line breaks,
// table cells separated by " | ", the common entities decoded, and white space collapsed line by
// line with blank lines dropped.
std::string html_text(std::string_view html);

// An RTF document's text: paragraph and line marks made line feeds, tabs kept, the font, colour
// and style tables, document information, pictures, headers and footers left out. Tidied.
std::string rtf_text(std::string_view rtf);

// The JSON text's list of records (an array of objects, or the first such array among an
// object's members in name order) as one table named `name`: a header row of the members' names,
// record by record in the order each record writes them, then one row per record. Nothing when
// the text holds no list of at least two records.
std::optional<cells::Sheet> json_table(std::string_view text, std::string_view name);

// The tables of a Word (.docx) file with at least two rows that hold text and a row of at least
// two cells, named "{name} table {n}" by their place among all the file's tables; the first row
// is the header. Fails when the file is not a readable archive or its document cannot be read.
Result<std::vector<cells::Sheet>> docx_tables(std::span<const std::uint8_t> bytes,
                                              std::string_view name);

// The pieces of `text` that run from an `open` marker up to the next `close` marker (the opening
// marker included, the closing one not). An `open` that ends in a letter or digit does not match
// where the text goes on with one, so "<w:tr" is not found in "<w:trPr>". An unclosed piece at
// the end is left out. The views point into `text`.
std::vector<std::string_view> between(std::string_view text, std::string_view open,
                                      std::string_view close);

}  // namespace talvoria::data::docs
