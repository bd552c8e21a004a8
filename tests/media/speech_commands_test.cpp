#include "media/speech_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "media/speech.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/scoped_variable.hpp"
#include "support/sound_server.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::speech {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using testing::answer_json;
using testing::dispatch_call;
using testing::TempFolder;

class SpeechCommands : public ::testing::Test {
protected:
    SpeechCommands() {
        app.state().emplace<platform::Runtime>(1, 2);
        speech = &app.state().emplace<talvoria::speech::Speech>(std::filesystem::path());
    }

    Json call(std::string name) {
        return answer_json(dispatch_call(app, std::move(name), Json::object()));
    }

    TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    talvoria::speech::Speech* speech = nullptr;
};

TEST_F(SpeechCommands, StartTwiceKeepsTheFirstRecordingUntilCancelled) {
    testing::PrivateSoundServer server({"s16le", 48'000, 2});
    ASSERT_FALSE(server.address().empty()) << server.failure();

    EXPECT_EQ(call("speech_start"), Json(nullptr));
    ASSERT_TRUE(app.wait_for_events(2, 5s));
    EXPECT_EQ(call("speech_start"), Json(nullptr));
    EXPECT_EQ(speech->is_recording().value(), true);
    // The first recording's meter goes on.
    auto before = app.events().size();
    ASSERT_TRUE(app.wait_for_events(before + 2, 5s));
    EXPECT_EQ(app.events().back().name, "speech-level");

    EXPECT_EQ(call("speech_cancel"), Json(nullptr));
    EXPECT_EQ(speech->is_recording().value(), false);
    auto after = app.events().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app.events().size(), after) << "no meter after the cancel";
}

TEST_F(SpeechCommands, CancelWithoutARecordingAnswersNothing) {
    EXPECT_EQ(call("speech_cancel"), Json(nullptr));
}

TEST_F(SpeechCommands, StartWithoutAMicrophoneAnswersTheSentence) {
    testing::ScopedVariable no_server("PULSE_SERVER", "unix:" + (folder / "none").string());
    EXPECT_EQ(call("speech_start"),
              Json({{"error", "No microphone found. Connect one or check the sound settings."}}));
}

}  // namespace
}  // namespace talvoria::commands::speech
