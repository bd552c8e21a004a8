#pragma once

// The configuration that the account service publishes for each signed-in device (notices that
// this version is no longer supported, announcements to show), and the last good copy of it in
// "config.json" of the data folder, so that the app still has it when the service cannot be
// reached. The copy is forgotten at sign-out. The app stores and answers the configuration
// without looking inside; only the page reads its members.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::shell {
class AppHandle;
}

namespace talvoria::server_config {

inline constexpr std::string_view k_config_file = "config.json";

// What the service is told about this program unless the caller names something else.
inline constexpr std::string_view k_default_platform = "linux";

// How long the configuration request may take as a whole.
inline constexpr std::chrono::milliseconds k_fetch_limit{10'000};

// Where the cached copy lives; nothing when the app has no data folder.
std::optional<std::filesystem::path> config_path(const shell::AppHandle& app);

// `address` with the query pairs "platform" and "appVersion", form-encoded.
std::string with_query(std::string address, std::string_view platform,
                       std::string_view app_version);

// Asks the service for this device's configuration with `token`. Only a 2xx answer whose text is
// a JSON object counts; every other outcome is nothing.
platform::Task<std::optional<platform::Json>> fetch(
    const std::string& token, std::string_view platform, std::string_view app_version,
    std::chrono::milliseconds limit = k_fetch_limit);

// The cached object; nothing when the file is missing, unreadable, not JSON or not an object.
std::optional<platform::Json> read_saved(const std::filesystem::path& path);

// Replaces the cached copy so that no reader ever sees it half written, also when two saves
// overlap. A failure is logged as a warning and answered, never more.
Status save(const std::filesystem::path& path, const platform::Json& value);

// Removes the cached copy; a copy that is not there, or cannot be removed, is no failure.
void forget(const shell::AppHandle& app);

// The configuration for the page: fresh from the service while signed in (and then cached), else
// the cached copy, else null. Blank or missing arguments take this program's platform and
// version. Never fails.
platform::Task<platform::Json> account_config(shell::AppHandle& app,
                                              std::optional<std::string> platform,
                                              std::optional<std::string> app_version,
                                              std::chrono::milliseconds limit = k_fetch_limit);

}  // namespace talvoria::server_config
