#pragma once

// One attached file as the page receives it, and the readers that turn a file into text: plain
// text, Word and PowerPoint files (zip archives of XML), spreadsheets (xlsx, xlsm, ods and xls),
// PDF and Word 97 documents, and pictures, which travel as data addresses for a model that can see
// them. The knowledge base
// imports documents with the same readers, so each of them is public and answers either text or
// a sentence for the user.
//
// Every function here is synchronous blocking work without shared state: callers run them on the
// runtime's blocking threads, any number at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "documents/attachments_pdf_text.hpp"
#include "platform/bytes.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace talvoria::attachments {

// The largest file that can be attached: 25 MiB, itself included.
inline constexpr std::uint64_t k_size_limit = 25ull * 1024 * 1024;
// Longer text is cut to this many characters (Unicode scalar values) and marked `truncated`.
inline constexpr std::size_t k_text_limit = 400'000;
// What the parts of one Word or PowerPoint file may inflate to, together.
inline constexpr std::uint64_t k_document_budget = 64ull * 1024 * 1024;
// What the entries of one zip-based workbook may inflate to, together.
inline constexpr std::uint64_t k_workbook_budget = 2ull * 1024 * 1024 * 1024;
// The most of one cell's text that a workbook reader keeps: any character past the text cut is
// lost anyway, and a few bytes more than the cut can hold still tell that the text was cut.
inline constexpr std::size_t k_cell_text_bytes = 4 * (k_text_limit + 1);
// What a workbook reader may keep besides its cells while it reads: the table of shared strings,
// the cell styles and the sheet names. A workbook that needs more is refused, whatever it
// inflates to.
inline constexpr std::uint64_t k_workbook_kept_budget = 256ull * 1024 * 1024;
// Why a workbook is refused when it unpacks or keeps more than its budgets allow.
inline constexpr std::string_view k_sheet_too_big = "This spreadsheet is too big to read.";
// Why a document is refused when it unpacks or keeps more than its budgets allow.
inline constexpr std::string_view k_document_too_big = "This document is too big to read.";

// How long the entries of one archive may be read for, from its opening: a few seconds for any
// real file, and a file of a few kilobytes can unpack to gigabytes of tiny elements, each cheap
// to walk past but together minutes. Larger files get longer, a second for each MiB. The time is
// the processor's time spent on the reading, not the time on the wall: on a machine busy with
// other work a reading takes longer without doing more of it, and is not refused for that.
std::chrono::milliseconds reading_time(std::uint64_t file_bytes);

struct Attachment {
    std::string name;
    std::string kind = "text";  // "image" for a picture sent as a data address
    std::uint64_t size = 0;
    std::optional<std::string> text;
    std::optional<std::string> image;
    bool truncated = false;
    std::optional<std::string> error;  // a sentence for the user; then text and image are empty
    std::optional<std::string> file_id;
    std::optional<std::int64_t> pages;

    bool operator==(const Attachment&) const = default;
};

// {name, kind, size, text, image, truncated, error, fileId, pages}, in that order; absent values
// as null.
void to_json(platform::Json& out, const Attachment& attachment);

// Never fails: what goes wrong is told in the record's `error`.
Attachment read(const std::filesystem::path& path);

// The bytes as UTF-8 text with invalid sequences replaced and CRLF made LF; refuses a file with a
// zero byte among its first 8 KiB, which is binary, not text.
Result<std::string> plain_text(std::span<const std::uint8_t> bytes);

// A zip archive over bytes held by the caller, which must outlive it. The archive's list of
// entries is read once, when it opens; an entry is then found by name and read straight from where
// it lies, so that reading one costs that entry alone whatever the order of reads. Entries are
// stored or deflated; encrypted ones and other methods are refused.
class ZipArchive {
public:
    // Fails with a sentence saying why when the bytes are not a readable zip archive. Its entries
    // may be read for `reading_time` of the archive's size; an entry read later fails with
    // `refusal`, the reader's sentence for a file too big to read.
    static Result<ZipArchive> open(std::span<const std::uint8_t> bytes,
                                   std::string_view refusal = k_document_too_big);

    // Every entry's name, in archive order (folders included).
    const std::vector<std::string>& names() const { return m_names; }
    bool contains(std::string_view name) const;

    enum class Next { More, Stop };
    // Hands the entry's inflated bytes to `sink` piece by piece until the entry ends or the sink
    // says Stop. A missing entry or a damaged one fails with a sentence saying so.
    Status read(std::string_view name,
                const std::function<Next(std::span<const std::uint8_t>)>& sink) const;

    // An entry's inflated bytes, taken piece by piece when the reader wants them, so that a
    // reader can stop between pieces and go on later.
    class Entry {
    public:
        Entry(Entry&&) noexcept;
        Entry& operator=(Entry&&) noexcept;
        ~Entry();

        // The next piece, valid until the next call; an empty piece once the entry has ended
        // whole. Fails when the entry turns out damaged: cut short, longer than its record says
        // or with another checksum.
        Result<std::span<const std::uint8_t>> next();

        struct State;

    private:
        friend class ZipArchive;
        explicit Entry(std::unique_ptr<State> state);
        std::unique_ptr<State> m_state;
    };
    Result<Entry> open_entry(std::string_view name) const;

private:
    // Where an entry lies and how it is stored, from the archive's list of entries.
    struct Record {
        std::uint64_t header_offset = 0;
        std::uint64_t packed_size = 0;
        std::uint64_t size = 0;
        std::uint32_t checksum = 0;
        std::uint16_t method = 0;
        std::uint16_t flags = 0;
    };

    ZipArchive(std::span<const std::uint8_t> bytes, std::string_view refusal);

    std::span<const std::uint8_t> m_bytes;
    std::string_view m_refusal;
    // The reading time left to the archive, spent by the reading of any of its entries. Shared
    // with them, since an entry may be read on after the archive's object has moved or gone.
    class ReadingTime;
    std::shared_ptr<ReadingTime> m_time;
    std::vector<std::string> m_names;
    std::vector<Record> m_records;  // by position in `m_names`
    // The position of each name; an archive naming an entry twice reads its first.
    std::unordered_map<std::string, std::size_t, platform::TextHash, std::equal_to<>> m_positions;
};

// The entry as UTF-8 text, its size taken off `budget`; an entry larger than what is left fails
// with "This document is too big to read." without inflating more than one byte past it.
Result<std::string> unzip_text(const ZipArchive& archive, std::string_view name,
                               std::uint64_t& budget);

// Which entries of an office file hold its text.
using PartFilter = std::function<bool(std::string_view entry_name)>;
bool is_word_part(std::string_view entry_name);   // "word/document.xml"
bool is_slide_part(std::string_view entry_name);  // "ppt/slides/slide*.xml", not their .rels

// The text of the parts that pass `filter`, shortest name first (slide2 before slide10), each
// through `xml_text` with `paragraph_tag`; several parts get "## Slide n" headings. Tidied.
Result<std::string> office_text(std::span<const std::uint8_t> bytes, const PartFilter& filter,
                                std::string_view paragraph_tag);

// Office XML reduced to its text: paragraph ends, tabs and breaks become characters, every other
// tag goes, and the five named entities are decoded ("&amp;" last, so "&amp;lt;" gives "&lt;").
std::string xml_text(std::string_view xml, std::string_view paragraph_tag);

// Every sheet of a workbook (xlsx, xlsm, xlsb, ods or xls, told apart by content) as a heading with
// its column letters and one line per row that holds something. Stops early once the text is longer
// than `k_text_limit`, which `read` then cuts.
Result<std::string> sheet_text(std::span<const std::uint8_t> bytes);

// Inflates every entry of a zip-based workbook into a counting sink against
// `k_workbook_budget`; a file that is not a zip archive (an xls workbook) passes unchecked.
Status check_workbook_size(std::istream& workbook);
Status check_workbook_size(std::span<const std::uint8_t> workbook);

// ---- PDF and Word 97 ----------------------------------------------------------------------------

// PDF text with a form feed after each page, and the number of pages the reader visited (all the
// document's pages when it stopped early).
struct PdfRaw {
    std::string text;
    std::uint32_t pages = 0;
    // The reading stopped once it held the characters its caller can use: more text follows.
    bool cut = false;
};

// Runs the reader `program` with `arguments` on `bytes` and gives what it wrote on its standard
// output. It fails, with the reason, when the program cannot start, ends in a crash or with a code
// other than 0, or is still busy after `limit` (then it is stopped). What the program writes on
// its standard error goes to the log, where `name` ("PDF reader") tells whose it is.
Result<std::string> reader_program_answer(std::span<const std::uint8_t> bytes,
                                          const std::filesystem::path& program,
                                          std::chrono::milliseconds limit, std::string_view name,
                                          const std::vector<std::string>& arguments = {});

// The PDF reader program built beside the application.
std::filesystem::path pdf_reader_program();

// How long a reader program may work on one file. A file built to make it loop would otherwise
// keep the attachment "Reading…" for good and hold a blocking thread with it.
inline constexpr std::chrono::milliseconds k_pdf_reader_limit{30'000};

// Reads the PDF in the reader program (`reader`), never in this process, collecting what `bounds`
// allows: a crash or an exception there, or a reader still busy after `limit` (then stopped),
// gives "Couldn't read this PDF (unusual format).", an error the library reports gives "Couldn't
// read this PDF: {}" with its text.
Result<PdfRaw> pdf_raw(std::span<const std::uint8_t> bytes, const std::filesystem::path& reader,
                       std::chrono::milliseconds limit = k_pdf_reader_limit,
                       const PdfBounds& bounds = {});
Result<PdfRaw> pdf_raw(std::span<const std::uint8_t> bytes, const PdfBounds& bounds = {});

// The reader program's answer: "ok {pages}\n" or "cut {pages}\n" and the text, or "error\n" and
// the library's error text, which gives "Couldn't read this PDF: {}"; any other answer gives
// "Couldn't read this PDF (unusual format).".
Result<PdfRaw> pdf_answer(std::string_view answer);

// The text with "[Page n]" headings when more than one page holds text; blank pages are left out
// but keep their numbers. The reading stops once the text is longer than `k_text_limit`, which is
// all that an attachment keeps.
Result<PdfRaw> pdf_text(std::span<const std::uint8_t> bytes);

// Each page's text as the reader laid it out, blank pages included, so that position + 1 is the
// page number. The whole text is read, up to `pdf_text_bound` of the file's size.
Result<std::vector<std::string>> pdf_pages(std::span<const std::uint8_t> bytes);

// The most bytes of text a whole PDF of `file_bytes` bytes is read for: several times what even
// a file of plain text compressed would give, and never past `k_pdf_text_bytes`. A few kilobytes
// that draw the same text millions of times are refused instead of read for a minute.
std::uint64_t pdf_text_bound(std::uint64_t file_bytes);

// The text of a Word 97-2003 document and, after it, that of each Word document embedded in it.
Result<std::string> word97_text(std::span<const std::uint8_t> bytes);

// Field instructions dropped (their results kept), anchors of pictures, notes and comments
// dropped, breaks made line feeds and table cell ends made " | ".
std::string word_marks(std::string_view text);

// Lines without trailing white space, runs of blank lines made one, no white space at either end.
std::string tidy(std::string_view text);

}  // namespace talvoria::attachments
