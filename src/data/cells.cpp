/*
 * Holds a sheet's cells and turns written text into booleans, numbers, dates and times. Cells made
 * from text point at characters they do not own, so CellTexts supplies storage whose addresses
 * stay put while sheets are built and merged. The parsers answer nothing for a text they cannot
 * read, which lets a caller try one reading after another. Dates go through one range check and
 * come out as "YYYY-MM-DD", with " HH:MM:SS" added when there is a time other than midnight;
 * workbook serial numbers are written in the same form but have their own range.
 */
#include "data/cells.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/core.h>
#include <unicode/uchar.h>

#include "data/cells_internal.hpp"
#include "platform/text.hpp"

namespace talvoria::data::cells {

namespace {

using platform::trim_white_space;

// Blocks of this size hold the copied texts of a sheet; a longer text gets an allocation of its
// own.
constexpr std::size_t k_cell_text_block = 64 * 1024;

}  // namespace

bool is_decimal_digit_byte(char letter) {
    return letter >= '0' && letter <= '9';
}

// An empty token answers false, although all_of alone would answer true. The number and date
// parsers rely on this to refuse a missing piece, such as the fraction of "5.".
bool ascii_digits_only(std::string_view token) {
    return !token.empty() && std::all_of(token.begin(), token.end(), is_decimal_digit_byte);
}

namespace {

// The value of a token of ASCII digits, held at the largest value instead of overflowing, so that
// an absurdly long day or month simply fails the range checks.
std::int64_t digits_value(std::string_view digits) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        return std::numeric_limits<std::int64_t>::max();
    // An empty token or one with a stray character gives -1, which fails the year, month and day
    // ranges in ymd.
    return end == digits.data() + digits.size() && error == std::errc() ? value : -1;
}

// The result is a new string, so a caller that works on views must keep it in a local for as long
// as those views are used.
std::string lower_trimmed(std::string_view text) {
    return platform::lower_case(trim_white_space(text));
}

}  // namespace

// ---- cells ----------------------------------------------------------------------------------

Cell Cell::of_text(std::string_view text) {
    // The cell stores the address and length of the characters, not a copy, so they must outlive
    // the cell and every copy of it. CellTexts::keep and CellTexts::adopt give views fit for this.
    Cell cell;
    cell.m_type = Type::Text;
    cell.m_payload.characters = text.data();
    cell.m_size = static_cast<std::uint32_t>(text.size());
    return cell;
}

Cell Cell::of_number(double value) {
    Cell cell;
    cell.m_type = Type::Number;
    cell.m_payload.number = value;
    return cell;
}

Cell Cell::of_bool(bool value) {
    Cell cell;
    cell.m_type = Type::Bool;
    cell.m_payload.flag = value;
    return cell;
}

// Shares the borrowed storage of of_text and then changes the type. The text is taken as already
// canonical: nothing here parses it, and shown returns it without trimming.
Cell Cell::of_date_time(std::string_view canonical) {
    Cell cell = of_text(canonical);
    cell.m_type = Type::DateTime;
    return cell;
}

bool Cell::non_empty() const {
    if (m_type == Type::Empty)
        return false;
    // Numbers, booleans and dates count as content whatever their value, so a 0 or a FALSE is not
    // empty.
    if (m_type != Type::Text)
        return true;
    // Shaping asks this of every cell of a sheet several times; the first character usually
    // answers, and it is usually ASCII.
    std::string_view characters = text();
    // An empty text yields 0, which skips the shortcut and falls through to the loop, where it has
    // no characters and answers false.
    const auto first = characters.empty() ? 0 : static_cast<unsigned char>(characters.front());
    // ASCII's white space is the space and the controls from tab to carriage return.
    if (first != 0 && first < 0x80 && first != ' ' && (first < '\t' || first > '\r'))
        return true;
    // Reached when the first byte is white space, a zero byte or the start of a non-ASCII
    // character. Whole characters are decoded here because Unicode has white space beyond ASCII,
    // such as the no-break space.
    for (platform::Character character : platform::characters(characters)) {
        if (!platform::is_white_space(character.code_point))
            return true;
    }
    return false;
}

// Gives the text a person would read. Text loses its outer white space, booleans become the words
// TRUE and FALSE, and numbers are written without an exponent or trailing zeros wherever the
// buffer allows.
std::string Cell::shown() const {
    switch (m_type) {
        case Type::Empty:
            return {};
        case Type::Text:
            return std::string(trim_white_space(text()));
        case Type::Bool:
            return m_payload.flag ? "TRUE" : "FALSE";
        case Type::DateTime:
            return std::string(text());
        case Type::Number:
            break;
    }
    double value = m_payload.number;
    // Up to 10^308 in fixed notation, its sign, a point and ten decimals.
    std::array<char, 330> written;
    // Below 1e15 a whole double converts to a 64-bit integer exactly, so 1234.0 is written "1234".
    // The integer route also turns a negative zero into "0". The size test comes first and keeps
    // infinities and huge values away from the cast.
    if (std::abs(value) < 1e15 && std::trunc(value) == value) {
        auto whole = static_cast<std::int64_t>(value);
        auto end = std::to_chars(written.data(), written.data() + written.size(), whole).ptr;
        return std::string(written.data(), end);
    }
    // Ten decimals hide binary rounding noise: 0.1 + 0.2 is written "0.3000000000" and trimmed to
    // "0.3" below. The longest result has a sign, 309 digits, a point and ten decimals, 321
    // characters in all, which fits the buffer.
    auto [end, error] = std::to_chars(written.data(), written.data() + written.size(), value,
                                      std::chars_format::fixed, 10);
    if (error != std::errc())
        return fmt::format("{}", value);
    std::string_view text(written.data(), static_cast<std::size_t>(end - written.data()));
    // Zeros are cut only behind a point, since those before it carry value. "2.5000000000" becomes
    // "2.5", and a value that rounds to whole, "3.0000000000", loses its zeros and then its point.
    // Infinity and NaN are written without a point and pass unchanged.
    if (text.find('.') != std::string_view::npos) {
        while (text.ends_with('0'))
            text.remove_suffix(1);
        if (text.ends_with('.'))
            text.remove_suffix(1);
    }
    return std::string(text);
}

// Copies the text into storage owned by this object and returns a view of the copy. Blocks are
// neither resized nor moved once allocated, so earlier views stay valid as more texts arrive.
std::string_view CellTexts::keep(std::string_view text) {
    if (text.empty())
        return {};
    // A text above 16 KiB gets its own allocation, and m_free and m_room keep pointing into the
    // current shared block, which goes on filling. It also bounds the waste: a shared block is
    // abandoned with less than 16 KiB left.
    if (text.size() > k_cell_text_block / 4) {
        auto own = std::make_unique<char[]>(text.size());
        std::memcpy(own.get(), text.data(), text.size());
        m_blocks.push_back(std::move(own));
        return {m_blocks.back().get(), text.size()};
    }
    // The rest of the old block is given up, but the block stays in m_blocks because earlier views
    // point into it. A new block always has room for this text, which is at most a quarter of its
    // size.
    if (text.size() > m_room) {
        m_blocks.push_back(std::make_unique<char[]>(k_cell_text_block));
        m_free = m_blocks.back().get();
        m_room = k_cell_text_block;
    }
    std::memcpy(m_free, text.data(), text.size());
    std::string_view kept(m_free, text.size());
    m_free += text.size();
    m_room -= text.size();
    return kept;
}

// Takes over a string that already exists instead of copying it into a block. Each string sits
// behind its own pointer because a short string may keep its characters inside the object, so
// moving the object when m_adopted grows would break the view.
std::string_view CellTexts::adopt(std::string text) {
    m_adopted.push_back(std::make_unique<std::string>(std::move(text)));
    return *m_adopted.back();
}

// Merges another store into this one. Ownership of the allocations changes hands but their
// addresses do not, so cells that point into the other store stay valid as long as this one lives.
void CellTexts::take(CellTexts&& other) {
    std::move(other.m_blocks.begin(), other.m_blocks.end(), std::back_inserter(m_blocks));
    std::move(other.m_adopted.begin(), other.m_adopted.end(), std::back_inserter(m_adopted));
    other.m_blocks.clear();
    other.m_adopted.clear();
    // Without this reset the other store would go on writing into a block that now belongs to this
    // one. With no room left, its next short text starts a new block.
    other.m_free = nullptr;
    other.m_room = 0;
}

// ---- kinds ----------------------------------------------------------------------------------

namespace {

struct KindNames {
    std::string_view name;
    std::string_view sql_type;
};

// The position of an entry is the numeric value of its kind: from_name casts the index to Value,
// and name and sql_type index with m_value. Entries must therefore stay in the order of that
// enumeration.
constexpr std::array<KindNames, 8> k_kind_names = {{
    {"integer", "INTEGER"},
    {"number", "REAL"},
    {"money", "REAL"},
    {"percent", "REAL"},
    {"date", "TEXT"},
    {"datetime", "TEXT"},
    {"bool", "INTEGER"},
    {"text", "TEXT"},
}};

}  // namespace

// The match is exact, including case, and an unknown name gives nothing rather than a default
// kind.
std::optional<Kind> Kind::from_name(std::string_view name) {
    for (std::size_t index = 0; index < k_kind_names.size(); ++index) {
        if (k_kind_names[index].name == name)
            return Kind(static_cast<Value>(index));
    }
    return std::nullopt;
}

std::string_view Kind::name() const {
    return k_kind_names[m_value].name;
}

std::string_view Kind::sql_type() const {
    return k_kind_names[m_value].sql_type;
}

// ---- booleans and numbers -------------------------------------------------------------------

std::optional<bool> parse_bool(std::string_view text) {
    // Trimming comes before the length test, so that padding around a short word does not rule it
    // out.
    text = trim_white_space(text);
    // Only ASCII letters lower-case into these words (apart from the Kelvin sign, which becomes a
    // "k" that none of them holds), so a longer text is none of them; most cells are.
    if (text.size() > 5)
        return std::nullopt;
    std::string word = platform::lower_case(text);
    if (word == "true" || word == "yes" || word == "t" || word == "y")
        return true;
    if (word == "false" || word == "no" || word == "f" || word == "n")
        return false;
    return std::nullopt;
}

namespace {

// Tested in this order, so that "rs." is removed whole before "rs" could leave its point behind.
constexpr std::array<std::string_view, 13> k_currency_markers = {
    "\xE2\x82\xB9",  // ₹
    "$",
    "\xE2\x82\xAC",  // €
    "\xC2\xA3",      // £
    "\xC2\xA5",      // ¥
    "rs.",
    "rs",
    "inr",
    "usd",
    "eur",
    "gbp",
    "aed",
    "sgd",
};

enum class MarkerPlace { PrefixOrSuffix, PrefixOnly };

// Removes the first currency marker found at the start (or, when allowed, the end) of `text`.
bool remove_currency_marker(std::string_view& text, MarkerPlace place) {
    // At most one marker is removed per call, and the array order decides which. "rs.500" loses
    // "rs." and leaves "500"; had "rs" been tried first, ".500" would be left and read as 0.5.
    for (std::string_view marker : k_currency_markers) {
        // Short texts are left alone by the long markers, so that "us" is not mistaken for "usd".
        if (marker.size() >= 3 && text.size() < 3)
            continue;
        if (text.starts_with(marker)) {
            text = trim_white_space(text.substr(marker.size()));
            return true;
        }
        if (place == MarkerPlace::PrefixOrSuffix && text.ends_with(marker)) {
            text = trim_white_space(text.substr(0, text.size() - marker.size()));
            return true;
        }
    }
    return false;
}

// A plain decimal number ("1234.5", "1e3") from what remains of a written one once the currency,
// percent and sign are gone, or nothing when a character has no place in a number.
std::optional<std::string> plain_number_text(std::string_view text, bool decimal_comma) {
    // The two marks swap roles with the convention: "1,234.50" with a decimal point and "1.234,50"
    // with a decimal comma both become "1234.50".
    const char decimal_mark = decimal_comma ? ',' : '.';
    const char grouping_mark = decimal_comma ? '.' : ',';
    std::string plain;
    plain.reserve(text.size());
    bool seen_decimal = false;
    for (platform::Character character : platform::characters(text)) {
        char32_t code = character.code_point;
        if (code >= '0' && code <= '9') {
            plain.push_back(static_cast<char>(code));
        } else if (code == static_cast<char32_t>(decimal_mark)) {
            if (seen_decimal)
                return std::nullopt;
            seen_decimal = true;
            plain.push_back('.');
        } else if (code == static_cast<char32_t>(grouping_mark) || code == U' ' || code == U'\'' ||
                   code == U'\u00A0') {
            // Grouping belongs to the whole part, so a grouping mark after the decimal mark
            // refuses the text. With a decimal point, "1.234,5" gives nothing instead of a wrong
            // value.
            if (seen_decimal)
                return std::nullopt;
        } else if (code == U'e') {
            // An exponent needs something in front of it. Whether the exponent itself is well
            // formed is left to read_plain_number, which refuses a text it cannot read to the end.
            if (plain.empty())
                return std::nullopt;
            plain.push_back('e');
        } else if (code == U'+' || code == U'-') {
            // The leading sign was taken off earlier, so a sign is accepted here just behind the
            // exponent letter, as in "1e-3". A text such as "10-20" is refused, not joined into
            // 1020.
            if (!plain.ends_with('e'))
                return std::nullopt;
            plain.push_back(static_cast<char>(code));
        } else {
            return std::nullopt;
        }
    }
    return plain;
}

// The value of a plain decimal number, read the same way in every locale.
std::optional<double> read_plain_number(std::string_view plain) {
    double value = 0;
    const char* end = plain.data() + plain.size();
    auto [stop, error] = std::from_chars(plain.data(), end, value, std::chars_format::general);
    // The whole text must be consumed; otherwise "1e3.5" would pass as 1000.
    if (stop != end)
        return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // The reader refuses values too small for a double as well as too large ones; a negative
        // exponent tells them apart, and the small ones are zero.
        if (plain.find("e-") != std::string_view::npos)
            return 0.0;
        return std::nullopt;
    }
    if (error != std::errc() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace

namespace {

// A number written plainly ("-1234.5": a sign, digits and one decimal mark between digits), read
// without the look at markers that other numbers need; nothing for any other text.
std::optional<ParsedNumber> parse_plain_number(std::string_view text, bool decimal_comma) {
    const char decimal_mark = decimal_comma ? ',' : '.';
    const bool negative = text.starts_with('-');
    std::string_view digits = negative ? text.substr(1) : text;
    const auto mark = digits.find(decimal_mark);
    const std::string_view whole = digits.substr(0, mark);
    const std::string_view fraction =
        mark == std::string_view::npos ? std::string_view() : digits.substr(mark + 1);
    // Both sides of the mark need digits. Forms such as ".5", "5." or "1,234" with a decimal point
    // give nothing here and go on to the fuller reading in parse_number.
    if (!ascii_digits_only(whole) ||
        (mark != std::string_view::npos && !ascii_digits_only(fraction)))
        return std::nullopt;
    std::string plain(whole);
    if (mark != std::string_view::npos) {
        plain += '.';
        plain += fraction;
    }
    auto value = read_plain_number(plain);
    if (!value)
        return std::nullopt;
    ParsedNumber parsed;
    parsed.value = negative ? -*value : *value;
    return parsed;
}

}  // namespace

// Peels a written number from the outside in: parentheses, percent sign, currency marker, sign,
// then a marker behind the sign. "($1,234.50)" turns negative, loses "$" and gives -1234.5 with
// money set. A percentage is flagged but not divided: "12.5%" gives 12.5.
std::optional<ParsedNumber> parse_number(std::string_view text, bool decimal_comma) {
    if (auto plain = parse_plain_number(text, decimal_comma))
        return plain;
    std::string lowered = lower_trimmed(text);
    std::string_view rest = lowered;
    if (rest.empty())
        return std::nullopt;
    ParsedNumber parsed;
    bool negative = false;
    // Accounting style writes negatives in parentheses. A minus inside flips the sign again below,
    // so "(-5)" reads as 5.
    if (rest.size() >= 2 && rest.starts_with('(') && rest.ends_with(')')) {
        rest = trim_white_space(rest.substr(1, rest.size() - 2));
        negative = true;
        if (rest.empty())
            return std::nullopt;
    }
    if (rest.ends_with('%')) {
        rest = trim_white_space(rest.substr(0, rest.size() - 1));
        parsed.percent = true;
    }
    parsed.money = remove_currency_marker(rest, MarkerPlace::PrefixOrSuffix);
    // A marker with nothing beside it, such as "$", is not an amount.
    if (parsed.money && rest.empty())
        return std::nullopt;
    if (rest.starts_with('-')) {
        rest = trim_white_space(rest.substr(1));
        negative = !negative;
    }
    if (rest.starts_with('+'))
        rest = trim_white_space(rest.substr(1));
    // A marker after the sign ("-$5") is found on the second look, at the start only.
    if (!parsed.money) {
        // For "-$5" the first look finds no marker at either end; once the minus is gone, "$5"
        // starts with one. The end was already tried on the first look.
        parsed.money = remove_currency_marker(rest, MarkerPlace::PrefixOnly);
        if (parsed.money && rest.empty())
            return std::nullopt;
    }
    // plain_number_text skips spaces and apostrophes, so without this test a text such as "'123"
    // would pass as 123. It also refuses a second sign, as in "--5".
    if (rest.empty() ||
        !(is_decimal_digit_byte(rest.front()) || rest.front() == '.' || rest.front() == ','))
        return std::nullopt;
    auto plain = plain_number_text(rest, decimal_comma);
    if (!plain)
        return std::nullopt;
    auto value = read_plain_number(*plain);
    if (!value)
        return std::nullopt;
    parsed.value = negative ? -*value : *value;
    return parsed;
}

// ---- dates and times ------------------------------------------------------------------------

namespace {

bool gregorian_leap_year(std::int64_t year) {
    // Century years are leap years when divisible by 400: 2000 is one, 1900 and 2100 are not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::int64_t month_length(std::int64_t year, std::int64_t month) {
    constexpr std::array<std::int64_t, 12> lengths = {31, 28, 31, 30, 31, 30,
                                                      31, 31, 30, 31, 30, 31};
    // The month indexes the array, so it must be from 1 to 12. ymd tests the month before it calls
    // this.
    return month == 2 && gregorian_leap_year(year) ? 29
                                                   : lengths[static_cast<std::size_t>(month - 1)];
}

constexpr std::array<std::string_view, 12> k_month_names = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december",
};

}  // namespace

// The gate that the written-date parsers pass through: it accepts real calendar days from 1900 to
// 2200 and gives nothing for the rest, so 2023-02-29 is refused.
std::optional<std::string> ymd(std::int64_t year, std::int64_t month, std::int64_t day) {
    if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1 ||
        day > month_length(year, month))
        return std::nullopt;
    // Written digit by digit: an import writes one for every date it reads.
    char text[] = "0000-00-00";
    // Fills a field from its last digit backwards, leaving leading zeros. put(6, 7, 2) writes '7'
    // at index 6 and '0' at index 5, which gives month "07".
    auto put = [&text](std::size_t last, std::int64_t value, int digits) {
        for (int digit = 0; digit < digits; ++digit, value /= 10)
            text[last - static_cast<std::size_t>(digit)] = static_cast<char>('0' + value % 10);
    };
    put(3, year, 4);
    put(6, month, 2);
    put(9, day, 2);
    return std::string(text, 10);
}

std::optional<int> year_of(std::string_view token) {
    if (!ascii_digits_only(token))
        return std::nullopt;
    auto value = static_cast<int>(digits_value(token));
    // Two-digit years pivot at 70: "69" is 2069 and "70" is 1970. Four digits are taken as they
    // stand, and other lengths give nothing.
    if (token.size() == 2)
        return value < 70 ? 2000 + value : 1900 + value;
    if (token.size() == 4)
        return value;
    return std::nullopt;
}

std::optional<int> month_of(std::string_view token) {
    while (token.ends_with('.'))
        token.remove_suffix(1);
    std::string word = platform::lower_case(token);
    if (platform::count_characters(word) < 3)
        return std::nullopt;
    if (word == "sept")
        word = "sep";
    for (std::size_t index = 0; index < k_month_names.size(); ++index) {
        std::string_view name = k_month_names[index];
        // The first three letters differ between the months, so the first match settles the
        // question. The token must then be a beginning of the full name: "marc" is 3, while "marx"
        // gives nothing.
        if (word.starts_with(name.substr(0, 3)))
            return name.starts_with(word) ? std::optional<int>(static_cast<int>(index) + 1)
                                          : std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The number of one piece of a time: the whole seconds of "05.250", an optional "+" in front.
std::optional<std::uint32_t> time_piece_value(std::string_view piece) {
    // The fraction is cut off, not rounded, so "59.9" stays 59 and cannot spill over into the next
    // minute.
    piece = piece.substr(0, piece.find('.'));
    if (piece.starts_with('+'))
        piece.remove_prefix(1);
    std::uint32_t value = 0;
    const char* end = piece.data() + piece.size();
    auto [stop, error] = std::from_chars(piece.data(), end, value);
    if (piece.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> split_time(std::string_view text) {
    std::string_view time = trim_white_space(text);
    while (time.ends_with('Z'))
        time.remove_suffix(1);
    // An offset such as "+05:30" is dropped without shifting the clock: "14:30+05:30" gives
    // "14:30:00".
    time = trim_white_space(time.substr(0, time.find('+')));
    std::string lowered = platform::lower_case(time);
    // Must be read before the loop below, which strips trailing letters and takes "am" and "pm"
    // with them. The loop also drops a zone name, so "14:30 UTC" becomes "14:30".
    bool pm = std::string_view(lowered).ends_with("pm");
    bool am = std::string_view(lowered).ends_with("am");
    while (!time.empty()) {
        platform::Character last = platform::character_before(time, time.size());
        bool alphabetic =
            last.code_point != platform::k_not_a_character &&
            u_hasBinaryProperty(static_cast<UChar32>(last.code_point), UCHAR_ALPHABETIC);
        if (!alphabetic && last.code_point != U' ')
            break;
        time.remove_suffix(last.bytes.size());
    }
    std::array<std::optional<std::uint32_t>, 3> values;
    std::size_t piece_index = 0;
    for (std::size_t start = 0; piece_index < values.size(); ++piece_index) {
        std::size_t colon = time.find(':', start);
        // Without a further colon the length is larger than what is left, and substr stops at the
        // end of the text.
        values[piece_index] = time_piece_value(time.substr(start, colon - start));
        if (colon == std::string_view::npos) {
            // Counts the last piece, because leaving the loop skips its increment. Afterwards
            // piece_index is the number of pieces read, which the checks below depend on.
            ++piece_index;
            break;
        }
        start = colon + 1;
    }
    // Hour and minute are required, so "2 pm" is not a time. Seconds that are missing or
    // unreadable count as 0.
    if (piece_index < 2 || !values[0] || !values[1])
        return std::nullopt;
    std::uint32_t hour = *values[0];
    std::uint32_t minute = *values[1];
    std::uint32_t second = piece_index >= 3 ? values[2].value_or(0) : 0;
    // On the 12-hour clock 12 comes before 1: "2:05 pm" is 14:05, "12:15 pm" stays 12:15 and
    // "12:15 am" becomes 00:15.
    if (pm && hour < 12)
        hour += 12;
    if (am && hour == 12)
        hour = 0;
    if (hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
}

std::optional<std::string> parse_date_only(std::string_view text, bool day_first) {
    std::array<std::string_view, 3> pieces;
    std::size_t count = 0;
    std::string_view rest = trim_white_space(text);
    while (!rest.empty()) {
        std::size_t cut = rest.find_first_of("-/. ,");
        std::string_view piece = rest.substr(0, cut);
        // Neighbouring separators leave empty pieces, which are skipped: "Jan 5, 2024" gives three
        // pieces. A fourth piece refuses the text.
        if (!piece.empty()) {
            if (count == pieces.size())
                return std::nullopt;
            pieces[count++] = piece;
        }
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
    auto digits_up_to = [](std::string_view piece, std::size_t most) {
        return ascii_digits_only(piece) && piece.size() <= most;
    };
    // A year and month alone stand for the first of that month: "2024-03", "Mar 2024" and "Mar-24"
    // all give 2024-03-01.
    if (count == 2) {
        auto [first, second] = std::pair(pieces[0], pieces[1]);
        if (ascii_digits_only(first) && first.size() == 4 && ascii_digits_only(second) &&
            second.size() <= 2)
            return ymd(digits_value(first), digits_value(second), 1);
        if (ascii_digits_only(second) && (second.size() == 2 || second.size() == 4)) {
            auto year = year_of(second);
            auto month = month_of(first);
            if (year && month && *year >= 1900 && *year <= 2200)
                return ymd(*year, *month, 1);
        }
        return std::nullopt;
    }
    if (count != 3)
        return std::nullopt;
    auto [first, second, third] = std::tuple(pieces[0], pieces[1], pieces[2]);
    // Four digits in front mean year, month, day, whatever day_first says. A two-digit first piece
    // is not taken for a year: with day_first, "24-03-05" is 2005-03-24.
    if (ascii_digits_only(first) && first.size() == 4 && ascii_digits_only(second) &&
        ascii_digits_only(third))
        return ymd(digits_value(first), digits_value(second), digits_value(third));
    if (digits_up_to(first, 2) && digits_up_to(second, 2) && ascii_digits_only(third)) {
        auto year = year_of(third);
        if (!year)
            return std::nullopt;
        std::int64_t day = digits_value(day_first ? first : second);
        std::int64_t month = digits_value(day_first ? second : first);
        // day_first is a preference. "05/03/2024" is 5 March with it and 3 May without it, but
        // "12/25/2024" has no month 25, so the swapped order is tried and gives 2024-12-25.
        if (auto date = ymd(*year, month, day))
            return date;
        return ymd(*year, day, month);
    }
    if (digits_up_to(first, 2) && ascii_digits_only(third)) {
        auto year = year_of(third);
        auto month = month_of(second);
        if (!year || !month)
            return std::nullopt;
        return ymd(*year, *month, digits_value(first));
    }
    if (digits_up_to(second, 2) && ascii_digits_only(third)) {
        auto year = year_of(third);
        auto month = month_of(first);
        if (!year || !month)
            return std::nullopt;
        return ymd(*year, *month, digits_value(second));
    }
    return std::nullopt;
}

std::optional<std::string> parse_date(std::string_view text, bool day_first) {
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.size() < 6 || trimmed.size() > 40)
        return std::nullopt;
    std::string_view date_text = trimmed;
    std::optional<std::string> time;
    std::optional<std::string_view> time_text;
    std::size_t letter_t = trimmed.find('T');
    // The T separates date from time when at least eight characters precede it, digits and hyphens
    // alone. A T inside a word, as in "Tue", therefore does not split the text.
    if (letter_t != std::string_view::npos && letter_t >= 8 &&
        std::all_of(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(letter_t),
                    [](char letter) { return is_decimal_digit_byte(letter) || letter == '-'; })) {
        date_text = trimmed.substr(0, letter_t);
        time_text = trimmed.substr(letter_t + 1);
    } else if (std::size_t space = trimmed.find(' '); space != std::string_view::npos) {
        std::string_view after = trim_white_space(trimmed.substr(space + 1));
        // A space splits off a time only if a colon follows it; "5 Mar 2024" stays whole as a
        // date.
        if (after.find(':') != std::string_view::npos) {
            date_text = trimmed.substr(0, space);
            time_text = trimmed.substr(space + 1);
        }
    }
    if (time_text) {
        time = split_time(*time_text);
        // With an unreadable time the whole text is tried as a date, so "2024-03-05 25:00" is
        // refused for its fourth piece instead of silently losing its time.
        if (!time)
            date_text = trimmed;
    }
    auto date = parse_date_only(date_text, day_first);
    if (!date)
        return std::nullopt;
    // Midnight is treated as no time, since date-only values are often exported with "00:00:00"
    // behind them.
    if (!time || *time == "00:00:00")
        return date;
    return *date + " " + *time;
}

std::optional<std::string> excel_serial_date(double serial) {
    // Serial 2,958,465 is 9999-12-31, the last day that a workbook can hold.
    if (!(serial >= 1 && serial < 2958466))
        return std::nullopt;
    using namespace std::chrono;
    double whole_days = std::floor(serial);
    auto seconds_of_day = static_cast<std::int64_t>(std::round((serial - whole_days) * 86400));
    // Counting from 30 December 1899 makes up for the 29 February 1900 that Excel counts but the
    // calendar lacks. Serial 61 is 1900-03-01 and 45292.5 is 2024-01-01 12:00:00.
    year_month_day date{sys_days{year{1899} / December / 30} +
                        days{static_cast<std::int64_t>(whole_days)}};
    std::string text =
        fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    // Zero seconds is midnight and gives the date alone, as in parse_date. Rounding can reach
    // 86400 just before the next midnight, which would print as 24:00:00, so that gives the date
    // alone too.
    if (seconds_of_day < 1 || seconds_of_day > 86399)
        return text;
    return fmt::format("{} {:02}:{:02}:{:02}", text, seconds_of_day / 3600,
                       seconds_of_day / 60 % 60, seconds_of_day % 60);
}

// Judges a row by its first cell with content, so leading blanks do not matter; if that cell is
// not text, the answer is false.
bool is_total_row(std::span<const Cell> row) {
    auto first =
        std::find_if(row.begin(), row.end(), [](const Cell& cell) { return cell.non_empty(); });
    if (first == row.end() || first->type() != Cell::Type::Text)
        return false;
    // Every row of a sheet is asked: a text whose first character is ASCII and cannot begin one
    // of the words is answered without lower-casing it. Only ASCII letters lower-case to these.
    std::string_view text = first->text();
    auto start = text.find_first_not_of(" \t\n\r\f\v");
    if (start != std::string_view::npos && static_cast<unsigned char>(text[start]) < 0x80 &&
        std::string_view("tTsSgG").find(text[start]) == std::string_view::npos)
        return false;
    std::string lowered = lower_trimmed(text);
    text = lowered;
    for (std::string_view word :
         {"total", "grand total", "sub total", "subtotal", "sum", "totals"}) {
        if (text == word)
            return true;
        // A longer text must have a colon or space right after the word: "Total: 500" and "sum of
        // sales" match, "totally" and "summary" do not.
        if (text.starts_with(word) && text.size() > word.size() &&
            (text[word.size()] == ':' || text[word.size()] == ' '))
            return true;
    }
    return false;
}

}  // namespace talvoria::data::cells
