#pragma once

// The page's commands for the image engine: install it for a backend, start it for a model, stop
// it, and ask which model it serves; make pictures and clips on it; and add, replace, read and
// save the stored pictures and clips.

#include <optional>
#include <string>
#include <string_view>

#include "commands/registry.hpp"
#include "local/models.hpp"
#include "media/imagegen.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::commands::images {

// Installs the engine for the backend unless it is installed, announcing the install with
// "image-engine-progress" events.
platform::Task<Status> image_engine_ensure(imagegen::ImageEngine& engine, shell::AppHandle& app,
                                           std::string backend);

// Starts the engine for the request's model and answers once it is ready.
platform::Task<Status> image_server_start(const talvoria::models::ModelDirs& dirs,
                                          imagegen::ImageEngine& engine,
                                          imagegen::StartImageServer request);

platform::Task<void> image_server_stop(imagegen::ImageEngine& engine);

// The model the running engine serves, or nothing.
platform::Task<std::optional<std::string>> image_server_running(imagegen::ImageEngine& engine);

// The file name a save panel suggests for a picture made from `text` (the prompt): its letters,
// digits and "-" as words joined by single spaces, at most 60 characters, then ".png"; "picture"
// when nothing is left.
std::string suggested_name(std::string_view text);

// Stores the body, a PNG, under a new id and answers the id.
platform::Task<Result<std::string>> image_add(imagegen::ImageEngine& engine, RawRequest request);
// Replaces the picture named by the header "x-id" with the body.
platform::Task<Status> image_replace(imagegen::ImageEngine& engine, RawRequest request);
// The stored file's bytes.
platform::Task<Result<Bytes>> image_file(imagegen::ImageEngine& engine, std::string id);
platform::Task<Result<Bytes>> video_file(imagegen::ImageEngine& engine, std::string id);
// Copies the stored file where the user chooses in the save panel: true when copied, false when
// the panel was closed without a choice.
platform::Task<Result<bool>> image_save(imagegen::ImageEngine& engine, shell::AppHandle& app,
                                        std::string id, std::string name);
platform::Task<Result<bool>> video_save(imagegen::ImageEngine& engine, shell::AppHandle& app,
                                        std::string id, std::string name);

// Makes a picture or a clip on the running engine, sending its progress on `progress`.
platform::Task<Result<imagegen::GeneratedImage>> image_generate(imagegen::ImageEngine& engine,
                                                                imagegen::GenerateRequest request,
                                                                shell::Channel& progress);
platform::Task<Result<imagegen::GeneratedVideo>> video_generate(imagegen::ImageEngine& engine,
                                                                imagegen::VideoRequest request,
                                                                shell::Channel& progress);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::images
