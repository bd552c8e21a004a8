#include "shell/app_handle.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace talvoria::shell {

namespace {

// An absolute folder named by `variable`, or nothing: the XDG rules ignore relative values, and a
// relative HOME would put the user's data wherever the program happened to be started.
std::optional<std::filesystem::path> absolute_variable(const char* variable) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/')
        return std::filesystem::path(value);
    return std::nullopt;
}

std::optional<std::filesystem::path> environment_folder(
    const char* variable, const std::optional<std::filesystem::path>& home, const char* fallback) {
    if (auto value = absolute_variable(variable))
        return value;
    if (home)
        return *home / fallback;
    return std::nullopt;
}

std::filesystem::path program_folder() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::filesystem::current_path();
    return program.parent_path();
}

}  // namespace

std::filesystem::path resource_folder(const std::filesystem::path& program_folder) {
    // The package keeps the program beside its helpers in a folder of its own, and the files that
    // are not programs where the system keeps data.
    if (program_folder.filename() == "talvoria" &&
        program_folder.parent_path().filename() == "lib") {
        return program_folder.parent_path().parent_path() / "share" / "talvoria";
    }
    return program_folder / "resources";
}

std::optional<std::filesystem::path> password_database_home() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

Result<Paths> Paths::from_environment(std::string_view app_id, HomeLookup password_home) {
    // Never a shared fallback such as /tmp: another user could plant a database there first.
    std::optional<std::filesystem::path> home = absolute_variable("HOME");
    if (!home)
        home = password_home();
    auto data_home = environment_folder("XDG_DATA_HOME", home, ".local/share");
    if (!data_home) {
        return Error(
            "the data folder could not be found: HOME is not set and the password database "
            "gives no home folder for this user (set HOME or XDG_DATA_HOME)");
    }
    auto cache_home = environment_folder("XDG_CACHE_HOME", home, ".cache");

    Paths paths;
    paths.app_data = *data_home / std::string(app_id);
    paths.app_local_data = paths.app_data;
    paths.app_log = paths.app_data / "logs";
    // Only the web view keeps a cache; without a cache folder of its own it lives in the data
    // folder rather than stopping a start that has everything else it needs.
    paths.app_cache = cache_home ? *cache_home / std::string(app_id) : paths.app_data / "cache";
    paths.resources = resource_folder(program_folder());
    return paths;
}

Status AppHandle::open_in_browser(const std::string& address) {
    (void)address;
    return Error("there is no desktop to open a browser on");
}

}  // namespace talvoria::shell
