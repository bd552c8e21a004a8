#include "documents/attachments_commands.hpp"

#include <exception>

#include "platform/runtime.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::commands::attachments {

using talvoria::attachments::Attachment;

std::filesystem::path kept_dir(const shell::AppHandle& app) {
    return app.paths().app_data / "attachments";
}

platform::Task<Result<std::vector<Attachment>>> read_all(platform::Runtime& runtime,
                                                         std::vector<std::filesystem::path> paths,
                                                         std::filesystem::path kept_folder) {
    (void)kept_folder;  // no kind of file is kept yet
    if (paths.size() > k_read_limit)
        paths.resize(k_read_limit);
    auto work = runtime.blocking([paths = std::move(paths)]() -> Result<std::vector<Attachment>> {
        try {
            std::vector<Attachment> read;
            read.reserve(paths.size());
            for (const auto& path : paths)
                read.push_back(talvoria::attachments::read(path));
            return read;
        } catch (const std::exception& failure) {
            return Error(failure.what());
        }
    });
    co_return co_await std::move(work);
}

}  // namespace talvoria::commands::attachments
