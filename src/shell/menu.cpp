/*
 * Builds the main window's GTK menu bar and carries out what the user chooses in it. Choices from
 * the two item tables leave through `on_choice` as an id, while window, editing and About items
 * act directly on GTK or the web view. One MenuState, owned by the window, is shared by the
 * callbacks, which ask the shell for the window or view each time they run. The main window must
 * exist before install_menu is called, and the shell must outlive the menu's use.
 */
#include "shell/menu.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/deleter.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace talvoria::shell {

namespace {

// The items keep plain pointers to this, so it must not be freed while one of them can still be
// activated. `shell` is borrowed, `on_choice` may be empty, and `accelerators` holds a reference
// that is released together with the state.
struct MenuState {
    Shell* shell;
    std::function<void(std::string)> on_choice;
    GtkAccelGroup* accelerators;
};

// Makes `accelerator` ("<Control>q") activate `item`; nothing when there is none.
void add_accelerator(GtkWidget* item, MenuState* state, const char* accelerator) {
    if (accelerator == nullptr)
        return;
    guint key = 0;
    GdkModifierType modifiers{};
    // Splits the text into a key and its modifiers: "<Control>q" gives the key q with the Control
    // mask, "F11" a key with no modifier.
    gtk_accelerator_parse(accelerator, &key, &modifiers);
    // The shortcut emits the same signal as a click, so one callback serves both. It works only in
    // a window that has the group attached, which install_menu sees to.
    gtk_widget_add_accelerator(item, "activate", state->accelerators, key, modifiers,
                               GTK_ACCEL_VISIBLE);
}

// Appends an item whose `activate` callback receives the menu state as its data.
void add_item(GtkWidget* menu, const char* label, MenuState* state, const char* accelerator,
              GCallback activate) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    add_accelerator(item, state, accelerator);
    g_signal_connect(item, "activate", activate, state);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

// An underscore in `label` marks the next letter as the mnemonic, so "_File" opens with Alt+F. The
// result is the inner menu, to which the caller adds items, not the entry in the bar.
GtkWidget* add_submenu(GtkWidget* bar, const char* label) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

// The shell hands out its view untyped, hence the cast. The result can be null, so test it before
// use.
WebKitWebView* view_of(MenuState* state) {
    return static_cast<WebKitWebView*>(state->shell->main_view());
}

GtkWindow* window_of(MenuState* state) {
    return static_cast<GtkWindow*>(state->shell->main_window());
}

// The About dialog's logo is the application's mark, drawn at the size GTK gives a logo.
constexpr int k_logo_size = 128;

using Pixbuf = platform::Owned<GdkPixbuf, g_object_unref>;

Pixbuf mark_pixbuf(int size) {
    // GdkPixbuf does not copy these bytes, so the vector lives on the heap until the pixbuf's
    // destroy callback deletes it. The layout below needs four bytes a pixel, with alpha, and no
    // padding between rows: at size 128 a row takes 512 bytes and the image 65,536.
    auto* pixels = new std::vector<std::uint8_t>(draw_mark(size));
    return Pixbuf(gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
        [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
        pixels));
}

void show_about(GtkMenuItem*, gpointer data) {
    auto* state = static_cast<MenuState*>(data);
    const auto& context = state->shell->context();
    // Without a logo of its own the dialog would show the theme's missing-image icon.
    Pixbuf logo = mark_pixbuf(k_logo_size);
    // The properties go as name and value pairs ended by the null pointer. The dialog takes its
    // own reference to the logo, so ours can be dropped on return. A null window is accepted and
    // gives a dialog without a parent.
    gtk_show_about_dialog(window_of(state), "program-name", context.product_name.c_str(), "version",
                          context.version.c_str(), "comments", context.description.c_str(), "logo",
                          logo.get(), nullptr);
}

// An item whose choice goes to the page as the id `id`.
GtkWidget* choice_item(const char* id, const char* label, const char* accelerator,
                       MenuState* state) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    gtk_widget_set_name(item, id);
    add_accelerator(item, state, accelerator);
    // Only the pointer is stored, so `id` must stay valid for as long as the item does. A string
    // built on the spot would not do.
    g_object_set_data(G_OBJECT(item), "item-id", const_cast<char*>(id));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                         auto* state = static_cast<MenuState*>(data);
                         const char* id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(item), "item-id"));
                         if (state->on_choice)
                             state->on_choice(id);
                     }),
                     state);
    // Returned without a parent, because the application menu inserts such items at a position
    // while the Help menu appends them.
    return item;
}

// Asks for the window to close as its title bar button would, so a handler for the delete event
// can still refuse. Quit and Close Window both come through here.
void close_window(GtkMenuItem*, gpointer data) {
    if (auto* window = window_of(static_cast<MenuState*>(data)))
        gtk_window_close(window);
}

void iconify_window(GtkMenuItem*, gpointer data) {
    if (auto* window = window_of(static_cast<MenuState*>(data)))
        gtk_window_iconify(window);
}

// Receives the menu item itself as its data, because it needs two values, the menu state and the
// command name, and both are attached to the item.
void editing(GtkMenuItem*, gpointer command) {
    // The command name travels as the item's data; the view is looked up at the time of use.
    auto* state = static_cast<MenuState*>(g_object_get_data(G_OBJECT(command), "state"));
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(command), "command"));
    if (auto* view = view_of(state))
        webkit_web_view_execute_editing_command(view, name);
}

void add_editing_item(GtkWidget* menu, const char* label, const char* command,
                      const char* accelerator, MenuState* state) {
    // An item made with a label has a GtkAccelLabel as its child, which the cast further down
    // relies on.
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_object_set_data(G_OBJECT(item), "state", state);
    // The name is not copied either; callers pass WebKit's command constants, which are string
    // literals.
    g_object_set_data(G_OBJECT(item), "command", const_cast<char*>(command));
    if (accelerator != nullptr) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(accelerator, &key, &modifiers);
        // Shown only: the web view handles these keys itself while it has the focus.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key,
                                  modifiers);
    }
    g_signal_connect(item, "activate", G_CALLBACK(editing), item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

}  // namespace

// Fails before anything is allocated when there is no window. Call it once for a window: storing a
// second state under the same key frees the first, to which the items built with it still point.
Status install_menu(Shell& shell, std::function<void(std::string id)> on_choice) {
    auto* window = static_cast<GtkWidget*>(shell.main_window());
    if (window == nullptr)
        return Error("the window \"main\" does not exist");

    auto* state = new MenuState{&shell, std::move(on_choice), gtk_accel_group_new()};
    // The window takes its own reference to the group; the one from its creation stays with the
    // state.
    gtk_window_add_accel_group(GTK_WINDOW(window), state->accelerators);
    // Ties the state to the window: GLib runs this function when the window is finalized or the
    // key is overwritten.
    g_object_set_data_full(G_OBJECT(window), "talvoria-menu-state", state, [](gpointer data) {
        auto* state = static_cast<MenuState*>(data);
        g_object_unref(state->accelerators);
        delete state;
    });

    GtkWidget* bar = gtk_menu_bar_new();

    GtkWidget* app_menu = add_submenu(bar, shell.context().product_name.c_str());
    add_item(app_menu, ("About " + shell.context().product_name).c_str(), state, nullptr,
             G_CALLBACK(show_about));
    gtk_menu_shell_append(GTK_MENU_SHELL(app_menu), gtk_separator_menu_item_new());
    // Hide and Minimize have no shortcut: Ctrl+H and Ctrl+M are text-editing keys on Linux, and
    // the window's accelerators would take them before the page sees them.
    add_item(app_menu, "Hide", state, nullptr, G_CALLBACK(iconify_window));
    gtk_menu_shell_append(GTK_MENU_SHELL(app_menu), gtk_separator_menu_item_new());
    add_item(app_menu, "Quit", state, "<Control>q", G_CALLBACK(close_window));

    // The application's own items go directly after the first entry (About).
    int position = 1;
    // The menu so far reads About, separator, Hide, separator, Quit. This separator takes position
    // 1 and the table's entries 2, 3 and so on, which keeps their order. With entries A and B the
    // result is About, separator, A, B, separator, Hide, separator, Quit.
    gtk_menu_shell_insert(GTK_MENU_SHELL(app_menu), gtk_separator_menu_item_new(), position++);
    for (const auto& entry : k_app_menu_items) {
        GtkWidget* item = choice_item(entry.id, entry.label, entry.accelerator, state);
        gtk_menu_shell_insert(GTK_MENU_SHELL(app_menu), item, position++);
    }

    GtkWidget* file_menu = add_submenu(bar, "_File");
    add_item(file_menu, "Close Window", state, "<Control>w", G_CALLBACK(close_window));

    GtkWidget* edit_menu = add_submenu(bar, "_Edit");
    add_editing_item(edit_menu, "Undo", WEBKIT_EDITING_COMMAND_UNDO, "<Control>z", state);
    add_editing_item(edit_menu, "Redo", WEBKIT_EDITING_COMMAND_REDO, "<Control><Shift>z", state);
    gtk_menu_shell_append(GTK_MENU_SHELL(edit_menu), gtk_separator_menu_item_new());
    add_editing_item(edit_menu, "Cut", WEBKIT_EDITING_COMMAND_CUT, "<Control>x", state);
    add_editing_item(edit_menu, "Copy", WEBKIT_EDITING_COMMAND_COPY, "<Control>c", state);
    add_editing_item(edit_menu, "Paste", WEBKIT_EDITING_COMMAND_PASTE, "<Control>v", state);
    add_editing_item(edit_menu, "Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL, "<Control>a",
                     state);

    GtkWidget* view_menu = add_submenu(bar, "_View");
    add_item(
        view_menu, "Toggle Full Screen", state, "F11", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* window = window_of(static_cast<MenuState*>(data));
            if (window == nullptr)
                return;
            // The current state is read from GDK rather than kept in a flag, so the toggle stays
            // right when the window manager changes it. A window not yet realized has no GdkWindow
            // and counts as not full screen.
            GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
            bool full =
                surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN);
            if (full) {
                gtk_window_unfullscreen(window);
            } else {
                gtk_window_fullscreen(window);
            }
        }));

    GtkWidget* window_menu = add_submenu(bar, "_Window");
    add_item(window_menu, "Minimize", state, nullptr, G_CALLBACK(iconify_window));
    add_item(window_menu, "Zoom", state, nullptr, G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                 auto* window = window_of(static_cast<MenuState*>(data));
                 if (window == nullptr)
                     return;
                 // Asks the window itself here too, since the user can also maximize it from the
                 // title bar.
                 if (gtk_window_is_maximized(window)) {
                     gtk_window_unmaximize(window);
                 } else {
                     gtk_window_maximize(window);
                 }
             }));

    GtkWidget* help_menu = add_submenu(bar, "_Help");
    for (const auto& entry : k_help_menu_items) {
        gtk_menu_shell_append(GTK_MENU_SHELL(help_menu),
                              choice_item(entry.id, entry.label, entry.accelerator, state));
    }

    // The shell gets the bar only once it is filled.
    shell.set_menu_bar(bar);
    return {};
}

}  // namespace talvoria::shell
