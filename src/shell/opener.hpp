#pragma once

// Handing files and web addresses to the desktop: opening one in the application the desktop
// chose for its type (or scheme), and showing a file in the file manager. Both work through GIO,
// which reads the desktop's own choices (mimeapps.list and the installed .desktop files).

#include <gio/gio.h>

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace talvoria::shell {

// Opens `file` in the default application for its type. Fails with "Could not open the file: {}"
// and GIO's reason, for example when no application handles the type.
Status open_path(const std::filesystem::path& file);

// Shows `file` in the file manager. A file manager that offers the freedesktop FileManager1
// service on the session bus (running, or one the bus can start) shows the file selected in its
// folder; otherwise the folder that holds the file opens in the default application for folders.
// Fails with "Could not show the file: {}" when neither can be done. The file manager answers
// after the call returns; if it then refuses, the folder is opened instead.
Status reveal_path(const std::filesystem::path& file);

// Opens a web address in the desktop's default browser: the handler of its scheme. Fails with
// GIO's reason alone, which the caller words for its own situation.
Status open_web_address(const std::string& address);

// The launch context of an application the desktop chose: this program's environment with the
// allocator settings as the user gave them, not those put there for WebKit's processes. The caller
// owns it.
GAppLaunchContext* new_launch_context();

}  // namespace talvoria::shell
