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

namespace talvoria::commands {

// Show a panel and wait for it without holding any thread. Each answers nothing when the user
// closes the panel without a choice, and also when the plug-in drops the panel unanswered.
platform::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(
    shell::FileDialogs& dialogs, shell::FileDialog dialog);
platform::Task<std::optional<std::filesystem::path>> pick_folder(shell::FileDialogs& dialogs,
                                                                 shell::FileDialog dialog);
platform::Task<std::optional<std::filesystem::path>> save_file(shell::FileDialogs& dialogs,
                                                               shell::FileDialog dialog);

// The panels of the commands that show one. The extension lists of the two pickers belong to
// the attachments and the knowledge base.
shell::FileDialog attachments_pick_dialog(std::span<const std::string_view> extensions);
shell::FileDialog data_pick_dialog(std::span<const std::string_view> extensions);
shell::FileDialog project_pick_dialog();
shell::FileDialog project_create_dialog(std::string_view folder_name);
shell::FileDialog document_save_dialog(std::string_view document_name);
shell::FileDialog image_save_dialog(std::string_view default_name);
shell::FileDialog video_save_dialog(std::string_view default_name);

}  // namespace talvoria::commands
