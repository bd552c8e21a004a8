/*
 * Checks how speech segments become one clean line, when the processor is refused, and how one
 * slot keeps a loaded model across calls to transcribe. The cleaning and processor checks need no
 * model. The slot tests run the real library on two seconds of generated tone and are skipped when
 * no tiny model is available. They share a fixture that places the model at two paths, and they
 * judge reuse, replacement or survival by comparing the path and context pointer the slot holds
 * before and after a call.
 */
#include "media/transcription.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/logging.hpp"
#include "platform/text.hpp"
#include "support/speech_models.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::speech {
namespace {

using testing::TempFolder;

// One row of the cleaning table; the name is printed when the row fails, so it says which rule
// broke.
struct CleanCase {
    const char* name;
    std::vector<std::string> segments;
    std::string expected;
};

TEST(SpeechTranscript, CleansTheSegmentsIntoOneLine) {
    // Bracket depth is one count carried over the joined segments. In " (a [b) c] d" it goes 1, 2,
    // 1, 0, so only "d" is left. In the unclosed case it is still 1 when " more" begins, so that
    // segment is dropped too. In the segment that is not UTF-8, the byte \x28 is itself an opening
    // bracket; " end" survives because the whole segment is left out before brackets are counted.
    const std::vector<CleanCase> cases = {
        {"segments joined as they are, a bracketed tag dropped",
         {" Hello there.", " [BLANK_AUDIO]"},
         "Hello there."},
        {"only a tag: nothing", {" [BLANK_AUDIO]"}, ""},
        {"no segments", {}, ""},
        {"both kinds of bracket", {" Okay (laughs) let's go [music] now"}, "Okay let's go now"},
        {"a closing bracket with nothing open stays", {" a) b"}, "a) b"},
        {"one depth for both kinds", {" (a [b) c] d"}, "d"},
        {"nested brackets", {" keep [drop (drop) drop] keep"}, "keep keep"},
        {"an unclosed bracket drops the rest", {" start [never closed", " more"}, "start"},
        {"segments without spaces join into one word", {" half", "way"}, "halfway"},
        {"a segment that is not UTF-8 is left out",
         {" good", std::string(" \xC3\x28", 3), " end"},
         "good end"},
        {"white space of other scripts",
         {"\u3000Guten\u00A0Tag\u2003und\u2028Gr\u00FC\u00DFe\u205F\t\n"},
         "Guten Tag und Gr\u00FC\u00DFe"},
        {"characters of other scripts inside and outside brackets",
         {" \u65E5\u672C (\u97F3\u697D) \u8A9E"},
         "\u65E5\u672C \u8A9E"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(clean_transcript(test.segments), test.expected) << test.name;
}

// ---- the processor the library runs on

TEST(SpeechLibraryProcessor, RefusesAProcessorWithoutAnyOfTheLibrarysInstructionSets) {
    EXPECT_TRUE(speech_library_runs([](std::string_view) { return true; }).ok());
    for (std::string_view lacking : k_speech_library_instructions) {
        SCOPED_TRACE(lacking);
        // Answers no for a single name and yes for the others, so a refusal proves that this one
        // instruction set is required by itself.
        auto refused = speech_library_runs([&](std::string_view name) { return name != lacking; });
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, "Dictation needs a processor with AVX2.");
    }
    // The machines that run these tests have them all, so each name is one the real check reads
    // (a name it did not know would answer no).
    for (std::string_view instruction : k_speech_library_instructions)
        EXPECT_TRUE(processor_has(instruction)) << instruction;
    // Shows that the real check does not simply say yes to whatever name it is given.
    EXPECT_FALSE(processor_has("avx512f"));
    EXPECT_TRUE(speech_library_runs().ok());
}

// ---- the real library with the tiny model
// --------------------------------------------------------

class SpeechModelSlot : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also keeps the test body from running, so no test sees the paths below
        // unset.
        auto model = testing::tiny_speech_model();
        if (!model)
            GTEST_SKIP() << testing::k_no_tiny_speech_model;
        tiny = *model;
        // Same model, two paths: a reload between them can only come from the path, not from
        // different contents.
        first = folder / "first" / "model.bin";
        second = folder / "second" / "model.bin";
        testing::place_speech_model(tiny, first);
        testing::place_speech_model(tiny, second);
    }

    // The loaded model's path and context, or nothing.
    std::pair<std::filesystem::path, whisper_context*> held() {
        // The slot's model keeps ownership of the context; the raw pointer is handed out only to
        // be compared. An empty slot gives an empty path and a null pointer.
        return slot
            .with([](std::optional<LoadedModel>& loaded) {
                if (!loaded)
                    return std::pair<std::filesystem::path, whisper_context*>();
                return std::pair(loaded->path, loaded->context.get());
            })
            .value();
    }

    testing::OneProcessor one_processor;
    TempFolder folder;
    std::filesystem::path tiny;
    std::filesystem::path first;
    std::filesystem::path second;
    // Starts empty, and each test gets its own fixture, so the first transcribe in a test has to
    // load.
    ModelSlot slot{std::nullopt, "busy"};
    std::vector<float> samples = testing::tone_samples(2.0);
};

TEST_F(SpeechModelSlot, LoadsOnceReusesAndReplacesForAnotherFile) {
    auto text = transcribe(slot, first, samples);
    ASSERT_TRUE(text.ok()) << text.error().message;
    // The tiny model's words are nonsense, but they come back cleaned.
    EXPECT_EQ(*text, platform::collapse_white_space(*text));
    auto [path, context] = held();
    EXPECT_EQ(path, first);
    ASSERT_NE(context, nullptr);

    // The same file through another spelling of its path is the model already loaded: a new
    // load would have made a second context before releasing the first.
    auto again = transcribe(slot, folder.path().string() + "//first/model.bin", samples);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(held().second, context);
    EXPECT_EQ(*again, *text) << "the same sound and model write the same text";

    auto other = transcribe(slot, second, samples);
    ASSERT_TRUE(other.ok()) << other.error().message;
    EXPECT_EQ(held().first, second);
    // A differing address is reliable evidence only because the new context is made while the old
    // one still exists; freed memory could otherwise be reused at the same address.
    EXPECT_NE(held().second, context);
}

TEST_F(SpeechModelSlot, LoadsTheModelWithFlashAttentionOff) {
    // The library says at each load whether flash attention is on, in a line of its log, which
    // the app keeps among its debug records (the app's log takes them; a test's, by default, not).
    auto target = logging::logger("talvoria_lib::speech");
    auto seen = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    seen->set_pattern("%v");
    const auto level = target->level();
    target->set_level(spdlog::level::debug);
    // Swaps the sinks for the ring buffer alone and keeps the old ones to put back.
    auto outputs = std::exchange(target->sinks(), {seen});
    auto text = transcribe(slot, first, samples);
    // Sinks and level are restored before the ASSERT, because a failed ASSERT leaves the test at
    // once and later tests would log into this buffer.
    target->sinks() = std::move(outputs);
    target->set_level(level);
    ASSERT_TRUE(text.ok()) << text.error().message;

    std::vector<std::string> said;
    const std::regex flash("flash attn = (\\d+)");
    for (const auto& line : seen->last_formatted()) {
        std::smatch found;
        if (std::regex_search(line, found, flash))
            said.push_back(found[1]);
    }
    // Comparing the whole list checks two things: the line appeared exactly once, so there was one
    // load, and its value was 0.
    EXPECT_EQ(said, std::vector<std::string>{"0"});
}

TEST_F(SpeechModelSlot, AFileThatDoesNotLoadKeepsTheModelItHad) {
    ASSERT_TRUE(transcribe(slot, first, samples).ok());
    auto before = held();

    auto size = std::filesystem::file_size(tiny);
    auto truncated = folder / "truncated.bin";
    testing::place_speech_model(tiny, truncated);
    // Half the file keeps a genuine beginning, so the load has to notice that the data ends early.
    std::filesystem::resize_file(truncated, size / 2);
    auto text_file = folder / "notes.bin";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loop reads it.
    std::ofstream(text_file) << "These are notes, not a speech model.\n";

    for (const auto& broken : {truncated, text_file, folder / "missing.bin"}) {
        auto answer = transcribe(slot, broken, samples);
        ASSERT_FALSE(answer.ok()) << broken;
        EXPECT_TRUE(answer.error().message.starts_with("Couldn't load the speech model: "))
            << answer.error().message;
        // Longer than the bare prefix, so some reason must follow it.
        EXPECT_GT(answer.error().message.size(),
                  std::string("Couldn't load the speech model: ").size());
        // Both path and context must match, which rules out a reload of the first file as well as
        // an emptied slot.
        EXPECT_EQ(held(), before) << broken;
    }
    EXPECT_TRUE(transcribe(slot, first, samples).ok()) << "the kept model still writes";
}

}  // namespace
}  // namespace talvoria::speech
