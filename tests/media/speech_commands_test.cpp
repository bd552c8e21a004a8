/*
 * Calls the speech commands by name through a headless app and checks their JSON answers, down to
 * the exact error sentences. The fixture puts a runtime, the model folders and a Speech into the
 * app's state, and keeps a pointer to that Speech so a test can compare an answer with the
 * recording behind it. Tests that record bring up a private sound server before speech_start, and
 * cancel the recording before the server goes.
 */
#include "media/speech_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "local/models.hpp"
#include "media/speech.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/scoped_variable.hpp"
#include "support/sound_server.hpp"
#include "support/speech_models.hpp"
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
    // The paths are members and already built when this body runs. No model file exists yet; a
    // test that wants one writes it.
    SpeechCommands() {
        app.state().emplace<platform::Runtime>(1, 2);
        app.state().emplace<talvoria::models::ModelDirs>(
            models, std::vector<talvoria::models::ModelDirs::SourceFolder>{});
        speech = &app.state().emplace<talvoria::speech::Speech>(builtin);
    }

    Json call(std::string name) {
        return answer_json(dispatch_call(app, std::move(name), Json::object()));
    }

    TempFolder folder;
    std::filesystem::path models = folder / "models";
    std::filesystem::path builtin = folder / "resources" / "speech" / "ggml-base-q5_1.bin";
    shell::HeadlessApp app{folder.path()};
    talvoria::speech::Speech* speech = nullptr;
};

TEST_F(SpeechCommands, StartTwiceKeepsTheFirstRecordingUntilCancelled) {
    testing::PrivateSoundServer server({"s16le", 48'000, 2});
    ASSERT_FALSE(server.address().empty()) << server.failure();

    EXPECT_EQ(call("speech_start"), Json(nullptr));
    // Two meter events prove that the first recording is running before the second start is tried.
    ASSERT_TRUE(app.wait_for_events(2, 5s));
    EXPECT_EQ(call("speech_start"), Json(nullptr));
    EXPECT_EQ(speech->is_recording().value(), true);
    // The first recording's meter goes on.
    auto before = app.events().size();
    ASSERT_TRUE(app.wait_for_events(before + 2, 5s));
    EXPECT_EQ(app.events().back().name, "speech-level");

    EXPECT_EQ(call("speech_cancel"), Json(nullptr));
    EXPECT_EQ(speech->is_recording().value(), false);
    // Counted after the cancel has answered. With a meter tick about every 0.1 s, the 300 ms below
    // would bring some three more events if the recording still ran.
    auto after = app.events().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app.events().size(), after) << "no meter after the cancel";
}

TEST_F(SpeechCommands, CancelWithoutARecordingAnswersNothing) {
    EXPECT_EQ(call("speech_cancel"), Json(nullptr));
}

TEST_F(SpeechCommands, StartWithoutAMicrophoneAnswersTheSentence) {
    // Points at a socket that doesn't exist, so the computer's own sound server and microphone
    // can't be reached.
    testing::ScopedVariable no_server("PULSE_SERVER", "unix:" + (folder / "none").string());
    EXPECT_EQ(call("speech_start"),
              Json({{"error", "No microphone found. Connect one or check the sound settings."}}));
}

TEST_F(SpeechCommands, StatusTellsTheModelInUseAndTheRecording) {
    struct Case {
        bool builtin_file;
        bool better_file;
        Json expected;  // without "recording"
    };
    // The better file wins when both are there, and "better" tells whether that file exists.
    const std::vector<Case> cases = {
        {false, false, {{"modelReady", false}, {"using", nullptr}, {"better", false}}},
        {true, false, {{"modelReady", true}, {"using", "builtIn"}, {"better", false}}},
        {false, true, {{"modelReady", true}, {"using", "better"}, {"better", true}}},
        {true, true, {{"modelReady", true}, {"using", "better"}, {"better", true}}},
    };
    auto better = testing::better_speech_model(models);
    auto check_each = [&](bool recording) {
        for (const auto& test : cases) {
            // Both folders are emptied for each row, so a file from the row before can't change
            // the answer.
            std::filesystem::remove_all(folder / "resources");
            std::filesystem::remove_all(models);
            std::filesystem::create_directories(builtin.parent_path());
            std::filesystem::create_directories(better.parent_path());
            // The text is no loadable model, yet the status says ready: it goes by the file being
            // there.
            if (test.builtin_file)
                std::ofstream(builtin) << "model";
            if (test.better_file)
                std::ofstream(better) << "model";
            // "recording" is added last, which puts it at the end of the dumped text, where the
            // answer must have it too.
            Json expected = test.expected;
            expected["recording"] = recording;
            // The keys come in their fixed order.
            EXPECT_EQ(call("speech_status").dump(), expected.dump());
        }
    };
    check_each(false);

    testing::PrivateSoundServer server({"s16le", 48'000, 2});
    ASSERT_FALSE(server.address().empty()) << server.failure();
    ASSERT_EQ(call("speech_start"), Json(nullptr));
    // The same table again while a recording runs: model files coming and going change neither it
    // nor the answers about it.
    check_each(true);
    EXPECT_EQ(call("speech_cancel"), Json(nullptr));
}

TEST_F(SpeechCommands, StopWithoutARecordingAnswersNotRecording) {
    EXPECT_EQ(call("speech_stop"), Json({{"error", "Not recording."}}));
}

}  // namespace
}  // namespace talvoria::commands::speech
