/*
 * Creates the data folder, then builds a WebKit data manager over the two folders and points its
 * cookie manager at a SQLite file beside the other data.
 */
#include "shell/website_data.hpp"

#include <system_error>

#include <fmt/core.h>

namespace talvoria::shell {

Result<WebKitWebsiteDataManager*> website_data_in(const std::filesystem::path& data_folder,
                                                  const std::filesystem::path& cache_folder) {
    std::error_code error;
    // An existing folder is no error here. A failure returns before the manager is created, so
    // there is no reference to release on that path.
    std::filesystem::create_directories(data_folder, error);
    if (error)
        return fail("Could not create {}: {}", data_folder.string(), error.message());
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data_folder.c_str(),
                                        "base-cache-directory", cache_folder.c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager),
        (data_folder / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return manager;
}

}  // namespace talvoria::shell
