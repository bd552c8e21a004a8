#pragma once

#include <functional>
#include <string>

#include "platform/result.hpp"

namespace talvoria::shell {

class Shell;

// The application's own menu items, inserted after "About" in the application submenu.
struct MenuItem {
    const char* id;
    const char* label;
    const char* accelerator;  // GTK accelerator text, or null
};

inline constexpr MenuItem k_app_menu_items[] = {
    {"check-updates", "Check for Updates…", nullptr},
    {"settings", "Settings…", "<Control>comma"},
    {"report-problem", "Report a Problem…", nullptr},
};

// The Help submenu's items: the account website's help pages, as the account menu's Help opens
// them.
inline constexpr MenuItem k_help_menu_items[] = {
    {"help", "Help", nullptr},
};

// Builds the default menu (the application submenu, then File, Edit, View, Window and Help),
// inserts the separator and the three items after its first entry, and shows it in the window.
// `on_choice` receives the id of a chosen item.
Status install_menu(Shell& shell, std::function<void(std::string id)> on_choice);

}  // namespace talvoria::shell
