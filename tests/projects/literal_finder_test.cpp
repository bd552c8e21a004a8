#include "projects/literal_finder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace talvoria::projects {
namespace {

TEST(LiteralFinder, KeepsTheLongestStretchEveryMatchHolds) {
    struct Row {
        std::string query;
        bool ignore_case;
        std::string stretch;  // "" when there is none
    };
    const Row rows[] = {
        // "s" and "k" also match the long s and the Kelvin sign, so they end a stretch.
        {"serializetostring", true, "erializeto"},
        {"Read_Token", true, "read_to"},
        {"ss", true, ""},
        {"\u017Ftop", true, "top"},
        {"k\u212A", true, ""},
        // Other characters beyond ASCII may match characters of other lengths.
        {"caf\u00E9 au lait", true, " au lait"},
        {"\u65E5\u672C", true, ""},
        // Minding case, every byte is kept but a line feed, which no line holds.
        {"SerializeToString", false, "SerializeToString"},
        {"\u65E5\u672C", false, "\u65E5\u672C"},
        {"ab\ncdef\ngh", false, "cdef"},
        {"\n", false, ""},
        {"a.b\r(c)", true, "a.b\r(c)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        auto finder = LiteralFinder::for_query(row.query, row.ignore_case);
        EXPECT_EQ(finder ? finder->stretch() : std::string(), row.stretch);
    }
}

// Whether `stretch` is at `at` in `text`, each ASCII letter in either case when `ignore_case`.
bool is_at(std::string_view text, std::size_t at, std::string_view stretch, bool ignore_case) {
    auto lower = [](char byte) { return byte >= 'A' && byte <= 'Z' ? char(byte | 0x20) : byte; };
    for (std::size_t index = 0; index < stretch.size(); ++index) {
        char have = text[at + index];
        char want = stretch[index];
        if (ignore_case ? lower(have) != lower(want) : have != want)
            return false;
    }
    return true;
}

// Every place in texts of every length up to a few blocks, with filler that holds the stretch's
// rarest bytes but not the stretch (so that the quick test passes where the stretch is not), and
// bytes that differ from a letter only in the bit that case sets elsewhere.
TEST(LiteralFinder, FindsTheStretchAtEveryPlaceAndLength) {
    struct Row {
        std::string query;
        bool ignore_case;
        std::string filler;
        std::string placed;  // the stretch as written into the text
    };
    const Row rows[] = {
        {"zebra", true, "zzbrazebr ", "ZeBrA"},
        {"quiz", true, "qu q iz z@Z", "QUIZ"},
        {"x", true, "ab", "X"},
        {"@[", true, "`{@{`[", "@["},
        {"Zebra", false, "zebra Zebr", "Zebra"},
        {"\u65E5\u672C", false, "\u65E5 \u672C\xE6", "\u65E5\u672C"},
        // Longer than a block.
        {"a-b-c-d-e-f-g-h-i-j-l-m-n-o-p-q-r-t-u-v-w-x-y-z", true, "a-b-c-",
         "A-B-C-D-E-F-G-H-I-J-L-M-N-O-P-Q-R-T-U-V-W-X-Y-Z"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        auto finder = LiteralFinder::for_query(row.query, row.ignore_case);
        ASSERT_TRUE(finder);
        const std::string& stretch = finder->stretch();
        for (std::size_t size = 0; size < 80; ++size) {
            std::string text;
            while (text.size() < size)
                text += row.filler;
            text.resize(size);
            for (std::size_t place = 0; place <= size; ++place) {
                std::string placed = text;
                if (place + row.placed.size() <= size)
                    placed.replace(place, row.placed.size(), row.placed);
                for (std::size_t from : {std::size_t{0}, place / 2, place, place + 1}) {
                    std::size_t expected = std::string_view::npos;
                    for (std::size_t at = from; at + stretch.size() <= size; ++at) {
                        if (is_at(placed, at, stretch, row.ignore_case)) {
                            expected = at;
                            break;
                        }
                    }
                    ASSERT_EQ(finder->find(placed, from), expected)
                        << "size " << size << ", placed at " << place << ", from " << from;
                }
            }
        }
    }
}

}  // namespace
}  // namespace talvoria::projects
