#pragma once

// The local image engine: the `sd-server` program of the stable-diffusion.cpp project, installed
// once from a pinned release and checked against its digest, started as one server for one model
// at a time, and stopped on demand and at exit. This also holds the store's lookup of a picture
// or video by its id ("{id}.png" in "images", "{id}.webm" in "videos" of the application data
// folder).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "local/models.hpp"
#include "local/runtime.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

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
// appended) and the SHA-256 each archive must have, by asset name.
struct EngineReleases {
    std::string base;
    std::map<std::string, std::string, std::less<>> digests;

    // The project's GitHub releases and the digests built into the application.
    static EngineReleases built_in();
    // TALVORIA_IMAGE_ENGINE_RELEASES_URL replaces the base; with it, TALVORIA_IMAGE_ENGINE_DIGESTS
    // names a JSON file {asset: sha256} that replaces the built-in digests (a file that cannot be
    // read leaves no digest at all, so nothing installs).
    static EngineReleases from_environment();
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
    platform::Process process;
    std::string model_id;
    std::shared_ptr<runtime::LogTail> lines;
    std::uint16_t port = 0;
};

// The waits of an install and a start. Tests shorten them.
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
    platform::Task<Result<std::filesystem::path>> install(const std::string& backend,
                                                          const std::vector<std::string>& assets,
                                                          const EngineProgressSink& progress);
    platform::Task<Status> wait_until_ready(platform::Process& process,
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
};

}  // namespace talvoria::imagegen

namespace talvoria::platform {
// A member given twice, at any depth of the request, is refused with the reader's message.
template <>
inline constexpr bool refuses_repeated_members<imagegen::StartImageServer> = true;
}  // namespace talvoria::platform
