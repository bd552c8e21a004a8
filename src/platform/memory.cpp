#include "platform/memory.hpp"

#include <malloc.h>

#include <cstdlib>
#include <utility>

#include "platform/threads.hpp"

namespace talvoria::platform {

namespace {

// The most arenas worth having: more processors than this are rare on a desktop, and a thread
// beyond the arenas' number shares one.
constexpr unsigned k_most_arenas = 64;

// Free heap a web process keeps at its top: more than a frame's painting takes and gives back.
constexpr std::string_view k_web_process_trim_setting = "glibc.malloc.trim_threshold=1048576";

// The settings put in the environment for WebKit's processes and the user's before them.
struct ReplacedSettings {
    std::string ours;
    std::optional<std::string> user;
};

std::optional<ReplacedSettings>& replaced_settings() {
    static std::optional<ReplacedSettings> replaced;
    return replaced;
}

}  // namespace

void limit_allocator_arenas() {
    mallopt(M_ARENA_MAX, static_cast<int>(usable_processors(k_most_arenas)));
}

bool release_start_up_memory() {
    return malloc_trim(0) != 0;
}

std::string web_process_allocator_settings(std::optional<std::string_view> user) {
    if (!user || user->empty())
        return std::string(k_web_process_trim_setting);
    if (user->find("glibc.malloc.trim_threshold=") != std::string_view::npos)
        return std::string(*user);
    return std::string(*user) + ":" + std::string(k_web_process_trim_setting);
}

void set_web_process_allocator_settings() {
    const std::string name(k_allocator_settings_variable);
    const char* user = std::getenv(name.c_str());
    ReplacedSettings replaced{
        web_process_allocator_settings(user ? std::optional<std::string_view>(user) : std::nullopt),
        user ? std::optional<std::string>(user) : std::nullopt};
    ::setenv(name.c_str(), replaced.ours.c_str(), 1);
    replaced_settings() = std::move(replaced);
}

std::optional<std::string> user_allocator_settings() {
    const char* current = std::getenv(std::string(k_allocator_settings_variable).c_str());
    if (!current)
        return std::nullopt;
    const auto& replaced = replaced_settings();
    if (replaced && current == replaced->ours)
        return replaced->user;
    return std::string(current);
}

void put_back_user_allocator_settings() {
    const std::string name(k_allocator_settings_variable);
    if (auto settings = user_allocator_settings())
        ::setenv(name.c_str(), settings->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

}  // namespace talvoria::platform
