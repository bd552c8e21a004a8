#include "projects/literal_finder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace talvoria::projects {

namespace {

// Bytes from the most to the least common in source files and prose; a byte not here is rarer
// than all of them. Letters are given in lower case and stand for both cases.
constexpr std::string_view k_common_bytes =
    " etnriosalcdupmhf.()g;=,b_'\"yv/:-{}w0x1*\t\n2k>j<q#[]z";

std::size_t commonness(unsigned char byte) {
    if (byte >= 'A' && byte <= 'Z')
        byte = static_cast<unsigned char>(byte | 0x20);
    auto at = k_common_bytes.find(static_cast<char>(byte));
    return at == std::string_view::npos ? 0 : k_common_bytes.size() - at;
}

bool is_ascii_letter(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

// Whether a match of the query holds this byte of it as it is (or in the other ASCII case).
bool is_kept(unsigned char byte, bool ignore_case) {
    if (byte == '\n')
        return false;
    if (!ignore_case)
        return true;
    return byte < 0x80 && byte != 'k' && byte != 'K' && byte != 's' && byte != 'S';
}

// Sixteen bytes that the compiler compares at once where the processor can.
using Block = unsigned char __attribute__((vector_size(16)));

Block load(const char* at) {
    Block block;
    std::memcpy(&block, at, sizeof block);
    return block;
}

Block splat(unsigned char byte) {
    Block block = {};
    return block + byte;
}

// Whether any of the sixteen comparisons held.
template <typename Compared>
bool any(const Compared& compared) {
    static_assert(sizeof(Compared) == 16);
    std::uint64_t halves[2];
    std::memcpy(halves, &compared, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

}  // namespace

std::optional<LiteralFinder> LiteralFinder::for_query(std::string_view query, bool ignore_case) {
    std::size_t best_start = 0;
    std::size_t best_size = 0;
    for (std::size_t start = 0; start < query.size();) {
        std::size_t end = start;
        while (end < query.size() && is_kept(static_cast<unsigned char>(query[end]), ignore_case))
            ++end;
        if (end - start > best_size) {
            best_start = start;
            best_size = end - start;
        }
        start = end + 1;
    }
    if (best_size == 0)
        return std::nullopt;

    LiteralFinder finder;
    for (char byte : query.substr(best_start, best_size)) {
        auto code = static_cast<unsigned char>(byte);
        bool folded = ignore_case && is_ascii_letter(code);
        finder.m_stretch += static_cast<char>(folded ? (code | 0x20) : code);
        finder.m_fold += static_cast<char>(folded ? 0x20 : 0);
    }
    auto rank = [&](std::size_t at) {
        return commonness(static_cast<unsigned char>(finder.m_stretch[at]));
    };
    for (std::size_t at = 1; at < best_size; ++at) {
        if (rank(at) < rank(finder.m_first))
            finder.m_first = at;
    }
    // The second differs from the first where it can: the same byte twice says little more.
    finder.m_second = finder.m_first;
    for (std::size_t at = 0; at < best_size; ++at) {
        if (finder.m_stretch[at] == finder.m_stretch[finder.m_first])
            continue;
        if (finder.m_second == finder.m_first || rank(at) < rank(finder.m_second))
            finder.m_second = at;
    }
    return finder;
}

bool LiteralFinder::holds_at(const char* at) const {
    for (std::size_t index = 0; index < m_stretch.size(); ++index) {
        auto byte = static_cast<unsigned char>(at[index]);
        if ((byte | static_cast<unsigned char>(m_fold[index])) !=
            static_cast<unsigned char>(m_stretch[index]))
            return false;
    }
    return true;
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
    const std::size_t size = m_stretch.size();
    if (from > text.size() || text.size() - from < size)
        return std::string_view::npos;
    const std::size_t last = text.size() - size;
    const char* data = text.data();

    // Blocks of sixteen starts, kept where both chosen bytes are in place, and each kept start
    // checked whole. The loads at both chosen bytes stay inside the text.
    const std::size_t reach = std::max(m_first, m_second) + sizeof(Block);
    const Block first_fold = splat(static_cast<unsigned char>(m_fold[m_first]));
    const Block first_byte = splat(static_cast<unsigned char>(m_stretch[m_first]));
    const Block second_fold = splat(static_cast<unsigned char>(m_fold[m_second]));
    const Block second_byte = splat(static_cast<unsigned char>(m_stretch[m_second]));
    std::size_t start = from;
    for (; start + reach <= text.size(); start += sizeof(Block)) {
        auto hits = ((load(data + start + m_first) | first_fold) == first_byte) &
                    ((load(data + start + m_second) | second_fold) == second_byte);
        if (!any(hits))
            continue;
        for (std::size_t lane = 0; lane < sizeof(Block) && start + lane <= last; ++lane) {
            if (hits[lane] && holds_at(data + start + lane))
                return start + lane;
        }
    }
    for (; start <= last; ++start) {
        if (holds_at(data + start))
            return start;
    }
    return std::string_view::npos;
}

}  // namespace talvoria::projects
