#include "core/app_id.hpp"

#include <atomic>
#include <mutex>

namespace talvoria {

namespace {

constexpr std::string_view k_release_app_id = TALVORIA_DEFAULT_APP_ID;
constexpr std::string_view k_build_kind = TALVORIA_BUILD_KIND;
constexpr std::string_view k_scheme = "talvoria";

static_assert(k_build_kind == "release" || k_build_kind == "dev" || k_build_kind == "test",
              "TALVORIA_BUILD_KIND must be release, dev or test");

// Written once under the mutex and published through the flag; readers that see the flag set
// read a string that no longer changes, so they need no lock.
std::mutex g_write_mutex;  // not Guarded: readers take the published text without it
std::atomic<bool> g_remembered{false};
std::string g_app_id;

}  // namespace

std::string_view release_app_id() {
    return k_release_app_id;
}

std::string build_app_id() {
    std::string identifier(k_release_app_id);
    if (k_build_kind != "release") {
        identifier += '.';
        identifier += k_build_kind;
    }
    return identifier;
}

bool set_app_id(std::string identifier) {
    std::lock_guard lock(g_write_mutex);
    if (g_remembered.load(std::memory_order_relaxed))
        return false;
    g_app_id = std::move(identifier);
    g_remembered.store(true, std::memory_order_release);
    return true;
}

std::string_view app_id() {
    if (g_remembered.load(std::memory_order_acquire))
        return g_app_id;
    return k_release_app_id;
}

std::string link_scheme() {
    return link_scheme_for(app_id());
}

std::string link_scheme_for(std::string_view identifier) {
    std::string scheme(k_scheme);
    if (identifier.starts_with(k_release_app_id)) {
        auto suffix = identifier.substr(k_release_app_id.size());
        if (suffix == ".dev")
            return scheme + "-dev";
        if (suffix == ".test")
            return scheme + "-test";
    }
    return scheme;
}

}  // namespace talvoria
