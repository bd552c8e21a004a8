#pragma once

// What the command modules share: showing the shell's open and save panels from an asynchronous
// command, and the panels the commands show.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "shell/file_dialogs.hpp"

namespace talvoria::shell {

// Show a panel and wait for it without holding any thread. Each answers nothing when the user
// closes the panel without a choice, and also when the plug-in drops the panel unanswered.
platform::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(FileDialogs& dialogs,
                                                                             FileDialog dialog);
platform::Task<std::optional<std::filesystem::path>> pick_folder(FileDialogs& dialogs,
                                                                 FileDialog dialog);
platform::Task<std::optional<std::filesystem::path>> save_file(FileDialogs& dialogs,
                                                               FileDialog dialog);

// The panels of the commands that show one. The extension lists of the two pickers belong to
// the attachments and the knowledge base.
FileDialog attachments_pick_dialog(std::span<const std::string_view> extensions);
FileDialog data_pick_dialog(std::span<const std::string_view> extensions);
FileDialog project_pick_dialog();
FileDialog project_create_dialog(std::string_view folder_name);
FileDialog document_save_dialog(std::string_view document_name);
FileDialog image_save_dialog(std::string_view default_name);
FileDialog video_save_dialog(std::string_view default_name);

// The path the user chose in a save panel, with `extension` in place of its own unless the two
// already agree apart from letter case (report.txt becomes report.pdf, Report.PDF stays, a name
// without one gains it).
std::filesystem::path with_extension(std::filesystem::path chosen, std::string_view extension);

// Why a save must not write `target`, the chosen path with its extension corrected: the panel
// asked before replacing the file the user chose, not the one the corrected name gives, so that
// one is only replaced once the user chooses it by that name. Nothing when the save may go ahead.
// Looks at the file system: call it where blocking is allowed.
std::optional<std::string> unconfirmed_replacement(const std::filesystem::path& chosen,
                                                   const std::filesystem::path& target);

}  // namespace talvoria::shell
