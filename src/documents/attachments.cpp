#include "documents/attachments.hpp"

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace talvoria::attachments {

void to_json(nlohmann::json& out, const Attachment& attachment) {
    out = nlohmann::json{{"name", attachment.name},   {"kind", attachment.kind},
                         {"size", attachment.size},   {"text", attachment.text},
                         {"image", attachment.image}, {"truncated", attachment.truncated},
                         {"error", attachment.error}, {"fileId", attachment.file_id},
                         {"pages", attachment.pages}};
}

Attachment read(const std::filesystem::path& path) {
    Attachment attachment;
    auto name = platform::utf8_lossy(path.filename().string());
    attachment.name = name.empty() ? "file" : name;

    std::error_code error;
    bool regular_file = std::filesystem::is_regular_file(path, error);
    if (regular_file) {
        auto size = std::filesystem::file_size(path, error);
        attachment.size = error ? 0 : size;
    }
    if (!regular_file) {
        attachment.error = "This isn't a file (folders can't be attached yet).";
        return attachment;
    }
    if (attachment.size > k_size_limit) {
        attachment.error =
            fmt::format("Too large ({} MB); the limit is {} MB.", attachment.size / (1024 * 1024),
                        k_size_limit / (1024 * 1024));
        return attachment;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        attachment.error = fmt::format("Couldn't read it: {}", platform::describe_errno(errno));
    }
    return attachment;
}

}  // namespace talvoria::attachments
