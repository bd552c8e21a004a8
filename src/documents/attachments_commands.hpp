#pragma once

// Attached files as commands and window drops see them: the folder of kept copies and the
// reading of a list of paths into attachments.

#include <cstddef>
#include <filesystem>
#include <vector>

// The path names the file record module: "attachments.hpp" alone would be this header.
#include "documents/attachments.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::platform {
class Runtime;
}
namespace talvoria::shell {
class AppHandle;
}

namespace talvoria::commands::attachments {

// At most this many paths of one list are read; the rest are left out.
inline constexpr std::size_t k_read_limit = 10;

// The folder "attachments" in the application data folder.
std::filesystem::path kept_dir(const shell::AppHandle& app);

// Reads the first `k_read_limit` paths into attachments, in their order, on the runtime's blocking
// threads. A file that cannot be read still gives its entry, with `error` set; the whole answers
// an error only when the background work itself fails. Keeping copies in `kept_folder` comes with
// the kept-attachment commands.
platform::Task<Result<std::vector<talvoria::attachments::Attachment>>> read_all(
    platform::Runtime& runtime, std::vector<std::filesystem::path> paths,
    std::filesystem::path kept_folder);

}  // namespace talvoria::commands::attachments
