/*
 * Binds the page's dictation commands to the shared Speech state, which holds the recording and
 * the loaded model. Each handler is a thin step over that state: start and stop are tasks because
 * they wait, while cancel and status answer directly. Registration at the end ties each command
 * name to its handler and the states it is given.
 */
#include "media/speech_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include "commands/registry.hpp"
#include "local/models.hpp"
#include "platform/runtime.hpp"

namespace talvoria::commands::speech {

platform::Task<Status> speech_start(talvoria::speech::Speech& speech, shell::AppHandle& app) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // Speech::start blocks until the microphone delivers, by default up to 10 seconds, so it runs
    // on the blocking pool instead of holding up this task's executor. The lambda captures by
    // reference, so both objects must outlive the call.
    auto starting = runtime.blocking([&speech, &app] { return speech.start(app); });
    co_return co_await std::move(starting);
}

void speech_cancel(talvoria::speech::Speech& speech) {
    // Cancelling throws the sound away, and without a recording there is nothing to cancel:
    // neither the samples nor "Not recording." matter to the caller.
    (void)speech.stop_recording();
}

platform::Task<Result<std::string>> speech_stop(const talvoria::models::ModelDirs& dirs,
                                                talvoria::speech::Speech& speech) {
    co_return co_await speech.stop_and_transcribe(dirs);
}

void to_json(platform::Json& json, const SpeechStatus& status) {
    json = platform::Json::object();
    json["modelReady"] = status.model_ready;
    // The key is written even without a model, then holding null.
    json["using"] = status.using_model ? platform::Json(*status.using_model) : platform::Json();
    json["better"] = status.better;
    json["recording"] = status.recording;
}

Result<SpeechStatus> speech_status(const talvoria::models::ModelDirs& dirs,
                                   talvoria::speech::Speech& speech) {
    auto active = speech.active(dirs);
    SpeechStatus status;
    status.model_ready = active.has_value();
    if (active)
        status.using_model = active->which;
    status.better =
        dirs.resolve(talvoria::speech::k_better_model_id, talvoria::speech::k_better_model_file)
            .has_value();
    // A failure here fails the whole answer, including the model fields already filled in.
    status.recording = TRY(speech.is_recording());
    return status;
}

// The arguments after each handler follow the order of its parameters, so speech_stop lists the
// model folders before the Speech state.
void register_commands(CommandTable& table) {
    table.add("speech_cancel", speech_cancel, state<talvoria::speech::Speech>());
    table.add("speech_start", speech_start, state<talvoria::speech::Speech>(), app_handle());
    table.add("speech_status", speech_status, state<talvoria::models::ModelDirs>(),
              state<talvoria::speech::Speech>());
    table.add("speech_stop", speech_stop, state<talvoria::models::ModelDirs>(),
              state<talvoria::speech::Speech>());
}

}  // namespace talvoria::commands::speech
