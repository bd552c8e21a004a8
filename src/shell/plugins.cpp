/*
 * Answers the page's calls to plugin commands. `handle_plugin_call` first checks that the name is
 * granted, then compares it with the known names and either answers in place or passes the call to
 * a helper. The helpers read their arguments with `text_argument` and answer through the call's
 * responder. The dialog and the notification learn their outcome later, so they move the responder
 * into a heap-allocated `Pending`, which their GLib callback answers and frees.
 */
#include "shell/plugins.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include <spdlog/spdlog.h>

#include "platform/logging.hpp"
#include "shell/automation.hpp"
#include "shell/context.hpp"
#include "shell/opener.hpp"
#include "shell/shell.hpp"

namespace talvoria::shell {

namespace {

constexpr std::string_view k_plugins_log = "talvoria_lib::shell::plugins";

// The payload can hold something other than JSON, or JSON that is no object; both read as an
// object without members. That object is static because a reference to it is returned. Otherwise
// the reference points into `call` and lasts no longer than its payload.
const Json& arguments_of(const Call& call) {
    static const Json empty = Json::object();
    const auto* arguments = std::get_if<Json>(&call.payload);
    return arguments != nullptr && arguments->is_object() ? *arguments : empty;
}

// The fallback stands in for a missing key and for a value of another type, so a title of 5 gives
// the fallback. An empty string that is present is returned as it is.
std::string text_argument(const Call& call, const char* key, std::string fallback = {}) {
    const auto& arguments = arguments_of(call);
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string())
        return fallback;
    return found->get<std::string>();
}

// Keeps a responder alive across a GLib callback.
struct Pending {
    Responder responder;
};

void open_url(Call& call) {
    auto address = text_argument(call, "url");
    if (address.empty()) {
        call.responder.answer_error("open_url needs an address.");
        return;
    }
    // The page can call this command with an address of its own making, so the scheme list in the
    // click script is no substitute for this check. It has to come before the launch.
    if (!opener_allows(address)) {
        logging::logger(k_plugins_log)
            ->warn("the page asked to open {}, which is outside the opener's scope", address);
        call.responder.answer_error("Opening " + address + " is not allowed.");
        return;
    }
    // `open_web_address` gives GIO's reason alone, so the sentence around it is added here.
    // Success means that the handler was launched, not that it has shown the address.
    if (auto opened = open_web_address(address); !opened) {
        call.responder.answer_error("Could not open the address: " +
                                    std::move(opened).error().message);
        return;
    }
    call.responder.answer_json(Json());
}

void reveal_item(Call& call) {
    // Success can mean only that the file manager was asked. If it refuses later, `reveal_path`
    // opens the folder itself and the page hears nothing of it. Its error is already a full
    // sentence and is passed on unchanged.
    auto shown = reveal_path(text_argument(call, "path"));
    if (shown) {
        call.responder.answer_json(Json());
    } else {
        call.responder.answer_error(std::move(shown).error().message);
    }
}

// A message box or a question; answers true for OK or Yes. A confirmation ("OkCancel") may name
// its two buttons with "okLabel" and "cancelLabel", so that they say what happens.
void message_dialog(Shell& shell, Call& call) {
    auto kind = text_argument(call, "kind", "info");
    auto buttons = text_argument(call, "buttons", "Ok");
    auto message = text_argument(call, "message");
    auto title = text_argument(call, "title", shell.context().product_name);
    auto ok_label = text_argument(call, "okLabel");
    auto cancel_label = text_argument(call, "cancelLabel");
    // Labels count only with "OkCancel"; a "YesNo" dialog ignores them. One label is enough:
    // "okLabel" of "Delete" without a "cancelLabel" gives the buttons Delete and Cancel.
    bool custom = buttons == "OkCancel" && (!ok_label.empty() || !cancel_label.empty());
    if (custom) {
        if (ok_label.empty())
            ok_label = "OK";
        if (cancel_label.empty())
            cancel_label = "Cancel";
    }

    Json described = {{"message", message}, {"title", title}, {"kind", kind}, {"buttons", buttons}};
    if (custom) {
        described["okLabel"] = ok_label;
        described["cancelLabel"] = cancel_label;
    }
    // Asked before any widget exists and while `call` still has its responder, so an automated
    // answer shows no dialog. The description is built after the defaults are filled in and so
    // carries the texts the dialog would show.
    if (auto answer = take_automation_answer(shell, described)) {
        call.responder.answer_json(*answer);
        return;
    }

    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    // Custom labels start from a dialog without buttons, since a stock set would stand beside the
    // two added below.
    GtkButtonsType button_set = custom                  ? GTK_BUTTONS_NONE
                                : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                : buttons == "YesNo"    ? GTK_BUTTONS_YES_NO
                                                        : GTK_BUTTONS_OK;
    auto* parent = static_cast<GtkWidget*>(shell.main_window());
    // The message is passed as an argument of "%s", not as the format, so a text such as "50%
    // done" appears as written. Without a main window the dialog simply has no parent.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL, type,
                               button_set, "%s", message.c_str());
    if (custom) {
        // The named buttons carry the same response codes as the stock ones, so the response
        // callback needs no case for them.
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
        // Enter keeps things as they are; the action needs a deliberate choice.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // From here on `call.responder` is moved from, and only the callback may answer.
    auto* pending = new Pending{std::move(call.responder)};
    // Closing the dialog by its window frame or with Escape also arrives here, with a response
    // that is neither OK nor Yes, and so answers false like Cancel or No. Destroying the dialog
    // ends it after its first response, which matters because `pending` is freed with that one.
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                         pending->responder.answer_json(response == GTK_RESPONSE_OK ||
                                                        response == GTK_RESPONSE_YES);
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     pending);
    // Returns at once instead of running a nested main loop; the page's call stays open until the
    // user chooses.
    gtk_widget_show(dialog);
}

// Desktop notifications through the freedesktop notification service.
void notify(Shell& shell, Call& call) {
    auto title = text_argument(call, "title", shell.context().product_name);
    auto body = text_argument(call, "body");
    auto* pending = new Pending{std::move(call.responder)};
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("talvoria"));
    // `g_variant_new` uses up both builders, so they need no clearing. The 0 replaces no earlier
    // notification, and the -1 leaves the display time to the service.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", shell.context().product_name.c_str(),
                                         0u, "", title.c_str(), body.c_str(), &actions, &hints, -1);
    // The call takes over the floating `parameters`. The callback also runs when no reply comes
    // within 5000 ms, with an error set, so the page's call doesn't stay open.
    g_dbus_connection_call(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), "org.freedesktop.Notifications",
        "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify", parameters,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply)
                g_variant_unref(reply);
            // Gives back the reference that `g_bus_get_sync` returned for this call.
            g_object_unref(source);
            if (error != nullptr) {
                // A desktop without a notification service loses the notice, not the work.
                logging::logger(k_plugins_log)
                    ->warn("showing a notification failed: {}", error->message);
                g_error_free(error);
            }
            // The page gets null whether or not the notification was shown; a failure is only
            // logged.
            pending->responder.answer_json(Json());
        },
        pending);
}

// Reads the same property that `set_theme` writes, so after a change it tells the application's
// choice and no longer the desktop's.
bool prefers_dark() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
}

// The static is set on the first call, before that call writes the property; read any later, it
// would hold the page's own choice. On a light desktop "dark" sets the property to true, and
// "system", like any other text or none, then brings it back to false.
void set_theme(Call& call) {
    // What the desktop chose before the page set a theme of its own, for the page's "system".
    static const bool system_prefers_dark = prefers_dark();
    auto theme = text_argument(call, "theme");
    bool dark = theme == "dark" ? true : theme == "light" ? false : system_prefers_dark;
    // Setting the property reloads GTK's whole theme on the main thread even when the value is
    // the same, and the page sets its theme while it starts, ahead of the commands and files its
    // first screen waits for: an unchanged choice leaves the settings alone.
    if (dark != prefers_dark()) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                     nullptr);
    }
    call.responder.answer_json(Json());
}

std::string current_theme() {
    return prefers_dark() ? "dark" : "light";
}

}  // namespace

void handle_plugin_call(Shell& shell, Call& call) {
    const std::string& name = call.name;
    // Comes before the comparisons, so a name that isn't granted gets this refusal whether or not
    // it is handled below.
    if (!is_granted(name)) {
        call.responder.answer_error("The page is not allowed to call " + name + ".");
        return;
    }
    const auto& context = shell.context();
    if (name == "plugin:opener|open_url")
        return open_url(call);
    if (name == "plugin:opener|reveal_item_in_dir")
        return reveal_item(call);
    if (name == "plugin:dialog|message")
        return message_dialog(shell, call);
    if (name == "plugin:notification|notify" || name == "plugin:notification|show") {
        return notify(shell, call);
    }
    // No one is asked for permission: this query answers the boolean true, and the two below
    // answer the text "granted".
    if (name == "plugin:notification|is_permission_granted")
        return call.responder.answer_json(true);
    if (name == "plugin:notification|request_permission" ||
        name == "plugin:notification|permission_state") {
        return call.responder.answer_json("granted");
    }
    if (name == "plugin:process|restart") {
        // Answered before the restart is requested, so the reply doesn't depend on how far the
        // restart has got.
        call.responder.answer_json(Json());
        shell.request_restart();
        return;
    }
    if (name == "plugin:window|set_theme")
        return set_theme(call);
    if (name == "plugin:window|theme")
        return call.responder.answer_json(current_theme());
    if (name == "plugin:window|title")
        return call.responder.answer_json(context.main_window.title);
    if (name == "plugin:window|close") {
        call.responder.answer_json(Json());
        if (auto* window = static_cast<GtkWidget*>(shell.main_window())) {
            // Asks for the close as the window's own close button does, so handlers of the
            // window's delete event still run and can keep it open.
            gtk_window_close(GTK_WINDOW(window));
        }
        return;
    }
    if (name == "plugin:deep-link|get_current") {
        // Without links the answer is null, not an empty list. The links aren't used up: asking
        // again gives the same ones.
        const auto& links = shell.options().start_links;
        return call.responder.answer_json(links.empty() ? Json() : Json(links));
    }
    if (name == "plugin:app|version")
        return call.responder.answer_json(context.version);
    if (name == "plugin:app|name")
        return call.responder.answer_json(context.product_name);
    if (name == "plugin:app|identifier")
        return call.responder.answer_json(context.identifier);
    if (name == "plugin:app|app_version") {
        // These functions report the WebKitGTK library loaded at run time, which can be newer than
        // the headers the program was built with.
        return call.responder.answer_json(
            fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(),
                        webkit_get_minor_version(), webkit_get_micro_version()));
    }
    // Reached by a name that is granted but matches no case above, so the page still gets an
    // answer.
    call.responder.answer_error(name + " is not available in this edition.");
}

}  // namespace talvoria::shell
