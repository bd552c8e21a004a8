// Spreadsheets as text: Office Open XML workbooks (xlsx, xlsm, attachments_xlsx.cpp) and
// OpenDocument spreadsheets (ods, attachments_ods.cpp) read from their zip archives with a
// streaming XML parser, and Excel 97-2003 workbooks (xls, attachments_xls.cpp) through freexl.

#include "documents/attachments_sheets.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "platform/encoding.hpp"
#include "platform/fs.hpp"

namespace talvoria::attachments {

namespace sheets {

namespace {

// 1 → "A", 26 → "Z", 27 → "AA".
std::string column_letters(std::uint64_t column) {
    // The letters count without a zero digit, so one is taken off before each division. 28 gives
    // 27 % 26 = 1, "B", then 27 / 26 = 1, "A": "AB". 52 gives "Z", then "A": "AZ". Zero gives an
    // empty string.
    std::string letters;
    while (column > 0) {
        letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
        column = (column - 1) / 26;
    }
    return letters;
}

std::string date_text(std::chrono::sys_days day) {
    std::chrono::year_month_day date(day);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace

// `characters` is a running total that the caller passes in and gets back raised, and `limit` is
// held against that total, not against this sheet alone. The check comes after a piece is added,
// so the text may pass the limit by one column name in the heading or by one whole row below it.
std::string SheetCells::render(std::string_view name, std::size_t limit, std::size_t& characters) {
    std::string text = fmt::format("## Sheet: {}\nColumns: ", name);
    characters += platform::count_characters(text);
    if (m_any) {
        for (auto column = m_first_column; column <= m_last_column; ++column) {
            if (column > m_first_column) {
                text += " | ";
                characters += 3;
            }
            // Columns are stored from 0, while column_letters counts from 1. The letters are
            // ASCII, so their byte count is also their character count.
            auto letters = column_letters(column + 1);
            text += letters;
            characters += letters.size();
            if (characters > limit)
                return text;
        }
    }
    text += '\n';
    characters += 1;

    // The sort must be stable: cells with the same row and column stay in the order they were
    // kept, and the choice of the last value below rests on that.
    std::stable_sort(m_cells.begin(), m_cells.end(), [](const Cell& left, const Cell& right) {
        return std::tie(left.row, left.column) < std::tie(right.row, right.column);
    });
    // Each pass takes one run of cells of the same row, from `start` up to `end`. A row with
    // nothing but white space writes no line, yet the row numbers still follow the sheet: cells in
    // rows 0 and 4 give "Row 1" and "Row 5".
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
            // `next` moves only forward through the sorted cells while `column` walks the whole
            // used range, so each row has the same number of separators as the heading. With
            // columns 0 to 2 and cells "a" at 0 and "c" at 2 the row reads "a |  | c".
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

// Copies the text into blocks that the table owns and keeps a view of the copy. The blocks are
// never resized, and growing the list of them moves only the pointers, so earlier views stay
// valid. A refused charge adds no view: positions match the order of the calls only as long as
// every charge succeeds.
void StringTable::add(std::string_view text) {
    constexpr std::size_t k_block_bytes = 1 << 20;
    if (!m_kept->charge(sizeof(std::string_view) + text.size()))
        return;
    // An empty string needs no bytes but must still take its position, or the strings after it
    // would move down by one.
    if (text.empty()) {
        m_views.emplace_back();
        return;
    }
    if (text.size() > m_room) {
        // A string longer than a block gets a block of its own; the free room stays for others.
        std::size_t size = std::max(text.size(), k_block_bytes);
        m_blocks.push_back(std::make_unique<char[]>(size));
        // A block of the usual size becomes the one that further strings are packed into, and what
        // was left of the former block stays unused. With 300 bytes free, a string of 500 starts a
        // new block. A string of 2 MiB takes the other branch and leaves `m_free` and `m_room` as
        // they were.
        if (size == k_block_bytes) {
            m_free = m_blocks.back().get();
            m_room = size;
        } else {
            std::copy(text.begin(), text.end(), m_blocks.back().get());
            m_views.emplace_back(m_blocks.back().get(), text.size());
            return;
        }
    }
    std::copy(text.begin(), text.end(), m_free);
    m_views.emplace_back(m_free, text.size());
    m_free += text.size();
    m_room -= text.size();
}

// ---- numbers and dates --------------------------------------------------------------------------

// Up to 15 significant digits, the precision spreadsheet programs show: 12, 1.5, 0.3, 1e+20.
std::string number_text(double value) {
    // This also catches negative zero, which would be formatted as "-0".
    if (value == 0)
        return "0";
    return fmt::format("{:.15g}", value);
}

// The whole text must be a number once the space around it is trimmed: "12abc" and empty text give
// nothing, and so does a value out of range such as "1e999". std::from_chars takes no leading plus
// sign but does read "inf" and "nan", so the result need not be finite.
std::optional<double> parse_number(std::string_view text) {
    text = platform::trim_ascii_space(text);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Hours aren't wrapped at a day: 90000 seconds give "25:00:00".
std::string time_text(std::int64_t seconds) {
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string serial_text(double serial, bool date1904, ValueShape shape) {
    using namespace std::chrono;
    // Beyond year 9999 no spreadsheet program shows a date either.
    if (!std::isfinite(serial) || serial < 0 || serial > 2'958'466)
        return number_text(serial);
    // The range check above must come first, since converting a NaN or a far too large double to
    // an integer is undefined.
    auto whole_days = static_cast<std::int64_t>(std::floor(serial));
    auto seconds = static_cast<std::int64_t>(std::llround((serial - whole_days) * 86400));
    // Rounding to whole seconds can reach a full day, which is carried over: 44927.999999 rounds
    // to 86400 seconds and becomes day 44928 at 00:00:00 instead of showing 24:00:00. The carry
    // comes before the epoch is chosen, because that choice depends on `whole_days`.
    if (seconds >= 86400) {
        whole_days += 1;
        seconds -= 86400;
    }
    // The 1900 system counts a 29 February 1900 that never was, so its first two months start a
    // day later than the rest.
    sys_days epoch = date1904          ? sys_days(year(1904) / January / 1)
                     : whole_days < 60 ? sys_days(year(1899) / December / 31)
                                       : sys_days(year(1899) / December / 30);
    // In the 1900 system serial 1 is 1900-01-01, 59 and 60 both give 1900-02-28, and 61 gives
    // 1900-03-01, from where the later epoch is right. In the 1904 system serial 0 is 1904-01-01.
    auto day = epoch + days(whole_days);
    switch (shape) {
        case ValueShape::Date:
            return date_text(day);
        case ValueShape::Time:
        case ValueShape::Duration:
            return time_text(seconds);
        case ValueShape::DateTime:
            return date_text(day) + " " + time_text(seconds);
        case ValueShape::Number:
            break;
    }
    return number_text(serial);
}

// Walks the format code once, noting which kinds of letters stand outside literals, and settles
// the shape only at the end, because an "m" can't be judged before its neighbours are known.
// "yyyy-mm-dd" gives Date, "mm:ss" gives Time and "d/m/yyyy h:mm" gives DateTime.
ValueShape shape_of_format(std::string_view code) {
    bool date = false;
    bool time = false;
    bool elapsed = false;
    bool month_or_minute = false;
    for (std::size_t index = 0; index < code.size(); ++index) {
        // The cast to unsigned char is needed: std::tolower is undefined for the negative values
        // that bytes of UTF-8 can have as plain char.
        char character = static_cast<char>(std::tolower(static_cast<unsigned char>(code[index])));
        if (character == '"') {
            auto end = code.find('"', index + 1);
            // Quoted text is literal, so the "d" and "y" in 0 "days" must not count as a date.
            // Without a closing quote the rest of the code is taken as literal and the walk ends.
            index = end == std::string_view::npos ? code.size() : end;
        } else if (character == '\\' || character == '_' || character == '*') {
            // Each of these takes the next character as its operand, so that one is skipped as
            // well.
            ++index;
        } else if (character == '[') {
            auto end = code.find(']', index + 1);
            auto inside =
                code.substr(index + 1, end == std::string_view::npos ? std::string_view::npos
                                                                     : end - index - 1);
            // Elapsed time ([h], [mm], [ss]) is a time; colours and conditions are nothing.
            if (!inside.empty() &&
                std::string_view("hHmMsS").find(inside[0]) != std::string::npos) {
                time = true;
                elapsed = true;
            }
            index = end == std::string_view::npos ? code.size() : end;
        } else if (character == 'y' || character == 'd' || character == 'e') {
            date = true;
        } else if (character == 'h' || character == 's') {
            time = true;
        } else if (character == 'm') {
            month_or_minute = true;
        } else if (character == ';') {
            // Semicolons separate the sections for positive, negative, zero and text values; the
            // first section alone decides the shape.
            break;
        }
    }
    // An "m" with no other date or time letter is a month, as in "mmm". Beside an "h" or "s" it is
    // taken for minutes and adds no date.
    if (month_or_minute && !date && !time)
        date = true;
    if (date && time)
        return ValueShape::DateTime;
    if (date)
        return ValueShape::Date;
    // Elapsed time sets `time` as well, so it has to be tested before plain time, or "[h]:mm"
    // would come out as Time.
    if (elapsed)
        return ValueShape::Duration;
    if (time)
        return ValueShape::Time;
    return ValueShape::Number;
}

ValueShape shape_of_builtin_format(std::uint32_t id) {
    if ((id >= 14 && id <= 17) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58))
        return ValueShape::Date;
    if (id == 46)
        return ValueShape::Duration;  // "[h]:mm:ss"
    if ((id >= 18 && id <= 21) || id == 45 || id == 47)
        return ValueShape::Time;
    if (id == 22)
        return ValueShape::DateTime;
    return ValueShape::Number;
}

// The element or attribute name without its namespace prefix.
std::string_view local_name(const char* name) {
    // The result views the caller's string, here the parser's own, which lasts only as long as the
    // callback it was passed to.
    std::string_view full(name);
    auto colon = full.rfind(':');
    return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// The parser passes names and values in turn, closed by a null pointer, hence the step of two.
// Prefixes are ignored and the first match wins: asked for "id", an element that lists "r:id"
// before "id" gives the value of "r:id". The value may not be kept as a view after the callback
// returns.
std::optional<std::string_view> attribute(Attributes attributes, std::string_view name) {
    for (auto* at = attributes; at[0]; at += 2) {
        if (local_name(at[0]) == name)
            return std::string_view(at[1]);
    }
    return std::nullopt;
}

// Reads how often something is repeated. A missing, zero or unreadable count means once, and a
// large one is lowered to `largest`, so that a file can't ask for endless repeats: "5000" with a
// largest of 1024 gives 1024.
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

PartParser::PartParser(ZipArchive::Entry entry, std::string_view name, XmlHandler& handler)
    : m_entry(std::move(entry)), m_name(name), m_handler(handler) {}

PartParser::~PartParser() {
    if (m_parser)
        XML_ParserFree(m_parser);
}

Result<std::unique_ptr<PartParser>> PartParser::open(const ZipArchive& archive,
                                                     std::string_view entry, XmlHandler& handler) {
    auto inflated = TRY(archive.open_entry(entry));
    std::unique_ptr<PartParser> part(new PartParser(std::move(inflated), entry, handler));
    part->m_parser = XML_ParserCreate(nullptr);
    if (!part->m_parser)
        return Error("The XML parser couldn't start.");
    XML_Parser parser = part->m_parser;
    // The parser keeps this raw address for its callbacks, which is why the object is made on the
    // heap and handed out by pointer: it must not move while the parser lives. The handler is held
    // by reference and has to outlive it too.
    XML_SetUserData(parser, part.get());
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            auto* part = static_cast<PartParser*>(data);
            part->m_unreported = 0;
            part->m_handler.open(local_name(name), attributes);
        },
        [](void* data, const XML_Char* name) {
            auto* part = static_cast<PartParser*>(data);
            part->m_unreported = 0;
            // The handler sees the end of the element before it is asked whether it is done. A
            // pause is asked for only here, after an end tag, not at a start tag or within text.
            part->m_handler.close(local_name(name));
            // Pausing fails only when the parse is already paused or stopped, which is as
            // good.
            if (part->m_handler.done())
                XML_StopParser(part->m_parser, XML_TRUE);
        });
    // The parser may deliver the text of one element in several calls, so a handler has to join
    // the pieces until the element closes.
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
        auto* part = static_cast<PartParser*>(data);
        part->m_unreported = 0;
        part->m_handler.text(std::string_view(text, static_cast<std::size_t>(length)));
    });
    // Comments and processing instructions carry nothing for the handler. Their callbacks exist to
    // reset the count, so that long stretches of them aren't taken for one endless piece of
    // markup.
    XML_SetCommentHandler(parser, [](void* data, const XML_Char*) {
        static_cast<PartParser*>(data)->m_unreported = 0;
    });
    XML_SetProcessingInstructionHandler(parser, [](void* data, const XML_Char*, const XML_Char*) {
        static_cast<PartParser*>(data)->m_unreported = 0;
    });
    // No part of a workbook declares a document type. One that does could define entities that
    // expand a small part into an enormous text, so the parse stops at the declaration.
    XML_SetStartDoctypeDeclHandler(
        parser, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
            auto* part = static_cast<PartParser*>(data);
            // Stopping for good leaves the parser with only a general "aborted" error. The flag
            // lets failure() name the real reason.
            part->m_doctype = true;
            XML_StopParser(part->m_parser, XML_FALSE);
        });
    return part;
}

std::string PartParser::failure() const {
    if (m_doctype)
        return fmt::format("a document type declaration is not allowed (line {} of {})",
                           XML_GetCurrentLineNumber(m_parser), m_name);
    return fmt::format("{} (line {} of {})", XML_ErrorString(XML_GetErrorCode(m_parser)),
                       XML_GetCurrentLineNumber(m_parser), m_name);
}

// Parses until the part ends, the handler is done or something fails. A pause and the end both
// return ok, and a further call goes on after a pause, returns at once after the end, and repeats
// the same error after a failure. Each turn does one of three things: resumes a paused parse,
// closes the input, or feeds the next piece.
Status PartParser::run() {
    if (m_failure)
        return Error(*m_failure);
    while (!m_ended) {
        XML_Status status;
        bool last = false;
        if (m_suspended) {
            // Cleared before resuming, because the resumed parse may pause again and set it anew.
            // If the pause came during the closing call, `m_input_ended` is already set and
            // finishing the resume finishes the part; otherwise more pieces follow.
            m_suspended = false;
            status = XML_ResumeParser(m_parser);
            last = m_input_ended;
        } else if (m_input_ended) {
            // The empty final call tells the parser that no more input comes. Only then can it
            // report elements left open, so without it a part that breaks off early would pass as
            // whole.
            status = XML_ParseBuffer(m_parser, 0, XML_TRUE);
            last = true;
        } else {
            auto piece = m_entry.next();
            if (!piece) {
                m_failure = piece.error().message;
                return Error(*m_failure);
            }
            if (piece->empty()) {
                m_input_ended = true;
                continue;
            }
            // Counts the bytes fed since the last callback, each of which sets it back to 0. The
            // parser has to hold an unfinished tag in memory until it closes, so one enormous tag
            // would otherwise grow its buffer without end.
            m_unreported += piece->size();
            if (m_unreported > k_markup_limit) {
                m_failure = std::string(k_sheet_too_big);
                return Error(*m_failure);
            }
            // The parser's own buffer holds what a pause leaves unparsed, so the piece may go.
            void* buffer = XML_GetBuffer(m_parser, static_cast<int>(piece->size()));
            if (!buffer) {
                m_failure = failure();
                return Error(*m_failure);
            }
            std::copy(piece->begin(), piece->end(), static_cast<std::uint8_t*>(buffer));
            status = XML_ParseBuffer(m_parser, static_cast<int>(piece->size()), XML_FALSE);
        }
        if (status == XML_STATUS_ERROR) {
            m_failure = failure();
            return Error(*m_failure);
        }
        if (status == XML_STATUS_SUSPENDED) {
            m_suspended = true;
            return ok();
        }
        m_ended = last;
    }
    return ok();
}

// One run, with no resume: ok means either that the whole part was read or that the handler was
// done before its end. A caller that needs to know which must ask its handler.
Status parse_part(const ZipArchive& archive, std::string_view entry, XmlHandler& handler) {
    auto parser = TRY(PartParser::open(archive, entry, handler));
    return parser->run();
}

namespace {

// What walking past one relationship costs the workbook's budget: a million of them spend it.
constexpr std::uint64_t k_listed_relation_bytes = 256;

// Keeps the targets of the wanted relationships only. A workbook relates its part to its sheets,
// styles and strings, a dozen or so; a file may list millions more, which are walked past, each
// charged to the workbook's budget as an element the parse made.
class RelationsPart : public XmlHandler {
public:
    RelationsPart(std::span<const std::string> wanted, platform::KeptBudget& kept)
        : m_wanted(wanted.begin(), wanted.end()), m_kept(kept) {}

    Relations targets;

    // A spent budget pauses the parse at the next end tag, so the rest of a huge list isn't read.
    bool done() const override { return m_kept.spent(); }

    void open(std::string_view name, Attributes attributes) override {
        if (name != "Relationship" || !m_kept.charge(k_listed_relation_bytes))
            return;
        auto id = attribute(attributes, "Id").value_or("");
        if (!m_wanted.contains(id))
            return;
        auto target = attribute(attributes, "Target").value_or("");
        // A relationship listed again replaces the earlier one, as it always has.
        if (m_kept.charge(k_map_entry_bytes + id.size() + target.size()))
            targets.insert_or_assign(std::string(id), std::string(target));
    }
    void close(std::string_view) override {}
    void text(std::string_view) override {}

private:
    // Views of the caller's strings, which must outlive this handler.
    std::unordered_set<std::string_view> m_wanted;
    platform::KeptBudget& m_kept;
};

}  // namespace

Result<Relations> read_relations(const ZipArchive& archive, std::string_view entry,
                                 std::span<const std::string> wanted, platform::KeptBudget& kept) {
    RelationsPart relations(wanted, kept);
    TRY(parse_part(archive, entry, relations));
    // A parse that paused on a spent budget still returns ok. Without this check a list read in
    // part would be returned as if it were complete.
    if (kept.spent())
        return Error(std::string(k_sheet_too_big));
    return std::move(relations.targets);
}

// Turns a relationship's target into an entry name of the archive. A relative target starts from
// "xl/": "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml". A leading slash or "../"
// leads to the root instead: "/xl/styles.xml" becomes "xl/styles.xml" and "../custom/a.xml"
// becomes "custom/a.xml".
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

}  // namespace sheets

// ---- the workbook -------------------------------------------------------------------------------

// Members in the order they are made: the source reads the archive, which views the bytes, which
// are either the caller's or read from the file.
struct Workbook::Parts {
    // Filled only when a zip workbook is opened by path. One opened from bytes leaves it empty,
    // and the caller's bytes must then outlive the workbook. The parts live on the heap, so moving
    // a Workbook moves neither these bytes nor the archive that the source refers to.
    std::string file_bytes;
    std::optional<ZipArchive> archive;
    std::unique_ptr<sheets::SheetSource> source;
};

// The comparison is exact: the extension must come in lower case and without its dot.
std::optional<WorkbookFormat> workbook_format(std::string_view extension) {
    if (extension == "xlsx" || extension == "xlsm")
        return WorkbookFormat::OfficeXml;
    if (extension == "xlsb")
        return WorkbookFormat::OfficeBinary;
    if (extension == "ods")
        return WorkbookFormat::OpenDocument;
    if (extension == "xls")
        return WorkbookFormat::Legacy;
    return std::nullopt;
}

namespace {

bool is_compound_file(std::span<const std::uint8_t> bytes) {
    static constexpr std::array<std::uint8_t, 8> k_signature = {0xD0, 0xCF, 0x11, 0xE0,
                                                                0xA1, 0xB1, 0x1A, 0xE1};
    // The size is tested first, because std::equal would read past the end of shorter input.
    return bytes.size() >= k_signature.size() &&
           std::equal(k_signature.begin(), k_signature.end(), bytes.begin());
}

Status open_zip_source(Workbook::Parts& parts, std::span<const std::uint8_t> bytes,
                       WorkbookFormat format) {
    // The archive has to be in its final place before a source is made, since the source is given
    // a reference to it.
    parts.archive.emplace(TRY(ZipArchive::open(bytes, k_sheet_too_big)));
    switch (format) {
        case WorkbookFormat::OfficeXml:
            parts.source = TRY(sheets::open_office_workbook(*parts.archive));
            break;
        case WorkbookFormat::OfficeBinary:
            parts.source = TRY(sheets::open_binary_workbook(*parts.archive));
            break;
        case WorkbookFormat::OpenDocument:
            parts.source = TRY(sheets::open_open_document(*parts.archive));
            break;
        // Both callers deal with legacy workbooks before they get here, so this case only
        // completes the switch.
        case WorkbookFormat::Legacy:
            return Error("the file is not an Excel 97-2003 workbook");
    }
    return ok();
}

}  // namespace

Workbook::Workbook(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) {}
// These are defaulted here, where Parts is a complete type, because std::unique_ptr needs the
// whole type to destroy it.
Workbook::Workbook(Workbook&& other) noexcept = default;
Workbook& Workbook::operator=(Workbook&& other) noexcept = default;
Workbook::~Workbook() = default;

Result<Workbook> Workbook::open(const std::filesystem::path& path) {
    auto extension = platform::ascii_lower(path.extension().string());
    // Drops the dot, so ".XLSX" ends as "xlsx". A path without an extension has to start at 0,
    // since substr(1) on an empty view throws.
    auto format = workbook_format(std::string_view(extension).substr(extension.empty() ? 0 : 1));
    if (!format)
        return Error("the file is not a workbook");
    auto parts = std::make_unique<Parts>();
    if (*format == WorkbookFormat::Legacy) {
        parts->source = TRY(sheets::open_legacy_workbook(path));
        return Workbook(std::move(parts));
    }
    parts->file_bytes = TRY(platform::read_whole_file(path));
    TRY(open_zip_source(*parts, platform::as_bytes(parts->file_bytes), *format));
    return Workbook(std::move(parts));
}

// Bytes come without a file name, so the contents decide the format: first the signature of a
// compound file, then the entries found in the zip archive.
Result<Workbook> Workbook::open(std::span<const std::uint8_t> bytes) {
    auto parts = std::make_unique<Parts>();
    if (is_compound_file(bytes)) {
        parts->source = TRY(sheets::open_legacy_workbook(bytes, sheets::sheet_reader_program()));
        return Workbook(std::move(parts));
    }
    // This archive serves only to look for the entries that tell the formats apart.
    // open_zip_source opens the bytes again into the parts, where the archive can stay.
    auto archive = ZipArchive::open(bytes, k_sheet_too_big);
    if (!archive)
        return Error("the file is neither an Excel nor an OpenDocument workbook");
    WorkbookFormat format;
    if (archive->contains("xl/workbook.xml"))
        format = WorkbookFormat::OfficeXml;
    else if (archive->contains("xl/workbook.bin"))
        format = WorkbookFormat::OfficeBinary;
    else if (archive->contains("content.xml"))
        format = WorkbookFormat::OpenDocument;
    else
        return Error("the archive is neither an Excel nor an OpenDocument workbook");
    TRY(open_zip_source(*parts, bytes, format));
    return Workbook(std::move(parts));
}

// A workbook that was moved from has no parts, so neither this nor the methods below may be called
// on it.
const std::vector<std::string>& Workbook::sheet_names() const {
    return m_parts->source->names();
}

bool Workbook::date1904() const {
    return m_parts->source->date1904();
}

// `index` counts from 0 and the message from 1: index 3 in a workbook of three sheets reports that
// there is no sheet 4.
Status Workbook::read_sheet(std::size_t index, WorkbookCells& cells) const {
    if (index >= sheet_names().size())
        return fail("There is no sheet {} in this workbook.", index + 1);
    return m_parts->source->read(index, cells);
}

// ---- the text of a workbook ---------------------------------------------------------------------

namespace {

using sheets::SheetCells;
using sheets::WorkbookText;

// A value as the attachment text shows it.
std::string value_text(const WorkbookValue& value, bool date1904) {
    // Text that the file itself gives for display wins over anything worked out from the value,
    // whatever its type.
    if (!value.shown.empty())
        return std::string(value.shown);
    switch (value.type) {
        case WorkbookValue::Type::Number:
            return sheets::number_text(value.number);
        case WorkbookValue::Type::Bool:
            return value.flag ? "TRUE" : "FALSE";
        case WorkbookValue::Type::Serial:
            return sheets::serial_text(value.number, date1904, value.shape);
        case WorkbookValue::Type::Text:
        case WorkbookValue::Type::Error:
        case WorkbookValue::Type::DateText:
        case WorkbookValue::Type::DurationText:
            break;
    }
    return std::string(value.text);
}

// Keeps a sheet's values as text, the cells of each row in turn, so that the kept cells are always
// the first ones of the sheet. The reading stops once they give more text than the cut keeps: the
// rest of a large sheet would only be walked past, and the used range is then that of the cells
// read.
class SheetTextCells : public WorkbookCells {
public:
    SheetTextCells(SheetCells& cells, bool date1904) : m_cells(cells), m_date1904(date1904) {}

    bool done() const override { return m_cells.full(); }

    // Takes `rows` equal rows starting at `row`, where each stored cell also stands for `columns`
    // equal columns. Each value is turned into text once and then kept for every position: 2 rows
    // of a cell 3 columns wide make six kept cells. Cells without text are dropped before they can
    // widen the used range.
    void add_rows(std::uint64_t row, std::uint64_t rows,
                  std::span<const StoredCell> stored) override {
        m_texts.clear();
        for (const auto& cell : stored) {
            auto text = value_text(cell.value, m_date1904);
            if (text.empty())
                continue;
            m_cells.cover(row, cell.column, rows, cell.columns);
            m_texts.push_back({cell.column, cell.columns, std::move(text)});
        }
        // Rows form the outer loop so that one row is complete before the next begins. Both
        // counting loops test for fullness, so a cell repeated a million times stops as soon as
        // there is enough text.
        for (std::uint64_t offset = 0; offset < rows && !m_cells.full(); ++offset) {
            for (const auto& cell : m_texts) {
                for (std::uint64_t column = 0; column < cell.columns && !m_cells.full(); ++column)
                    m_cells.keep(row + offset, cell.column + column, cell.text);
            }
        }
    }

private:
    struct Text {
        std::uint64_t column;
        std::uint64_t columns;
        std::string text;
    };

    SheetCells& m_cells;
    bool m_date1904;
    std::vector<Text> m_texts;
};

}  // namespace

// Errors are told apart by their message alone. The one for a workbook that is too big passes
// unchanged, without the prefix that the others get.
Error opening_failure(Error error) {
    if (error.message == k_sheet_too_big)
        return error;
    return fail("Couldn't open this spreadsheet: {}", error.message);
}

Result<std::string> sheet_text(std::span<const std::uint8_t> bytes) {
    TRY(check_workbook_size(bytes));
    auto workbook = Workbook::open(bytes);
    if (!workbook)
        return opening_failure(std::move(workbook).error());
    WorkbookText text;
    const auto& names = workbook->sheet_names();
    // Once the text is full the remaining sheets aren't read at all, so an unreadable or oversized
    // sheet after that point has no effect on the result.
    for (std::size_t index = 0; index < names.size() && !text.full(); ++index) {
        auto cells = text.new_sheet();
        SheetTextCells receiver(cells, workbook->date1904());
        // A sheet that cannot be read is left out; the others still count. A workbook too big to
        // read is refused whole.
        auto read = workbook->read_sheet(index, receiver);
        if (!read && read.error().message == k_sheet_too_big)
            return std::move(read).error();
        // The cells are added only after a successful read, so a sheet that fails halfway leaves
        // none of its cells in the text.
        if (read)
            text.add(names[index], cells);
    }
    return text.take();
}

}  // namespace talvoria::attachments
