#pragma once

// Small pieces shared by the readers of binary formats and by maps keyed by text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace talvoria::platform {

// Little-endian numbers at an offset of bytes that the caller has checked hold them.
inline std::uint16_t le_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

inline std::uint32_t le_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(le_u16(bytes, at)) |
           (static_cast<std::uint32_t>(le_u16(bytes, at + 2)) << 16);
}

inline std::uint64_t le_u64(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint64_t>(le_u32(bytes, at)) |
           (static_cast<std::uint64_t>(le_u32(bytes, at + 4)) << 32);
}

// The hash of an unordered map keyed by std::string that is looked up with a string_view too
// (with std::equal_to<> as its key equality).
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

}  // namespace talvoria::platform
