#pragma once

// PNG pictures written by the tests with libpng itself, in any colour type and bit depth, whose
// samples tell where they lie; and any PNG decoded to 16-bit RGBA for comparing pixels.

#include <png.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvoria::testing {

struct PngKind {
    const char* name;
    int colour_type;
    int bit_depth;
};

inline int png_channels(int colour_type) {
    switch (colour_type) {
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        default:
            return 1;
    }
}

namespace png_detail {

inline void write_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

inline void flush_nothing(png_structp) {}

// Kept apart so that libpng's jump on a failure skips no destructor.
inline bool write(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height,
                  const PngKind& kind, png_colorp palette, int palette_size, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, width, height, kind.bit_depth, kind.colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette_size > 0)
        png_set_PLTE(png, info, palette, palette_size);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace png_detail

// A picture whose sample c of pixel (x, y) is (x · 7 + y · 13 + c · 5) modulo 2^depth, so that
// a cut in the wrong place shows, at any depth.
inline std::string png_picture(std::uint32_t width, std::uint32_t height, PngKind kind) {
    const int channels = png_channels(kind.colour_type);
    const std::size_t bits = static_cast<std::size_t>(channels) * kind.bit_depth;
    const std::size_t row_bytes = (width * bits + 7) / 8;
    const std::uint32_t mask = (1u << kind.bit_depth) - 1;
    std::vector<png_byte> pixels(row_bytes * height, 0);
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) {
        png_bytep row = pixels.data() + y * row_bytes;
        rows[y] = row;
        std::size_t bit = 0;
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c, bit += kind.bit_depth) {
                const std::uint32_t sample = (x * 7 + y * 13 + c * 5) & mask;
                if (kind.bit_depth == 16) {
                    row[bit / 8] = static_cast<png_byte>(sample >> 8);
                    row[bit / 8 + 1] = static_cast<png_byte>(sample);
                } else if (kind.bit_depth == 8) {
                    row[bit / 8] = static_cast<png_byte>(sample);
                } else {
                    row[bit / 8] |= static_cast<png_byte>(sample << (8 - kind.bit_depth - bit % 8));
                }
            }
        }
    }
    std::vector<png_color> palette;
    if (kind.colour_type == PNG_COLOR_TYPE_PALETTE) {
        for (std::uint32_t index = 0; index <= mask; ++index)
            palette.push_back({static_cast<png_byte>(index), static_cast<png_byte>(255 - index),
                               static_cast<png_byte>(index * 3)});
    }
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, png_detail::write_bytes, png_detail::flush_nothing);
    const bool written = png_detail::write(png, info, width, height, kind, palette.data(),
                                           static_cast<int>(palette.size()), rows.data());
    png_destroy_write_struct(&png, &info);
    if (!written)
        throw std::runtime_error("the test picture could not be written");
    return out;
}

struct RgbaPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> samples;  // four a pixel, row by row

    const std::uint16_t* at(std::uint32_t x, std::uint32_t y) const {
        return samples.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    }
};

// Any PNG as 16-bit RGBA (through libpng's simplified reader); throws for one it cannot read.
inline RgbaPixels rgba_pixels(const std::string& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        throw std::runtime_error(image.message);
    image.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
    RgbaPixels pixels{image.width, image.height, {}};
    pixels.samples.resize(PNG_IMAGE_SIZE(image) / 2);
    if (!png_image_finish_read(&image, nullptr, pixels.samples.data(), 0, nullptr))
        throw std::runtime_error(image.message);
    return pixels;
}

struct Rgb8Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> samples;  // three a pixel, row by row

    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return samples.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    }
};

// An 8-bit picture's own RGB values, for checking them one by one.
inline Rgb8Pixels rgb8_pixels(const std::string& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        throw std::runtime_error(image.message);
    image.format = PNG_FORMAT_RGB;
    Rgb8Pixels pixels{image.width, image.height, {}};
    pixels.samples.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.samples.data(), 0, nullptr))
        throw std::runtime_error(image.message);
    return pixels;
}

// The colour type and bit depth written in a PNG's header.
inline std::pair<int, int> png_colour_and_depth(const std::string& png) {
    return {static_cast<unsigned char>(png.at(25)), static_cast<unsigned char>(png.at(24))};
}

}  // namespace talvoria::testing
