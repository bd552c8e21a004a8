#include "shell/context.hpp"

#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "platform/text.hpp"

namespace talvoria::shell {

namespace {

constexpr std::string_view k_csp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; media-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost";

constexpr std::string_view k_update_endpoint =
    "https://downloads.talvoria.app/desktop/latest/update-{{target}}-{{arch}}.json";

}  // namespace

std::vector<std::uint8_t> draw_mark(int size) {
    // The proportions are those of the 32-pixel window icon: the ring ends 15.5 pixels from the
    // centre, the disc inside it at 12.5, and the outermost half pixel is half covered.
    const double scale = size / 32.0;
    const double outer = 15.5 * scale;
    const double inner = 12.5 * scale;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4, 0);
    const double centre = (size - 1) / 2.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double distance = std::hypot(x - centre, y - centre);
            auto* pixel = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            if (distance > outer)
                continue;
            bool ring = distance > inner;
            pixel[0] = ring ? 0x8f : 0x4b;
            pixel[1] = ring ? 0xa8 : 0x5c;
            pixel[2] = ring ? 0xff : 0xe6;
            pixel[3] = distance > outer - 0.5 ? 0x80 : 0xff;
        }
    }
    return pixels;
}

namespace {

const std::unordered_set<std::string>& granted_commands() {
    static const std::unordered_set<std::string> granted = [] {
        std::unordered_set<std::string> names;
        auto grant = [&](std::string_view plugin,
                         std::initializer_list<std::string_view> commands) {
            for (auto command : commands) {
                names.insert("plugin:" + std::string(plugin) + "|" + std::string(command));
            }
        };
        grant("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                      "supports_multiple_windows", "version", "app_version"});
        grant("deep-link", {"get_current"});
        grant("dialog", {"message"});
        grant("event", {"emit", "emit_to", "listen", "unlisten"});
        grant("image", {"from_bytes", "from_path", "new", "rgba", "size"});
        grant("menu", {"append",
                       "create_default",
                       "get",
                       "insert",
                       "is_checked",
                       "is_enabled",
                       "items",
                       "new",
                       "popup",
                       "prepend",
                       "remove",
                       "remove_at",
                       "set_accelerator",
                       "set_as_app_menu",
                       "set_as_help_menu_for_nsapp",
                       "set_as_window_menu",
                       "set_as_windows_menu_for_nsapp",
                       "set_checked",
                       "set_enabled",
                       "set_icon",
                       "set_text",
                       "text"});
        grant("notification",
              {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
               "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
               "permission_state", "register_action_types", "register_listener", "remove_active",
               "remove_listener", "request_permission", "show"});
        grant("opener", {"open_url", "reveal_item_in_dir"});
        grant("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                       "resolve", "resolve_directory"});
        grant("process", {"restart"});
        grant("resources", {"close"});
        grant("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                       "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
        grant("updater", {"check", "download", "download_and_install", "install"});
        grant("webview",
              {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
        grant("window",
              {"activity_name", "available_monitors", "current_monitor", "cursor_position",
               "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
               "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
               "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
               "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
               "primary_monitor", "scale_factor", "scene_identifier", "set_theme", "theme", "title",
               // The Linux edition closes the window with Ctrl+Q from the page.
               "close"});
        return names;
    }();
    return granted;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return platform::equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace

Context build_context(std::string_view identifier) {
    Context context;
    context.identifier = std::string(identifier);
    context.dev_build = std::string_view(TALVORIA_BUILD_KIND) == "dev";
    context.content_security_policy = std::string(k_csp);
    context.plugin_settings = {
        {"deep-link", {{"desktop", {{"schemes", {"talvoria"}}}}}},
        {"updater",
         {{"endpoints", {k_update_endpoint}}, {"windows", {{"installMode", "passive"}}}}},
    };
    context.icon_rgba = draw_mark(k_icon_size);
    if (context.icon_rgba.size() != k_icon_size * k_icon_size * 4) {
        throw std::logic_error("the window icon has the wrong size");
    }
    return context;
}

bool is_granted(std::string_view name) {
    return granted_commands().contains(std::string(name));
}

bool opener_allows(std::string_view address) {
    return starts_with_ignoring_case(address, "mailto:") ||
           starts_with_ignoring_case(address, "tel:") ||
           starts_with_ignoring_case(address, "http://") ||
           starts_with_ignoring_case(address, "https://");
}

std::string updater_endpoint(const Context& context) {
    const auto& endpoints = context.plugin_settings["updater"]["endpoints"];
    return endpoints.empty() ? std::string() : endpoints[0].get<std::string>();
}

}  // namespace talvoria::shell
