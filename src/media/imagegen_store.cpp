// The picture and video store of the image engine: PNG headers, the centred crop of a generated
// picture, and the pictures the page adds and replaces.

#include <png.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/this_coro.hpp>

#include "media/imagegen.hpp"
#include "platform/crypto.hpp"
#include "platform/deleter.hpp"
#include "platform/fs.hpp"
#include "platform/picture.hpp"
#include "platform/text.hpp"

namespace talvoria::imagegen {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_unreadable_picture =
    "The image engine returned an unreadable picture: {}";
constexpr std::string_view k_picture_not_saved = "Could not save the picture: {}";
// The signature (8 bytes) and the header chunk: length and type (8), fields (13), CRC (4).
constexpr std::size_t k_png_header_end = 33;
// Deflate writes at most this many bytes from one byte of its stream (a match of 258 bytes in two
// bits), so a picture whose pixels would need more than this times its own size can't be whole:
// it is refused before its pixels are given memory.
constexpr std::size_t k_deflate_most_ratio = 1032;
// The crop is re-encoded for speed rather than the smallest file: zlib's level 2 writes the
// engine's 2048 × 2048 pictures several times faster than the default level, and only a little
// larger.
constexpr int k_crop_compression = 2;

// libpng reports a failure by calling the error function, which must not return: it jumps back
// to the `setjmp` of the step that was running. The steps below therefore keep nothing with a
// destructor in their own frames; what must outlive a failure lives with their callers.
struct PngErrors {
    char message[200] = {};
};

[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings describe what libpng mended or ignored in a picture it could read; they change no
// answer.
void png_warned(png_structp, png_const_charp) {}

struct PngInput {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;
    // Reading stops here: png_size asks for the header alone.
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    // Set when the codec, having accepted the header chunk, asked for the next one.
    bool header_accepted = false;
};

void png_read_input(png_structp png, png_bytep target, png_size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    if (input->offset >= input->limit) {
        input->header_accepted = true;
        png_error(png, "stopped after the header");
    }
    if (length > input->size - input->offset || length > input->limit - input->offset)
        png_error(png, "the picture data ends too early");
    std::memcpy(target, input->data + input->offset, length);
    input->offset += length;
}

void png_write_output(png_structp png, png_bytep data, png_size_t length) {
    auto* output = static_cast<platform::Bytes*>(png_get_io_ptr(png));
    output->insert(output->end(), data, data + length);
}

void png_flush_output(png_structp) {}

struct PngReadHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
};

void free_png_read(PngReadHandles* handles) {
    png_destroy_read_struct(&handles->png, &handles->info, nullptr);
    delete handles;
}

struct PngWriteHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
};

void free_png_write(PngWriteHandles* handles) {
    png_destroy_write_struct(&handles->png, &handles->info);
    delete handles;
}

using PngReader = platform::Owned<PngReadHandles, free_png_read>;
using PngWriter = platform::Owned<PngWriteHandles, free_png_write>;

PngReader open_png_reader(PngErrors& errors, PngInput& input) {
    PngReader reader(new PngReadHandles);
    reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, png_failed, png_warned);
    if (reader->png == nullptr)
        throw std::bad_alloc();
    reader->info = png_create_info_struct(reader->png);
    if (reader->info == nullptr)
        throw std::bad_alloc();
    png_set_read_fn(reader->png, &input, png_read_input);
    // PNG allows 2^31 - 1 pixels each way; libpng's own default stops at a million.
    png_set_user_limits(reader->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Only the header, the palette, the transparency and the image data are used. Every other
    // chunk is passed over unread: libpng would otherwise take memory for a text chunk as long as
    // its length field says, before finding that the picture ends long before that.
    png_set_keep_unknown_chunks(reader->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    return reader;
}

// The picture's header, read up to its first image data; false when libpng failed.
bool png_read_header(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool png_read_rows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    (void)info;
    return true;
}

struct PngLayout {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int color_type = 0;
};

bool png_write_picture(png_structp png, png_infop info, const PngLayout& layout, png_infop source,
                       png_structp source_png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A palette picture is unreadable without its palette; its transparency goes with it.
    png_colorp palette = nullptr;
    int palette_size = 0;
    if (png_get_PLTE(source_png, source, &palette, &palette_size) != 0)
        png_set_PLTE(png, info, palette, palette_size);
    png_bytep alphas = nullptr;
    int alpha_count = 0;
    png_color_16p colour_key = nullptr;
    if (png_get_tRNS(source_png, source, &alphas, &alpha_count, &colour_key) != 0)
        png_set_tRNS(png, info, alphas, alpha_count, colour_key);
    png_set_compression_level(png, k_crop_compression);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// `count` × `bits` bits from bit `from` of `source` to the start of `target`, for pixels
// narrower than a byte (PNG packs them from the high bit down).
void copy_bits(const std::uint8_t* source, std::size_t from, std::size_t count,
               std::uint8_t* target) {
    for (std::size_t bit = 0; bit < count; ++bit) {
        const std::size_t at = from + bit;
        const bool set = (source[at / 8] >> (7 - at % 8)) & 1;
        if (set)
            target[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
}

std::optional<std::size_t> checked_product(std::size_t left, std::size_t right) {
    if (left != 0 && right > std::numeric_limits<std::size_t>::max() / left)
        return std::nullopt;
    return left * right;
}

}  // namespace

std::optional<PictureSize> png_size(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0)
        return std::nullopt;
    PngErrors errors;
    PngInput input{bytes.data(), bytes.size(), 0, k_png_header_end};
    PngReader reader = open_png_reader(errors, input);
    // Reading stops with a failure once the header has been accepted: nothing past it is read.
    if (png_read_header(reader->png, reader->info) || !input.header_accepted)
        return std::nullopt;
    return PictureSize{png_get_image_width(reader->png, reader->info),
                       png_get_image_height(reader->png, reader->info)};
}

Result<platform::Bytes> crop_center(std::span<const std::uint8_t> png, std::uint32_t width,
                                    std::uint32_t height) {
    PngErrors errors;
    PngInput input{png.data(), png.size()};
    PngReader reader = open_png_reader(errors, input);
    if (!png_read_header(reader->png, reader->info))
        return fail(k_unreadable_picture, errors.message);
    const std::uint32_t own_width = png_get_image_width(reader->png, reader->info);
    const std::uint32_t own_height = png_get_image_height(reader->png, reader->info);
    if (own_width < width || own_height < height || (own_width == width && own_height == height))
        return platform::Bytes(png.begin(), png.end());

    const PngLayout layout{width, height, png_get_bit_depth(reader->png, reader->info),
                           png_get_color_type(reader->png, reader->info)};
    const std::size_t row_bytes = png_get_rowbytes(reader->png, reader->info);
    const std::size_t bits_per_pixel =
        static_cast<std::size_t>(layout.bit_depth) * png_get_channels(reader->png, reader->info);
    const auto whole = checked_product(row_bytes, own_height);
    if (!whole)
        return fail("picture too large");
    if (*whole / k_deflate_most_ratio > png.size())
        return fail(k_unreadable_picture, "the picture data ends too early");
    platform::Bytes pixels;
    std::vector<png_bytep> rows;
    try {
        pixels.resize(*whole);
        rows.resize(own_height);
    } catch (const std::bad_alloc&) {
        return fail("picture too large");
    }
    for (std::uint32_t row = 0; row < own_height; ++row)
        rows[row] = pixels.data() + row * row_bytes;
    if (!png_read_rows(reader->png, reader->info, rows.data()))
        return fail(k_unreadable_picture, errors.message);

    // The odd pixel of an uneven margin goes to the right and the bottom.
    const std::size_t left = (own_width - width) / 2;
    const std::size_t top = (own_height - height) / 2;
    const std::size_t window_row_bytes = (width * bits_per_pixel + 7) / 8;
    platform::Bytes window(window_row_bytes * height, 0);
    std::vector<png_bytep> window_rows(height);
    for (std::uint32_t row = 0; row < height; ++row) {
        std::uint8_t* target = window.data() + row * window_row_bytes;
        const std::uint8_t* source = rows[top + row];
        window_rows[row] = target;
        // Pictures of fewer than 8 bits a pixel are cut by bits, since a pixel starts inside a
        // byte.
        if (bits_per_pixel % 8 == 0)
            std::memcpy(target, source + left * (bits_per_pixel / 8), window_row_bytes);
        else
            copy_bits(source, left * bits_per_pixel, width * bits_per_pixel, target);
    }

    platform::Bytes encoded;
    PngWriter writer(new PngWriteHandles);
    writer->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, png_failed, png_warned);
    if (writer->png == nullptr)
        throw std::bad_alloc();
    writer->info = png_create_info_struct(writer->png);
    if (writer->info == nullptr)
        throw std::bad_alloc();
    png_set_write_fn(writer->png, &encoded, png_write_output, png_flush_output);
    encoded.reserve(window.size() / 2);
    if (!png_write_picture(writer->png, writer->info, layout, reader->info, reader->png,
                           window_rows.data()))
        return fail(k_unreadable_picture, errors.message);
    return encoded;
}

// ---- the store ----------------------------------------------------------------------------------

platform::Task<Result<std::string>> ImageEngine::add_image(platform::Bytes png) {
    if (!png_size(png))
        co_return fail("The picture isn't a PNG");
    if (auto refused = platform::check_picture(png))
        co_return Error(std::move(*refused));
    std::string id = platform::random_id();
    const fs::path file = m_images / (id + ".png");
    auto writing = m_tasks.blocking([&]() -> Status {
        std::error_code error;
        fs::create_directories(m_images, error);
        if (error)
            return Error(error.message());
        // Written beside it as "{id}.part" and renamed into place, so that a write that fails
        // half-way leaves no truncated picture that no id reaches; the part goes with the failure.
        auto written = platform::write_file_atomic_as(file, png, id + ".part");
        if (!written.ok())
            return fail(k_picture_not_saved, platform::describe_errno(written.error().number));
        return ok();
    });
    auto written = co_await std::move(writing);
    CO_TRY(std::move(written));
    co_return id;
}

platform::Task<Status> ImageEngine::replace_image(std::string id, platform::Bytes png) {
    auto file = image_path(id);
    if (!file)
        co_return fail("That picture wasn't found");
    auto replacing = m_replace_lock.lock();
    auto lock = co_await std::move(replacing);
    auto writing = m_tasks.blocking([&]() -> Status {
        auto stored = platform::read_whole_file(*file);
        if (!stored.ok())
            return std::move(stored).error();
        const auto old_size = png_size(
            std::span(reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size()));
        const auto new_size = png_size(png);
        if (!old_size || !new_size || new_size->width < old_size->width ||
            new_size->height < old_size->height)
            return fail("The new picture isn't a PNG of the same size or larger");
        // The temporary file is named after the picture ("{id}.png.part") and removed again when
        // the write or the rename fails.
        auto written =
            platform::write_file_atomic_as(*file, png, file->filename().string() + ".part");
        if (!written.ok())
            return fail(k_picture_not_saved, platform::describe_errno(written.error().number));
        return ok();
    });
    co_return co_await std::move(writing);
}

}  // namespace talvoria::imagegen
