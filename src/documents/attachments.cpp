/*
 * Turns one file on disk into an `Attachment` that holds its text, its picture or a sentence
 * saying what went wrong. `read` drives it: it checks that the path is a regular file within the
 * size limit, loads the bytes, picks a reader by the name's extension and cuts the resulting text
 * to the character limit. Word and PowerPoint files go through `office_text`, which unpacks the
 * chosen parts of the zip archive, reduces each with `xml_text` and passes the whole through
 * `tidy`. A reader reports failure through its `Result`, which `read` copies into the record's
 * `error`. No state is kept between calls.
 */
#include "documents/attachments.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/picture.hpp"
#include "platform/text.hpp"

namespace talvoria::attachments {

namespace {

using platform::Json;

Json attachment_json(const Attachment& attachment) {
    auto text_or_null = [](const std::optional<std::string>& text) -> Json {
        return text ? Json(*text) : Json(nullptr);
    };
    Json json = Json::object();
    json["name"] = attachment.name;
    json["kind"] = attachment.kind;
    json["size"] = attachment.size;
    json["text"] = text_or_null(attachment.text);
    json["image"] = text_or_null(attachment.image);
    json["truncated"] = attachment.truncated;
    json["error"] = text_or_null(attachment.error);
    json["fileId"] = text_or_null(attachment.file_id);
    json["pages"] = attachment.pages ? Json(*attachment.pages) : Json(nullptr);
    return json;
}

// How `read` handles a file, by its extension.
enum class Reader { Picture, Word, Slides, Sheet, Pdf, Word97, Plain };

struct ReaderRow {
    std::string_view extension;
    Reader reader;
    std::string_view mime_type;  // pictures only
};

// Extensions stand here in lower case because `reader_for` lowers the file's extension before
// comparing; an entry with a capital would never match.
constexpr ReaderRow k_readers[] = {
    {"png", Reader::Picture, "image/png"},
    {"jpg", Reader::Picture, "image/jpeg"},
    {"jpeg", Reader::Picture, "image/jpeg"},
    {"gif", Reader::Picture, "image/gif"},
    {"webp", Reader::Picture, "image/webp"},
    {"bmp", Reader::Picture, "image/bmp"},
    {"docx", Reader::Word, ""},
    {"pptx", Reader::Slides, ""},
    {"xlsx", Reader::Sheet, ""},
    {"xlsm", Reader::Sheet, ""},
    {"xls", Reader::Sheet, ""},
    {"ods", Reader::Sheet, ""},
    {"pdf", Reader::Pdf, ""},
    {"doc", Reader::Word97, ""},
};

// Only what follows the last dot counts, so "notes.pdf.DOCX" is read as "docx". A name without a
// dot, with nothing after it or with an extension not in the table falls to the plain reader,
// which itself refuses binary content.
ReaderRow reader_for(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        auto extension = platform::ascii_lower(name.substr(dot + 1));
        for (const auto& row : k_readers) {
            if (row.extension == extension)
                return row;
        }
    }
    return {"", Reader::Plain, ""};
}

// The file's bytes, as many as its metadata announced (the size limit was checked on that).
Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t size) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return fail("Couldn't read it: {}", platform::describe_errno(errno));
    std::string bytes(size, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    // `bad` is tested rather than `fail`, since reaching the end before `size` bytes sets the fail
    // bit too, and a file that shrank after it was measured is still accepted.
    if (file.bad())
        return fail("Couldn't read it: {}", platform::describe_errno(errno));
    // Drops the zero bytes left over when fewer bytes arrived than announced; they would otherwise
    // count as content. A file that grew meanwhile is read only up to `size`.
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

// Builds the result in one pass instead of shifting the tail at every match, so the cost stays
// linear. Inserted text is not searched again. `from` must not be empty: an empty one is found at
// `start` every time and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos)
        return;
    std::string replaced;
    replaced.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        auto found = text.find(from, start);
        if (found == std::string::npos)
            break;
        replaced.append(text, start, found - start);
        replaced.append(to);
        start = found + from.size();
    }
    replaced.append(text, start);
    text = std::move(replaced);
}

// Where the text's first character that is not white space begins (its size when there is none).
// Only the white space is walked, which matters for the files of tens of megabytes read here.
std::size_t start_of_content(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto character = platform::character_at(text, offset);
        if (!platform::is_white_space(character.code_point))
            return offset;
        offset += character.bytes.size();
    }
    return offset;
}

// Where the text's last character that is not white space ends (0 when there is none), walking
// back from the end.
std::size_t end_of_content(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        auto character = platform::character_before(text, end);
        // A broken sequence is not white space.
        if (!platform::is_white_space(character.code_point))
            return end;
        end -= character.bytes.size();
    }
    return 0;
}

std::string_view trim_white(std::string_view text) {
    auto start = start_of_content(text);
    // Past this check the text holds a character that is not white space, so the end lies beyond
    // the start and the subtraction below cannot wrap around.
    if (start == text.size())
        return {};
    return text.substr(start, end_of_content(text) - start);
}

// A picture travels as a data address of its own bytes, unless its header asks for more than the
// page decodes: then only the reason travels.
Attachment with_picture(Attachment attachment, std::span<const std::uint8_t> content,
                        std::string_view mime_type) {
    // The kind is set before the check, so a refused picture is still an "image" record, with an
    // error in place of its data.
    attachment.kind = "image";
    if (auto refused = platform::check_picture(content))
        attachment.error = std::move(*refused);
    else
        attachment.image =
            fmt::format("data:{};base64,{}", mime_type, platform::base64_encode(content));
    return attachment;
}

}  // namespace

void to_json(platform::Json& out, const Attachment& attachment) {
    out = attachment_json(attachment);
}

Attachment read(const std::filesystem::path& path) {
    Attachment attachment;
    auto name = platform::utf8_lossy(path.filename().string());
    // A path that ends in a separator has no file name, so it gets this stand-by name.
    attachment.name = name.empty() ? "file" : name;

    // With an error code passed in, the file system calls report failure through it instead of
    // throwing, which keeps the promise that `read` tells problems in the record.
    std::error_code error;
    bool regular_file = std::filesystem::is_regular_file(path, error);
    if (regular_file) {
        auto size = std::filesystem::file_size(path, error);
        attachment.size = error ? 0 : size;
    }
    if (!regular_file) {
        attachment.error = "This isn't a file (folders can't be attached yet).";
        return attachment;
    }
    // Checked before anything is loaded, so an oversized file costs no memory. A file of exactly
    // the limit passes. The message rounds down to whole units: 30,000,000 bytes are shown as 28
    // MB.
    if (attachment.size > k_size_limit) {
        attachment.error =
            fmt::format("Too large ({} MB); the limit is {} MB.", attachment.size / (1024 * 1024),
                        k_size_limit / (1024 * 1024));
        return attachment;
    }
    auto bytes = read_whole_file(path, attachment.size);
    if (!bytes) {
        attachment.error = bytes.error().message;
        return attachment;
    }

    auto row = reader_for(attachment.name);
    // A view into `bytes`, which therefore has to stay alive and unchanged until the reader has
    // finished.
    auto content = platform::as_bytes(*bytes);
    if (row.reader == Reader::Picture)
        return with_picture(std::move(attachment), content, row.mime_type);
    // Filled in by the PDF case alone; for the other readers `pages` stays absent and `cut` stays
    // false.
    std::optional<std::uint32_t> pages;
    bool cut = false;
    // The lambda gives `TRY` a function returning a `Result` to leave: a failing PDF ends up in
    // `text` as an error, while `read` itself returns a plain `Attachment`.
    Result<std::string> text = [&]() -> Result<std::string> {
        switch (row.reader) {
            case Reader::Pdf: {
                auto pdf = TRY(pdf_text(content));
                pages = pdf.pages;
                cut = pdf.cut;
                return std::move(pdf.text);
            }
            case Reader::Word97:
                return word97_text(content);
            case Reader::Word:
                return office_text(content, is_word_part, "w:p");
            case Reader::Slides:
                return office_text(content, is_slide_part, "a:p");
            case Reader::Sheet:
                return sheet_text(content);
            // Pictures have already returned above; the case is listed so that the switch names
            // every reader.
            case Reader::Picture:
            case Reader::Plain:
                break;
        }
        return plain_text(content);
    }();
    if (!text) {
        attachment.error = text.error().message;
        return attachment;
    }
    // Also true for an empty text, since both sides are then 0.
    if (start_of_content(*text) == text->size()) {
        attachment.error = row.reader == Reader::Pdf
                               ? "This PDF has no text (probably scanned pages): take screenshots "
                                 "of the pages and attach those for a vision model."
                               : "No text found in this file.";
        return attachment;
    }
    // The limit counts characters while `kept.size()` counts bytes: 400,000 characters of two
    // bytes each are 800,000 bytes and stay whole. Cutting at the byte length of whole characters
    // never splits one.
    auto kept = platform::first_characters(*text, k_text_limit);
    // `cut` marks a PDF whose reading stopped early, even if the text it returned fits the limit.
    if (kept.size() < text->size() || cut) {
        attachment.truncated = true;
        text->resize(kept.size());
    }
    attachment.text = std::move(*text);
    if (pages)
        attachment.pages = *pages;
    return attachment;
}

Result<std::string> plain_text(std::span<const std::uint8_t> bytes) {
    // A file shorter than 8192 bytes is examined whole. The test comes before decoding, so a
    // binary file is turned away without being converted first.
    auto head = bytes.first(std::min<std::size_t>(bytes.size(), 8192));
    if (std::find(head.begin(), head.end(), 0) != head.end()) {
        return Error(
            "This kind of file can't be read. Text, code, PDF, Word (.doc, .docx), PowerPoint "
            "(.pptx), Excel and images work; save it in one of those formats.");
    }
    auto text = platform::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // CRLF becomes LF in place: a text file may be 25 MiB, and every copy of it costs.
    std::size_t kept = 0;
    // `kept` never runs ahead of `index`, so a write cannot overwrite a byte still to be read.
    // Only a carriage return directly before a line feed is dropped: "a\r\nb\r" becomes "a\nb\r".
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n')
            continue;
        text[kept++] = text[index];
    }
    text.resize(kept);
    return text;
}

bool is_word_part(std::string_view entry_name) {
    return entry_name == "word/document.xml";
}

// The prefix keeps out layouts and the relation files under "ppt/slides/_rels/", and the ending
// keeps out whatever else is not XML.
bool is_slide_part(std::string_view entry_name) {
    return entry_name.size() > 15 && entry_name.starts_with("ppt/slides/slide") &&
           entry_name.ends_with(".xml");
}

Result<std::string> office_text(std::span<const std::uint8_t> bytes, const PartFilter& filter,
                                std::string_view paragraph_tag) {
    auto archive = ZipArchive::open(bytes);
    if (!archive)
        return Error("Couldn't open this document.");
    std::vector<std::string> parts;
    for (const auto& name : archive->names()) {
        if (filter(name))
            parts.push_back(name);
    }
    // For names that differ only in a number without leading zeros, length first and then alphabet
    // gives numeric order; alphabet alone would put slide10 before slide2.
    std::sort(parts.begin(), parts.end(), [](const std::string& left, const std::string& right) {
        if (left.size() != right.size())
            return left.size() < right.size();
        return left < right;
    });
    // One budget for all parts: `unzip_text` takes each part's size off it, so many moderate parts
    // are refused just like one huge part. The first part that fails ends the whole reading with
    // its error.
    std::uint64_t budget = k_document_budget;
    std::string text;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        auto xml = TRY(unzip_text(*archive, parts[index], budget));
        // The heading counts positions in the sorted list, not the number in the entry's name:
        // with only slide1 and slide3 present, the headings are 1 and 2. A single part gets no
        // heading.
        if (parts.size() > 1)
            text += fmt::format("\n## Slide {}\n", index + 1);
        text += xml_text(xml, paragraph_tag);
    }
    return tidy(text);
}

// The order of the steps matters. Tags that stand for a character are replaced first, because the
// loop then removes every remaining tag. Entities are decoded last, so that a decoded "<" is not
// taken for the start of a tag: "a &lt;b&gt; c" comes out as "a <b> c".
std::string xml_text(std::string_view xml, std::string_view paragraph_tag) {
    std::string text(xml);
    // The closing bracket is part of the search, so "</w:p>" does not match inside "</w:pPr>".
    replace_all(text, fmt::format("</{}>", paragraph_tag), "\n");
    replace_all(text, "<w:tab/>", "\t");
    replace_all(text, "<w:br/>", "\n");
    replace_all(text, "<a:br/>", "\n");

    std::string plain;
    plain.reserve(text.size());
    bool inside_tag = false;
    for (char character : text) {
        if (character == '<')
            inside_tag = true;
        else if (character == '>')
            inside_tag = false;
        else if (!inside_tag)
            plain.push_back(character);
    }

    replace_all(plain, "&lt;", "<");
    replace_all(plain, "&gt;", ">");
    replace_all(plain, "&quot;", "\"");
    replace_all(plain, "&apos;", "'");
    replace_all(plain, "&amp;", "&");
    return plain;
}

std::string tidy(std::string_view text) {
    std::string tidied;
    tidied.reserve(text.size());
    bool last_blank = false;
    std::size_t start = 0;
    // The comparison includes the text's size so that what follows the last line feed is handled
    // as a line too, even when empty. The loop still ends, since that line moves `start` one past
    // the size.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        line = line.substr(0, end_of_content(line));
        bool blank = line.empty();
        // The first blank line of a run is kept and the following ones are dropped: "a  \n\n\n b"
        // becomes "a\n\n b", with the indentation of an inner line preserved.
        if (!blank || !last_blank) {
            tidied.append(line);
            tidied.push_back('\n');
        }
        last_blank = blank;
        start = end + 1;
    }
    // Removes the line feed added after the last line and blank lines at either end, and with them
    // the indentation of the first line that holds text.
    return std::string(trim_white(tidied));
}

}  // namespace talvoria::attachments
