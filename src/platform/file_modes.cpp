#include "platform/file_modes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/text.hpp"

namespace talvoria::platform {

namespace {

// The application's own mask: nobody but the user reads or enters what it makes.
constexpr mode_t k_private_mask = 077;

// The user's mask, or -1 while none is recorded. Read between a child's start and its program.
std::atomic<int> g_users_mask{-1};

// The application's own folders, as made private.
Guarded<std::vector<std::filesystem::path>, AfterFailure::GoOn>& own_folders() {
    static Guarded<std::vector<std::filesystem::path>, AfterFailure::GoOn> folders;
    return folders;
}

bool inside(const std::filesystem::path& folder, const std::filesystem::path& own) {
    return std::mismatch(own.begin(), own.end(), folder.begin(), folder.end()).first == own.end();
}

}  // namespace

void keep_users_file_mode_mask() {
    const mode_t users = ::umask(k_private_mask);
    g_users_mask.store(static_cast<int>(users));
}

std::optional<mode_t> users_file_mode_mask() {
    const int mask = g_users_mask.load();
    if (mask < 0)
        return std::nullopt;
    return static_cast<mode_t>(mask);
}

mode_t users_file_mode(mode_t requested) {
    if (auto mask = users_file_mode_mask())
        return requested & ~*mask;
    // Not recorded (a test, a tool): the process's own mask, read where setting it to learn it
    // would change it for every other thread meanwhile.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:"))
            return requested & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return requested & ~mode_t{022};
}

Status make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(folder, error);
    own_folders().with([&](std::vector<std::filesystem::path>& folders) {
        folders.push_back(error ? folder : canonical);
    });
    error.clear();
    if (!std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error)
            return fail("Could not create the folder {}: {}", folder.string(), error.message());
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return fail("Could not read the folder {}: {}", folder.string(), describe_errno(errno));
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return ok();
    if (::chmod(folder.c_str(), info.st_mode & S_IRWXU) != 0)
        return fail("Could not make the folder {} private: {}", folder.string(),
                    describe_errno(errno));
    return ok();
}

std::optional<mode_t> mode_for_new_entry(const std::filesystem::path& folder, mode_t requested) {
    auto mask = users_file_mode_mask();
    if (!mask)
        return std::nullopt;
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(folder, error);
    const bool own = own_folders().with([&](const std::vector<std::filesystem::path>& folders) {
        return std::any_of(folders.begin(), folders.end(), [&](const auto& own_folder) {
            return inside(error ? folder : canonical, own_folder);
        });
    });
    return requested & ~(own ? k_private_mask : *mask);
}

std::optional<mode_t> mode_for_new_entry_at(int folder, mode_t requested) {
    if (!users_file_mode_mask())
        return std::nullopt;
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder), error);
    // A folder whose place cannot be told is treated as the application's own: the narrower mode.
    if (error)
        return requested & ~k_private_mask;
    return mode_for_new_entry(path, requested);
}

}  // namespace talvoria::platform
