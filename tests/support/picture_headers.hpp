#pragma once

// Picture headers made at run time: what a reader of picture costs sees, without the pixels.

#include <cstdint>
#include <string>

namespace talvoria::testing {

inline std::string big_endian(std::uint32_t value, int bytes) {
    std::string text;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        text += static_cast<char>((value >> shift) & 0xff);
    return text;
}

// A PNG signature and header chunk declaring the size; no decoder can draw it.
inline std::string png_header(std::uint32_t width, std::uint32_t height) {
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + big_endian(width, 4) +
           big_endian(height, 4) + std::string("\x08\x06\0\0\0\0\0\0\0", 9);
}

// A baseline JPEG start whose frame header declares the size, then `padding` bytes of zeros.
inline std::string jpeg_header(std::uint16_t width, std::uint16_t height, std::size_t padding = 0) {
    return std::string("\xff\xd8\xff\xc0\x00\x11\x08", 7) + big_endian(height, 2) +
           big_endian(width, 2) + std::string("\x03", 1) + std::string(9 + padding, '\0');
}

// A progressive JPEG of `scans` scans, each with a stuffed 0xFF and a restart marker in its data.
inline std::string progressive_jpeg(std::uint16_t width, std::uint16_t height, std::size_t scans) {
    std::string text = std::string("\xff\xd8\xff\xc2\x00\x11\x08", 7) + big_endian(height, 2) +
                       big_endian(width, 2) + std::string("\x03", 1) + std::string(9, '\0');
    const std::string scan("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00\x12\xff\x00\x34\xff\xd3\x56",
                           17);
    for (std::size_t index = 0; index < scans; ++index)
        text += scan;
    return text + "\xff\xd9";
}

}  // namespace talvoria::testing
