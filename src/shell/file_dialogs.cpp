#include "shell/file_dialogs.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include <gtk/gtk.h>

#include "shell/app_handle.hpp"

namespace talvoria::shell {

namespace {

// One panel on its way to the main thread and, once shown, until it closes.
struct PanelRequest {
    FilePanel panel;
    FileDialog dialog;
    FileDialogs::Done done;
    std::function<GtkWindow*()> parent;
};

GtkFileChooserAction chooser_action(FilePanel panel) {
    switch (panel) {
        case FilePanel::OpenFiles:
            return GTK_FILE_CHOOSER_ACTION_OPEN;
        case FilePanel::OpenFolder:
            return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        case FilePanel::Save:
            return GTK_FILE_CHOOSER_ACTION_SAVE;
    }
    return GTK_FILE_CHOOSER_ACTION_OPEN;
}

FileSelection chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* node = names; node != nullptr; node = node->next) {
        paths.emplace_back(static_cast<const char*>(node->data));
    }
    g_slist_free_full(names, g_free);
    if (paths.empty())
        return std::nullopt;
    return paths;
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* request = static_cast<PanelRequest*>(data);
    FileSelection selection;
    if (response == GTK_RESPONSE_ACCEPT)
        selection = chosen_paths(GTK_FILE_CHOOSER(native));
    if (auto done = std::exchange(request->done, nullptr))
        done(std::move(selection));
    // Releases the panel, and with it the request (see show_panel).
    g_object_unref(native);
}

void delete_request(gpointer data, GClosure*) {
    delete static_cast<PanelRequest*>(data);
}

// Runs on the main thread: builds the panel and shows it without waiting for it.
gboolean show_panel(gpointer data) {
    auto* waiting = static_cast<std::unique_ptr<PanelRequest>*>(data);
    auto request = std::move(*waiting);
    const auto& dialog = request->dialog;

    GtkWindow* parent = request->parent ? request->parent() : nullptr;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        dialog.title.c_str(), parent, chooser_action(request->panel), nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (request->panel == FilePanel::OpenFiles)
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
    for (const auto& filter : dialog.filters) {
        GtkFileFilter* file_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(file_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            gtk_file_filter_add_pattern(file_filter, extension_pattern(extension).c_str());
        }
        gtk_file_chooser_add_filter(chooser, file_filter);
    }
    if (request->panel == FilePanel::Save) {
        // Replacing an existing file loses it, so the panel asks first.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!dialog.default_name.empty()) {
            gtk_file_chooser_set_current_name(chooser, dialog.default_name.c_str());
        }
    }

    // The signal owns the request from here on and frees it when the panel is finalized.
    g_signal_connect_data(native, "response", G_CALLBACK(on_response), request.release(),
                          delete_request, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    return G_SOURCE_REMOVE;
}

// A request that never reached the main thread (its context went away first) drops its
// completion here, which the waiting command reads as a panel closed without a choice.
void drop_waiting(gpointer data) {
    delete static_cast<std::unique_ptr<PanelRequest>*>(data);
}

}  // namespace

FileDialogs& file_dialogs(AppHandle& app) {
    auto* dialogs = app.state().try_get<FileDialogs>();
    if (dialogs == nullptr)
        throw std::logic_error("the file dialog plug-in was not registered");
    return *dialogs;
}

GtkFileDialogs::GtkFileDialogs(std::function<GtkWindow*()> parent, GMainContext* context)
    : m_parent(std::move(parent)),
      m_context(context != nullptr ? g_main_context_ref(context) : nullptr) {}

GtkFileDialogs::~GtkFileDialogs() {
    if (m_context != nullptr)
        g_main_context_unref(m_context);
}

void GtkFileDialogs::show(FilePanel panel, FileDialog dialog, Done done) {
    // The parent window is asked for on the main thread, where GTK objects may be touched.
    auto* waiting = new std::unique_ptr<PanelRequest>(
        new PanelRequest{panel, std::move(dialog), std::move(done), m_parent});
    g_main_context_invoke_full(m_context, G_PRIORITY_DEFAULT, show_panel, waiting, drop_waiting);
}

std::string extension_pattern(std::string_view extension) {
    if (extension == "*")
        return "*";
    std::string pattern = "*.";
    for (char letter : extension) {
        bool lower = letter >= 'a' && letter <= 'z';
        bool upper = letter >= 'A' && letter <= 'Z';
        if (lower || upper) {
            pattern += '[';
            pattern += static_cast<char>(lower ? letter : letter - 'A' + 'a');
            pattern += static_cast<char>(upper ? letter : letter - 'a' + 'A');
            pattern += ']';
        } else {
            pattern += letter;
        }
    }
    return pattern;
}

}  // namespace talvoria::shell
