/*
 * Carries calls from the page to an ImageEngine and hands its answers back as task results.
 * register_commands ties each command name to a coroutine and says where its arguments come from.
 * Reading and saving go through two shared helpers, which a StoredKind tunes for pictures or
 * clips, and both do their file work inside runtime.blocking. Tasks are made on one line and
 * awaited on a later one while helpers and lambdas hold references into the coroutine frames, so
 * whatever they refer to must be a named value that lives until the await ends.
 */
#include "media/images_commands.hpp"

#include <filesystem>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/this_coro.hpp>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "shell/dialogs.hpp"
#include "shell/file_dialogs.hpp"

namespace talvoria::commands::images {

namespace {

namespace fs = std::filesystem;

// Counts characters, not bytes, and leaves out the extension, which is added after the cut.
constexpr std::size_t k_longest_suggested_name = 60;

// What tells a picture's save from a clip's.
struct StoredKind {
    std::string_view not_found;
    // Written without the dot, as shell::with_extension is given it.
    std::string_view extension;
    // A format string with one "{}" for the reason. It goes through fmt::runtime, so the compiler
    // does not check the placeholder.
    std::string_view save_failed;
    shell::FileDialog (*dialog)(std::string_view default_name);
};

// The values are matched to the fields by position, and the first three share a type, so swapped
// texts would still compile.
constexpr StoredKind k_picture_kind{"That picture wasn't found", "png",
                                    "Could not save the picture: {}", shell::image_save_dialog};
constexpr StoredKind k_video_kind{"That video wasn't found", "webm", "Could not save the video: {}",
                                  shell::video_save_dialog};

// The file is the caller's named value, which outlives the task.
platform::Task<Result<Bytes>> read_stored(const std::optional<fs::path>& file,
                                          const StoredKind& kind) {
    if (!file)
        co_return Error(std::string(kind.not_found));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // Holds the path by reference, which is sound only because this coroutine stays suspended
    // until the read has ended.
    auto reading = runtime.blocking([&file]() -> Result<Bytes> {
        auto read = platform::read_whole_file(*file);
        if (!read.ok())
            return std::move(read).error();
        // An empty file is a success with no bytes; the not-found sentence is kept for a missing
        // path.
        return Bytes(read->begin(), read->end());
    });
    co_return co_await std::move(reading);
}

platform::Task<Result<bool>> save_stored(const std::optional<fs::path>& stored,
                                         shell::AppHandle& app, const StoredKind& kind,
                                         std::string suggested) {
    // Checked before the panel opens, so the user is not asked to place a file that isn't there.
    if (!stored)
        co_return Error(std::string(kind.not_found));
    auto asking = shell::save_file(shell::file_dialogs(app), kind.dialog(suggested));
    auto chosen = co_await std::move(asking);
    if (!chosen)
        co_return false;
    // Applying the extension can make this differ from the path the user picked, so the step below
    // gets both paths before anything is written.
    const fs::path target = shell::with_extension(*chosen, kind.extension);
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // Captures this frame's locals and the caller's `stored` by reference; awaiting the task
    // before returning is what keeps them alive.
    auto copying = runtime.blocking([&]() -> Status {
        if (auto refused = shell::unconfirmed_replacement(*chosen, target))
            return fail(fmt::runtime(kind.save_failed), *refused);
        auto copied = platform::copy_file_atomic(*stored, target);
        if (!copied)
            return fail(fmt::runtime(kind.save_failed), copied.error().message);
        return ok();
    });
    auto copied = co_await std::move(copying);
    // A refusal or failed copy leaves here as the error, so true is reached only after the copy
    // succeeded.
    CO_TRY(std::move(copied));
    co_return true;
}

}  // namespace

// Other characters only end a word: "a cat, 2 dogs!" becomes "a cat 2 dogs.png". A dot is dropped
// too, so "cat.png" becomes "cat png.png".
std::string suggested_name(std::string_view text) {
    std::string words;
    bool in_word = false;
    for (platform::Character character : platform::characters(text)) {
        if (character.code_point == U'-' || platform::is_letter_or_digit(character.code_point)) {
            // The space is written when the next word begins, not when one ends, so none leads,
            // trails or doubles.
            if (!in_word && !words.empty())
                words += ' ';
            // Appends the character's bytes together, so one that takes several bytes is not
            // split.
            words += character.bytes;
            in_word = true;
        } else {
            in_word = false;
        }
    }
    std::string kept(platform::first_characters(words, k_longest_suggested_name));
    // The cut can fall just after a space: a word of 59 characters and its space fill the 60, and
    // trimming leaves the 59.
    kept = std::string(platform::trim_white_space(kept));
    if (kept.empty())
        kept = "picture";
    return kept + ".png";
}

platform::Task<Result<std::string>> image_add(imagegen::ImageEngine& engine, RawRequest request) {
    // The registry's rule for this command has checked the kind of body and its size.
    auto adding = engine.add_image(std::move(request.bytes));
    co_return co_await std::move(adding);
}

platform::Task<Status> image_replace(imagegen::ImageEngine& engine, RawRequest request) {
    // The registry's rule has checked the header "x-id", the kind of body and its size.
    std::string id = request.headers.at("x-id");
    auto replacing = engine.replace_image(std::move(id), std::move(request.bytes));
    co_return co_await std::move(replacing);
}

platform::Task<Result<Bytes>> image_file(imagegen::ImageEngine& engine, std::string id) {
    // The path needs a name: read_stored keeps a reference, and a temporary would be gone before
    // the await below.
    const auto file = engine.image_path(id);
    auto reading = read_stored(file, k_picture_kind);
    co_return co_await std::move(reading);
}

platform::Task<Result<Bytes>> video_file(imagegen::ImageEngine& engine, std::string id) {
    const auto file = engine.video_path(id);
    // Reading uses only the kind's not-found sentence; the other fields matter to saving.
    auto reading = read_stored(file, k_video_kind);
    co_return co_await std::move(reading);
}

platform::Task<Result<bool>> image_save(imagegen::ImageEngine& engine, shell::AppHandle& app,
                                        std::string id, std::string name) {
    // Looked up once, before the panel opens; the copy uses this path however long the user takes
    // to choose.
    const auto stored = engine.image_path(id);
    std::string suggested = suggested_name(name);
    auto saving = save_stored(stored, app, k_picture_kind, std::move(suggested));
    co_return co_await std::move(saving);
}

platform::Task<Result<bool>> video_save(imagegen::ImageEngine& engine, shell::AppHandle& app,
                                        std::string id, std::string name) {
    std::string suggested = suggested_name(name);
    // Turns "cat.png" into "cat.webm". The search resumes at + 5, just past the ".webm" it wrote,
    // so it moves forward and ends.
    for (auto at = suggested.find(".png"); at != std::string::npos;
         at = suggested.find(".png", at + 5))
        suggested.replace(at, 4, ".webm");
    const auto stored = engine.video_path(id);
    auto saving = save_stored(stored, app, k_video_kind, std::move(suggested));
    co_return co_await std::move(saving);
}

platform::Task<Result<imagegen::GeneratedImage>> image_generate(imagegen::ImageEngine& engine,
                                                                imagegen::GenerateRequest request,
                                                                shell::Channel& progress) {
    // A named local, so the callback outlives the whole generation; the channel it refers to must
    // do so too.
    auto send = [&progress](const imagegen::GenerateProgress& message) {
        progress.send(Json(message));
    };
    auto generating = engine.generate(std::move(request), send);
    co_return co_await std::move(generating);
}

platform::Task<Result<imagegen::GeneratedVideo>> video_generate(imagegen::ImageEngine& engine,
                                                                imagegen::VideoRequest request,
                                                                shell::Channel& progress) {
    // Clips report with the same message type as pictures, which the channel in register_commands
    // has to match.
    auto send = [&progress](const imagegen::GenerateProgress& message) {
        progress.send(Json(message));
    };
    auto generating = engine.generate_video(std::move(request), send);
    co_return co_await std::move(generating);
}

platform::Task<Status> image_engine_ensure(imagegen::ImageEngine& engine, shell::AppHandle& app,
                                           std::string backend) {
    auto progress = [&app](const imagegen::EngineProgress& installing) {
        app.emit("image-engine-progress", Json(installing));
    };
    auto ensuring = engine.ensure(std::move(backend), progress);
    auto installed = co_await std::move(ensuring);
    // Only a failure is passed on; a successful install answers a plain ok().
    CO_TRY(std::move(installed));
    co_return ok();
}

platform::Task<Status> image_server_start(const talvoria::models::ModelDirs& dirs,
                                          imagegen::ImageEngine& engine,
                                          imagegen::StartImageServer request) {
    auto starting = engine.start(dirs, std::move(request));
    co_return co_await std::move(starting);
}

platform::Task<void> image_server_stop(imagegen::ImageEngine& engine) {
    co_await engine.stop();
}

platform::Task<std::optional<std::string>> image_server_running(imagegen::ImageEngine& engine) {
    co_return co_await engine.running();
}

void register_commands(CommandTable& table) {
    // The sources after the function stand in the order of its parameters, so a changed signature
    // needs the same change here.
    table.add("image_engine_ensure", image_engine_ensure, state<imagegen::ImageEngine>(),
              app_handle(), arg<std::string>("backend"));
    table.add("image_server_start", image_server_start, state<talvoria::models::ModelDirs>(),
              state<imagegen::ImageEngine>(), arg<imagegen::StartImageServer>("request"));
    table.add("image_server_stop", image_server_stop, state<imagegen::ImageEngine>());
    table.add("image_server_running", image_server_running, state<imagegen::ImageEngine>());
    table.add("image_generate", image_generate, state<imagegen::ImageEngine>(),
              arg<imagegen::GenerateRequest>("request"),
              channel<imagegen::GenerateProgress>("onProgress"));
    table.add("video_generate", video_generate, state<imagegen::ImageEngine>(),
              arg<imagegen::VideoRequest>("request"),
              channel<imagegen::GenerateProgress>("onProgress"));
    table.add("image_add", image_add, state<imagegen::ImageEngine>(), raw_request());
    // Takes no named id because image_replace reads it from the request's headers.
    table.add("image_replace", image_replace, state<imagegen::ImageEngine>(), raw_request());
    table.add("image_file", image_file, state<imagegen::ImageEngine>(), arg<std::string>("id"));
    table.add("video_file", video_file, state<imagegen::ImageEngine>(), arg<std::string>("id"));
    // Both "id" and "name" are strings, so swapping them would compile and look up the picture by
    // its name.
    table.add("image_save", image_save, state<imagegen::ImageEngine>(), app_handle(),
              arg<std::string>("id"), arg<std::string>("name"));
    table.add("video_save", video_save, state<imagegen::ImageEngine>(), app_handle(),
              arg<std::string>("id"), arg<std::string>("name"));
}

}  // namespace talvoria::commands::images
