#include "shell/app_handle.hpp"

#include <unistd.h>
#include <cstdlib>

namespace talvoria::shell {

namespace {

std::filesystem::path environment_folder(const char* variable, const std::filesystem::path& home,
                                         const char* fallback) {
    const char* value = std::getenv(variable);
    // The XDG rules ignore relative values.
    if (value != nullptr && value[0] == '/')
        return value;
    return home / fallback;
}

std::filesystem::path program_folder() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::filesystem::current_path();
    return program.parent_path();
}

}  // namespace

Paths Paths::from_environment(std::string_view app_id) {
    const char* home_value = std::getenv("HOME");
    std::filesystem::path home = home_value != nullptr ? home_value : "/tmp";
    auto data_home = environment_folder("XDG_DATA_HOME", home, ".local/share");
    auto cache_home = environment_folder("XDG_CACHE_HOME", home, ".cache");

    Paths paths;
    paths.app_data = data_home / std::string(app_id);
    paths.app_local_data = paths.app_data;
    paths.app_log = paths.app_data / "logs";
    paths.app_cache = cache_home / std::string(app_id);
    // Installed layouts put resources in ../share/talvoria; a build tree keeps them beside the
    // program in resources/.
    auto beside = program_folder();
    auto installed = beside.parent_path() / "share" / "talvoria";
    std::error_code error;
    paths.resources =
        std::filesystem::is_directory(installed, error) ? installed : beside / "resources";
    return paths;
}

}  // namespace talvoria::shell
