#include "media/speech_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include "commands/registry.hpp"
#include "media/speech.hpp"
#include "platform/runtime.hpp"

namespace talvoria::commands::speech {

platform::Task<Status> speech_start(talvoria::speech::Speech& speech, shell::AppHandle& app) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto starting = runtime.blocking([&speech, &app] { return speech.start(app); });
    co_return co_await std::move(starting);
}

void speech_cancel(talvoria::speech::Speech& speech) {
    // Cancelling throws the sound away, and without a recording there is nothing to cancel:
    // neither the samples nor "Not recording." matter to the caller.
    (void)speech.stop_recording();
}

void register_commands(CommandTable& table) {
    table.add("speech_cancel", speech_cancel, state<talvoria::speech::Speech>());
    table.add("speech_start", speech_start, state<talvoria::speech::Speech>(), app_handle());
}

}  // namespace talvoria::commands::speech
