#pragma once

// The image engine's store of pictures and videos: "{id}.png" in the folder "images" and
// "{id}.webm" in the folder "videos" of the application data folder, named by random ids. This
// holds the lookup of a stored file by its id; making pictures and videos comes with the engine.

#include <filesystem>
#include <optional>
#include <string_view>

namespace talvoria::imagegen {

// Whether `id` can name a stored picture or video: exactly 24 hexadecimal digits, in either case.
// Anything else (a path separator, a dot) never reaches the file system.
bool valid_media_id(std::string_view id);

class ImageEngine {
public:
    explicit ImageEngine(const std::filesystem::path& app_data);

    const std::filesystem::path& images_folder() const { return m_images; }
    const std::filesystem::path& videos_folder() const { return m_videos; }

    // The stored picture's file when `id` is well formed and the file exists; nothing otherwise.
    std::optional<std::filesystem::path> image_path(std::string_view id) const;
    // The same for a stored video.
    std::optional<std::filesystem::path> video_path(std::string_view id) const;

private:
    std::filesystem::path m_images;
    std::filesystem::path m_videos;
};

}  // namespace talvoria::imagegen
