#pragma once

// The local image engine: the `sd-server` program of the stable-diffusion.cpp project, installed
// once from a pinned release and checked against its digest, started as one server for one model
// at a time, and stopped on demand and at exit. This also holds the picture and video store
// ("{id}.png" in "images", "{id}.webm" in "videos" of the application data folder, by random id;
// imagegen_store.cpp) and the generation jobs on the running engine (imagegen_jobs.cpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "local/models.hpp"
#include "local/runtime.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/encoding.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "platform/server_child.hpp"

namespace talvoria::imagegen {

// The engine release this version installs, and the name of its build folder in "runtime".
inline constexpr std::string_view k_release_tag = "master-945-a1ded76";
inline constexpr std::string_view k_build_folder = "sd-master-945-a1ded76";

// Whether `id` can name a stored picture or video: exactly 24 hexadecimal digits, in either case.
// Anything else (a path separator, a dot) never reaches the file system.
bool valid_media_id(std::string_view id);

// The build number N of an engine build folder named "sd-master-N-…" (an optional "+" before the
// digits, at most 32 bits), or nothing for any other name.
std::optional<std::uint32_t> build_number(std::string_view name);

// Where the engine archives come from: the release-download base (the tag and the asset name are
// appended) and the SHA-256 each archive must have, by asset name. An archive the table has no
// digest for takes the one GitHub publishes in the release's record (`api` followed by
// "/releases/tags/" and the tag); an archive with neither is refused.
struct EngineReleases {
    std::string base;
    std::map<std::string, std::string, std::less<>> digests;
    // The repository's address in GitHub's REST API.
    std::string api;

    // The project's GitHub releases and the digests built into the application.
    static EngineReleases built_in();
    // TALVORIA_IMAGE_ENGINE_RELEASES_URL replaces the base; with it, TALVORIA_IMAGE_ENGINE_DIGESTS
    // names a JSON file {asset: sha256} that replaces the built-in digests (a file that cannot be
    // read leaves no digest of its own, so only the release's record can vouch for an archive
    // then). TALVORIA_IMAGE_ENGINE_RELEASE_API_URL replaces the repository's API address.
    static EngineReleases from_environment();

    // The address of the release's record for this version's engine.
    std::string record_url() const;
};

// The archives of the backend's engine, in install order; empty for a backend without a build.
std::vector<std::string> engine_assets(std::string_view backend);

// The payload of "image-engine-progress".
struct EngineProgress {
    std::string backend;
    std::string phase;  // "downloading", "extracting", "ready" or "failed"
    std::uint64_t received_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;
};

void to_json(platform::Json& target, const EngineProgress& progress);

using EngineProgressSink = std::function<void(const EngineProgress&)>;

// One file of a model and the engine option it fills.
struct ModelFile {
    std::string role;
    std::string name;
};

Result<ModelFile> read_record(const platform::Json& value, std::type_identity<ModelFile>);

// The engine's option for a file's role ("diffusion" gives "--diffusion-model"), or nothing for a
// role the engine has no option for. Roles match exactly, letter case included.
std::optional<std::string_view> flag_for(std::string_view role);

// The page's request to start the engine for a model.
struct StartImageServer {
    std::string model_id;
    std::string backend;
    std::vector<ModelFile> files;
    bool vae_on_cpu = false;
};

Result<StartImageServer> read_record(const platform::Json& value,
                                     std::type_identity<StartImageServer>);

// The running engine server.
struct Server {
    // Dropping the process ends it.
    platform::ServerChild process;
    std::string model_id;
    std::shared_ptr<runtime::LogTail> lines;
    std::uint16_t port = 0;
};

// ---- the picture store --------------------------------------------------------------------------

// The largest picture the page may hand in.
inline constexpr std::size_t k_max_picture_bytes = 67'108'864;

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const PictureSize&) const = default;
};

// The width and height in a PNG's header, reading only its signature and header chunk; nothing
// for anything whose header the PNG codec cannot read.
std::optional<PictureSize> png_size(std::span<const std::uint8_t> bytes);

// The picture cut to `width` × `height` around its centre, in its own colour type and bit depth.
// A picture that is exactly that size, or smaller in either direction, comes back unchanged: the
// cut never scales.
Result<platform::Bytes> crop_center(std::span<const std::uint8_t> png, std::uint32_t width,
                                    std::uint32_t height);

// ---- generation jobs ----------------------------------------------------------------------------

// Whether the engine may be asked for this sampler: 1 to 32 ASCII letters, digits, "+" or "_".
bool valid_sampler(std::string_view name);

// The page's request for a picture.
struct GenerateRequest {
    std::string prompt;
    std::string negative_prompt;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t steps = 0;
    float cfg_scale = 0;
    std::optional<std::string> sample_method;
    std::optional<std::uint32_t> seed;
};

Result<GenerateRequest> read_record(const platform::Json& value,
                                    std::type_identity<GenerateRequest>);

// The settings of the high-noise stage of a two-stage video model.
struct HighNoise {
    std::uint32_t steps = 0;
    float cfg_scale = 0;
};

Result<HighNoise> read_record(const platform::Json& value, std::type_identity<HighNoise>);

// The page's request for a clip.
struct VideoRequest {
    std::string prompt;
    std::string negative_prompt;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 0;
    std::uint32_t fps = 0;
    std::uint32_t steps = 0;
    float cfg_scale = 0;
    std::optional<float> flow_shift;
    std::optional<std::string> sample_method;
    std::optional<HighNoise> high_noise;
    // A stored picture to start the clip from.
    std::optional<std::string> from_picture;
    std::optional<std::uint32_t> seed;
};

Result<VideoRequest> read_record(const platform::Json& value, std::type_identity<VideoRequest>);

// A stored picture: {id, width, height, seed}.
struct GeneratedImage {
    std::string id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t seed = 0;
};

void to_json(platform::Json& target, const GeneratedImage& image);

// A stored clip: {id, width, height, frames, fps, seed}.
struct GeneratedVideo {
    std::string id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 0;
    std::uint32_t fps = 0;
    std::uint32_t seed = 0;
};

void to_json(platform::Json& target, const GeneratedVideo& video);

// One progress message: {step, totalSteps, preview}, the preview a data URL or null.
struct GenerateProgress {
    std::uint32_t step = 0;
    std::uint32_t total_steps = 0;
    std::optional<std::string> preview;
};

void to_json(platform::Json& target, const GenerateProgress& progress);

using GenerateProgressSink = std::function<void(const GenerateProgress&)>;

// The waits of an install, a start and a job. Tests shorten them.
struct Timing {
    // The wait for a download's answer, and for each further piece of its body.
    std::chrono::milliseconds download_stall{60'000};
    // The least time between two "downloading" events.
    std::chrono::milliseconds progress_interval{250};
    // How long a started engine has to become ready.
    std::chrono::milliseconds ready_deadline{60'000};
    // The pause between two looks at a starting engine.
    std::chrono::milliseconds poll{250};
    // The limit of one readiness request.
    std::chrono::milliseconds probe_timeout{2'000};
    // The pause before each look at a running job.
    std::chrono::milliseconds job_poll{500};
    // The limit of one look at a running job.
    std::chrono::milliseconds job_poll_timeout{10'000};
    // How long a job may report the same status, pass and step before it counts as stalled.
    std::chrono::milliseconds job_stall{1'800'000};
};

class ImageEngine {
public:
    // The engine of the application whose data folder is `app_data`. Creates no folder. Fails only
    // when the HTTP client cannot be set up.
    static Result<std::shared_ptr<ImageEngine>> create(
        platform::Runtime& tasks, const std::filesystem::path& app_data, Timing timing = {},
        platform::Clock& clock = platform::system_clock());

    ImageEngine(platform::Runtime& tasks, const std::filesystem::path& app_data, Timing timing,
                platform::Clock& clock, platform::http::Client client);

    const std::filesystem::path& build_folder() const { return m_build_folder; }
    const std::filesystem::path& images_folder() const { return m_images; }
    const std::filesystem::path& videos_folder() const { return m_videos; }
    const std::filesystem::path& log_file() const { return m_log_file; }
    const platform::http::Client& client() const { return m_client; }

    // The stored picture's file when `id` is well formed and the file exists; nothing otherwise.
    std::optional<std::filesystem::path> image_path(std::string_view id) const;
    // The same for a stored video.
    std::optional<std::filesystem::path> video_path(std::string_view id) const;

    // Stores a new picture under a fresh id and answers the id.
    platform::Task<Result<std::string>> add_image(platform::Bytes png);
    // Replaces a stored picture with one at least as wide and as high, in one step for readers.
    platform::Task<Status> replace_image(std::string id, platform::Bytes png);

    // Makes a picture on the running engine and stores it, sending progress as it comes.
    platform::Task<Result<GeneratedImage>> generate(GenerateRequest request,
                                                    GenerateProgressSink progress);
    // Makes a clip on the running engine and stores it, sending progress as it comes.
    platform::Task<Result<GeneratedVideo>> generate_video(VideoRequest request,
                                                          GenerateProgressSink progress);

    // Where engine archives come from; read from the environment when the engine is created.
    const EngineReleases& releases() const { return m_releases; }
    void use_releases(EngineReleases releases) { m_releases = std::move(releases); }

    // The backend's engine folder inside the build folder.
    std::filesystem::path backend_folder(std::string_view backend) const;
    // The installed `sd-server` for the backend: present only while the "ready" marker is.
    std::optional<std::filesystem::path> installed(std::string_view backend) const;

    // Installs the backend's engine unless it is installed, reporting through `progress`.
    // Answers the `sd-server` program.
    platform::Task<Result<std::filesystem::path>> ensure(std::string backend,
                                                         EngineProgressSink progress);

    // Starts the engine for a model (ending the running one) and answers once it is ready.
    platform::Task<Status> start(const models::ModelDirs& dirs, StartImageServer request);
    // Ends the running server, if any, and waits until its process is gone.
    platform::Task<void> stop();
    // `stop` for a thread outside the runtime (the exit sequence), which it blocks until the
    // server has ended. Never call it on one of the runtime's own threads.
    void stop_and_wait();
    // The model of the running server, or nothing; forgets a server whose process has ended.
    platform::Task<std::optional<std::string>> running();
    // The sentence for a request to the engine that failed to be sent or timed out, `detail` being
    // the HTTP client's text.
    platform::Task<std::string> lost(std::string detail);

private:
    // The running server's port once the server passed the check before each request: it runs
    // and only it listens on its port. Otherwise the sentence saying why nothing may be sent to
    // it, `missing` when no server runs; a server found ended leaves the slot.
    platform::Task<Result<std::uint16_t>> serving_port(std::string_view missing);
    // Asks the engine whose API is at `base` for a job of `kind`; answers the job's id.
    platform::Task<Result<std::string>> create_job(const std::string& base, std::string_view kind,
                                                   const platform::Json& body);
    // Creates a job ("img_gen" or "vid_gen") on the running server and follows it until it ends;
    // answers its result.
    platform::Task<Result<platform::Json>> run_job(std::string_view kind,
                                                   const platform::Json& body,
                                                   std::string_view label,
                                                   std::uint32_t total_steps,
                                                   const GenerateProgressSink& progress);

    platform::Task<Result<std::filesystem::path>> install(const std::string& backend,
                                                          const std::vector<std::string>& assets,
                                                          const EngineProgressSink& progress);
    platform::Task<Status> wait_until_ready(platform::ServerChild& process,
                                            const std::shared_ptr<runtime::LogTail>& lines,
                                            std::uint16_t port);

    platform::Runtime& m_tasks;
    platform::Clock& m_clock;
    Timing m_timing;
    EngineReleases m_releases;

    std::filesystem::path m_build_folder;
    std::filesystem::path m_images;
    std::filesystem::path m_videos;
    std::filesystem::path m_log_file;
    platform::http::Client m_client;
    platform::AsyncMutex m_install_lock;
    platform::AsyncMutex m_slot_lock;
    std::optional<Server> m_server;  // guarded by m_slot_lock
    // Replacements run one at a time, so that two never write the same temporary file.
    platform::AsyncMutex m_replace_lock;
};

}  // namespace talvoria::imagegen

namespace talvoria::platform {
// A member given twice, at any depth of the request, is refused with the reader's message.
template <>
inline constexpr bool refuses_repeated_members<imagegen::StartImageServer> = true;
template <>
inline constexpr bool refuses_repeated_members<imagegen::GenerateRequest> = true;
template <>
inline constexpr bool refuses_repeated_members<imagegen::VideoRequest> = true;
}  // namespace talvoria::platform
