#pragma once

// One attached file as the page receives it, and the reading of a file into that record.
//
// For now a file is only looked at, not read: the record names the file and its size and says
// why a path cannot be attached (a folder, a file too large, a file that cannot be opened). The
// text and picture readers fill `text`, `image`, `truncated` and `pages` once they exist; until
// then those stay empty for a readable file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace talvoria::attachments {

// The largest file that can be attached: 25 MiB, itself included.
inline constexpr std::uint64_t k_size_limit = 25ull * 1024 * 1024;

struct Attachment {
    std::string name;
    std::string kind = "text";  // "image" for a picture sent as a data address
    std::uint64_t size = 0;
    std::optional<std::string> text;
    std::optional<std::string> image;
    bool truncated = false;
    std::optional<std::string> error;  // a sentence for the user; then text and image are empty
    std::optional<std::string> file_id;
    std::optional<std::int64_t> pages;

    bool operator==(const Attachment&) const = default;
};

// {name, kind, size, text, image, truncated, error, fileId, pages}, absent values as null.
void to_json(nlohmann::json& out, const Attachment& attachment);

// Never fails: what goes wrong is told in the record's `error`. Blocking file work.
Attachment read(const std::filesystem::path& path);

}  // namespace talvoria::attachments
