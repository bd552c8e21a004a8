#pragma once

// The shell's open and save panels. Commands describe a panel (title, filters, default name) and
// the dialog plug-in shows the system's own panel for it; on Linux that is GTK's native file
// chooser, which goes through the desktop portal when one runs.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using GtkWindow = struct _GtkWindow;
using GMainContext = struct _GMainContext;

namespace talvoria::shell {

class AppHandle;

// A named group of file extensions, written without dots; "*" stands for every file.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;

    bool operator==(const FileFilter&) const = default;
};

// What a panel shows. `default_name` is the proposed file name of a save panel.
struct FileDialog {
    std::string title;
    std::vector<FileFilter> filters;
    std::string default_name;

    bool operator==(const FileDialog&) const = default;
};

enum class FilePanel {
    OpenFiles,   // one or more existing files
    OpenFolder,  // one existing folder
    Save,        // one file to create or replace
};

// The file-system paths chosen in a panel, or nothing when the panel closed without a choice.
using FileSelection = std::optional<std::vector<std::filesystem::path>>;

// The dialog plug-in: the application's single instance is kept in its state registry.
class FileDialogs {
public:
    using Done = std::function<void(FileSelection)>;

    virtual ~FileDialogs() = default;

    // Shows a panel and calls `done` once, when it closes. Callable from any thread. A plug-in
    // that cannot show the panel drops `done` without calling it.
    virtual void show(FilePanel panel, FileDialog dialog, Done done) = 0;
};

// The application's dialog plug-in, registered at setup. A missing one is a setup fault.
FileDialogs& file_dialogs(AppHandle& app);

// GTK's native file chooser. Panels are created on the thread that runs `context` (null: the
// default main context, which the GTK main loop runs) and belong to the window that `parent`
// answers, when it answers one.
class GtkFileDialogs final : public FileDialogs {
public:
    explicit GtkFileDialogs(std::function<GtkWindow*()> parent = {},
                            GMainContext* context = nullptr);
    ~GtkFileDialogs() override;
    GtkFileDialogs(const GtkFileDialogs&) = delete;
    GtkFileDialogs& operator=(const GtkFileDialogs&) = delete;

    void show(FilePanel panel, FileDialog dialog, Done done) override;

private:
    std::function<GtkWindow*()> m_parent;
    GMainContext* m_context;
};

// The glob that matches an extension in any letter case ("png" gives "*.[pP][nN][gG]"), since
// file names on Linux keep the case their author chose; "*" matches every file.
std::string extension_pattern(std::string_view extension);

}  // namespace talvoria::shell
