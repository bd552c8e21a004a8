#include "media/imagegen.hpp"

#include <algorithm>
#include <string>

#include "platform/text.hpp"

namespace talvoria::imagegen {

namespace {

std::optional<std::filesystem::path> stored_file(const std::filesystem::path& folder,
                                                 std::string_view id, std::string_view extension) {
    if (!valid_media_id(id))
        return std::nullopt;
    // Ids are made in lower case; one handed back in upper case names the same file.
    auto file = folder / (platform::ascii_lower(id) + std::string(extension));
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        return std::nullopt;
    return file;
}

}  // namespace

bool valid_media_id(std::string_view id) {
    return id.size() == 24 && std::all_of(id.begin(), id.end(), [](char character) {
               return (character >= '0' && character <= '9') ||
                      (character >= 'a' && character <= 'f') ||
                      (character >= 'A' && character <= 'F');
           });
}

ImageEngine::ImageEngine(const std::filesystem::path& app_data)
    : m_images(app_data / "images"), m_videos(app_data / "videos") {}

std::optional<std::filesystem::path> ImageEngine::image_path(std::string_view id) const {
    return stored_file(m_images, id, ".png");
}

std::optional<std::filesystem::path> ImageEngine::video_path(std::string_view id) const {
    return stored_file(m_videos, id, ".webm");
}

}  // namespace talvoria::imagegen
