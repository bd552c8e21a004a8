// Deciding the kind of an imported column from its cells, and converting each cell to the SQL
// value of that kind.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "data/cells.hpp"
#include "data/cells_internal.hpp"
#include "platform/text.hpp"

namespace talvoria::data::cells {

namespace {

using platform::trim_white_space;

// Both votes look at this many texts of a column at most.
constexpr std::size_t k_voting_texts = 5000;

// Whether a column's numeric dates read day first: texts such as 20/03/2024 (only a day can be
// above 12 in front) vote day first, 03/20/2024 month first, and day first wins a tie.
bool vote_day_first(std::span<const std::string_view> texts) {
    std::size_t day_first_votes = 0;
    std::size_t month_first_votes = 0;
    auto piece_value = [](std::string_view piece) -> std::uint64_t {
        piece = trim_white_space(piece);
        std::uint64_t value = 0;
        const char* end = piece.data() + piece.size();
        auto [stop, error] = std::from_chars(piece.data(), end, value);
        return error == std::errc() && stop == end ? value : 0;
    };
    for (std::string_view text : texts) {
        std::size_t first_cut = text.find_first_of("/-.");
        if (first_cut == std::string_view::npos || first_cut > 2)
            continue;
        std::size_t second_cut = text.find_first_of("/-.", first_cut + 1);
        if (second_cut == std::string_view::npos)
            continue;
        std::uint64_t first = piece_value(text.substr(0, first_cut));
        std::uint64_t second = piece_value(text.substr(first_cut + 1, second_cut - first_cut - 1));
        if (first <= 12 && second > 12)
            ++month_first_votes;
        else if (first > 12 && second <= 12)
            ++day_first_votes;
    }
    return month_first_votes <= day_first_votes;
}

// Whether a column's numbers use the decimal comma: 3,5 and 1.234,56 vote comma, 1.5 and
// 1,234.56 vote point, while 1,234 and 1.234.567 could be either and do not vote. A tie is a
// decimal point.
bool guess_decimal_comma(std::span<const std::string_view> texts) {
    std::size_t comma_votes = 0;
    std::size_t point_votes = 0;
    std::string marks;
    for (std::string_view text : texts) {
        marks.clear();
        for (char letter : text) {
            if (is_decimal_digit_byte(letter) || letter == ',' || letter == '.')
                marks.push_back(letter);
        }
        std::size_t comma = marks.rfind(',');
        std::size_t point = marks.rfind('.');
        bool has_comma = comma != std::string::npos;
        bool has_point = point != std::string::npos;
        if (has_comma && has_point) {
            ++(point > comma ? point_votes : comma_votes);
        } else if (has_point) {
            bool three_follow = marks.size() - point - 1 == 3;
            if (!three_follow || std::count(marks.begin(), marks.end(), '.') == 1)
                ++point_votes;
        } else if (has_comma) {
            if (marks.size() - comma - 1 != 3)
                ++comma_votes;
        }
    }
    return comma_votes > point_votes;
}

// A code such as 007 or 0123 that would lose its leading zeros as a number.
bool is_code_with_leading_zero(std::string_view text) {
    return text.size() > 1 && text.front() == '0' && ascii_digits_only(text);
}

}  // namespace

Detected detect(std::span<const Cell> cells, std::optional<bool> day_first) {
    // The first pass counts the cells, the booleans and the codes, and keeps the first texts for
    // the votes.
    std::size_t count = 0;
    std::size_t booleans = 0;
    std::size_t codes = 0;
    std::vector<std::string_view> voting_texts;
    for (const Cell& cell : cells) {
        if (!cell.non_empty())
            continue;
        ++count;
        if (cell.type() == Cell::Type::Bool) {
            ++booleans;
        } else if (cell.type() == Cell::Type::Text) {
            std::string_view text = trim_white_space(cell.text());
            if (parse_bool(text))
                ++booleans;
            if (is_code_with_leading_zero(text))
                ++codes;
            if (voting_texts.size() < k_voting_texts)
                voting_texts.push_back(text);
        }
    }
    if (count == 0)
        return {};
    const auto need = static_cast<std::size_t>(std::ceil(static_cast<double>(count) * 0.95));
    if (booleans >= need)
        return {.unreadable = count - booleans, .kind = Kind::Bool};

    const bool reads_day_first = day_first ? *day_first : vote_day_first(voting_texts);
    const bool decimal_comma = guess_decimal_comma(voting_texts);

    // The second pass reads each cell as a date and as a number. Dates stop being tried once too
    // many cells have failed for the column to be one.
    std::size_t dates = 0;
    std::size_t not_dates = 0;
    bool any_time = false;
    std::size_t numbers = 0;
    std::size_t money = 0;
    std::size_t percent = 0;
    bool any_fraction = false;
    for (const Cell& cell : cells) {
        if (!cell.non_empty())
            continue;
        switch (cell.type()) {
            case Cell::Type::DateTime:
                ++dates;
                any_time = any_time || cell.text().size() > 10;
                break;
            case Cell::Type::Number:
                ++not_dates;
                ++numbers;
                any_fraction = any_fraction || std::trunc(cell.number()) != cell.number();
                break;
            case Cell::Type::Text: {
                std::string_view text = cell.text();
                if (not_dates <= count - need) {
                    if (auto date = parse_date(text, reads_day_first)) {
                        ++dates;
                        any_time = any_time || date->size() > 10;
                    } else {
                        ++not_dates;
                    }
                }
                if (auto number = parse_number(text, decimal_comma)) {
                    ++numbers;
                    money += number->money ? 1 : 0;
                    percent += number->percent ? 1 : 0;
                    any_fraction = any_fraction || std::trunc(number->value) != number->value;
                }
                break;
            }
            default:
                ++not_dates;
                break;
        }
    }
    if (dates >= need)
        return {.unreadable = count - dates,
                .kind = any_time ? Kind::DateTime : Kind::Date,
                .day_first = reads_day_first};
    if (codes * 10 >= count)
        return {};
    if (numbers < need)
        return {};
    Kind kind = 2 * money >= numbers     ? Kind::Money
                : 2 * percent >= numbers ? Kind::Percent
                : any_fraction           ? Kind::Number
                                         : Kind::Integer;
    return {.unreadable = count - numbers, .kind = kind, .decimal_comma = decimal_comma};
}

SqlValue convert(const Cell& cell, const Detected& detected) {
    if (!cell.non_empty())
        return SqlNull{};
    const Cell::Type type = cell.type();
    switch (detected.kind) {
        case Kind::Text:
            return cell.shown();
        case Kind::Bool:
            if (type == Cell::Type::Bool)
                return std::int64_t{cell.boolean() ? 1 : 0};
            if (type == Cell::Type::Text) {
                if (auto value = parse_bool(cell.text()))
                    return std::int64_t{*value ? 1 : 0};
            }
            return Unreadable{};
        case Kind::Date:
        case Kind::DateTime: {
            std::string date;
            if (type == Cell::Type::DateTime) {
                date = cell.text();
            } else if (type == Cell::Type::Text) {
                auto read = parse_date(cell.text(), detected.day_first);
                if (!read)
                    return Unreadable{};
                date = std::move(*read);
            } else {
                return Unreadable{};
            }
            if (detected.kind == Kind::Date && date.size() > 10)
                date.resize(10);
            return date;
        }
        case Kind::Integer:
        case Kind::Number:
        case Kind::Money:
        case Kind::Percent: {
            double value = 0;
            if (type == Cell::Type::Number) {
                value = cell.number();
            } else if (type == Cell::Type::Text) {
                auto read = parse_number(cell.text(), detected.decimal_comma);
                if (!read)
                    return Unreadable{};
                value = read->value;
            } else {
                return Unreadable{};
            }
            if (detected.kind == Kind::Integer && std::trunc(value) == value &&
                std::abs(value) < 9e15)
                return static_cast<std::int64_t>(value);
            return value;
        }
    }
    return Unreadable{};
}
}  // namespace talvoria::data::cells
