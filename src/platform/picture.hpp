#pragma once

// What decoding a picture from outside would cost, read from its header before anything decodes
// it, and the judgement of whether it may be shown. Decoding costs what the header declares, not
// what the file weighs: four bytes a pixel, again for every frame of an animation, and a pass over
// the whole picture for every scan of a progressive JPEG. The page holds the same bounds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace talvoria::platform {

enum class PictureFormat { Png, Jpeg, Gif, Webp, Bmp };

struct PictureCost {
    PictureFormat format = PictureFormat::Png;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // The frames of an animation; 1 for a still picture.
    std::uint64_t frames = 1;
    // The scans of a JPEG, each a pass over the whole picture; 1 for other formats.
    std::uint64_t scans = 1;
};

// The most pixels decoded in one picture: a 50-megapixel photo.
inline constexpr std::uint64_t k_picture_pixel_limit = 50'000'000;
// An animation is redrawn frame after frame while shown: its canvas stays within a 4K screen.
inline constexpr std::uint64_t k_animation_pixel_limit = 3840ULL * 2160ULL;
// The most pixels drawn to show a picture once: pixels × frames, or pixels × scans.
inline constexpr std::uint64_t k_drawn_pixel_limit = 1'000'000'000;
inline constexpr std::uint64_t k_picture_frame_limit = 10'000;
inline constexpr std::uint64_t k_picture_scan_limit = 1'000;

// The cost of a PNG, JPEG, GIF, WebP or BMP picture, walking its chunks, blocks and scans but
// decoding no pixel; nothing when the bytes are none of these or their header cannot be read.
std::optional<PictureCost> picture_cost(std::span<const std::uint8_t> bytes);

// Nothing when the picture may be decoded, otherwise the sentence that tells why it is not shown.
std::optional<std::string> check_picture(std::span<const std::uint8_t> bytes);
std::optional<std::string> check_picture(std::string_view bytes);

}  // namespace talvoria::platform
