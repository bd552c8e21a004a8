// The generation jobs of the image engine: a picture or a clip is asked of the running engine's
// job API, followed by polling with progress and previews, and stored once it is complete.

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "media/imagegen.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/picture.hpp"
#include "platform/text.hpp"

namespace talvoria::imagegen {

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using platform::Json;

// The engine's answer to a new job is its id; a finished job's report carries the pictures or
// the video frames themselves, encoded in the JSON.
constexpr std::uint64_t k_created_answer_limit = 1 << 20;
// 512 MiB, computed in 64 bits. It has to be this much larger than the limit above because a
// finished report holds the whole picture or clip as base64, which takes four characters for every
// three bytes.
constexpr std::uint64_t k_job_report_limit = 512ull << 20;
constexpr std::uint32_t k_smallest_side = 64;
// 2048 is itself a multiple of 32, so rounding an allowed side up in `engine_side` never goes past
// this limit.
constexpr std::uint32_t k_largest_side = 2048;
constexpr std::uint32_t k_most_steps = 100;
constexpr std::uint32_t k_most_frames = 241;
constexpr std::uint32_t k_most_fps = 60;
constexpr std::size_t k_longest_sampler = 32;
constexpr std::string_view k_not_running = "The image engine isn't running";
// What a job says when its engine was stopped under it (the user cancelled).
constexpr std::string_view k_stopped = "Image generation was stopped.";
// The HTTP client's words for an answer whose body is not the JSON it should be.
constexpr std::string_view k_not_json_answer = "error decoding response body";

// Both ends are allowed: 64 and 2048 pass, 63 and 2049 don't.
bool side_in_range(std::uint32_t side) {
    return side >= k_smallest_side && side <= k_largest_side;
}

// A prompt of nothing but white space counts as none. The trimmed text is used for this test only;
// the engine is sent the prompt as it was written.
bool prompt_given(std::string_view prompt) {
    return !platform::trim_white_space(prompt).empty();
}

// The sampler name sent to the engine, or nothing when the name is refused.
std::optional<std::string> sampler_name(const std::optional<std::string>& given) {
    // No name and a refused name are kept apart: the first becomes "default", and only the second
    // gives nothing, which the callers answer with an error. An empty string counts as a refused
    // name.
    if (!given)
        return std::string("default");
    if (!valid_sampler(*given))
        return std::nullopt;
    return *given;
}

// A fresh seed the engine takes as a positive 32-bit number.
std::uint32_t random_seed() {
    const platform::Bytes bytes = platform::random_bytes(4);
    std::uint32_t value = 0;
    // The four bytes are joined with the first as the highest, which fills all 32 bits.
    for (std::uint8_t byte : bytes)
        value = (value << 8) | byte;
    // Dropping one bit keeps the seed below 2^31, so it also fits a signed 32-bit number: four
    // bytes of 255 give 4294967295, and the shift makes that 2147483647.
    return value >> 1;
}

// The engine draws in multiples of 32 pixels; the picture is cut to the asked size afterwards.
std::uint32_t engine_side(std::uint32_t side) {
    // Adding 31 before the whole-number division rounds up: 500 gives 531 / 32 = 16, so 512, while
    // 512 gives 543 / 32 = 16 and stays 512. Rounding down would leave too few pixels to cut the
    // asked size from.
    return std::min<std::uint32_t>((side + 31) / 32 * 32, k_largest_side);
}

Json guidance(float cfg_scale) {
    return Json{{"txt_cfg", static_cast<double>(cfg_scale)}};
}

// The id comes from the engine's answer and becomes the last part of the polling URL. Without
// slashes, dots, question marks or percent signs it can't change which path is asked for.
bool acceptable_job_id(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char character) {
        return platform::is_ascii_letter_or_digit(character) || character == '_';
    });
}

std::optional<std::uint64_t> unsigned_at(const Json& value, const char* pointer) {
    const Json::json_pointer at(pointer);
    // `contains` is asked first because `at` throws when the pointer leads nowhere.
    if (!value.contains(at))
        return std::nullopt;
    const Json& found = value.at(at);
    // A negative number, a fraction or a number given as text counts as missing, so callers fall
    // back to their default instead of converting it.
    if (!found.is_number_unsigned())
        return std::nullopt;
    return found.get<std::uint64_t>();
}

// The pointer returned leads into `value` itself, which spares a copy of what may be many
// megabytes of base64. It holds only while that document lives unchanged, so callers keep the
// parsed report in a local for as long as they use it.
const std::string* text_at(const Json& value, const char* pointer) {
    const Json::json_pointer at(pointer);
    if (!value.contains(at) || !value.at(at).is_string())
        return nullptr;
    return value.at(at).get_ptr<const std::string*>();
}

// The picture so far as a data address; nothing when it cannot be read or asks for more than the
// page decodes, and the bar then goes on without a picture.
std::optional<std::string> preview_url(const std::string& base64) {
    // The decoded bytes serve only for the check; the address returned is built from the base64
    // text as it came.
    auto bytes = platform::base64_decode(base64);
    if (!bytes || platform::check_picture(*bytes))
        return std::nullopt;
    // The kind is told from the start of the encoded text: base64 of a JPEG begins with these four
    // characters, and everything else is labelled PNG.
    const std::string_view media = base64.starts_with("/9j/") ? "image/jpeg" : "image/png";
    return fmt::format("data:{};base64,{}", media, base64);
}

// What a poll of an ended job says went wrong.
std::string job_failure(const Json& poll) {
    // `error` may be the text itself or an object with a `message`, so both shapes are tried
    // before falling back to a fixed phrase.
    if (const std::string* error = text_at(poll, "/error"))
        return *error;
    if (const std::string* message = text_at(poll, "/error/message"))
        return *message;
    return "unknown error";
}

// The number is read at double precision and then narrowed, so a value such as 7.1 becomes the
// nearest float. What isn't a number is passed on as the reader's error.
Result<float> read_float(const Json& value) {
    auto number = platform::read_json<double>(value);
    if (!number.ok())
        return std::move(number).error();
    return static_cast<float>(*number);
}

// The engine's request for a clip, with the high-noise pass's sampling when the model has one.
Json video_body(const VideoRequest& request, const std::string& sampler, std::uint32_t seed) {
    Json body = Json::object();
    body["prompt"] = request.prompt;
    body["negative_prompt"] = request.negative_prompt;
    // The sides go out as asked, without the rounding that pictures get from `engine_side`, since
    // no crop follows for a clip.
    body["width"] = request.width;
    body["height"] = request.height;
    body["seed"] = seed;
    body["video_frames"] = request.frames;
    body["fps"] = request.fps;
    // A braced list of pairs that each begin with a string becomes a JSON object here, not an
    // array.
    Json sample_params = {{"sample_steps", request.steps},
                          {"sample_method", sampler},
                          {"guidance", guidance(request.cfg_scale)}};
    // The key is left out altogether when no shift was given, rather than sent as null.
    if (request.flow_shift)
        sample_params["flow_shift"] = static_cast<double>(*request.flow_shift);
    body["sample_params"] = std::move(sample_params);
    body["output_format"] = "webm";
    body["preview"] = "proj";
    body["preview_interval"] = 1;
    // Both passes use the same sampler; only the steps and the guidance differ. `run_job` later
    // adds up the steps of the two passes for the progress bar.
    if (request.high_noise)
        body["high_noise_sample_params"] = {{"sample_steps", request.high_noise->steps},
                                            {"sample_method", sampler},
                                            {"guidance", guidance(request.high_noise->cfg_scale)}};
    return body;
}

}  // namespace

// At most 32 characters: ASCII letters, digits, "+" and "_". So "euler_a" passes, while an empty
// name or one with a space or a hyphen doesn't.
bool valid_sampler(std::string_view name) {
    return !name.empty() && name.size() <= k_longest_sampler &&
           std::all_of(name.begin(), name.end(), [](char character) {
               return platform::is_ascii_letter_or_digit(character) || character == '+' ||
                      character == '_';
           });
}

// The second parameter carries no data: overloads can't differ by their return type alone, so the
// tag picks the record to read. Only the shape of the JSON is dealt with here; the ranges of sides
// and steps are checked in `generate`.
Result<GenerateRequest> read_record(const Json& value, std::type_identity<GenerateRequest>) {
    const auto fields = TRY(platform::JsonFields::of(value, "GenerateRequest"));
    GenerateRequest request;
    request.prompt = TRY(fields.required<std::string>("prompt"));
    TRY(fields.defaulted("negativePrompt", request.negative_prompt));
    request.width = TRY(fields.required<std::uint32_t>("width"));
    request.height = TRY(fields.required<std::uint32_t>("height"));
    request.steps = TRY(fields.required<std::uint32_t>("steps"));
    // Taken as raw JSON first, so that the narrowing to float happens in one place, `read_float`.
    request.cfg_scale = TRY(read_float(TRY(fields.required<Json>("cfgScale"))));
    request.sample_method = TRY(fields.optional<std::string>("sampleMethod"));
    request.seed = TRY(fields.optional<std::uint32_t>("seed"));
    return request;
}

Result<HighNoise> read_record(const Json& value, std::type_identity<HighNoise>) {
    const auto fields = TRY(platform::JsonFields::of(value, "HighNoise"));
    HighNoise stage;
    stage.steps = TRY(fields.required<std::uint32_t>("steps"));
    stage.cfg_scale = TRY(read_float(TRY(fields.required<Json>("cfgScale"))));
    return stage;
}

// As with pictures, the limits on sides, frames, rate and steps are left to `generate_video`.
Result<VideoRequest> read_record(const Json& value, std::type_identity<VideoRequest>) {
    const auto fields = TRY(platform::JsonFields::of(value, "VideoRequest"));
    VideoRequest request;
    request.prompt = TRY(fields.required<std::string>("prompt"));
    TRY(fields.defaulted("negativePrompt", request.negative_prompt));
    request.width = TRY(fields.required<std::uint32_t>("width"));
    request.height = TRY(fields.required<std::uint32_t>("height"));
    request.frames = TRY(fields.required<std::uint32_t>("frames"));
    request.fps = TRY(fields.required<std::uint32_t>("fps"));
    request.steps = TRY(fields.required<std::uint32_t>("steps"));
    request.cfg_scale = TRY(read_float(TRY(fields.required<Json>("cfgScale"))));
    // An absent shift leaves the field empty, and `video_body` then omits it from the engine's
    // request.
    if (auto flow_shift = TRY(fields.optional<Json>("flowShift")))
        request.flow_shift = TRY(read_float(*flow_shift));
    request.sample_method = TRY(fields.optional<std::string>("sampleMethod"));
    request.high_noise = TRY(fields.optional<HighNoise>("highNoise"));
    request.from_picture = TRY(fields.optional<std::string>("fromPicture"));
    request.seed = TRY(fields.optional<std::uint32_t>("seed"));
    return request;
}

void to_json(Json& target, const GeneratedImage& image) {
    target = Json::object();
    target["id"] = image.id;
    target["width"] = image.width;
    target["height"] = image.height;
    target["seed"] = image.seed;
}

void to_json(Json& target, const GeneratedVideo& video) {
    target = Json::object();
    target["id"] = video.id;
    target["width"] = video.width;
    target["height"] = video.height;
    target["frames"] = video.frames;
    target["fps"] = video.fps;
    target["seed"] = video.seed;
}

void to_json(Json& target, const GenerateProgress& progress) {
    target = Json::object();
    target["step"] = progress.step;
    target["totalSteps"] = progress.total_steps;
    // The key is present even without a picture, with null as its value. Both branches are spelled
    // as `Json` because the two sides of the conditional need a common type.
    target["preview"] = progress.preview ? Json(*progress.preview) : Json(nullptr);
}

// ---- the jobs -----------------------------------------------------------------------------------

platform::Task<Result<std::uint16_t>> ImageEngine::serving_port(std::string_view missing) {
    // The slot is held only for this look, so that a stop can end the server while a job polls.
    auto slot = co_await m_slot_lock.lock();
    // `missing` lets the caller choose the words for an absent engine: before a job starts it
    // isn't running, but during a job its absence means it was stopped.
    if (!m_server)
        co_return Error(std::string(missing));
    // The port is only a number: once the engine has ended, anyone may listen on it, and would
    // receive the prompts and hand back pictures of their own.
    const platform::ServerCheck check = m_server->process.check(m_server->port);
    switch (check.outcome) {
        case platform::ServerCheck::Outcome::Serving:
            co_return m_server->port;
        case platform::ServerCheck::Outcome::Ended: {
            // The sentence is built before the reset below, because it reads the output lines that
            // belong to the server object.
            std::string sentence = runtime::describe_failure(
                *m_server->lines, "The image engine",
                fmt::format("stopped while drawing ({})", runtime::exit_reason(check.status)));
            // Forgetting the ended server means that the next call takes the branch for a missing
            // engine and doesn't describe the same exit twice.
            m_server.reset();
            co_return Error(std::move(sentence));
        }
        case platform::ServerCheck::Outcome::NotListening:
            co_return fail("The image engine isn't taking requests any more. Start it again.");
        case platform::ServerCheck::Outcome::PortTaken:
            break;
    }
    // Left for the port-taken outcome: a reason given by the check itself goes into the answer,
    // and otherwise the fixed sentence below is used.
    if (check.failure)
        co_return fail("{}, so nothing was sent to the image engine.", *check.failure);
    co_return fail(
        "Another program is listening on the image engine's port, so nothing was sent to it. "
        "Start the engine again.");
}

// Checks the request, has `run_job` draw the picture, cuts it to size and stores it. The request
// and the progress sink are taken by value so that they live in the coroutine's frame: the work
// below refers to them across many suspensions.
platform::Task<Result<GeneratedImage>> ImageEngine::generate(GenerateRequest request,
                                                             GenerateProgressSink progress) {
    if (!prompt_given(request.prompt) || !side_in_range(request.width) ||
        !side_in_range(request.height) || request.steps < 1 || request.steps > k_most_steps)
        co_return fail("invalid image request");
    // Asked before anything is built, so that a request made without an engine gets that answer at
    // once. `run_job` asks again, since the engine may end in between.
    auto checking = serving_port(k_not_running);
    auto serving = co_await std::move(checking);
    CO_TRY(std::move(serving));
    auto sampler = sampler_name(request.sample_method);
    if (!sampler)
        co_return fail("invalid request");
    // Settled here rather than left to the engine, because the answer to the page carries the same
    // seed as the request.
    const std::uint32_t seed = request.seed ? *request.seed : random_seed();

    Json body = Json::object();
    body["prompt"] = request.prompt;
    body["negative_prompt"] = request.negative_prompt;
    // A picture of 500 × 300 is asked for as 512 × 320; `crop_center` then takes off 6 pixels at
    // the left and 10 at the top, and as many on the opposite sides.
    body["width"] = engine_side(request.width);
    body["height"] = engine_side(request.height);
    body["seed"] = seed;
    body["sample_params"] = {{"sample_steps", request.steps},
                             {"sample_method", *sampler},
                             {"guidance", guidance(request.cfg_scale)}};
    body["output_format"] = "png";
    body["preview"] = "proj";
    body["preview_interval"] = 1;

    auto running = run_job("img_gen", body, "The picture", request.steps, progress);
    auto result = co_await std::move(running);
    const Json completed = CO_TRY(std::move(result));
    // Only the first picture is used. A job that completed without a result arrives here as null,
    // in which the pointer finds nothing, so it ends in the same error.
    const std::string* encoded = text_at(completed, "/images/0/b64_json");
    if (encoded == nullptr)
        co_return fail("The image engine returned no picture");
    auto decoded = platform::base64_decode(*encoded);
    platform::Bytes drawn = CO_TRY(std::move(decoded));

    // Decoding and encoding a large picture takes a while: it runs beside the runtime's tasks.
    auto cropping = m_tasks.blocking(
        [&drawn, &request] { return crop_center(drawn, request.width, request.height); });
    auto cropped = co_await std::move(cropping);
    platform::Bytes picture = CO_TRY(std::move(cropped));
    // A picture smaller than asked is stored as it came, so the answer gives its own size.
    const PictureSize size = png_size(picture).value_or(PictureSize{request.width, request.height});
    // The size has to be read before this line, which moves the bytes away. `add_image` refuses
    // what isn't a PNG, so the fallback to the asked size never reaches a stored picture.
    auto adding = add_image(std::move(picture));
    auto added = co_await std::move(adding);
    std::string id = CO_TRY(std::move(added));
    co_return GeneratedImage{std::move(id), size.width, size.height, seed};
}

// Follows the same course as `generate`, with three differences: a starting picture may be sent
// along, the clip isn't cropped, and it is written to the videos' folder here instead of through
// `add_image`.
platform::Task<Result<GeneratedVideo>> ImageEngine::generate_video(VideoRequest request,
                                                                   GenerateProgressSink progress) {
    if (!side_in_range(request.width) || !side_in_range(request.height) ||
        !prompt_given(request.prompt) || request.frames < 1 || request.frames > k_most_frames ||
        request.fps < 1 || request.fps > k_most_fps || request.steps < 1 ||
        request.steps > k_most_steps)
        co_return fail("invalid video request");
    auto sampler = sampler_name(request.sample_method);
    if (!sampler)
        co_return fail("invalid request");
    auto checking = serving_port(k_not_running);
    auto serving = co_await std::move(checking);
    CO_TRY(std::move(serving));
    const std::uint32_t seed = request.seed ? *request.seed : random_seed();

    Json body = video_body(request, *sampler, seed);
    // Added in 64 bits so that the sum can't wrap around: 20 steps and a high-noise pass of 10
    // make 30, the full length of the bar.
    const std::uint64_t total_steps =
        request.steps + (request.high_noise ? std::uint64_t{request.high_noise->steps} : 0);
    if (request.from_picture) {
        auto picture = image_path(*request.from_picture);
        if (!picture)
            co_return fail("That picture wasn't found");
        // The file is read off the runtime's tasks. The lambda may refer to `picture` because the
        // coroutine waits for it before that local goes away.
        auto reading = m_tasks.blocking([&picture] { return platform::read_whole_file(*picture); });
        auto read = co_await std::move(reading);
        const std::string bytes = CO_TRY(std::move(read));
        // Added after `video_body` has made the rest, so a request without a starting picture has
        // no such key.
        body["init_image"] = platform::base64_encode(bytes);
    }

    // Brought back to the 32 bits of the progress message, stopping at the largest value instead
    // of wrapping to a small one.
    const auto total = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(total_steps, std::numeric_limits<std::uint32_t>::max()));
    auto running = run_job("vid_gen", body, "The video", total, progress);
    auto result = co_await std::move(running);
    const Json completed = CO_TRY(std::move(result));
    // A clip sits directly in the result, unlike pictures, which come in a list.
    const std::string* encoded = text_at(completed, "/b64_json");
    if (encoded == nullptr)
        co_return fail("The image engine returned no video");
    auto decoded = platform::base64_decode(*encoded);
    const platform::Bytes clip = CO_TRY(std::move(decoded));

    std::string id = platform::random_id();
    const fs::path file = m_videos / (id + ".webm");
    // Everything is captured by reference, including the clip's bytes, which avoids copying them.
    // That holds because the write is awaited below, while all of these are still in the frame.
    auto writing = m_tasks.blocking([&]() -> Status {
        std::error_code error;
        // A folder that already exists is no error, so this can run before each write.
        fs::create_directories(m_videos, error);
        if (error)
            return Error(error.message());
        // As a picture is: through "{id}.part", so that a failed write leaves no truncated clip.
        auto written = platform::write_file_atomic_as(file, clip, id + ".part");
        if (!written.ok())
            return fail("Could not save the video: {}",
                        platform::describe_errno(written.error().number));
        return ok();
    });
    auto written = co_await std::move(writing);
    CO_TRY(std::move(written));

    // The engine's own count wins over the asked one: if 30 frames were asked and it reports 29,
    // the answer says 29. A value that is missing, negative or too large for 32 bits falls back to
    // what was asked.
    auto reported = [](const Json& value, const char* pointer, std::uint32_t asked) {
        auto given = unsigned_at(value, pointer);
        return given && *given <= std::numeric_limits<std::uint32_t>::max()
                   ? static_cast<std::uint32_t>(*given)
                   : asked;
    };
    co_return GeneratedVideo{std::move(id),
                             request.width,
                             request.height,
                             reported(completed, "/frame_count", request.frames),
                             reported(completed, "/fps", request.fps),
                             seed};
}

namespace {

// The request that starts a job of `kind` at the engine whose API is at `base`.
http::Request job_request(std::string_view base, std::string_view kind, const Json& body) {
    http::Request create;
    create.method = "POST";
    create.url = fmt::format("{}/{}", base, kind);
    create.set_header("Content-Type", "application/json");
    create.body = body.dump();
    // The small limit suits this request alone; the report of the finished job is fetched by a
    // separate request with its own.
    create.max_body = k_created_answer_limit;
    return create;
}

}  // namespace

// Starts the job and returns its id, which `run_job` then polls. A failed exchange is worded by
// `lost`, so the caller gets a sentence about the engine rather than the bare transport error.
platform::Task<Result<std::string>> ImageEngine::create_job(const std::string& base,
                                                            std::string_view kind,
                                                            const Json& body) {
    auto creating = http::send_async(m_tasks, m_client, job_request(base, kind, body));
    auto created = co_await std::move(creating);
    if (!created.ok()) {
        auto losing = lost(created.error().describe());
        co_return Error(co_await std::move(losing));
    }
    const auto accepted = platform::parse_lenient(created->body);
    if (!accepted)
        co_return Error(std::string(k_not_json_answer));
    const std::string* job_id = text_at(*accepted, "/id");
    // An answer that is JSON but has no usable id, such as an error object, counts as a refusal.
    if (job_id == nullptr || !acceptable_job_id(*job_id))
        co_return fail("The image engine didn't accept the request");
    // The text is copied into the result here, since the pointer leads into `accepted`, which ends
    // with this coroutine.
    co_return *job_id;
}

platform::Task<Result<Json>> ImageEngine::run_job(std::string_view kind, const Json& body,
                                                  std::string_view label, std::uint32_t total_steps,
                                                  const GenerateProgressSink& progress) {
    // Checked again before every request of the job: the engine may end while it draws.
    auto checking = serving_port(k_stopped);
    auto serving = co_await std::move(checking);
    // This port is kept for the whole job: the job's id means something only to the engine that
    // was listening on it.
    const std::uint16_t port = CO_TRY(std::move(serving));
    const std::string base = fmt::format("http://127.0.0.1:{}/sdcpp/v1", port);
    auto creating = create_job(base, kind, body);
    auto created = co_await std::move(creating);
    const std::string job_id = CO_TRY(std::move(created));

    // The overall time limit belongs to a client, not to a request, so polling gets a client of
    // its own: the same options with only that limit changed.
    http::ClientOptions poll_options = m_client.options();
    poll_options.total_timeout = m_timing.job_poll_timeout;
    auto poll_client = http::Client::create(std::move(poll_options));
    if (!poll_client.ok())
        co_return fail("http client");
    http::Request poll;
    poll.url = fmt::format("{}/jobs/{}", base, job_id);
    poll.max_body = k_job_report_limit;

    // Starts empty, which no real key can be, since each key holds two slashes. The first report
    // therefore always counts as a change.
    std::string last_key;
    platform::SteadyTime last_change = m_clock.steady_now();
    std::uint64_t last_pass = 1;
    std::uint64_t finished_steps = 0;
    std::uint64_t last_step = 0;
    std::uint64_t last_sent = 0;
    for (;;) {
        co_await m_clock.sleep_for(m_timing.job_poll);
        // The time runs from the last change in the report, not from the start, so a slow job may
        // go on for as long as it keeps advancing.
        if (m_clock.steady_now() - last_change > m_timing.job_stall) {
            co_return fail(
                "{} couldn't be made: the image engine stopped making progress. Try again, or "
                "with fewer steps.",
                label);
        }
        auto rechecking = serving_port(k_stopped);
        auto still_serving = co_await std::move(rechecking);
        // A different port means that the engine was started anew in the meantime, and the new one
        // doesn't know this job.
        if (const std::uint16_t now = CO_TRY(std::move(still_serving)); now != port)
            co_return Error(std::string(k_stopped));
        auto polling = http::send_async(m_tasks, *poll_client, poll);
        auto polled = co_await std::move(polling);
        if (!polled.ok()) {
            auto losing = lost(polled.error().describe());
            co_return Error(co_await std::move(losing));
        }
        const auto report = platform::parse_lenient(polled->body);
        if (!report)
            co_return Error(std::string(k_not_json_answer));
        const std::string* status = text_at(*report, "/status");
        // Completion is looked at before any progress is worked out, so no last message is sent
        // for it. A missing result becomes null, which both callers report as no picture or no
        // video.
        if (status != nullptr && *status == "completed")
            co_return report->contains("result") ? report->at("result") : Json(nullptr);
        // Any other status, or none at all, keeps the loop polling until the job ends or the stall
        // limit is reached.
        if (status != nullptr && (*status == "failed" || *status == "cancelled"))
            co_return fail("{} couldn't be made: {}", label, job_failure(*report));

        // A report without a preview counts as pass 1, step 0. The pass matches the starting value
        // of `last_pass`, so it isn't taken for a change of pass.
        const std::uint64_t pass = unsigned_at(*report, "/preview/pass").value_or(1);
        const std::uint64_t step = unsigned_at(*report, "/preview/step").value_or(0);
        // A key such as "running/1/3" stands for the job's whole position. While it stays the
        // same, `last_change` isn't touched and the stall time adds up.
        std::string key = fmt::format("{}/{}/{}", status ? *status : "", pass, step);
        if (key != last_key) {
            last_key = std::move(key);
            last_change = m_clock.steady_now();
        }
        // A two-stage model counts its steps afresh in each pass; the bar shows them added up.
        if (pass != last_pass) {
            // `last_step` still holds the step of the previous poll, here the last one seen of the
            // earlier pass. With 10 seen in pass 1, step 3 of pass 2 is shown as 13.
            finished_steps += last_step;
            last_pass = pass;
        }
        // Capped at the total, so the bar can't run past its end; this also makes the narrowing to
        // 32 bits below lossless.
        const std::uint64_t shown = std::min<std::uint64_t>(total_steps, finished_steps + step);
        // Nothing is sent before the first step, nor again for a number already shown, so the
        // picture is decoded and checked only when the bar moves.
        if (step != 0 && shown != last_sent) {
            last_sent = shown;
            GenerateProgress message{static_cast<std::uint32_t>(shown), total_steps, std::nullopt};
            if (const std::string* preview = text_at(*report, "/preview/b64_json"))
                message.preview = preview_url(*preview);
            progress(message);
        }
        // Must come after the change of pass is handled above, which needs the value from the poll
        // before.
        last_step = step;
    }
}

}  // namespace talvoria::imagegen
