#pragma once

// The network hands a reader its bytes in chunks of any size. A streamed reader's fuzz input
// therefore starts with the cuts: its first byte says how many chunk sizes follow (0 to 7), each
// next byte one size (1 to 256 bytes); the rest is the body, delivered in chunks of those sizes in
// turn. With no sizes the body arrives whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace talvoria::fuzz {

struct Pieces {
    std::vector<std::size_t> sizes;
    std::string_view body;

    static Pieces of(const std::uint8_t* data, std::size_t size) {
        Pieces pieces;
        if (size == 0)
            return pieces;
        const std::size_t count = std::min<std::size_t>(data[0] % 8, size - 1);
        for (std::size_t index = 0; index < count; ++index)
            pieces.sizes.push_back(static_cast<std::size_t>(data[1 + index]) + 1);
        pieces.body =
            std::string_view(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
        return pieces;
    }

    // The same body arriving in one chunk.
    Pieces whole() const { return Pieces{{}, body}; }

    // Calls `take(chunk)` for each chunk in order; stops early when it answers false.
    template <typename Take>
    void each(Take take) const {
        std::string_view rest = body;
        for (std::size_t turn = 0; !rest.empty(); ++turn) {
            const std::size_t length =
                sizes.empty() ? rest.size() : std::min(rest.size(), sizes[turn % sizes.size()]);
            if (!take(rest.substr(0, length)))
                return;
            rest.remove_prefix(length);
        }
    }
};

}  // namespace talvoria::fuzz
