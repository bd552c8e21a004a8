/*
 * Estimates what showing a picture would cost from its raw bytes, then turns that estimate into a
 * verdict. The signature picks one format reader, which pulls the dimensions from fixed offsets
 * and, where the format allows several frames or scans, walks the structure by its length fields
 * to count them. The walks stop quietly at truncated or malformed data and keep what they have
 * counted so far, so a damaged file still gets a cost once its dimensions were read. The verdict
 * compares pixels, frames and scans with the limits in a fixed order, and its multiplications rely
 * on that order.
 */
#include "platform/picture.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/encoding.hpp"

namespace talvoria::platform {
namespace {

using ByteView = std::span<const std::uint8_t>;

// None of the integer readers check bounds; the caller must have shown that the bytes at `at` and
// after it exist.
std::uint16_t be_u16(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t be_u32(ByteView bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(be_u16(bytes, at)) << 16) | be_u16(bytes, at + 2);
}

std::uint32_t le_u24(ByteView bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16));
}

// Answers false when the text would run past the end, so callers may probe an offset before
// checking the size.
bool has_text(ByteView bytes, std::size_t at, std::string_view text) {
    return at + text.size() <= bytes.size() &&
           std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// The start-of-frame markers, which carry the dimensions. 0xC4, 0xC8 and 0xCC lie in the same
// range but are not frame headers, so reading a size from them would give nonsense.
bool is_frame_marker(std::uint8_t marker) {
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// The byte after a scan's coded data: the next 0xFF that starts a marker rather than a stuffed
// zero or a restart marker inside the scan.
std::size_t after_scan(ByteView bytes, std::size_t at) {
    while (at + 1 < bytes.size()) {
        const auto* mark = static_cast<const std::uint8_t*>(
            std::memchr(bytes.data() + at, 0xff, bytes.size() - at));
        if (mark == nullptr)
            return bytes.size();
        const auto found = static_cast<std::size_t>(mark - bytes.data());
        if (found + 1 >= bytes.size())
            return bytes.size();
        const std::uint8_t next = bytes[found + 1];
        if (next != 0x00 && (next < 0xd0 || next > 0xd7))
            return found;
        at = found + 2;
    }
    return bytes.size();
}

// Walks the marker segments from just after the two-byte start marker. The first frame header
// gives the dimensions; without one the answer is nothing, however many scans were seen.
std::optional<PictureCost> jpeg_cost(ByteView bytes) {
    std::optional<PictureCost> cost;
    std::uint64_t scans = 0;
    std::size_t at = 2;
    while (at + 1 < bytes.size() && bytes[at] == 0xff) {
        const std::uint8_t marker = bytes[at + 1];
        // 0xFF may be repeated as fill before a marker, so step one byte only and look at the next
        // as the marker.
        if (marker == 0xff) {
            at += 1;
            continue;
        }
        if (marker == 0xd9)
            break;
        // These markers stand alone, with no length field to read.
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            at += 2;
            continue;
        }
        if (at + 4 > bytes.size())
            break;
        const std::size_t length = be_u16(bytes, at + 2);
        // The length counts its own two bytes, so less than 2 is malformed.
        if (length < 2)
            break;
        if (!cost && is_frame_marker(marker)) {
            if (at + 9 > bytes.size())
                break;
            cost = PictureCost{.format = PictureFormat::Jpeg,
                               .width = be_u16(bytes, at + 7),
                               .height = be_u16(bytes, at + 5)};
        }
        // The length leaves out the two marker bytes: a length of 17 moves 19 bytes on. This may
        // land past the end, which the loop condition and after_scan both accept.
        at += 2 + length;
        if (marker == 0xda) {
            ++scans;
            at = after_scan(bytes, at);
        }
    }
    if (cost)
        cost->scans = std::max<std::uint64_t>(1, scans);
    return cost;
}

// An animated PNG declares its frames in acTL; its frame controls are counted as well, the
// larger number standing.
std::optional<PictureCost> png_cost(ByteView bytes) {
    if (bytes.size() < 24 || !has_text(bytes, 12, "IHDR"))
        return std::nullopt;
    PictureCost cost{
        .format = PictureFormat::Png, .width = be_u32(bytes, 16), .height = be_u32(bytes, 20)};
    std::uint64_t declared = 0;
    std::uint64_t controls = 0;
    // Chunks start after the 8-byte signature. Each is a 4-byte length, a 4-byte type, the data
    // and a 4-byte checksum, hence the step of 12 plus the length.
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        const std::uint64_t length = be_u32(bytes, at);
        if (has_text(bytes, at + 4, "acTL") && at + 12 <= bytes.size())
            declared = be_u32(bytes, at + 8);
        else if (has_text(bytes, at + 4, "fcTL"))
            ++controls;
        else if (has_text(bytes, at + 4, "IEND"))
            break;
        if (length > bytes.size())
            break;
        at += 12 + static_cast<std::size_t>(length);
    }
    cost.frames = std::max<std::uint64_t>({1, declared, controls});
    return cost;
}

// Skips a run of GIF data sub-blocks (each a length byte then that many bytes, ending with 0).
std::size_t after_sub_blocks(ByteView bytes, std::size_t at) {
    while (at < bytes.size()) {
        const std::size_t length = bytes[at];
        at += 1 + length;
        if (length == 0)
            return at;
    }
    return bytes.size();
}

// The top bit says whether a table is present, and the low three bits n give 2^(n+1) entries of
// three bytes: 0x80 means 6 bytes, 0x87 means 768.
std::size_t colour_table_bytes(std::uint8_t packed) {
    return (packed & 0x80) != 0 ? 3 * (std::size_t{1} << ((packed & 0x07) + 1)) : 0;
}

std::optional<PictureCost> gif_cost(ByteView bytes) {
    if (bytes.size() < 13)
        return std::nullopt;
    // Frames may reach past the logical screen, and some decoders grow the canvas to hold them.
    PictureCost cost{
        .format = PictureFormat::Gif, .width = le_u16(bytes, 6), .height = le_u16(bytes, 8)};
    std::uint64_t frames = 0;
    std::size_t at = 13 + colour_table_bytes(bytes[10]);
    while (at < bytes.size()) {
        if (bytes[at] == 0x2c) {
            if (at + 10 > bytes.size())
                break;
            ++frames;
            // A frame at left 100 and 50 wide on a 120-wide screen raises the width to 150. The
            // sum is widened to 64 bits first, so it cannot wrap.
            cost.width = std::max<std::uint64_t>(
                cost.width, std::uint64_t{le_u16(bytes, at + 1)} + le_u16(bytes, at + 5));
            cost.height = std::max<std::uint64_t>(
                cost.height, std::uint64_t{le_u16(bytes, at + 3)} + le_u16(bytes, at + 7));
            // Skips the 10-byte image descriptor, the frame's own colour table if it has one, and
            // the one-byte code size that precedes the data sub-blocks.
            at = after_sub_blocks(bytes, at + 10 + colour_table_bytes(bytes[at + 9]) + 1);
        } else if (bytes[at] == 0x21) {
            at = after_sub_blocks(bytes, at + 2);
        } else {
            break;
        }
    }
    cost.frames = std::max<std::uint64_t>(1, frames);
    return cost;
}

std::optional<PictureCost> webp_cost(ByteView bytes) {
    PictureCost cost{.format = PictureFormat::Webp};
    if (has_text(bytes, 12, "VP8X") && bytes.size() >= 30) {
        // The extended header stores each canvas dimension less one in 24 bits, so a stored 799
        // means 800.
        cost.width = 1 + std::uint64_t{le_u24(bytes, 24)};
        cost.height = 1 + std::uint64_t{le_u24(bytes, 27)};
        if ((bytes[20] & 0x02) != 0) {
            std::uint64_t frames = 0;
            for (std::size_t at = 30; at + 8 <= bytes.size();) {
                if (has_text(bytes, at, "ANMF"))
                    ++frames;
                const std::uint64_t length = le_u32(bytes, at + 4);
                if (length > bytes.size())
                    break;
                // Chunk data is padded to an even size, but the length field leaves out the pad
                // byte: a length of 5 moves 8 + 6 bytes.
                at += 8 + static_cast<std::size_t>(length + (length & 1));
            }
            cost.frames = std::max<std::uint64_t>(1, frames);
        }
        return cost;
    }
    if (has_text(bytes, 12, "VP8L") && bytes.size() >= 25 && bytes[20] == 0x2f) {
        // Lossless data packs both dimensions, each less one, into 14 bits apiece, width lowest.
        const std::uint32_t bits = le_u32(bytes, 21);
        cost.width = (bits & 0x3fff) + 1;
        cost.height = ((bits >> 14) & 0x3fff) + 1;
        return cost;
    }
    if (has_text(bytes, 12, "VP8 ") && bytes.size() >= 30 && bytes[23] == 0x9d &&
        bytes[24] == 0x01 && bytes[25] == 0x2a) {
        // The lossy header stores the real size in 14 bits; the two bits above are a scaling hint
        // and are masked off.
        cost.width = le_u16(bytes, 26) & 0x3fff;
        cost.height = le_u16(bytes, 28) & 0x3fff;
        return cost;
    }
    return std::nullopt;
}

std::optional<PictureCost> bmp_cost(ByteView bytes) {
    if (bytes.size() < 26)
        return std::nullopt;
    PictureCost cost{.format = PictureFormat::Bmp};
    // A 12-byte info header is the old form with 16-bit dimensions; the others are read as 32-bit
    // signed values.
    if (le_u32(bytes, 14) == 12) {
        cost.width = le_u16(bytes, 18);
        cost.height = le_u16(bytes, 20);
    } else {
        // A negative height marks rows stored top-down, so only its size counts: -600 gives 600.
        // Widening before negating keeps the lowest 32-bit value from overflowing.
        const auto magnitude = [](std::uint32_t value) {
            const auto signed_value = static_cast<std::int64_t>(static_cast<std::int32_t>(value));
            return static_cast<std::uint64_t>(signed_value < 0 ? -signed_value : signed_value);
        };
        cost.width = magnitude(le_u32(bytes, 18));
        cost.height = magnitude(le_u32(bytes, 22));
    }
    return cost;
}

}  // namespace

std::optional<PictureCost> picture_cost(ByteView bytes) {
    static constexpr std::uint8_t k_png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
    if (bytes.size() >= sizeof k_png && std::memcmp(bytes.data(), k_png, sizeof k_png) == 0)
        return png_cost(bytes);
    if (bytes.size() >= 2 && bytes[0] == 0xff && bytes[1] == 0xd8)
        return jpeg_cost(bytes);
    if (has_text(bytes, 0, "GIF87a") || has_text(bytes, 0, "GIF89a"))
        return gif_cost(bytes);
    if (has_text(bytes, 0, "RIFF") && has_text(bytes, 8, "WEBP"))
        return webp_cost(bytes);
    if (has_text(bytes, 0, "BM"))
        return bmp_cost(bytes);
    return std::nullopt;
}

std::optional<std::string> check_picture(ByteView bytes) {
    const auto cost = picture_cost(bytes);
    if (!cost || cost->width == 0 || cost->height == 0)
        return "This image couldn't be opened.";
    // Each dimension fits in 32 bits whatever the format, so the product cannot wrap in 64.
    const std::uint64_t pixels = cost->width * cost->height;
    if (pixels > k_picture_pixel_limit)
        return fmt::format("This image is too big to open ({} × {} pixels).", cost->width,
                           cost->height);
    // The limits on pixels and frames are tested before the product, which keeps it small enough
    // not to wrap. At 1920 × 1080, 482 frames come to 999,475,200 drawn pixels and pass; 483 do
    // not.
    if (cost->frames > 1 &&
        (pixels > k_animation_pixel_limit || cost->frames > k_picture_frame_limit ||
         pixels * cost->frames > k_drawn_pixel_limit)) {
        return fmt::format("This animation is too big to open ({} × {} pixels, {} frames).",
                           cost->width, cost->height, cost->frames);
    }
    // A single scan cannot fail here, since the pixel limit above is far below the drawn limit. A
    // picture of 50,000,000 pixels passes with 20 scans and is refused with 21.
    if (cost->scans > k_picture_scan_limit || pixels * cost->scans > k_drawn_pixel_limit) {
        return fmt::format("This image takes too long to open ({} × {} pixels drawn in {} passes).",
                           cost->width, cost->height, cost->scans);
    }
    return std::nullopt;
}

std::optional<std::string> check_picture(std::string_view bytes) {
    return check_picture(as_bytes(bytes));
}

}  // namespace talvoria::platform
