/*
 * Turns an identifier and a file name into a path below the documents folder, or refuses them. The
 * free functions judge the text alone and never touch the disk. DocumentsDir::path joins the parts
 * only once both have passed, and existing goes through path before it looks for the file. Nothing
 * here changes any state, so the calls may come in any order.
 */
#include "documents/documents_dir.hpp"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "platform/text.hpp"

namespace talvoria::commands::documents {

namespace {

// Counted in bytes of UTF-8, not characters: a name made of two-byte letters reaches the limit
// after 60 of them.
constexpr std::size_t k_name_limit = 120;
constexpr std::size_t k_id_length = 24;

constexpr std::array<std::string_view, 5> k_extensions = {".pdf", ".docx", ".xlsx", ".csv",
                                                          ".pptx"};

bool has_known_extension(std::string_view name) {
    return std::any_of(k_extensions.begin(), k_extensions.end(), [&](std::string_view extension) {
        // The length is compared first, because for a name shorter than the extension the unsigned
        // subtraction would wrap and substr would throw.
        return name.size() >= extension.size() &&
               platform::equal_ignoring_ascii_case(name.substr(name.size() - extension.size()),
                                                   extension);
    });
}

// Letters and numbers in Unicode's sense: the Alphabetic property, or a number of any kind
// (decimal digits, letter numbers such as Roman numerals, and other numbers such as superscripts).
bool is_letter_or_number(char32_t code_point) {
    auto character = static_cast<UChar32>(code_point);
    if (u_hasBinaryProperty(character, UCHAR_ALPHABETIC))
        return true;
    auto category = u_charType(character);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

bool is_allowed_punctuation(char32_t code_point) {
    constexpr std::u32string_view k_allowed = U" -_.,()&'+\u2014\u2013";
    return k_allowed.find(code_point) != std::u32string_view::npos;
}

bool is_hex_digit(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
           (character >= 'A' && character <= 'F');
}

}  // namespace

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > k_name_limit || !has_known_extension(name))
        return false;
    // ".pdf" has a known extension and is refused here, as is "a..pdf"; "a.b.pdf" passes.
    if (name.front() == '.' || name.find("..") != std::string_view::npos)
        return false;
    for (platform::Character character : platform::characters(name)) {
        // An ill-formed byte sequence has no code point and fails both checks.
        if (character.code_point == platform::k_not_a_character)
            return false;
        if (!is_letter_or_number(character.code_point) &&
            !is_allowed_punctuation(character.code_point)) {
            return false;
        }
    }
    return true;
}

bool valid_id(std::string_view id) {
    return id.size() == k_id_length && std::all_of(id.begin(), id.end(), is_hex_digit);
}

std::optional<std::string> folder_id(std::string_view id) {
    if (!valid_id(id))
        return std::nullopt;
    return platform::ascii_lower(id);
}

Result<std::filesystem::path> DocumentsDir::path(std::string_view id, std::string_view name) const {
    auto folder = folder_id(id);
    if (!folder || !valid_name(name))
        return Error("invalid document");
    // Joining an absolute path would discard m_folder; neither part can contain a slash once
    // checked, so the result is always two levels below it.
    return m_folder / *folder / std::string(name);
}

Result<std::filesystem::path> DocumentsDir::existing(std::string_view id,
                                                     std::string_view name) const {
    auto file = TRY(path(id, name));
    std::error_code error;
    // With an error code instead of an exception, a folder that cannot be read gives the same
    // answer as a missing file.
    if (!std::filesystem::is_regular_file(file, error))
        return Error("That document is no longer on this computer");
    return file;
}

}  // namespace talvoria::commands::documents
