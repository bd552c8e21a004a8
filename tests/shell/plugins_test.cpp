/*
 * Sends the window's set_theme plugin call to the shell of the test window and checks the answer,
 * the GTK setting it leaves and how many change notices that setting gave. The setting belongs to
 * the whole process, so each step starts from the theme the step before it left.
 */
#include "shell/plugins.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "support/test_window.hpp"

namespace talvoria {
namespace {

using shell::Json;
using testing::test_window;

bool gtk_prefers_dark() {
    // g_object_get writes an int-sized gboolean through this pointer, which a bool could not hold.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
}

// Choosing a theme reloads GTK's whole theme on the main thread, which holds up every command and
// file the starting page waits for; a choice the window already shows must not cost that reload.
TEST(ShellThemeInWindow, ReloadsTheThemeOnlyWhenTheChoiceChangesIt) {
    auto& shell = *test_window().shell;
    GtkSettings* settings = gtk_settings_get_default();
    // Set before the handler is connected, so this write is not counted; the first step then asks
    // for light when the setting is already light and expects 0.
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    int reloads = 0;
    gulong handler = g_signal_connect(
        settings, "notify::gtk-application-prefer-dark-theme",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { ++*static_cast<int*>(data); }),
        &reloads);

    struct Step {
        const char* theme;
        bool dark;
        int reloads;
    };
    for (const auto& step : {Step{"light", false, 0}, Step{"dark", true, 1}, Step{"dark", true, 0},
                             Step{"light", false, 1}}) {
        SCOPED_TRACE(step.theme);
        reloads = 0;
        // Checked straight after the call, so the answer must arrive before handle_plugin_call
        // returns.
        std::optional<shell::Answer> answered;
        shell::Call call;
        call.name = "plugin:window|set_theme";
        call.payload = Json{{"theme", step.theme}};
        call.responder =
            shell::Responder([&answered](shell::Answer answer) { answered = std::move(answer); });
        shell::handle_plugin_call(shell, call);

        ASSERT_TRUE(answered.has_value());
        const auto* value = std::get_if<Json>(&*answered);
        ASSERT_NE(value, nullptr);
        EXPECT_TRUE(value->is_null());
        EXPECT_EQ(gtk_prefers_dark(), step.dark);
        EXPECT_EQ(reloads, step.reloads);
    }
    g_signal_handler_disconnect(settings, handler);
}

}  // namespace
}  // namespace talvoria
