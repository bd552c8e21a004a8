#pragma once

// The fixed configuration compiled into the program: identity, the window "main", the page's
// security policy, the plug-in settings and the page's grant list of shell commands.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace talvoria::shell {

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "Talvoria";
    int width = 1200;
    int height = 800;
    int min_width = 720;
    int min_height = 480;
    bool resizable = true;
    bool decorated = true;
    bool visible = true;
    bool focused = true;
    bool file_drop = true;
};

struct Context {
    std::string product_name = "Talvoria";
    std::string version = TALVORIA_VERSION;
    std::string identifier;
    std::string description = "Talvoria desktop assistant";
    std::string package_name = "talvoria";
    std::string dev_url = "http://localhost:1420/";
    bool dev_build = false;
    WindowConfig main_window;
    std::string content_security_policy;
    platform::Json plugin_settings;
    std::vector<std::uint8_t> icon_rgba;  // 32 x 32 x 4
};

inline constexpr int k_icon_size = 32;

// The application's mark, a filled disc in the product colour with a lighter ring, as the RGBA
// pixels of a square `size` pixels wide: the window icon at 32 pixels, the About dialog's logo.
std::vector<std::uint8_t> draw_mark(int size);

// Builds the context. A failure is a programming error and throws.
Context build_context(std::string_view identifier);

// Whether the page may send the shell command `name` ("plugin:window|set_theme").
bool is_granted(std::string_view name);

// Whether the opener may open `address` for the page: mailto:, tel:, http:// and https:// only.
bool opener_allows(std::string_view address);

// The first updater endpoint of the plug-in settings.
std::string updater_endpoint(const Context& context);

}  // namespace talvoria::shell
