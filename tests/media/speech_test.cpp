/*
 * Tests speech input in its three stages: converting sound to 16 kHz mono, recording from a sound
 * server with a level meter, and writing the samples down with a whisper model. The conversion
 * tests compare with values worked out by hand. A recording test brings up a private sound server,
 * starts a Speech, plays a tone and stops; stop_recording hands back samples already converted, in
 * the form that transcribe_recording takes. The transcription tests look into the model slot to
 * see which file was loaded, and the parts that need a real model are skipped without the tiny
 * one.
 */
#include "media/speech.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "local/models.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/sound_server.hpp"
#include "support/speech_models.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::speech {
namespace {

using namespace std::chrono_literals;
using testing::PrivateSoundServer;
using testing::ScopedVariable;
using testing::SinkFormat;
using testing::TempFolder;
using testing::write_tone;

// ---- conversions
// ---------------------------------------------------------------------------------

std::vector<float> ramp(std::size_t length) {
    // Each value equals its index, so an output value tells directly which place in the input it
    // came from.
    std::vector<float> values(length);
    for (std::size_t index = 0; index < length; ++index)
        values[index] = static_cast<float>(index);
    return values;
}

// input is interleaved, one value per channel for each frame, and rate counts frames per second,
// not values.
struct ConversionCase {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::vector<float> input;
    std::vector<float> expected;
};

TEST(SpeechConversion, ToSixteenKilohertzMono) {
    // 48 kHz smooths over 3 samples: a ramp j becomes j - 1 (0 and 0.5 at the start) and every
    // third value is kept. 44.1 kHz smooths over 2 (j - 0.5) and steps by 2.75625 with linear
    // interpolation. 8 kHz is only interpolated, to twice the length, the last value repeated.
    std::vector<float> at_44100;
    // 100 / 2.75625 is 36.28, so 36 values come out. The first has nothing before it to smooth
    // with and stays 0; the second is 2.75625 - 0.5 = 2.25625.
    at_44100.push_back(0);
    for (int index = 1; index < 36; ++index)
        at_44100.push_back(static_cast<float>(2.75625 * index - 0.5));
    // 30 / 3 gives ten values: 0, then 2, 5, 8 up to 26. The 2 is the mean of 1, 2 and 3, the
    // window that ends at place 3.
    std::vector<float> at_48000{0};
    for (int index = 1; index < 10; ++index)
        at_48000.push_back(static_cast<float>(3 * index - 1));
    std::vector<float> stereo_48000_input;
    for (float value : ramp(30)) {
        // Left and right lie one below and one above the ramp, so their mean is the ramp and the
        // mono result is expected again. Taking one channel alone would be off by one throughout.
        stereo_48000_input.push_back(value - 1);
        stereo_48000_input.push_back(value + 1);
    }

    // In the short-frame row, 1 and 3 give 2, 5 and 7 give 6, and the lone 9 is divided by one
    // value, not by two. At 8 kHz the step is half a sample: the last output would lie at 3.5,
    // past the last input, so the 3 is repeated.
    const ConversionCase cases[] = {
        {"16 kHz mono passes through", 16'000, 1, {0.5F, -0.25F, 1.0F}, {0.5F, -0.25F, 1.0F}},
        {"16 kHz stereo averages each frame, a short last frame alone",
         16'000,
         2,
         {1, 3, 5, 7, 9},
         {2, 6, 9}},
        {"16 kHz with three channels", 16'000, 3, {0, 3, 6, 1, 1, 1}, {3, 1}},
        {"no samples", 48'000, 2, {}, {}},
        {"48 kHz mono", 48'000, 1, ramp(30), at_48000},
        {"48 kHz stereo", 48'000, 2, stereo_48000_input, at_48000},
        {"44.1 kHz mono", 44'100, 1, ramp(100), at_44100},
        {"8 kHz mono", 8'000, 1, {0, 1, 2, 3}, {0, 0.5F, 1, 1.5F, 2, 2.5F, 3, 3}},
        {"8 kHz stereo", 8'000, 2, {0, 2, 2, 4}, {1, 2, 3, 3}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto output = to_16k_mono(test.input, test.rate, test.channels);
        // The sizes have to agree before the loop below may index both vectors.
        ASSERT_EQ(output.size(), test.expected.size());
        for (std::size_t index = 0; index < output.size(); ++index)
            EXPECT_NEAR(output[index], test.expected[index], 1e-3) << "at " << index;
    }
}

TEST(SpeechConversion, TenSecondsOfSoundBecome160000Samples) {
    // 960,000 values are 480,000 stereo frames, ten seconds at 48 kHz, and a third of them is
    // 160,000. A constant must stay constant from the very first sample: dividing the short window
    // at the start by 3 would give 0.083 there instead of 0.25.
    std::vector<float> stereo(960'000, 0.25F);
    auto from_stereo = to_16k_mono(std::move(stereo), 48'000, 2);
    ASSERT_EQ(from_stereo.size(), 160'000u);
    EXPECT_TRUE(std::all_of(from_stereo.begin(), from_stereo.end(),
                            [](float value) { return std::fabs(value - 0.25F) < 1e-6F; }));
    // ⌊441,000 / 2.75625⌋
    EXPECT_EQ(to_16k_mono(std::vector<float>(441'000, 0.0F), 44'100, 1).size(), 160'000u);
}

TEST(SpeechConversion, SampleValuesAndTheLevelRecord) {
    // The type in each call picks the overload. Signed values are divided by the size of their
    // negative limit, so the lowest becomes exactly -1. Unsigned ones are centred on 32,768 first:
    // (49,152 - 32,768) / 32,768 = 0.5.
    EXPECT_EQ(sample_value(0.75F), 0.75F);
    EXPECT_EQ(sample_value(std::int16_t{-32'768}), -1.0F);
    EXPECT_EQ(sample_value(std::int16_t{16'384}), 0.5F);
    EXPECT_EQ(sample_value(std::int32_t{-2'147'483'647 - 1}), -1.0F);
    EXPECT_EQ(sample_value(std::int32_t{1'073'741'824}), 0.5F);
    EXPECT_EQ(sample_value(std::uint16_t{0}), -1.0F);
    EXPECT_EQ(sample_value(std::uint16_t{32'768}), 0.0F);
    EXPECT_EQ(sample_value(std::uint16_t{49'152}), 0.5F);

    // The numbers must be written as short as the floats allow. Widened to double first, 0.1F
    // would come out as 0.10000000149011612.
    EXPECT_EQ(platform::Json(Level{0.1F, 2.3F}).dump(), R"({"level":0.1,"seconds":2.3})");
}

// ---- recording
// -------------------------------------------------------------------------------------

// The level events recorded so far, in order.
std::vector<Level> levels(const shell::HeadlessApp& app) {
    // Also checks that the app received no other kind of event, so a stray one fails the test that
    // asked for the levels.
    std::vector<Level> found;
    for (const auto& event : app.events()) {
        EXPECT_EQ(event.name, "speech-level");
        found.push_back(
            {event.payload.at("level").get<float>(), event.payload.at("seconds").get<float>()});
    }
    return found;
}

// Without events the result is 0, which fails the comparisons with 0.5 below rather than passing
// unnoticed.
float loudest(const std::vector<Level>& events) {
    float most = 0;
    for (const auto& event : events)
        most = std::max(most, event.level);
    return most;
}

class SpeechRecording : public ::testing::Test {
protected:
    TempFolder folder;
    shell::HeadlessApp app{folder.path()};
};

TEST_F(SpeechRecording, RecordsAToneWithLevelAndClock) {
    PrivateSoundServer server({"float32le", 48'000, 2});
    ASSERT_FALSE(server.address().empty()) << server.failure();
    write_tone(folder / "tone.wav", 48'000, 2, 1.0, 0.5F);
    // The empty path means no built-in model; recording doesn't need one. Declared after the
    // server, the Speech is also destroyed before it.
    Speech speech({});

    // Taken before the start, as its counterpart is taken after the stop, so the difference is an
    // upper bound for the length of the recording.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(speech.start(app).ok());
    EXPECT_EQ(speech.is_recording().value(), true);
    ASSERT_TRUE(server.play(folder / "tone.wav"));
    // Quiet ticks after the tone.
    std::this_thread::sleep_for(400ms);
    auto samples = speech.stop_recording();
    auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(samples.ok()) << samples.error().message;
    EXPECT_EQ(speech.is_recording().value(), false);

    auto events = levels(app);
    ASSERT_GE(events.size(), 8u);
    for (std::size_t index = 1; index < events.size(); ++index)
        EXPECT_GT(events[index].seconds, events[index - 1].seconds);
    // One event a tick: never more often, and about as many as the recording had ticks.
    double span = events.back().seconds - events.front().seconds;
    EXPECT_GE(span / static_cast<double>(events.size() - 1), 0.095);
    double recorded = std::chrono::duration<double>(stopped - started).count();
    EXPECT_GE(static_cast<double>(events.size()), recorded / 0.1 * 0.5);
    EXPECT_NEAR(loudest(events), 0.5, 0.01);
    // The meter shows the latest tick and not the loudest so far, so after the quiet it is back at
    // exactly zero.
    EXPECT_EQ(events.back().level, 0.0F);

    // The sound kept holds the tone and the quiet after it, and never more than the time the
    // recording ran. (A null sink's monitor begins to deliver a moment after the stream opens.)
    double length = static_cast<double>(samples->size()) / 16'000.0;
    EXPECT_GE(length, 1.2);
    EXPECT_LE(length, recorded + 0.1);
    EXPECT_NEAR(*std::max_element(samples->begin(), samples->end()), 0.5, 0.01);
    // The first stop took the recording with it, so a second one has nothing to return.
    EXPECT_EQ(speech.stop_recording().error().message, "Not recording.");
}

// The parameter is the sample format of the server's sink, and thereby the form in which the sound
// reaches the recording.
class SpeechSinkFormat : public SpeechRecording,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(SpeechSinkFormat, RecordsTheToneAtTheSameAmplitude) {
    PrivateSoundServer server({GetParam(), 48'000, 2});
    ASSERT_FALSE(server.address().empty()) << server.failure();
    write_tone(folder / "tone.wav", 48'000, 2, 0.5, 0.5F);
    Speech speech({});
    ASSERT_TRUE(speech.start(app).ok());
    ASSERT_TRUE(server.play(folder / "tone.wav"));
    auto samples = speech.stop_recording();
    ASSERT_TRUE(samples.ok()) << samples.error().message;
    // The meter and the kept samples are checked apart. A wrong divisor for one of the formats
    // would move the peak away from 0.5, which the sound played has in all of them.
    EXPECT_NEAR(loudest(levels(app)), 0.5, 0.01);
    EXPECT_NEAR(*std::max_element(samples->begin(), samples->end()), 0.5, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Formats, SpeechSinkFormat,
                         ::testing::Values("float32le", "s16le", "s32le"));

TEST_F(SpeechRecording, RefusesAnUnsupportedFormat) {
    // The sink is set to a format that the recording refuses. The start has to fail with its name
    // in the sentence and leave no recording behind.
    PrivateSoundServer server({"u8", 16'000, 1});
    ASSERT_FALSE(server.address().empty()) << server.failure();
    Speech speech({});
    auto started = speech.start(app);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "The microphone's sound format (U8) isn't supported.");
    EXPECT_EQ(speech.is_recording().value(), false);
}

TEST_F(SpeechRecording, WithoutASoundServerThereIsNoMicrophone) {
    // The path lies in the test's own folder, where nothing creates it, so the connection fails
    // whatever sound server the computer runs.
    ScopedVariable no_server("PULSE_SERVER", "unix:" + (folder / "nothing-here").string());
    Speech speech({});
    auto started = speech.start(app);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message,
              "No microphone found. Connect one or check the sound settings.");
    EXPECT_EQ(speech.stop_recording().error().message, "Not recording.");
}

TEST_F(SpeechRecording, AServerThatNeverAnswersTimesOutTheStart) {
    // A socket that takes the connection and says nothing.
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto path = (folder / "silent").string();
    // snprintf ends the text with a zero and never writes past sun_path, whose size is small and
    // fixed.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing calls accept. The kernel completes a connection that waits in the backlog, so the
    // client gets through and then waits for a reply that never comes.
    ASSERT_EQ(listen(listener, 4), 0);
    ScopedVariable silent("PULSE_SERVER", "unix:" + path);
    {
        // A short wait keeps the test quick; the start has to give up after it by itself, as the
        // silent server won't end the connection.
        Speech speech({}, RecordingLimits{.start_wait = 300ms});
        auto started = speech.start(app);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().message,
                  "The microphone didn't start (is another app using it?).");
        EXPECT_EQ(speech.is_recording().value(), false);
    }  // the late thread is joined here
    // Closed after the block, so that the connection stays silent, and isn't broken off, for as
    // long as the Speech exists.
    close(listener);
}

TEST_F(SpeechRecording, KeepsNoMoreThanTheCapWhileTheMeterGoesOn) {
    PrivateSoundServer server({"float32le", 48'000, 2});
    ASSERT_FALSE(server.address().empty()) << server.failure();
    write_tone(folder / "tone.wav", 48'000, 2, 2.0, 0.5F);
    // The cap is one second and the tone lasts two, so sound keeps coming when nothing more is
    // kept.
    Speech speech({}, RecordingLimits{.cap_seconds = 1});
    ASSERT_TRUE(speech.start(app).ok());
    ASSERT_TRUE(server.play(folder / "tone.wav"));
    auto samples = speech.stop_recording();
    ASSERT_TRUE(samples.ok()) << samples.error().message;
    // 48,000 × 2 values kept, one second of 16 kHz mono.
    EXPECT_EQ(samples->size(), 16'000u);
    auto events = levels(app);
    // An event past 1.3 s lies well beyond the cap. A level above 0.4 there, from a tone of 0.5,
    // shows that the meter still follows the incoming sound and not the samples kept.
    bool loud_after_the_cap = std::any_of(events.begin(), events.end(), [](const Level& event) {
        return event.seconds > 1.3F && event.level > 0.4F;
    });
    EXPECT_TRUE(loud_after_the_cap);
}

// ---- writing down
// ----------------------------------------------------------------------------------

class SpeechTranscription : public ::testing::Test {
protected:
    // This sets the path and creates no file, so a test without a model in place starts from "no
    // model".
    SpeechTranscription() : builtin(folder / "resources" / "speech" / "ggml-base-q5_1.bin") {}

    std::filesystem::path better() const { return testing::better_speech_model(folder / "models"); }

    // The tiny model, or a skipped test without it.
    bool with_tiny_model() {
        // Skipping has to happen in the test itself, since GTEST_SKIP returns just from the
        // function it stands in. The result tells the caller whether to do so.
        auto model = testing::tiny_speech_model();
        if (model)
            tiny = *model;
        return model.has_value();
    }

    Result<std::string> write_down(Speech& speech, const std::vector<float>& samples) {
        // transcribe_recording gives a task, which run_task runs on the fixture's runtime and
        // waits for. The fixture's dirs decide where the better model is looked for.
        return testing::run_task(runtime, speech.transcribe_recording(samples, dirs));
    }

    std::filesystem::path loaded_path(Speech& speech) {
        // The path is copied out while the slot is held; an empty path means that no model is
        // loaded. A test that holds the slot's lock must not call this.
        return speech.model_slot()
            .with([](std::optional<LoadedModel>& loaded) {
                return loaded ? loaded->path : std::filesystem::path();
            })
            .value();
    }

    // Lends the pointer for comparison alone. The slot still owns the context, and the pointer is
    // stale once another model takes its place.
    whisper_context* loaded_context(Speech& speech) {
        return speech.model_slot()
            .with([](std::optional<LoadedModel>& loaded) {
                return loaded ? loaded->context.get() : nullptr;
            })
            .value();
    }

    // Before the runtime, whose threads take the processor from the thread that makes them.
    testing::OneProcessor one_processor;
    TempFolder folder;
    std::filesystem::path builtin;
    std::filesystem::path tiny;
    models::ModelDirs dirs{folder / "models", {}};
    platform::Runtime runtime{1, 2};
};

TEST_F(SpeechTranscription, ActivePicksTheBetterModelThenTheBuiltInOne) {
    struct Case {
        const char* name;
        bool builtin_file;
        bool better_file;
        bool builtin_known;
        std::optional<Which> expected;
    };
    const std::vector<Case> cases = {
        {"no model", false, false, true, std::nullopt},
        {"the built-in model", true, false, true, Which::BuiltIn},
        {"the better model", false, true, true, Which::Better},
        {"both: the better one", true, true, true, Which::Better},
        {"no resource folder: the built-in file is not looked for", true, false, false,
         std::nullopt},
    };
    // Both folders are cleared and made anew for each row. The files hold just a word, because
    // active goes by their presence and loads nothing.
    for (const auto& test : cases) {
        std::filesystem::remove_all(folder / "resources");
        std::filesystem::remove_all(folder / "models");
        std::filesystem::create_directories(better().parent_path());
        std::filesystem::create_directories(builtin.parent_path());
        if (test.builtin_file)
            std::ofstream(builtin) << "model";
        if (test.better_file)
            std::ofstream(better()) << "model";
        Speech speech(test.builtin_known ? builtin : std::filesystem::path());
        auto active = speech.active(dirs);
        // Checked with ASSERT because the lines below read both optionals.
        ASSERT_EQ(active.has_value(), test.expected.has_value()) << test.name;
        if (!active)
            continue;
        EXPECT_EQ(active->which, *test.expected) << test.name;
        EXPECT_EQ(active->path, *test.expected == Which::Better ? better() : builtin) << test.name;
    }

    // A folder in the better model's place is no model.
    std::filesystem::remove_all(folder / "models");
    // Creates a folder with the model's own file name. The Speech below has no built-in path to
    // fall back on, so finding a model could only mean that the folder was taken for one.
    std::filesystem::create_directories(better());
    EXPECT_FALSE(Speech(std::filesystem::path()).active(dirs).has_value());
}

TEST_F(SpeechTranscription, AQuarterSecondIsTheShortestRecordingWrittenDown) {
    Speech speech(builtin);
    // Without a model: the shorter recording is answered before a model is looked for.
    auto short_answer = write_down(speech, std::vector<float>(3'999, 0.2F));
    ASSERT_TRUE(short_answer.ok()) << short_answer.error().message;
    EXPECT_EQ(*short_answer, "");
    auto long_answer = write_down(speech, std::vector<float>(4'000, 0.2F));
    ASSERT_FALSE(long_answer.ok());
    EXPECT_EQ(long_answer.error().message, "The speech model isn't on this computer.");
    // The flag must be cleared after a failure as well, or the next recording would be refused as
    // still being written down.
    EXPECT_FALSE(speech.transcribing());

    if (!with_tiny_model())
        GTEST_SKIP() << testing::k_no_tiny_speech_model;
    // Same Speech as before: it finds the model although the file arrived after it was made, so
    // the lookup is done for each recording.
    testing::place_speech_model(tiny, builtin);
    short_answer = write_down(speech, std::vector<float>(3'999, 0.2F));
    ASSERT_TRUE(short_answer.ok());
    EXPECT_EQ(*short_answer, "");
    EXPECT_EQ(loaded_path(speech), std::filesystem::path()) << "nothing was loaded for it";
    long_answer = write_down(speech, std::vector<float>(4'000, 0.2F));
    ASSERT_TRUE(long_answer.ok()) << long_answer.error().message;
    EXPECT_EQ(loaded_path(speech), builtin);
}

TEST_F(SpeechTranscription, TwoStopsAtOnceWriteDownOnlyTheFirst) {
    if (!with_tiny_model())
        GTEST_SKIP() << testing::k_no_tiny_speech_model;
    testing::place_speech_model(tiny, builtin);
    Speech speech(builtin);
    auto samples = testing::tone_samples(1.0);

    // Declared outside the block on purpose. The destructor of a future from std::async waits for
    // its task, and the task waits for the slot, so the lock has to be released first, even when
    // an ASSERT leaves the block early.
    std::future<Result<std::string>> first;
    {
        // While the test holds the slot, the first transcription waits inside, flag set.
        auto held = speech.model_slot().lock();
        ASSERT_TRUE(held.ok());
        first = std::async(std::launch::async, [&] { return write_down(speech, samples); });
        // Waits up to 500 × 10 ms, five seconds, for the other thread to set the flag. Without
        // this the call below could be the first to arrive and would then wait for the slot that
        // this thread holds.
        for (int tries = 0; tries < 500 && !speech.transcribing(); ++tries)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(speech.transcribing());
        // Runs on the thread that holds the slot, so the refusal must come from the flag before
        // the slot is asked for; otherwise the test would hang.
        auto second = write_down(speech, samples);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().message, "Still writing down the last recording.");
    }
    auto answer = first.get();
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_FALSE(speech.transcribing());
    EXPECT_TRUE(write_down(speech, samples).ok()) << "the next stop is written down";
}

TEST_F(SpeechTranscription, TheSlotIsReusedUntilTheBetterModelGoes) {
    if (!with_tiny_model())
        GTEST_SKIP() << testing::k_no_tiny_speech_model;
    // The same tiny model is placed under both names, so the path in the slot is what tells them
    // apart.
    testing::place_speech_model(tiny, builtin);
    testing::place_speech_model(tiny, better());
    Speech speech(builtin);
    auto samples = testing::tone_samples(1.0);

    ASSERT_TRUE(write_down(speech, samples).ok());
    EXPECT_EQ(loaded_path(speech), better());
    // Remembered to compare after the second run: the same path alone wouldn't show whether the
    // model had been loaded again.
    auto* context = loaded_context(speech);
    ASSERT_TRUE(write_down(speech, samples).ok());
    EXPECT_EQ(loaded_context(speech), context) << "the loaded model was used again";

    // With the better file gone, the slot still holds its model. The next recording has to notice
    // that the active path has changed and load the built-in one.
    std::filesystem::remove(better());
    EXPECT_EQ(speech.active(dirs)->which, Which::BuiltIn);
    ASSERT_TRUE(write_down(speech, samples).ok());
    EXPECT_EQ(loaded_path(speech), builtin);
    EXPECT_NE(loaded_context(speech), context);
}

TEST_F(SpeechTranscription, A48kStereoRecordingReachesTheModelAs16kMono) {
    if (!with_tiny_model())
        GTEST_SKIP() << testing::k_no_tiny_speech_model;
    PrivateSoundServer server({"float32le", 48'000, 2});
    ASSERT_FALSE(server.address().empty()) << server.failure();
    write_tone(folder / "tone.wav", 48'000, 2, 1.0, 0.5F);
    testing::place_speech_model(tiny, better());
    shell::HeadlessApp app{folder / "app"};
    Speech speech(builtin);

    // The two halves of a stop, one after the other, as stop_and_transcribe runs them.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(speech.start(app).ok());
    ASSERT_TRUE(server.play(folder / "tone.wav"));
    auto samples = speech.stop_recording();
    double recorded =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(samples.ok()) << samples.error().message;
    // Divided by 16,000 on purpose: stereo values or 48 kHz samples passed on as they came would
    // make the length two or three times too great and break the upper limit below.
    double seconds = static_cast<double>(samples->size()) / 16'000.0;
    EXPECT_GE(seconds, 1.0);
    EXPECT_LE(seconds, recorded + 0.1);
    auto text = write_down(speech, *samples);
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(loaded_path(speech), better());

    // The whole stop: the recording, then its text.
    ASSERT_TRUE(speech.start(app).ok());
    ASSERT_TRUE(server.play(folder / "tone.wav"));
    // The same Speech records a second time, and now one task both stops the recording and writes
    // it down.
    auto whole = testing::run_task(runtime, speech.stop_and_transcribe(dirs));
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(speech.is_recording().value(), false);
    // Without a recording the first half fails and its error is passed on, so this differs from a
    // recording that is too short, which gives an empty text.
    auto again = testing::run_task(runtime, speech.stop_and_transcribe(dirs));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "Not recording.");
}

}  // namespace
}  // namespace talvoria::speech
