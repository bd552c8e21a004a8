#include "platform/kept.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace talvoria::platform {

std::size_t CappedText::append(std::string_view piece) {
    if (m_cut)
        return 0;
    std::size_t room = m_cap - std::min(m_cap, m_text.size());
    if (piece.size() > room) {
        // The cut falls between characters: a character that would not fit whole is left out.
        piece = piece.substr(0, room);
        piece.remove_suffix(incomplete_tail(piece));
        m_cut = true;
    }
    m_text.append(piece);
    return piece.size();
}

std::size_t CappedText::append_repeated(std::uint64_t count, char character) {
    if (m_cut)
        return 0;
    std::size_t room = m_cap - std::min(m_cap, m_text.size());
    if (count > room) {
        count = room;
        m_cut = true;
    }
    m_text.append(static_cast<std::size_t>(count), character);
    return static_cast<std::size_t>(count);
}

}  // namespace talvoria::platform
