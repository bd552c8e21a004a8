#include "shell/present.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace talvoria::shell {

namespace {

// X refuses a focus change older than the last one, and the time of our own last input event
// usually is older: the server's current time is what a request made now carries.
guint32 request_time(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface))
        return gdk_x11_get_server_time(surface);
#endif
    (void)window;
    return GDK_CURRENT_TIME;
}

}  // namespace

void present_from_elsewhere(void* window) {
    auto* gtk_window = static_cast<GtkWindow*>(window);
    gtk_window_deiconify(gtk_window);
    gtk_window_present_with_time(gtk_window, request_time(gtk_window));
}

}  // namespace talvoria::shell
