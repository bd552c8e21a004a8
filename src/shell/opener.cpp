#include "shell/opener.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "platform/child_start.hpp"
#include "platform/deleter.hpp"
#include "platform/logging.hpp"
#include "platform/memory.hpp"

namespace talvoria::shell {

namespace {

constexpr std::string_view k_opener_log = "talvoria_lib::shell::opener";
constexpr const char* k_file_manager = "org.freedesktop.FileManager1";
// The bus daemon answers its own questions at once; only a hung bus reaches this.
constexpr int k_bus_question_ms = 2000;

using ErrorPtr = platform::Owned<GError, g_error_free>;
template <typename T>
using ObjectPtr = platform::Owned<T, g_object_unref>;
using Text = platform::Owned<char, g_free>;

std::string uri_of(const std::filesystem::path& path) {
    ObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    Text uri(g_file_get_uri(file.get()));
    return uri ? std::string(uri.get()) : std::string();
}

std::string message_of(const ErrorPtr& error) {
    return error ? std::string(error->message) : std::string("unknown error");
}

// The desktop's default handler of `uri`, found as GLib's own default launch finds it.
GAppInfo* default_handler(const char* uri) {
    Text scheme(g_uri_parse_scheme(uri));
    if (scheme && g_ascii_strcasecmp(scheme.get(), "file") != 0)
        return g_app_info_get_default_for_uri_scheme(scheme.get());
    ObjectPtr<GFile> file(g_file_new_for_uri(uri));
    return g_file_query_default_handler(file.get(), nullptr, nullptr);
}

// Runs in the handler's process between its start and its program: only system calls, which are
// safe there.
void set_up_handler(gpointer) {
    platform::set_up_child_limits();
}

// Opens `uri` with the desktop's default handler. A handler that GLib starts as a program of its
// own starts as every other child does: with the descriptor limit this program started with, not
// the one raised for the listeners, and with the user's file mode mask, not the application's
// own; GLib's default launch has no place for that, so such a handler is launched through its
// desktop entry with a setup of its start.
bool launch_default_handler(const char* uri, GAppLaunchContext* context, GError** error) {
    ObjectPtr<GAppInfo> handler(default_handler(uri));
    if (!handler || !G_IS_DESKTOP_APP_INFO(handler.get()))
        return g_app_info_launch_default_for_uri(uri, context, error);
    GList uris{const_cast<char*>(uri), nullptr, nullptr};
    return g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler.get()), &uris,
                                                     context, G_SPAWN_SEARCH_PATH, set_up_handler,
                                                     nullptr, nullptr, nullptr, error);
}

Status launch_default(const std::filesystem::path& path, std::string_view failure) {
    GError* raw_error = nullptr;
    ObjectPtr<GAppLaunchContext> context(new_launch_context());
    bool launched = launch_default_handler(uri_of(path).c_str(), context.get(), &raw_error);
    ErrorPtr error(raw_error);
    if (!launched)
        return fail("{}: {}", failure, message_of(error));
    return ok();
}

Status open_folder_of(const std::filesystem::path& file) {
    return launch_default(file.parent_path(), "Could not show the file");
}

// Without a session bus address GLib would try to launch a bus of its own (dbus-launch), which
// outlives the program; a desktop session always has an address, so no bus means no file manager
// service.
bool session_bus_configured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return false;
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
}

bool bus_says_true(GDBusConnection* bus, const char* method, GVariant* parameters,
                   const GVariantType* reply_type) {
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, k_bus_question_ms, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (reply == nullptr)
        return false;
    bool answer = false;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        answer = owned != FALSE;
    } else {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const char* name = nullptr;
        while (!answer && g_variant_iter_loop(names, "&s", &name))
            answer = std::string_view(name) == k_file_manager;
        g_variant_iter_free(names);
    }
    g_variant_unref(reply);
    return answer;
}

// Whether a file manager serves FileManager1 now, or the bus can start one that does.
bool file_manager_offered(GDBusConnection* bus) {
    return bus_says_true(bus, "NameHasOwner", g_variant_new("(s)", k_file_manager),
                         G_VARIANT_TYPE("(b)")) ||
           bus_says_true(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
}

struct PendingReveal {
    std::filesystem::path file;
};

void show_items_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingReveal> pending(static_cast<PendingReveal*>(data));
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
    ErrorPtr error(raw_error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return;
    }
    logging::logger(k_opener_log)
        ->warn("the file manager could not show {}: {}; opening its folder instead",
               pending->file.string(), message_of(error));
    if (auto opened = open_folder_of(pending->file); !opened)
        logging::logger(k_opener_log)->warn("{}", opened.error().message);
}

}  // namespace

Status open_path(const std::filesystem::path& file) {
    return launch_default(file, "Could not open the file");
}

Status open_web_address(const std::string& address) {
    GError* raw_error = nullptr;
    ObjectPtr<GAppLaunchContext> context(new_launch_context());
    bool launched = launch_default_handler(address.c_str(), context.get(), &raw_error);
    ErrorPtr error(raw_error);
    if (!launched)
        return Error(message_of(error));
    return ok();
}

Status reveal_path(const std::filesystem::path& file) {
    if (session_bus_configured()) {
        GError* raw_error = nullptr;
        ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
        ErrorPtr error(raw_error);
        if (bus && file_manager_offered(bus.get())) {
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&items, "s", uri_of(file).c_str());
            // A file manager that has to start first may take a while; the call does not wait.
            g_dbus_connection_call(bus.get(), k_file_manager, "/org/freedesktop/FileManager1",
                                   k_file_manager, "ShowItems", g_variant_new("(ass)", &items, ""),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, show_items_done,
                                   new PendingReveal{file});
            return ok();
        }
    }
    return open_folder_of(file);
}

GAppLaunchContext* new_launch_context() {
    GAppLaunchContext* context = g_app_launch_context_new();
    const std::string name(platform::k_allocator_settings_variable);
    if (auto settings = platform::user_allocator_settings())
        g_app_launch_context_setenv(context, name.c_str(), settings->c_str());
    else
        g_app_launch_context_unsetenv(context, name.c_str());
    return context;
}

}  // namespace talvoria::shell
