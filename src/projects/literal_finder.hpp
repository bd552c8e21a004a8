#pragma once

// A quick scan for the stretch of a literal query that every match of it must hold byte for byte,
// so that a search only hands the few lines that hold it to the regular-expression engine.
//
// Ignoring case, most ASCII characters match only themselves and their other case, but "k" and
// "s" also match the Kelvin sign and the long s, and other characters match characters of other
// lengths; so the stretch is the longest run of the query's ASCII characters other than those two
// letters, and a letter in it matches in either case. Minding case, it is the longest run without
// a line feed (no line holds one). Finding the stretch says only that a match may be there: the
// caller still decides with the engine.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvoria::projects {

class LiteralFinder {
public:
    // The finder for the query's longest such stretch, or nothing when the query has none.
    static std::optional<LiteralFinder> for_query(std::string_view query, bool ignore_case);

    // Where the stretch next begins at or after `from`, or std::string_view::npos.
    std::size_t find(std::string_view text, std::size_t from) const;

    // The stretch, its letters in lower case where their case is ignored.
    const std::string& stretch() const { return m_stretch; }

private:
    bool holds_at(const char* at) const;

    std::string m_stretch;
    // Per byte of the stretch: 0x20 for a letter whose case is ignored (a byte ORed with it equals
    // the lower-case letter only for the letter in either case), else 0.
    std::string m_fold;
    // The two bytes of the stretch that the scan looks for first, chosen as the least common.
    std::size_t m_first = 0;
    std::size_t m_second = 0;
};

}  // namespace talvoria::projects
