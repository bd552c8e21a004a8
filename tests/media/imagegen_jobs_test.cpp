#include <signal.h>

#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "media/imagegen.hpp"
#include "platform/encoding.hpp"
#include "support/engine_stand_in.hpp"
#include "support/file_size_limit.hpp"
#include "support/picture_headers.hpp"
#include "support/png_pictures.hpp"
#include "support/process_table.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::imagegen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = talvoria::platform::Json;
using testing::run_task;
using testing::ScopedVariable;

// Stream buffer iterators skip no whitespace and binary mode translates nothing, so the result can
// be compared byte for byte. A file that can't be opened gives an empty string.
std::string job_file_bytes(const fs::path& file) {
    std::ifstream input(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), {});
}

// A poll reply for a running job. In the scripts pass counts from 1 and step starts again in each
// pass, so neither number alone tells how far the whole job has come.
json in_progress(std::uint64_t pass, std::uint64_t step) {
    return {{"status", "working"}, {"preview", {{"pass", pass}, {"step", step}}}};
}

// Carries no frame_count or fps, so the answer has to fall back on the asked figures unless a test
// adds them. It holds no picture either, which is why picture jobs need a different script.
const json k_clip_result = {{"status", "completed"},
                            {"result", {{"b64_json", "Y2xpcCBieXRlcw=="}}}};

// Jobs on the stand-in engine, scripted poll by poll, with the waits shortened.
class ImageJobs : public ::testing::Test {
protected:
    // Lays out the folders before start() is called: the program under the "cpu" backend, an empty
    // ready file beside it, and a model file. The names "a", "cpu" and "model.gguf" must stay the
    // same here and in each start request.
    void SetUp() override {
        const fs::path program = engine->backend_folder("cpu") / "build" / "bin" / "sd-server";
        // copy_file doesn't create missing parent folders, so they have to exist first.
        fs::create_directories(program.parent_path());
        fs::copy_file(TALVORIA_STAND_IN_IMAGE_ENGINE, program);
        std::ofstream(engine->backend_folder("cpu") / "ready") << "";
        testing::write_model_file(dirs, "a", "model.gguf", 16);
        auto started =
            run_task(tasks, engine->start(dirs, {"a", "cpu", {{"diffusion", "model.gguf"}}}));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with an
        // engine that didn't start.
        ASSERT_TRUE(started.ok()) << started.error().message;
    }

    // Opening the file truncates it, so each call replaces the earlier script. The temporary
    // stream closes at the end of the statement, which puts the whole text on disk before the next
    // job is asked for.
    void script(const json& job) { std::ofstream(jobs) << job.dump(); }

    // Valid as it stands, so a test can change one field and know that any refusal comes from that
    // change. The fixed seed, 42, lets a test expect the same number in the answer.
    static GenerateRequest picture_request() {
        return {"a cat", "", 64, 64, 4, 7.5f, std::nullopt, 42};
    }
    static VideoRequest video_request() {
        VideoRequest request;
        request.prompt = "a cat";
        request.width = 64;
        request.height = 64;
        request.frames = 9;
        request.fps = 16;
        request.steps = 4;
        request.cfg_scale = 5;
        request.seed = 7;
        return request;
    }

    // Messages can arrive on a runtime thread while the test thread reads them, hence the lock.
    // The sink holds a pointer to the fixture, so it must not be called after the fixture is gone.
    GenerateProgressSink collect() {
        return [this](const GenerateProgress& message) {
            std::lock_guard lock(mutex);
            messages.push_back(json(message));
        };
    }
    // Blocks the calling thread until the job has succeeded or failed. A test that wants to act
    // during a job must therefore call this from another thread.
    Result<GeneratedImage> picture(GenerateRequest request = picture_request()) {
        auto generating = engine->generate(std::move(request), collect());
        return run_task(tasks, std::move(generating));
    }
    Result<GeneratedVideo> video(VideoRequest request = video_request()) {
        auto generating = engine->generate_video(std::move(request), collect());
        return run_task(tasks, std::move(generating));
    }
    // Turns both outcomes into one string, so a job that unexpectedly succeeds shows up as
    // "succeeded" in the comparison with the expected sentence.
    std::string failure_of(const Result<GeneratedImage>& answer) {
        return answer.ok() ? "succeeded" : answer.error().message;
    }

    // Each line is one create request; polls add none, so the last entry is the latest job and the
    // count tells how many jobs were sent. Before the first job the file may be missing, which
    // gives an empty list.
    std::vector<json> bodies() const {
        std::vector<json> lines;
        std::ifstream input(bodies_file);
        for (std::string line; std::getline(input, line);)
            lines.push_back(json::parse(line));
        return lines;
    }
    // Hands over the messages and leaves the list empty under the same lock, so the next call sees
    // only what came later.
    std::vector<json> taken_messages() {
        std::lock_guard lock(mutex);
        return std::exchange(messages, {});
    }
    pid_t engine_pid() const {
        std::ifstream input(record);
        std::string line;
        std::getline(input, line);
        return json::parse(line)["pid"].get<pid_t>();
    }

    // Members are built in this order and destroyed in reverse. The paths need folder, the
    // variables need the paths, and engine is created from tasks and folder, so moving a member up
    // can make it use one that doesn't exist yet.
    testing::TempFolder folder;
    fs::path jobs = folder / "jobs.json";
    fs::path bodies_file = folder / "bodies.jsonl";
    fs::path record = folder / "starts.jsonl";
    ScopedVariable jobs_variable{"TALVORIA_STAND_IN_JOBS", jobs.string()};
    ScopedVariable bodies_variable{"TALVORIA_STAND_IN_BODIES", bodies_file.string()};
    ScopedVariable record_variable{"TALVORIA_STAND_IN_RECORD", record.string()};
    platform::Runtime tasks{2, 4};
    models::ModelDirs dirs{folder / "data" / "models", {}};
    // The waits depend on each other: with a poll every 5 ms, a 400 ms stall limit leaves room for
    // up to about 80 unchanged polls. The stopping test waits 1 s, so raising job_stall to that or
    // more would make its check prove nothing.
    std::shared_ptr<ImageEngine> engine = ImageEngine::create(tasks, folder / "data",
                                                              {.ready_deadline = 5s,
                                                               .poll = 20ms,
                                                               .job_poll = 5ms,
                                                               .job_poll_timeout = 2s,
                                                               .job_stall = 400ms})
                                              .value();
    std::mutex mutex;
    std::vector<json> messages;
};

TEST_F(ImageJobs, APictureIsAskedRoundedCutToSizeAndStored) {
    // The scripted size is what 1000 by 600 becomes when each side is rounded up to a multiple of
    // 32: 32 * 32 = 1024 and 19 * 32 = 608.
    script(
        {{"polls", {{{"status", "completed"}, {"picture", {{"width", 1024}, {"height", 608}}}}}}});
    // The spaces around the prompt must reach the engine untouched. Both optional values are left
    // out, so the sampler is sent as "default" and a seed has to be chosen.
    GenerateRequest request{
        "  a cat, on the moon  ", "blurry", 1000, 600, 20, 1.0f, std::nullopt, std::nullopt};
    auto made = picture(request);
    ASSERT_TRUE(made.ok()) << made.error().message;

    const json asked = bodies().back();
    EXPECT_EQ(asked["path"], "/sdcpp/v1/img_gen");
    // The chosen seed can't be known beforehand, so it is read from the request and then expected
    // in the answer. Its upper bound is the largest signed 32-bit value.
    const std::uint32_t seed = asked["body"]["seed"].get<std::uint32_t>();
    EXPECT_LE(seed, 2'147'483'647u);
    EXPECT_EQ(asked["body"].dump(), json({{"prompt", "  a cat, on the moon  "},
                                          {"negative_prompt", "blurry"},
                                          {"width", 1024},
                                          {"height", 608},
                                          {"seed", seed},
                                          {"sample_params",
                                           {{"sample_steps", 20},
                                            {"sample_method", "default"},
                                            {"guidance", {{"txt_cfg", 1.0}}}}},
                                          {"output_format", "png"},
                                          {"preview", "proj"},
                                          {"preview_interval", 1}})
                                        .dump());

    // The answer gives the asked 1000 by 600, not the rounded size that the engine drew.
    EXPECT_EQ(json(*made).dump(),
              json({{"id", made->id}, {"width", 1000}, {"height", 600}, {"seed", seed}}).dump());
    // The stand-in's pattern shows where the cut fell: red is x, green is y (modulo 256).
    const auto stored = testing::rgb8_pixels(job_file_bytes(*engine->image_path(made->id)));
    ASSERT_EQ(stored.width, 1000u);
    ASSERT_EQ(stored.height, 600u);
    // The cut is centred: (1024 - 1000) / 2 = 12 columns go from the left and (608 - 600) / 2 = 4
    // rows from the top, so the first kept pixel was at x 12, y 4.
    EXPECT_EQ(stored.at(0, 0)[0], 12);
    EXPECT_EQ(stored.at(0, 0)[1], 4);
    // The last kept pixel was at x 12 + 999 = 1011 and y 4 + 599 = 603, which the pattern stores
    // as 243 and 91. Checking both corners shows that the picture was cut and not scaled.
    EXPECT_EQ(stored.at(999, 599)[0], 1011 % 256);
    EXPECT_EQ(stored.at(999, 599)[1], 603 % 256);
    EXPECT_TRUE(taken_messages().empty()) << "the job completed at the first poll";
}

TEST_F(ImageJobs, APictureSmallerThanAskedIsStoredAndAnsweredAtItsOwnSize) {
    // The returned height, 64, is below the asked 80, so a cut to 80 by 80 isn't possible. The
    // width alone would have allowed one, yet the picture is kept whole.
    script({{"polls", {{{"status", "completed"}, {"picture", {{"width", 96}, {"height", 64}}}}}}});
    GenerateRequest request = picture_request();
    request.width = 80;
    request.height = 80;
    auto made = picture(request);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(made->width, 96u);
    EXPECT_EQ(made->height, 64u);
    EXPECT_EQ(made->seed, 42u);
    // The size is read from the stored file as well, so the answer and the picture on disk can't
    // disagree unnoticed.
    EXPECT_EQ(png_size(platform::Bytes([&] {
                  auto bytes = job_file_bytes(*engine->image_path(made->id));
                  return platform::Bytes(bytes.begin(), bytes.end());
              }())),
              (PictureSize{96, 64}));
}

TEST_F(ImageJobs, AClipIsAskedAsGivenAndWrittenWithTheEnginesFigures) {
    // The start picture has to be added first, because a video request names it by the id that
    // add_image returns.
    const std::string start = testing::png_picture(64, 64, {"RGB", PNG_COLOR_TYPE_RGB, 8});
    platform::Bytes start_png(start.begin(), start.end());
    auto adding = engine->add_image(std::move(start_png));
    auto stored = run_task(tasks, std::move(adding));
    ASSERT_TRUE(stored.ok());

    json result = k_clip_result;
    // 33 frames at 24 fps differ from the asked 9 at 16, so the answer shows which figures were
    // used.
    result["result"]["frame_count"] = 33;
    result["result"]["fps"] = 24;
    script({{"polls", {result}}});
    VideoRequest request = video_request();
    // The same size as in the picture test, but a clip's size goes to the engine unrounded and
    // comes back unchanged.
    request.width = 1000;
    request.height = 600;
    request.flow_shift = 3.0f;
    request.sample_method = "euler_a";
    request.high_noise = HighNoise{8, 3.5f};
    request.from_picture = *stored;
    auto made = video(request);
    ASSERT_TRUE(made.ok()) << made.error().message;

    const json asked = bodies().back();
    EXPECT_EQ(asked["path"], "/sdcpp/v1/vid_gen");
    // The high-noise pass has its own steps and guidance but shares the sampler, while flow_shift
    // is sent for the main pass alone. The start picture travels inside the request as base64 of
    // the very bytes that were added.
    EXPECT_EQ(asked["body"].dump(), json({{"prompt", "a cat"},
                                          {"negative_prompt", ""},
                                          {"width", 1000},
                                          {"height", 600},
                                          {"seed", 7},
                                          {"video_frames", 9},
                                          {"fps", 16},
                                          {"sample_params",
                                           {{"sample_steps", 4},
                                            {"sample_method", "euler_a"},
                                            {"guidance", {{"txt_cfg", 5.0}}},
                                            {"flow_shift", 3.0}}},
                                          {"output_format", "webm"},
                                          {"preview", "proj"},
                                          {"preview_interval", 1},
                                          {"high_noise_sample_params",
                                           {{"sample_steps", 8},
                                            {"sample_method", "euler_a"},
                                            {"guidance", {{"txt_cfg", 3.5}}}}},
                                          {"init_image", platform::base64_encode(start)}})
                                        .dump());
    EXPECT_EQ(json(*made).dump(), json({{"id", made->id},
                                        {"width", 1000},
                                        {"height", 600},
                                        {"frames", 33},
                                        {"fps", 24},
                                        {"seed", 7}})
                                      .dump());
    EXPECT_EQ(job_file_bytes(engine->videos_folder() / (made->id + ".webm")), "clip bytes");
    EXPECT_EQ(engine->video_path(made->id), engine->videos_folder() / (made->id + ".webm"));

    // Without the engine's figures the asked ones stand.
    script({{"polls", {k_clip_result}}});
    made = video();
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(made->frames, 9u);
    EXPECT_EQ(made->fps, 16u);
}

TEST_F(ImageJobs, AClipWhoseWriteFailsHalfWayLeavesNoFile) {
    // Four times the 64 KiB limit set below, so the write begins normally and fails part of the
    // way through.
    const std::string clip(256 * 1024, 'c');
    script(
        {{"polls",
          {{{"status", "completed"}, {"result", {{"b64_json", platform::base64_encode(clip)}}}}}}});
    // An optional lets the result be made inside the block and examined after it, when the limit
    // no longer applies.
    std::optional<Result<GeneratedVideo>> refused;
    {
        testing::FileSizeLimit limit(64 * 1024);
        refused = video();
    }
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->error().message, "Could not save the video: File too large");
    EXPECT_TRUE(fs::is_empty(engine->videos_folder())) << "no partial clip and no part is left";

    // The same script succeeds once the limit is gone, so the earlier failure leaves nothing
    // behind that blocks a later save.
    auto made = video();
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(job_file_bytes(*engine->video_path(made->id)), clip);
    // A default-made directory_iterator marks the end, so the distance is the number of entries:
    // the clip and no temporary part beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(engine->videos_folder()), {}), 1);
}

TEST_F(ImageJobs, LimitsAndSamplers) {
    using Change = std::function<void(GenerateRequest&, VideoRequest&)>;
    // One change is applied to both kinds of request, and each kind has its own expected message.
    // Changes to frames, fps or the start picture touch only the clip, so the picture job must
    // still succeed in those rows.
    struct Case {
        const char* name;
        Change change;
        std::string picture;  // empty: accepted
        std::string video;
    };
    const std::string k_picture = "invalid image request";
    const std::string k_video = "invalid video request";
    const std::string k_sampler = "invalid request";
    // Most limits are tested on both sides of the edge: sizes run from 64 to 2048, steps stop at
    // 100, frames at 241 and fps at 60. Sampler names may have up to 32 characters, which
    // "dpm++2m_" reaches with 8 + 24.
    const Case cases[] = {
        {"smallest and largest",
         [](auto& p, auto& v) {
             p.width = v.width = 64;
             p.height = v.height = 2048;
         },
         "", ""},
        {"63 wide", [](auto& p, auto& v) { p.width = v.width = 63; }, k_picture, k_video},
        {"2049 high", [](auto& p, auto& v) { p.height = v.height = 2049; }, k_picture, k_video},
        {"no steps", [](auto& p, auto& v) { p.steps = v.steps = 0; }, k_picture, k_video},
        {"101 steps", [](auto& p, auto& v) { p.steps = v.steps = 101; }, k_picture, k_video},
        {"100 steps", [](auto& p, auto& v) { p.steps = v.steps = 100; }, "", ""},
        {"blank prompt", [](auto& p, auto& v) { p.prompt = v.prompt = " \t\n "; }, k_picture,
         k_video},
        {"241 frames at 60 fps",
         [](auto&, auto& v) {
             v.frames = 241;
             v.fps = 60;
         },
         "", ""},
        {"242 frames", [](auto&, auto& v) { v.frames = 242; }, "", k_video},
        {"61 fps", [](auto&, auto& v) { v.fps = 61; }, "", k_video},
        {"no frames", [](auto&, auto& v) { v.frames = 0; }, "", k_video},
        {"sampler euler", [](auto& p, auto& v) { p.sample_method = v.sample_method = "euler"; }, "",
         ""},
        {"sampler of 32",
         [](auto& p, auto& v) {
             p.sample_method = v.sample_method = "dpm++2m_" + std::string(24, 'x');
         },
         "", ""},
        {"sampler of 33",
         [](auto& p, auto& v) { p.sample_method = v.sample_method = std::string(33, 'x'); },
         k_sampler, k_sampler},
        {"empty sampler", [](auto& p, auto& v) { p.sample_method = v.sample_method = ""; },
         k_sampler, k_sampler},
        {"hyphenated sampler",
         [](auto& p, auto& v) { p.sample_method = v.sample_method = "dpm-2"; }, k_sampler,
         k_sampler},
        {"picture to start from", [](auto&, auto& v) { v.from_picture = std::string(23, 'a'); }, "",
         "That picture wasn't found"},
        {"missing picture", [](auto&, auto& v) { v.from_picture = std::string(24, 'a'); }, "",
         "That picture wasn't found"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        script({{"polls", {k_clip_result}}});
        GenerateRequest picture_asked = picture_request();
        VideoRequest video_asked = video_request();
        test.change(picture_asked, video_asked);
        // Counted before both jobs, because the check at the end of the round covers the two
        // together.
        const std::size_t asked_before = bodies().size();
        auto video_made = video(video_asked);
        EXPECT_EQ(video_made.ok() ? "" : video_made.error().message, test.video);
        script({});
        auto picture_made = picture(picture_asked);
        EXPECT_EQ(picture_made.ok() ? "" : picture_made.error().message, test.picture);
        // An empty expected message means accepted, so a round adds 0, 1 or 2 request bodies. This
        // proves that a refusal comes before anything is sent, not from the engine.
        const std::size_t accepted = (test.video.empty() ? 1 : 0) + (test.picture.empty() ? 1 : 0);
        EXPECT_EQ(bodies().size(), asked_before + accepted)
            << "a refused request reaches no engine";
    }
    // The sampler rule has its own function too.
    EXPECT_TRUE(valid_sampler("a+b_C9"));
    EXPECT_FALSE(valid_sampler("a b"));
}

TEST_F(ImageJobs, ProgressAddsPassesAndSpeaksOnlyWhenTheShownStepChanges) {
    // The headers alone are enough for a preview: its declared size and its type are found there,
    // and the base64 text is passed on as it came.
    const std::string png_preview = platform::base64_encode(testing::png_header(64, 48));
    const std::string jpeg_preview = platform::base64_encode(testing::jpeg_header(64, 48));
    json step4 = in_progress(1, 4);
    step4["preview"]["b64_json"] = png_preview;
    json step8 = in_progress(1, 8);
    step8["preview"]["b64_json"] = jpeg_preview;
    // A preview that declares more pixels than the page decodes is left out; the step still shows.
    json step11 = in_progress(2, 3);
    step11["preview"]["b64_json"] = platform::base64_encode(testing::png_header(16384, 16384));
    // Eleven polls give four messages. Step 0 of the first pass says nothing, repeats of step 4
    // are silent with or without a preview, and step 0 of the second pass still counts as 8, which
    // was already shown.
    script({{"polls",
             {{{"status", "queued"}},
              in_progress(1, 0),
              step4,
              step4,
              in_progress(1, 4),
              step8,
              in_progress(2, 0),
              step11,
              in_progress(2, 3),
              in_progress(2, 12),
              k_clip_result}}});
    VideoRequest request = video_request();
    // The high-noise pass runs first, so the total is 8 + 10 = 18 and step 3 of the second pass
    // shows as 8 + 3 = 11. Its step 12 would give 20, which is held at 18.
    request.steps = 10;
    request.high_noise = HighNoise{8, 1.0f};
    auto made = video(request);
    ASSERT_TRUE(made.ok()) << made.error().message;
    const std::vector<json> expected = {
        {{"step", 4}, {"totalSteps", 18}, {"preview", "data:image/png;base64," + png_preview}},
        {{"step", 8}, {"totalSteps", 18}, {"preview", "data:image/jpeg;base64," + jpeg_preview}},
        {{"step", 11}, {"totalSteps", 18}, {"preview", nullptr}},
        {{"step", 18}, {"totalSteps", 18}, {"preview", nullptr}},
    };
    auto seen = taken_messages();
    ASSERT_EQ(seen.size(), expected.size()) << json(seen).dump();
    for (std::size_t index = 0; index < seen.size(); ++index)
        EXPECT_EQ(seen[index].dump(), expected[index].dump());
}

TEST_F(ImageJobs, EnginesRefusalsAndFailuresAreSentences) {
    const json working = in_progress(1, 1);
    struct Case {
        const char* name;
        json job;
        std::string sentence;
    };
    // "create" scripts the reply to the request itself and "polls" the replies after it. The
    // engine's reason is taken from a text or from an object's message; anything else, such as the
    // number 5, becomes "unknown error". The id must be a string that can stand in the poll path,
    // so "../other" and 7 are refused.
    const Case cases[] = {
        {"failed with a text",
         {{"polls", {working, {{"status", "failed"}, {"error", "out of memory"}}}}},
         "The picture couldn't be made: out of memory"},
        {"failed with a message object",
         {{"polls", {{{"status", "failed"}, {"error", {{"message", "the model broke"}}}}}}},
         "The picture couldn't be made: the model broke"},
        {"cancelled without a message",
         {{"polls", {{{"status", "cancelled"}, {"error", 5}}}}},
         "The picture couldn't be made: unknown error"},
        {"failed without anything",
         {{"polls", {{{"status", "failed"}}}}},
         "The picture couldn't be made: unknown error"},
        {"create not JSON", {{"create", "<html>busy</html>"}}, "error decoding response body"},
        {"poll not JSON", {{"polls", {working, "not json"}}}, "error decoding response body"},
        {"unusable id",
         {{"create", {{"id", "../other"}}}},
         "The image engine didn't accept the request"},
        {"numeric id", {{"create", {{"id", 7}}}}, "The image engine didn't accept the request"},
        {"no id", {{"create", json::object()}}, "The image engine didn't accept the request"},
        {"stalled",
         {{"polls", {working}}},
         "The picture couldn't be made: the image engine stopped making progress. Try again, or "
         "with fewer steps."},
        {"no picture",
         {{"polls", {{{"status", "completed"}, {"result", {{"images", json::array()}}}}}}},
         "The image engine returned no picture"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        script(test.job);
        EXPECT_EQ(failure_of(picture()), test.sentence);
    }
    // An empty id passes, and the polls then go to "jobs/".
    script({{"create", {{"id", ""}}}});
    EXPECT_EQ(failure_of(picture()), "succeeded");

    struct Unreadable {
        std::string b64;
        std::string starts;
    };
    const Unreadable unreadable[] = {
        {"@@@", ""},
        {"bm90IGEgcG5n", "The image engine returned an unreadable picture: "},
    };
    // Only the opening words are compared, since the rest of the sentence isn't fixed here. The
    // check against "succeeded" is what both rows must pass in full.
    for (const auto& [b64, starts] : unreadable) {
        script({{"polls",
                 {{{"status", "completed"}, {"result", {{"images", {{{"b64_json", b64}}}}}}}}}});
        const std::string sentence = failure_of(picture());
        EXPECT_NE(sentence, "succeeded") << b64;
        EXPECT_TRUE(sentence.starts_with(starts)) << sentence;
    }
    script({{"polls", {{{"status", "completed"}, {"result", {{"b64_json", 5}}}}}}});
    auto no_clip = video();
    ASSERT_FALSE(no_clip.ok());
    EXPECT_EQ(no_clip.error().message, "The image engine returned no video");
    // The folder doesn't even exist, as no clip in this test got as far as being saved.
    EXPECT_FALSE(fs::exists(engine->videos_folder())) << "a failed job leaves no file";
}

TEST_F(ImageJobs, StoppingOrLosingTheEngineEndsTheJob) {
    // A change of status alone is progress: these polls never stall.
    json alternating = json::array();
    // At 5 ms or more between polls, 2000 of them last at least 10 s, so the job can't run out of
    // script during the 1 s wait.
    for (int poll = 0; poll < 2000; ++poll)
        alternating.push_back(poll % 2 == 0
                                  ? in_progress(1, 1)
                                  : json{{"status", "sampling"}, {"preview", {{"step", 1}}}});
    script({{"polls", alternating}});
    // picture() blocks until its job ends, so it runs on another thread and leaves this one free
    // to stop the engine.
    auto stopped = std::async(std::launch::async, [this] { return picture(); });
    EXPECT_EQ(stopped.wait_for(1s), std::future_status::timeout)
        << "the job runs past its stall limit";
    run_task(tasks, engine->stop());
    // The job already running gets its own sentence, while jobs asked for after the stop are told
    // that the engine isn't running.
    EXPECT_EQ(failure_of(stopped.get()), "Image generation was stopped.");
    EXPECT_EQ(failure_of(picture()), "The image engine isn't running");
    EXPECT_EQ(video().error().message, "The image engine isn't running");

    ASSERT_TRUE(
        run_task(tasks, engine->start(dirs, {"a", "cpu", {{"diffusion", "model.gguf"}}})).ok());
    script({{"polls", {in_progress(1, 1), "die"}}});
    EXPECT_EQ(failure_of(picture()),
              "The image engine stopped while drawing (the system stopped it, most likely because "
              "the computer ran out of memory: close other apps, or pick a smaller model or "
              "context size).");
    // The engine isn't started again by itself: after the loss, a new job is refused until start()
    // is called.
    EXPECT_EQ(failure_of(picture()), "The image engine isn't running");
}

}  // namespace
}  // namespace talvoria::imagegen
