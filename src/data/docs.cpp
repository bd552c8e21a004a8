/*
 * Sorts files into tables, images and documents by their extension, and turns a document's bytes
 * into text and tables. read_document picks a reader for the extension and gathers the result as
 * units of text, numbered where the format has pages or slides, and as sheets for the tables of
 * Word and JSON files. Cutting those units into passages is a separate step, which works on the
 * units alone and needs no file. The functions keep no state between calls. The lower-level
 * scanners hand out views into their caller's text, so that text must outlive what they return.
 */
#include "data/docs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "documents/attachments.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace talvoria::data::docs {

namespace {

// Answered when not one page of a PDF has text left after tidying; a single page with text is
// enough to accept the file.
constexpr std::string_view k_scanned_pdf =
    "This PDF has no text (probably scanned pages). Save the pages as images and add those "
    "instead: they are read by a model that can see images.";

// The extension (after the last dot, made valid text and lower case; empty when there is none)
// and the stem (the name without it) of a path's final component. A name whose only dot is its
// first character, such as ".bmp", is all stem.
struct DocumentName {
    std::string extension;
    std::string stem;
};

DocumentName document_name_of(const std::filesystem::path& path) {
    auto component = path.filename().string();
    // A path that ends in a slash has an empty last component. The stem is used to name tables, so
    // these cases get a fixed word instead of an empty or dotted name.
    if (component.empty() || component == "." || component == "..")
        return {"", "document"};
    // Only the last dot counts: "report.final.PDF" gives the extension "pdf" and the stem
    // "report.final", while "notes." gives an empty extension and the stem "notes".
    auto dot = component.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {"", platform::utf8_lossy(component)};
    return {platform::lower_case(platform::utf8_lossy(std::string_view(component).substr(dot + 1))),
            platform::utf8_lossy(std::string_view(component).substr(0, dot))};
}

// Calls `visit` with each line of `text`: the pieces between line feeds, without a carriage
// return that comes right before a line feed, and the piece after the last line feed when it is
// not empty.
template <typename Visit>
void for_each_text_line(std::string_view text, Visit&& visit) {
    // Empty lines between line feeds are visited too, which passages relies on to see blank lines:
    // "a\r\n\nb" gives "a", "" and "b", while "a\n" gives "a" alone.
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            visit(text.substr(start));
            return;
        }
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        visit(line);
        start = end + 1;
    }
}

// Builds the result in one pass and never looks again at what it has put in, so replacing "&amp;"
// in "&amp;amp;" leaves "&amp;". `from` must not be empty: an empty one is found at the same place
// each time and the loop would not end.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
    auto found = text.find(from);
    if (found == std::string::npos)
        return;
    std::string replaced;
    replaced.reserve(text.size());
    std::size_t start = 0;
    while (found != std::string::npos) {
        replaced.append(text, start, found - start);
        replaced.append(to);
        start = found + from.size();
        found = text.find(from, start);
    }
    replaced.append(text, start);
    text = std::move(replaced);
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           platform::equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Where `needle` first occurs in `text` at or after `from`, ASCII letters compared without regard
// to their case.
std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view needle,
                                     std::size_t from) {
    // An empty needle counts as not found, unlike with std::string_view::find. A needle longer
    // than the text is turned away here as well.
    if (needle.empty() || needle.size() > text.size())
        return std::string_view::npos;
    for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
        if (platform::equal_ignoring_ascii_case(text.substr(at, needle.size()), needle))
            return at;
    }
    return std::string_view::npos;
}

// ---- presentations ------------------------------------------------------------------------------

// The number of a slide heading's remainder: decimal digits, at most one "+" before them, white
// space around, and a value that fits 32 bits.
std::optional<std::uint32_t> slide_heading_number(std::string_view remainder) {
    auto digits = platform::trim_white_space(remainder);
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char digit : digits) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        // The value is at most 32 bits wide before each step, so ten times it plus a digit can't
        // overflow 64 bits. Checking after each digit keeps that true for a heading with a long
        // run of digits.
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// ---- RTF ----------------------------------------------------------------------------------------

bool is_ascii_letter(char character) {
    // Written out instead of using std::isalpha, whose answer depends on the locale and which is
    // undefined for a negative char, as a byte above 127 can be.
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
}

// Groups that hold no text of the document itself.
bool is_skipped_rtf_group(std::string_view word) {
    return word == "info" || word == "pict" || word == "header" || word == "footer" ||
           word == "fonttbl" || word == "colortbl" || word == "stylesheet";
}

// ---- JSON ---------------------------------------------------------------------------------------

// The list of records in a parsed value: the value itself when it is an array, else the member
// with the first name in byte order whose value is a non-empty array starting with an object.
const platform::Json* json_records(const platform::Json& value) {
    // An array at the top is taken whatever it holds; json_table checks afterwards that each
    // element is an object.
    if (value.is_array())
        return &value;
    if (!value.is_object())
        return nullptr;
    const platform::Json* records = nullptr;
    std::string_view records_name;
    for (const auto& [key, member] : value.items()) {
        if (!member.is_array() || member.empty() || !member.front().is_object())
            continue;
        // Members come in the order they are written, so the names are compared to make the choice
        // independent of that order: {"rows":[{}],"items":[{}]} gives "items". Both the pointer
        // and the name refer into `value`, which must stay alive while the result is used.
        if (!records || key < records_name) {
            records = &member;
            records_name = key;
        }
    }
    return records;
}

// Turns one member's value into a cell whose text, if any, is held by `texts`, so the cell belongs
// with the sheet that owns them. Null becomes an empty cell, the same as a member that a record
// lacks.
cells::Cell json_cell(const platform::Json& value, cells::CellTexts& texts) {
    switch (value.type()) {
        case platform::Json::value_t::boolean:
            return cells::Cell::of_bool(value.get<bool>());
        case platform::Json::value_t::number_integer:
        case platform::Json::value_t::number_unsigned:
        case platform::Json::value_t::number_float:
            return cells::Cell::of_number(value.get<double>());
        case platform::Json::value_t::string:
            return cells::Cell::of_text(texts.keep(value.get_ref<const std::string&>()));
        case platform::Json::value_t::array:
        case platform::Json::value_t::object:
            // A nested array or object is written as JSON on a single line, such as [1,2]. With
            // the replacing error handler, text that is not valid UTF-8 gets a substitute
            // character; the default handler would throw.
            return cells::Cell::of_text(
                texts.adopt(value.dump(-1, ' ', false, platform::Json::error_handler_t::replace)));
        case platform::Json::value_t::null:
        case platform::Json::value_t::binary:
        case platform::Json::value_t::discarded:
            break;
    }
    return cells::Cell();
}

// ---- Word tables --------------------------------------------------------------------------------

constexpr std::string_view k_word_document_part = "word/document.xml";

// Makes a sheet from the XML of one table. Each cell's text is tidied before the row is judged, so
// a row whose cells hold only white space is left out and doesn't count towards the size
// docx_tables asks for.
cells::Sheet word_table(std::string_view table, std::string name) {
    cells::Sheet sheet;
    sheet.name = std::move(name);
    for (auto row_xml : between(table, "<w:tr", "</w:tr>")) {
        std::vector<std::string> texts;
        bool holds_text = false;
        for (auto cell_xml : between(row_xml, "<w:tc>", "</w:tc>")) {
            // Empty cells are kept in a row that has some text, so the cells after them stay in
            // their own columns.
            texts.push_back(platform::collapse_white_space(attachments::xml_text(cell_xml, "w:p")));
            holds_text = holds_text || !texts.back().empty();
        }
        if (!holds_text)
            continue;
        cells::Row row;
        row.reserve(texts.size());
        for (auto& text : texts)
            row.push_back(cells::Cell::of_text(sheet.texts.keep(text)));
        sheet.rows.push_back(std::move(row));
    }
    return sheet;
}

}  // namespace

// The words match those listed for FilePreview::kind. Document leaves the switch and shares the
// final return, so the function has an answer on every path.
std::string_view kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::Table:
            return "table";
        case FileKind::Image:
            return "image";
        case FileKind::Document:
            break;
    }
    return "document";
}

// Goes by the extension alone and never opens the file. Upper case makes no difference, so
// "photo.JPG" is an image, and a name with an unlisted extension or none, such as ".bmp", is a
// document.
FileKind kind_of(const std::filesystem::path& path) {
    auto extension = document_name_of(path).extension;
    for (std::string_view table : {"xlsx", "xlsm", "xlsb", "xls", "ods", "csv", "tsv"}) {
        if (extension == table)
            return FileKind::Table;
    }
    for (std::string_view image : {"png", "jpg", "jpeg", "gif", "webp", "bmp"}) {
        if (extension == image)
            return FileKind::Image;
    }
    return FileKind::Document;
}

// The last return serves "png" and also everything not listed above, so the answer means something
// only for a path that kind_of calls an image.
std::string_view image_mime(const std::filesystem::path& path) {
    auto extension = document_name_of(path).extension;
    if (extension == "jpg" || extension == "jpeg")
        return "image/jpeg";
    if (extension == "gif")
        return "image/gif";
    if (extension == "webp")
        return "image/webp";
    if (extension == "bmp")
        return "image/bmp";
    return "image/png";
}

// Reads a document whole. A reader's own error is passed on through TRY, and a file that yields
// neither a character nor a table is an error too, so a returned document has something in it.
Result<ReadDocument> read_document(const std::filesystem::path& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return fail("Couldn't open this file: {}", platform::describe_errno(errno));
    auto size = static_cast<std::uint64_t>(status.st_size);
    // Checked from the file's status so that a file over the limit is refused before its content
    // is loaded.
    if (size > k_document_size_limit) {
        return fail("This file is too big ({} MB); the limit is {} MB", size / (1024 * 1024),
                    k_document_size_limit / (1024 * 1024));
    }
    // The limit goes along with the read as well, because the file can grow between the status
    // check and this call.
    auto bytes = platform::read_whole_file(path, k_document_size_limit);
    if (!bytes)
        return fail("Couldn't read this file: {}", bytes.error().message);
    auto content = platform::as_bytes(*bytes);
    auto name = document_name_of(path);
    const auto& extension = name.extension;

    ReadDocument document;
    document.unit = "pages";
    if (extension == "pdf") {
        auto pages = TRY(attachments::pdf_pages(content));
        bool any_text = false;
        std::uint32_t number = 0;
        // Empty pages are kept and counted, so the numbers stay those of the PDF: if page 2 of
        // three is blank, the third page is still number 3.
        for (const auto& page : pages) {
            // The reader lays each page out as it found it; the page's text is kept tidied, as
            // the other readers give theirs.
            document.pages.push_back({++number, attachments::tidy(page)});
            any_text = any_text || !document.pages.back().text.empty();
        }
        if (!any_text)
            return Error(std::string(k_scanned_pdf));
    } else if (extension == "doc") {
        // No page number is known for this text, so its unit carries none, and the same holds for
        // the other formats read as one piece.
        document.pages.push_back({std::nullopt, TRY(attachments::word97_text(content))});
    } else if (extension == "docx") {
        // The file's bytes are read twice: once for the running text, and once more for the
        // tables, which are named after the file's stem.
        auto text = TRY(attachments::office_text(content, attachments::is_word_part, "w:p"));
        document.pages.push_back({std::nullopt, std::move(text)});
        document.tables = TRY(docx_tables(content, name.stem));
    } else if (extension == "pptx") {
        auto text = TRY(attachments::office_text(content, attachments::is_slide_part, "a:p"));
        document.pages = slides(text);
        document.unit = "slides";
    } else if (extension == "htm" || extension == "html") {
        document.pages.push_back({std::nullopt, html_text(TRY(attachments::plain_text(content)))});
    } else if (extension == "rtf") {
        document.pages.push_back({std::nullopt, rtf_text(TRY(attachments::plain_text(content)))});
    } else if (extension == "json") {
        auto text = TRY(attachments::plain_text(content));
        // A JSON file gives either one sheet and no page, or its text as one page and no sheet.
        // The text is moved away only in the second case, after json_table is done looking at it.
        if (auto table = json_table(text, name.stem))
            document.tables.push_back(std::move(*table));
        else
            document.pages.push_back({std::nullopt, std::move(text)});
    } else {
        // Any other extension, or none, is tried as plain text, and that reader's error decides
        // whether the file is refused.
        document.pages.push_back({std::nullopt, TRY(attachments::plain_text(content))});
    }

    // White space counts here: a file of spaces is a document, though one without passages.
    bool any_character = std::any_of(document.pages.begin(), document.pages.end(),
                                     [](const Unit& unit) { return !unit.text.empty(); });
    if (!any_character && document.tables.empty())
        return Error("No text found in this file.");
    return document;
}

// Splits the text of a presentation at lines such as "## Slide 3", which start a unit with that
// number and are not kept in its text. The number is taken from the heading rather than counted.
std::vector<Unit> slides(std::string_view text) {
    constexpr std::string_view heading = "## Slide ";
    std::vector<Unit> units;
    for_each_text_line(text, [&](std::string_view line) {
        if (line.starts_with(heading)) {
            // A line such as "## Slide notes" has no valid number, so it falls through and stays
            // as ordinary text of the current slide.
            if (auto number = slide_heading_number(line.substr(heading.size()))) {
                units.push_back({*number, ""});
                return;
            }
        }
        // Text before the first heading needs a unit to go into and is counted as slide 1.
        if (units.empty())
            units.push_back({1, ""});
        units.back().text.append(line);
        units.back().text.push_back('\n');
    });
    for (auto& unit : units)
        unit.text = std::string(platform::trim_white_space(unit.text));
    return units;
}

// Gathers whole lines into a buffer until the next one would take it past k_passage_characters,
// then starts a new passage. Lengths are counted in characters, not bytes, so text outside ASCII
// is not cut shorter.
std::vector<Passage> passages(std::span<const Unit> units) {
    std::vector<Passage> found;
    for (const auto& unit : units) {
        std::string buffer;
        std::size_t buffer_characters = 0;
        auto emit = [&] {
            // Blank lines at either end are trimmed here, and a buffer with nothing else in it
            // gives no passage.
            auto trimmed = platform::trim_white_space(buffer);
            if (!trimmed.empty())
                found.push_back({unit.page, std::string(trimmed)});
            buffer.clear();
            buffer_characters = 0;
        };
        auto add_piece = [&](std::string_view piece, std::size_t piece_characters) {
            if (piece.empty()) {
                // One blank line leaves no trace; a run of them leaves one empty line.
                if (!buffer.empty() && !buffer.ends_with("\n\n")) {
                    // Adds the line feed that the next piece would otherwise add itself: "a",
                    // blank, "b" gives "a\nb", while two or more blanks between them give
                    // "a\n\nb". Blank lines at the start of a passage are ignored.
                    buffer.push_back('\n');
                    ++buffer_characters;
                }
                return;
            }
            if (!buffer.empty()) {
                // The first piece in an empty buffer skips this check. It can't be over the limit,
                // since longer lines have been through split_long.
                if (buffer_characters + piece_characters > k_passage_characters) {
                    emit();
                } else if (!buffer.ends_with('\n')) {
                    buffer.push_back('\n');
                    ++buffer_characters;
                }
            }
            buffer.append(piece);
            buffer_characters += piece_characters;
        };
        for_each_text_line(unit.text, [&](std::string_view line) {
            auto trimmed = platform::trim_white_space(line);
            auto line_characters = platform::count_characters(trimmed);
            if (line_characters <= k_passage_characters) {
                add_piece(trimmed, line_characters);
                return;
            }
            for (const auto& piece : split_long(trimmed))
                add_piece(piece, platform::count_characters(piece));
        });
        // The buffer is emptied at the end of each unit, so a passage never spans two pages and
        // its page number holds for all of its text.
        emit();
    }
    return found;
}

// Cuts a line that is too long for one passage, at the ends of sentences where it can, and packs
// as many sentences into a piece as fit. Joined sentences keep their own spacing, and only the
// finished pieces are trimmed.
std::vector<std::string> split_long(std::string_view line) {
    std::vector<std::string> pieces;
    std::string current;
    std::size_t current_characters = 0;
    auto take_sentence = [&](std::string_view sentence) {
        auto sentence_characters = platform::count_characters(sentence);
        // A sentence over the limit also comes through here, so what was gathered before it is
        // pushed first and the pieces stay in the order of the text.
        if (!current.empty() && current_characters + sentence_characters > k_passage_characters) {
            pieces.push_back(std::move(current));
            // A string that has been moved from holds an unspecified value, so it is cleared
            // before it is used again.
            current.clear();
            current_characters = 0;
        }
        if (sentence_characters <= k_passage_characters) {
            current.append(sentence);
            current_characters += sentence_characters;
            return;
        }
        // A single sentence over the limit is cut by characters, wherever the cuts fall. The limit
        // counts characters, but the step forward is the chunk's size in bytes, as the view needs.
        while (!sentence.empty()) {
            auto chunk = platform::first_characters(sentence, k_passage_characters);
            pieces.emplace_back(chunk);
            sentence.remove_prefix(chunk.size());
        }
    };
    std::size_t start = 0;
    for (std::size_t index = 0; index < line.size(); ++index) {
        char character = line[index];
        // The mark stays with the sentence it ends. "3.5" is split after the point too, but the
        // two parts are put together again unchanged unless a piece happens to end there.
        if (character == '.' || character == '!' || character == '?' || character == '\n') {
            take_sentence(line.substr(start, index + 1 - start));
            start = index + 1;
        }
    }
    // The rest after the last mark. It is empty when the line ends with a mark, and then adds
    // nothing.
    take_sentence(line.substr(start));
    if (!platform::trim_white_space(current).empty())
        pieces.push_back(std::move(current));
    for (auto& piece : pieces)
        piece = std::string(platform::trim_white_space(piece));
    return pieces;
}

// Scans once from tag to tag, copying the text between them and putting a line feed or a cell
// separator in place of tags that shape the layout. Entities are decoded next, and last each line
// is tidied and empty lines are dropped.
std::string html_text(std::string_view html) {
    struct TagRule {
        std::string_view prefix;
        std::string_view replacement;
    };
    static constexpr std::string_view k_dropped_elements[] = {"script", "style", "noscript", "svg"};
    static constexpr TagRule k_tag_rules[] = {
        {"<br", "\n"},      {"<p", "\n"},   {"</p", "\n"},    {"<div", "\n"},    {"</div", "\n"},
        {"<li", "\n"},      {"<tr", "\n"},  {"<h1", "\n"},    {"<h2", "\n"},     {"<h3", "\n"},
        {"<h4", "\n"},      {"</h", "\n"},  {"<table", "\n"}, {"</table", "\n"}, {"<section", "\n"},
        {"<article", "\n"}, {"<td", " | "}, {"<th", " | "},
    };

    std::string text;
    text.reserve(html.size() / 3);
    std::size_t position = 0;
    while (position < html.size()) {
        if (html[position] != '<') {
            auto next = std::min(html.find('<', position), html.size());
            text.append(html.substr(position, next - position));
            position = next;
            continue;
        }
        auto rest = html.substr(position);
        std::optional<std::string_view> dropped;
        for (auto element : k_dropped_elements) {
            // The content of these elements is not text for a reader and may hold "<" signs of its
            // own, so the scan jumps straight to the closing tag instead of reading on tag by tag.
            if (starts_with_ignoring_ascii_case(rest.substr(1), element)) {
                dropped = element;
                break;
            }
        }
        if (dropped) {
            auto closing = find_ignoring_ascii_case(html, fmt::format("</{}", *dropped), position);
            auto end = closing == std::string_view::npos ? closing : html.find('>', closing);
            // Without a closing tag, or without the ">" that ends it, the rest of the text is
            // dropped.
            position = end == std::string_view::npos ? html.size() : end + 1;
            continue;
        }
        auto end = html.find('>', position);
        auto tag = end == std::string_view::npos ? rest : html.substr(position, end + 1 - position);
        for (const auto& rule : k_tag_rules) {
            // Tags are compared by their beginning, so "<br/>" and "<p class=x>" match as well. A
            // tag adds at most one replacement, and a tag without a rule adds nothing: "a<b>c</b>"
            // gives "ac", and "<td>A</td><td>B</td>" gives " | A | B".
            if (starts_with_ignoring_ascii_case(tag, rule.prefix)) {
                text.append(rule.replacement);
                break;
            }
        }
        position = end == std::string_view::npos ? html.size() : end + 1;
    }

    // Entities are decoded only after the tags are gone, so "&lt;b&gt;" ends as the visible text
    // "<b>" and is not taken for a tag.
    replace_every(text, "&nbsp;", " ");
    replace_every(text, "&lt;", "<");
    replace_every(text, "&gt;", ">");
    replace_every(text, "&quot;", "\"");
    replace_every(text, "&#39;", "'");
    // The ampersand must come last. Decoded first, "&amp;lt;" would turn into "&lt;" and then into
    // "<", though the page shows "&lt;".
    replace_every(text, "&amp;", "&");

    std::string lines;
    lines.reserve(text.size());
    for_each_text_line(text, [&](std::string_view line) {
        auto words = platform::collapse_white_space(line);
        if (words.empty())
            return;
        if (!lines.empty())
            lines.push_back('\n');
        lines.append(words);
    });
    return lines;
}

// Walks the groups and control words with a depth counter and keeps only plain text, line breaks
// and tabs. While `skipping` is set nothing is added, but braces are still counted so that the end
// of the skipped group is recognised.
std::string rtf_text(std::string_view rtf) {
    std::string text;
    text.reserve(rtf.size());
    std::size_t depth = 0;
    bool skipping = false;
    std::size_t skip_depth = 0;
    std::size_t position = 0;
    while (position < rtf.size()) {
        char character = rtf[position];
        if (character == '{') {
            ++depth;
            ++position;
        } else if (character == '}') {
            // Compared before the depth goes down, because skip_depth is the depth inside the
            // group. In "{\rtf1 {\info x}Hi}" the word "info" is met at depth 2, so the first "}"
            // ends the skipping and "Hi" is kept.
            if (skipping && depth == skip_depth)
                skipping = false;
            // A closing brace too many must not take the unsigned depth below zero, where it would
            // wrap round to a huge number.
            if (depth > 0)
                --depth;
            ++position;
        } else if (character == '\r' || character == '\n') {
            // Line breaks in the source only wrap the RTF itself; those of the document are
            // written as \par or \line.
            ++position;
        } else if (character == '\\') {
            ++position;
            auto word_start = position;
            while (position < rtf.size() && is_ascii_letter(rtf[position]))
                ++position;
            auto word = rtf.substr(word_start, position - word_start);
            while (position < rtf.size() &&
                   ((rtf[position] >= '0' && rtf[position] <= '9') || rtf[position] == '-'))
                ++position;
            // One space after a control word ends the word and is not text: "\par Hi" gives a line
            // feed and "Hi". A second space would be kept.
            if (position < rtf.size() && rtf[position] == ' ')
                ++position;
            if (word == "par" || word == "line") {
                if (!skipping)
                    text.push_back('\n');
            } else if (word == "tab") {
                if (!skipping)
                    text.push_back('\t');
            } else if (is_skipped_rtf_group(word)) {
                // A skipped word inside a group already being skipped must not move skip_depth, or
                // the inner closing brace would end the skipping too early.
                if (!skipping) {
                    skipping = true;
                    skip_depth = depth;
                }
            } else if (word.empty() && position < rtf.size()) {
                // A control symbol: only an escaped backslash or brace stands for itself.
                auto symbol = platform::character_at(rtf, position);
                // Steps over the whole character, so an escaped brace is never counted as the
                // start or end of a group.
                position += symbol.bytes.size();
                if (!skipping && (symbol.code_point == '\\' || symbol.code_point == '{' ||
                                  symbol.code_point == '}'))
                    text.append(symbol.bytes);
            }
        } else {
            auto next = position + 1;
            while (next < rtf.size() && rtf[next] != '{' && rtf[next] != '}' && rtf[next] != '\\' &&
                   rtf[next] != '\r' && rtf[next] != '\n')
                ++next;
            if (!skipping)
                text.append(rtf.substr(position, next - position));
            position = next;
        }
    }
    return attachments::tidy(text);
}

namespace {

// What the parse of a JSON text may keep, and about what one value costs in it.
constexpr std::uint64_t k_json_budget = 512ull * 1024 * 1024;
// With this cost a text may count up to 512 MiB / 64 = 8,388,608 values; one more and json_table
// does not parse it.
constexpr std::uint64_t k_json_value_bytes = 64;

// How many values and members a JSON text writes, at most: the brackets and separators outside
// strings, plus one.
std::uint64_t json_values(std::string_view text) {
    // The count errs on the high side, which suits a limit: {"a":1} counts 3, the one at the start
    // plus the brace and the colon.
    std::uint64_t values = 1;
    bool in_string = false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        char character = text[index];
        if (in_string) {
            // Skips the escaped character, so the quote in \" does not end the string.
            if (character == '\\')
                ++index;
            else if (character == '"')
                in_string = false;
        } else if (character == '"') {
            in_string = true;
        } else if (character == ',' || character == '[' || character == '{' || character == ':') {
            ++values;
        }
    }
    return values;
}

}  // namespace

// Makes a sheet of a list of at least two objects, with a header row of their keys and one row for
// each object. Every other text gives nothing, and read_document then keeps it as a page.
std::optional<cells::Sheet> json_table(std::string_view text, std::string_view name) {
    // A parsed value costs tens of bytes for each value written, which a file of empty objects
    // writes in two: such a file is kept as the text it is rather than parsed into gigabytes.
    if (json_values(text) * k_json_value_bytes > k_json_budget)
        return std::nullopt;
    // Text that is not JSON is simply not a table. The value keeps each object's members in the
    // order they are written, which gives the columns the source's own order of keys.
    auto parsed = platform::parse_lenient(text);
    if (!parsed)
        return std::nullopt;
    const auto* records = json_records(*parsed);
    if (!records || records->size() < 2)
        return std::nullopt;

    std::vector<std::string> columns;
    std::set<std::string, std::less<>> seen;
    for (const auto& record : *records) {
        if (!record.is_object())
            return std::nullopt;
        for (const auto& [key, value] : record.items()) {
            // `seen` filters repeats while `columns` keeps the order of first appearance:
            // [{"a":1,"b":2},{"b":3,"c":4}] gives the columns a, b, c, with an empty cell for c in
            // the first row and for a in the second.
            if (seen.insert(key).second)
                columns.push_back(key);
        }
    }

    // A sheet uses its first columns only. Records that each bring keys of their own would
    // otherwise make a grid of every record by every key.
    if (columns.size() > cells::k_max_columns)
        columns.resize(cells::k_max_columns);

    cells::Sheet sheet;
    sheet.name = std::string(name);
    cells::Row header;
    header.reserve(columns.size());
    for (const auto& column : columns)
        header.push_back(cells::Cell::of_text(sheet.texts.keep(column)));
    sheet.rows.push_back(std::move(header));
    for (const auto& record : *records) {
        cells::Row row;
        row.reserve(columns.size());
        for (const auto& column : columns) {
            auto member = record.find(column);
            row.push_back(member == record.end() ? cells::Cell() : json_cell(*member, sheet.texts));
        }
        sheet.rows.push_back(std::move(row));
    }
    return sheet;
}

// Returns the tables of a Word document that are worth treating as data. A container without the
// main document part gives an empty list, while one that can't be opened is an error.
Result<std::vector<cells::Sheet>> docx_tables(std::span<const std::uint8_t> bytes,
                                              std::string_view name) {
    auto archive = attachments::ZipArchive::open(bytes);
    if (!archive)
        return Error("Couldn't open this document.");
    std::vector<cells::Sheet> tables;
    if (!archive->contains(k_word_document_part))
        return tables;
    std::uint64_t budget = attachments::k_document_budget;
    auto xml = TRY(attachments::unzip_text(*archive, k_word_document_part, budget));
    std::size_t number = 0;
    for (auto table_xml : between(xml, "<w:tbl>", "</w:tbl>")) {
        // The number goes up for tables that are dropped below as well, so a name tells the
        // table's place in the document: if the first is dropped, the next is still "table 2".
        auto table = word_table(table_xml, fmt::format("{} table {}", name, ++number));
        std::size_t widest = 0;
        for (const auto& row : table.rows)
            widest = std::max(widest, row.size());
        // Asks for two rows with text and a row of at least two cells, which leaves out single
        // boxes and one-column lists used for layout.
        if (table.rows.size() > 1 && widest > 1)
            tables.push_back(std::move(table));
    }
    return tables;
}

// Each segment begins with its opening marker and stops before the first closing marker that
// follows. An opening marker with no closing one after it ends the search, and the segments found
// so far are returned.
std::vector<std::string_view> between(std::string_view text, std::string_view open,
                                      std::string_view close) {
    std::vector<std::string_view> segments;
    if (open.empty())
        return segments;
    // A marker that ends in a letter or digit must match a whole tag name: "<w:tr" finds "<w:tr>"
    // and "<w:tr w:x", but passes over "<w:trPr>". One that ends in ">" needs no such check.
    bool open_ends_in_word =
        platform::is_letter_or_digit(platform::character_before(open, open.size()).code_point);
    std::size_t from = 0;
    while (true) {
        auto start = text.find(open, from);
        if (start == std::string_view::npos)
            return segments;
        auto after = start + open.size();
        if (open_ends_in_word && after < text.size() &&
            platform::is_letter_or_digit(platform::character_at(text, after).code_point)) {
            from = after;
            continue;
        }
        auto end = text.find(close, start);
        if (end == std::string_view::npos)
            return segments;
        segments.push_back(text.substr(start, end - start));
        // An empty closing marker would otherwise find the same opening marker again.
        from = std::max(end + close.size(), after);
    }
}

}  // namespace talvoria::data::docs
