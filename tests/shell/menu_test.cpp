/*
 * Installs the real menu in a GTK window and works it by activating items, without a pointer or
 * keyboard. The helpers walk GTK's own widget lists to find the menu bar, its items and the About
 * dialog. The test then follows two paths: the Help item must reach the callback given to
 * install_menu, and the About item must open a dialog whose logo is checked pixel by pixel.
 */
#include "shell/menu.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "support/test_window.hpp"

namespace talvoria {
namespace {

using testing::test_window;
using testing::turn_main_loop;

// Searches depth first and stops at the first menu bar; null means that there is none under this
// widget.
GtkWidget* find_menu_bar(GtkWidget* widget) {
    if (GTK_IS_MENU_BAR(widget))
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next)
        found = find_menu_bar(static_cast<GtkWidget*>(child->data));
    // Frees the list's nodes only; the widgets still belong to their container.
    g_list_free(children);
    return found;
}

std::vector<GtkWidget*> items_of(GtkWidget* menu) {
    std::vector<GtkWidget*> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child != nullptr; child = child->next)
        items.push_back(static_cast<GtkWidget*>(child->data));
    g_list_free(children);
    return items;
}

// Looks through every toplevel window of the process, since the dialog is not a child of the menu.
// Null when no About dialog exists.
GtkAboutDialog* shown_about_dialog() {
    GList* windows = gtk_window_list_toplevels();
    GtkAboutDialog* found = nullptr;
    for (GList* window = windows; window != nullptr; window = window->next) {
        if (GTK_IS_ABOUT_DIALOG(window->data))
            found = GTK_ABOUT_DIALOG(window->data);
    }
    g_list_free(windows);
    return found;
}

// The window's menu as a person meets it: About shows the application's mark rather than the
// theme's missing-image icon, and the Help menu is not empty: its item reaches the page as the
// choice that opens the help pages.
TEST(ShellMenuInWindow, AboutShowsTheMarkAndHelpHoldsTheHelpPages) {
    auto& shell = *test_window().shell;
    std::vector<std::string> chosen;
    ASSERT_TRUE(shell::install_menu(shell, [&](std::string id) { chosen.push_back(id); }).ok());
    GtkWidget* bar = find_menu_bar(static_cast<GtkWidget*>(shell.main_window()));
    ASSERT_NE(bar, nullptr);
    std::vector<GtkWidget*> tops = items_of(bar);
    // Checked before front and back are used below, which would be undefined on an empty vector.
    ASSERT_EQ(tops.size(), 6u);

    GtkWidget* help_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops.back()));
    std::vector<GtkWidget*> help_items = items_of(help_menu);
    ASSERT_EQ(help_items.size(), 1u);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(help_items[0])), "Help");
    gtk_menu_item_activate(GTK_MENU_ITEM(help_items[0]));
    EXPECT_EQ(chosen, std::vector<std::string>{"help"});

    GtkWidget* about = items_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops.front()))).front();
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(about)), "About Talvoria");
    gtk_menu_item_activate(GTK_MENU_ITEM(about));
    turn_main_loop();
    GtkAboutDialog* dialog = shown_about_dialog();
    ASSERT_NE(dialog, nullptr);
    GdkPixbuf* logo = gtk_about_dialog_get_logo(dialog);
    ASSERT_NE(logo, nullptr);
    const int size = gdk_pixbuf_get_width(logo);
    ASSERT_GE(size, 64);
    // The lambda below steps four bytes per pixel, which holds only for an image with an alpha
    // channel.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(logo));
    const guchar* pixels = gdk_pixbuf_read_pixels(logo);
    const int stride = gdk_pixbuf_get_rowstride(logo);
    auto pixel = [&](int x, int y) {
        // Rows are stepped by the stride, not by width times four, because a pixbuf may pad its
        // rows.
        const guchar* at = pixels + y * stride + x * 4;
        return std::vector<int>{at[0], at[1], at[2], at[3]};
    };
    // The product colour in the middle, the lighter ring near the edge, nothing in the corners.
    EXPECT_EQ(pixel(size / 2, size / 2), (std::vector<int>{0x4b, 0x5c, 0xe6, 0xff}));
    // Scaled to the logo's size: at 64 pixels this samples column 32, row 2. The minimum of 64
    // checked above keeps the sample off the outermost row.
    EXPECT_EQ(pixel(size / 2, size / 32), (std::vector<int>{0x8f, 0xa8, 0xff, 0xff}));
    EXPECT_EQ(pixel(0, 0)[3], 0);
    // GTK holds toplevel windows until they are destroyed, so the dialog would outlive the test.
    // The bar goes too, because its callback writes to the local vector of choices.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    gtk_widget_destroy(bar);
}

}  // namespace
}  // namespace talvoria
