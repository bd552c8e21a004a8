/*
 * Builds small GIF, PNG, WebP and BMP byte strings in memory and checks how they are judged before
 * decoding. The builders write mostly headers and frame records, so huge sizes and frame counts
 * cost the tests little. One test compares the refusal text of `check_picture`, the other the
 * counts that `picture_cost` reports. The PNG and JPEG headers come from the shared test helpers.
 */
#include "platform/picture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/encoding.hpp"
#include "support/picture_headers.hpp"

namespace talvoria::platform {
namespace {

using testing::big_endian;
using testing::png_header;
using testing::progressive_jpeg;

// Lowest byte first, as GIF, WebP and BMP store numbers: 480 in two bytes becomes e0 01. Bytes
// above the requested count are dropped, and `bytes` must not exceed 4, the width of the value.
std::string little_endian(std::uint32_t value, int bytes) {
    std::string text;
    for (int index = 0; index < bytes; ++index)
        text += static_cast<char>((value >> (8 * index)) & 0xff);
    return text;
}

// A count of 0 gives an empty string, which is how the still WebP and the APNG without frame
// controls are made.
std::string repeat(std::size_t count, const std::string& part) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index)
        text += part;
    return text;
}

// A GIF with a global colour table and `frames` frames, each placed at `left` and sized `frame_*`.
std::string gif(std::uint16_t width, std::uint16_t height, std::size_t frames,
                std::uint16_t left = 0, std::uint16_t frame_width = 0,
                std::uint16_t frame_height = 0) {
    // The length is passed explicitly because the literal holds zero bytes; without it the string
    // would end at the first of them.
    const std::string control("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);
    // A frame width or height of 0 stands for the full screen size. Left is adjustable while top
    // stays 0, so a frame can reach past the right edge of the screen.
    const std::string image = std::string("\x2c", 1) + little_endian(left, 2) +
                              little_endian(0, 2) +
                              little_endian(frame_width ? frame_width : width, 2) +
                              little_endian(frame_height ? frame_height : height, 2) +
                              std::string("\0\x02\x03\x44\x01\x00\x02\x11\x22\0", 10);
    return "GIF89a" + little_endian(width, 2) + little_endian(height, 2) +
           std::string("\x80\0\0", 3) + std::string(6, '\0') + repeat(frames, control + image) +
           "\x3b";
}

// A PNG header with an animation control of `declared` frames and `controls` frame controls.
std::string apng(std::uint32_t width, std::uint32_t height, std::uint32_t declared,
                 std::size_t controls) {
    // Four zero bytes stand where the checksum belongs, so the cases built with this work only
    // while checksums are not verified.
    auto chunk = [](std::string type, std::string data) {
        return big_endian(static_cast<std::uint32_t>(data.size()), 4) + type + data +
               std::string(4, '\0');
    };
    // The declared count and the number of frame controls are independent, so a header can
    // contradict its content. The cases expect the larger of the two: 20,000 when one frame is
    // declared but 20,000 controls follow.
    return png_header(width, height) +
           chunk("acTL", big_endian(declared, 4) + std::string(4, '\0')) +
           repeat(controls, chunk("fcTL", std::string(26, '\0')));
}

std::string webp(std::uint32_t width, std::uint32_t height, std::size_t frames) {
    // The chunk states 17 bytes but 18 follow, since RIFF pads odd chunks to an even length. A
    // reader that skips only 17 would lose its place before the second frame.
    const std::string frame = "ANMF" + little_endian(17, 4) + std::string(18, '\0');
    // WebP stores the canvas size less one, in three bytes each, so 4000 is written as 3999.
    // Neither side may be 0 here, as the subtraction would wrap round.
    return "RIFF" + little_endian(0, 4) + "WEBPVP8X" + little_endian(10, 4) +
           std::string(1, frames ? '\x02' : '\0') + std::string(3, '\0') +
           little_endian(width - 1, 3) + little_endian(height - 1, 3) + repeat(frames, frame);
}

// A top-down BMP has a negative height, passed here as its unsigned bit pattern; −600 has to be
// read back as 600 rows.
std::string bmp(std::uint32_t width, std::uint32_t height) {
    return "BM" + std::string(12, '\0') + little_endian(40, 4) + little_endian(width, 4) +
           little_endian(height, 4);
}

TEST(Picture, TheGateRefusesWhatWouldCostTooMuchToDecodeAndTellsWhy) {
    struct Case {
        const char* name;
        std::string bytes;
        // No value means that the picture is let through.
        std::optional<std::string> why;
    };
    // Several cases pin down separate limits. Frames at 4000 with a width of 1000 stretch a
    // 10-pixel screen to 5000. The 2 × 2 GIF is refused for its frame count alone, and the 100 ×
    // 100 JPEG for its passes: 10 million pixels drawn in all, against 120 million in the accepted
    // 4000 × 3000 one. The accepted APNG draws about 995 million pixels over its 120 frames.
    const Case cases[] = {
        {"a 33-byte PNG of 16,384²", png_header(16384, 16384),
         "This image is too big to open (16384 × 16384 pixels)."},
        {"a BMP header of 16,384²", bmp(16384, 16384),
         "This image is too big to open (16384 × 16384 pixels)."},
        {"a BMP drawn top-down", bmp(800, static_cast<std::uint32_t>(-600)), std::nullopt},
        {"a still PNG of 49 megapixels", png_header(7000, 7000), std::nullopt},
        {"a GIF on a 49-megapixel screen", gif(7000, 7000, 2),
         "This animation is too big to open (7000 × 7000 pixels, 2 frames)."},
        {"a GIF whose frames reach past its screen", gif(10, 10, 2, 4000, 1000, 3000),
         "This animation is too big to open (5000 × 3000 pixels, 2 frames)."},
        {"a GIF of 10,001 tiny frames", gif(2, 2, 10'001),
         "This animation is too big to open (2 × 2 pixels, 10001 frames)."},
        {"a GIF of 300 frames", gif(480, 270, 300), std::nullopt},
        {"an APNG declaring 100,000 frames", apng(100, 100, 100'000, 0),
         "This animation is too big to open (100 × 100 pixels, 100000 frames)."},
        {"an APNG declaring one frame and holding 20,000", apng(10, 10, 1, 20'000),
         "This animation is too big to open (10 × 10 pixels, 20000 frames)."},
        {"a 4K APNG of 120 frames", apng(3840, 2160, 120, 120), std::nullopt},
        {"an animated WebP past a 4K canvas", webp(4000, 3000, 2),
         "This animation is too big to open (4000 × 3000 pixels, 2 frames)."},
        {"an animated WebP of 1,001 megapixel frames", webp(1000, 1000, 1001),
         "This animation is too big to open (1000 × 1000 pixels, 1001 frames)."},
        {"a still WebP of 40 megapixels", webp(8000, 5000, 0), std::nullopt},
        {"a progressive JPEG of 49 megapixels in 10,000 scans",
         progressive_jpeg(7000, 7000, 10'000),
         "This image takes too long to open (7000 × 7000 pixels drawn in 10000 passes)."},
        {"a progressive JPEG of 49 megapixels in 21 scans", progressive_jpeg(7000, 7000, 21),
         "This image takes too long to open (7000 × 7000 pixels drawn in 21 passes)."},
        {"a small progressive JPEG of 1,001 scans", progressive_jpeg(100, 100, 1001),
         "This image takes too long to open (100 × 100 pixels drawn in 1001 passes)."},
        {"a progressive JPEG of 12 megapixels in 10 scans", progressive_jpeg(4000, 3000, 10),
         std::nullopt},
        {"an SVG", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)",
         "This image couldn't be opened."},
        {"a PNG of no pixels", png_header(0, 10), "This image couldn't be opened."},
        {"a PNG cut in its header", png_header(10, 10).substr(0, 20),
         "This image couldn't be opened."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(check_picture(test.bytes), test.why);
    }
}

TEST(Picture, CountsFramesAndScansAsTheDecoderWouldMeetThem) {
    auto cost = picture_cost(as_bytes(gif(480, 270, 300)));
    ASSERT_TRUE(cost.has_value());
    EXPECT_EQ(cost->frames, 300u);
    // A JPEG ends at its end marker: scans after it belong to nothing the decoder reads.
    cost = picture_cost(as_bytes(progressive_jpeg(100, 100, 3) + progressive_jpeg(100, 100, 2000)));
    ASSERT_TRUE(cost.has_value());
    // Counting on past the first end marker would give 2,003.
    EXPECT_EQ(cost->scans, 3u);
    EXPECT_EQ(cost->width, 100u);
}

}  // namespace
}  // namespace talvoria::platform
