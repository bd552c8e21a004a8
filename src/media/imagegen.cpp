/*
 * Installs the image engine, runs it as a local server process and turns its failures into
 * sentences for the user. ensure downloads, verifies and unpacks the build under an install lock;
 * a marker file written last is what makes it count as installed. start then launches that program
 * on a free local port, waits until it answers, and puts it in m_server, the single slot that
 * stop, running and lost also use. A second lock guards that slot, and every use of the slot takes
 * it first. Lookups of stored pictures and videos by id need neither lock.
 */
#include "media/imagegen.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/net_error.hpp"
#include "local/proc_guard.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace talvoria::imagegen {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view k_default_image_release_base =
    "https://github.com/leejet/stable-diffusion.cpp/releases/download";
constexpr std::string_view k_default_image_release_api =
    "https://api.github.com/repos/leejet/stable-diffusion.cpp";
// The one backend this edition installs: the release's Linux x86_64 build.
constexpr std::string_view k_image_backend = "cpu";
// This name is the last part of the download address, the key in the digest table and the key
// looked up in the release's published digests, so it must match the release's file name exactly.
constexpr std::string_view k_image_cpu_asset =
    "sd-master-a1ded76-bin-Linux-Ubuntu-24.04-x86_64.zip";
// The archive's SHA-256, fixed when the release is pinned. Empty means the digest GitHub publishes
// in the release's record vouches for the archive; without that either, it is refused rather than
// trusted unchecked.
constexpr std::string_view k_image_cpu_digest = "";

constexpr std::string_view k_image_engine = "The image engine";
// How long a failed start waits for the last lines of an engine that has exited, so that the
// sentence can quote them. The streams close with the process; only something it started and
// left running can keep them open that long.
constexpr auto k_image_drain_limit = 1s;
// With a limit of one second, this step gives at most 200 looks at the output.
constexpr auto k_image_drain_step = 5ms;

struct FlagOfRole {
    std::string_view role;
    std::string_view flag;
};

// The roles a request may name, each with the engine option that takes its file. Matching is exact
// and case-sensitive, and a role without an entry here makes start refuse the whole request.
constexpr FlagOfRole k_role_flags[] = {
    {"diffusion", "--diffusion-model"},
    {"highNoise", "--high-noise-diffusion-model"},
    {"vae", "--vae"},
    {"tae", "--tae"},
    {"llm", "--llm"},
    {"t5xxl", "--t5xxl"},
    {"clipVision", "--clip_vision"},
    {"audioVae", "--audio-vae"},
    {"connectors", "--embeddings-connectors"},
};

// Counts all files of a request, the diffusion model included: eight pass and nine are refused.
constexpr std::size_t k_max_model_files = 8;

// Addresses are later joined with a "/" of their own, so trailing slashes would double up:
// "releases//" becomes "releases". An address made of slashes alone becomes empty.
std::string image_release_base_without_slashes(std::string address) {
    while (address.ends_with('/'))
        address.pop_back();
    return address;
}

// A SHA-256 digest as text: 32 bytes, so 64 hex digits. Upper case is refused because digests are
// compared as plain strings, which is why from_environment lowers what it reads.
bool is_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char character) {
               return (character >= '0' && character <= '9') ||
                      (character >= 'a' && character <= 'f');
           });
}

// Gives the path of an existing regular file, or nothing. The id is checked before the path is
// built: 24 hex digits leave no room for separators or dots, so the result stays directly inside
// the folder.
std::optional<fs::path> stored_file(const fs::path& folder, std::string_view id,
                                    std::string_view extension) {
    if (!valid_media_id(id))
        return std::nullopt;
    // Ids are made in lower case; one handed back in upper case names the same file.
    auto file = folder / (platform::ascii_lower(id) + std::string(extension));
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        return std::nullopt;
    return file;
}

// The llama.cpp builds and the image-engine builds older than this version's, once the newer
// build of the same backend is ready. Each parser only recognises its own engine's folders.
void remove_old_engine_builds(const fs::path& runtime_folder) {
    runtime::remove_old_engines(runtime_folder);
    runtime::remove_older_builds(runtime_folder, k_build_folder, build_number);
}

// The thread is detached and may outlive the caller, so the lambda keeps its own copy of the path.
void remove_old_engine_builds_in_background(const fs::path& runtime_folder) {
    try {
        platform::start_thread([runtime_folder] {
            remove_old_engine_builds(runtime_folder);
        }).detach();
    } catch (const std::system_error& error) {
        // Old builds only take room on disk; a good install must not fail for them.
        spdlog::warn("could not start removing old engine builds: {}", error.what());
    }
}

// Request and Stopped read failure.failure without a check, so whoever reports those kinds must
// have set it. File leaves the switch and returns the system's own message, since the trouble was
// on this computer and not with the connection.
std::string download_failure_sentence(const runtime::DownloadFailure& failure,
                                      std::string_view asset) {
    using Kind = runtime::DownloadFailure::Kind;
    switch (failure.kind) {
        case Kind::NoAnswer:
            return "The image engine download didn't start; check the connection and try again.";
        case Kind::Stalled:
            return "The image engine download stalled; check the connection and try again.";
        case Kind::Refused:
            return fmt::format("Could not download the image engine (HTTP {} for {})",
                               failure.status, asset);
        case Kind::Request:
            return web::net_error("Couldn't download the image engine", *failure.failure);
        case Kind::Stopped:
            return web::net_error("The image engine download stopped", *failure.failure);
        case Kind::File:
            break;
    }
    return failure.system_error;
}

std::string unknown_engine_file(std::string_view asset) {
    return fmt::format("The image engine file {} isn't one this version knows; update the app.",
                       asset);
}

}  // namespace

// Accepts 24 hex digits in either case; stored_file lowers them before it looks on disk.
bool valid_media_id(std::string_view id) {
    return id.size() == 24 && std::all_of(id.begin(), id.end(), [](char character) {
               return (character >= '0' && character <= '9') ||
                      (character >= 'a' && character <= 'f') ||
                      (character >= 'A' && character <= 'F');
           });
}

// Reads the number between "sd-master-" and the next "-", or the end of the name:
// "sd-master-512-abc" gives 512. "sd-master-a1ded76" gives nothing, because letters remain in that
// part. Names that give nothing have no number to be ordered by.
std::optional<std::uint32_t> build_number(std::string_view name) {
    constexpr std::string_view prefix = "sd-master-";
    if (name.size() < 10 || !name.starts_with(prefix))
        return std::nullopt;
    std::string_view digits = name.substr(prefix.size());
    digits = digits.substr(0, digits.find('-'));
    // One leading plus sign is accepted, so "+7" reads as 7; from_chars would refuse it.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char character) {
            return character >= '0' && character <= '9';
        }))
        return std::nullopt;
    std::uint32_t number = 0;
    // The digits are already checked, so what can still fail here is the range: 4294967295 is
    // read, 4294967296 gives nothing.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return number;
}

EngineReleases EngineReleases::built_in() {
    EngineReleases releases;
    releases.base = std::string(k_default_image_release_base);
    releases.digests.emplace(k_image_cpu_asset, k_image_cpu_digest);
    releases.api = std::string(k_default_image_release_api);
    return releases;
}

// Starts from the built-in values and replaces what the environment names. The API address stands
// on its own, but the digest file is looked at only when the releases address is replaced too. A
// variable that is set but empty counts as unset.
EngineReleases EngineReleases::from_environment() {
    EngineReleases releases = built_in();
    const char* api = std::getenv("TALVORIA_IMAGE_ENGINE_RELEASE_API_URL");
    if (api != nullptr && *api != '\0')
        releases.api = image_release_base_without_slashes(api);
    const char* base = std::getenv("TALVORIA_IMAGE_ENGINE_RELEASES_URL");
    if (base == nullptr || *base == '\0')
        return releases;
    releases.base = image_release_base_without_slashes(base);
    const char* digests = std::getenv("TALVORIA_IMAGE_ENGINE_DIGESTS");
    if (digests == nullptr || *digests == '\0')
        return releases;
    // Cleared before the file is read, so built-in digests never mix with those of a replaced
    // source. If the file cannot be used, the table stays empty and install has to find each
    // digest in the release's published record.
    releases.digests.clear();
    auto text = platform::read_file(digests);
    const auto parsed = text.ok() ? platform::parse_lenient(*text) : std::nullopt;
    if (!parsed || !parsed->is_object()) {
        spdlog::warn("the image engine digests in {} cannot be used", digests);
        return releases;
    }
    for (const auto& [name, value] : parsed->items()) {
        // Entries that are not strings are skipped, which leaves their archive without a digest in
        // the table.
        if (value.is_string())
            releases.digests[name] = platform::ascii_lower(value.get<std::string>());
    }
    return releases;
}

std::string EngineReleases::record_url() const {
    return fmt::format("{}/releases/tags/{}", api, k_release_tag);
}

// An empty list means the backend is unknown; ensure relies on that to refuse it before it looks
// at the disk or the network.
std::vector<std::string> engine_assets(std::string_view backend) {
    if (backend == k_image_backend)
        return {std::string(k_image_cpu_asset)};
    return {};
}

// All five keys are written every time; a missing total or error becomes null instead of being
// left out.
void to_json(platform::Json& target, const EngineProgress& progress) {
    target = platform::Json::object();
    target["backend"] = progress.backend;
    target["phase"] = progress.phase;
    target["receivedBytes"] = progress.received_bytes;
    target["totalBytes"] = progress.total_bytes ? platform::Json(*progress.total_bytes) : nullptr;
    target["error"] = progress.error ? platform::Json(*progress.error) : nullptr;
}

// The type_identity parameter carries no data. It only selects the overload, since functions
// cannot be told apart by their return type. TRY returns the first field's error at once.
Result<ModelFile> read_record(const platform::Json& value, std::type_identity<ModelFile>) {
    const auto fields = TRY(platform::JsonFields::of(value, "ModelFile"));
    ModelFile file;
    file.role = TRY(fields.required<std::string>("role"));
    file.name = TRY(fields.required<std::string>("name"));
    return file;
}

// The returned view points into the constant table, so it stays valid for the whole run.
std::optional<std::string_view> flag_for(std::string_view role) {
    for (const auto& entry : k_role_flags) {
        if (entry.role == role)
            return entry.flag;
    }
    return std::nullopt;
}

Result<StartImageServer> read_record(const platform::Json& value,
                                     std::type_identity<StartImageServer>) {
    const auto fields = TRY(platform::JsonFields::of(value, "StartImageServer"));
    StartImageServer request;
    request.model_id = TRY(fields.required<std::string>("modelId"));
    request.backend = TRY(fields.required<std::string>("backend"));
    request.files = TRY(fields.required<std::vector<ModelFile>>("files"));
    TRY(fields.defaulted("vaeOnCpu", request.vae_on_cpu));
    return request;
}

// ---- the engine ---------------------------------------------------------------------------------

Result<std::shared_ptr<ImageEngine>> ImageEngine::create(platform::Runtime& tasks,
                                                         const fs::path& app_data, Timing timing,
                                                         platform::Clock& clock) {
    // The client is made before the object, because a constructor could not hand its failure back
    // as a Result.
    auto client = runtime::engine_client();
    if (!client.ok())
        return client.error();
    return std::make_shared<ImageEngine>(tasks, app_data, timing, clock, std::move(client).value());
}

// The release addresses and digests are read from the environment once, here; later changes to the
// variables have no effect on this engine. Nothing is created on disk yet.
ImageEngine::ImageEngine(platform::Runtime& tasks, const fs::path& app_data, Timing timing,
                         platform::Clock& clock, platform::http::Client client)
    : m_tasks(tasks),
      m_clock(clock),
      m_timing(timing),
      m_releases(EngineReleases::from_environment()),
      m_build_folder(app_data / "runtime" / std::string(k_build_folder)),
      m_images(app_data / "images"),
      m_videos(app_data / "videos"),
      m_log_file(app_data / "logs" / "image-server.log"),
      m_client(std::move(client)) {}

std::optional<fs::path> ImageEngine::image_path(std::string_view id) const {
    return stored_file(m_images, id, ".png");
}

std::optional<fs::path> ImageEngine::video_path(std::string_view id) const {
    return stored_file(m_videos, id, ".webm");
}

fs::path ImageEngine::backend_folder(std::string_view backend) const {
    return m_build_folder / std::string(backend);
}

// Both the marker and the program are needed. The marker is written as the last step of an
// install, so a folder left half unpacked does not count, and one whose program has since gone
// missing is installed again by ensure.
std::optional<fs::path> ImageEngine::installed(std::string_view backend) const {
    if (backend != k_image_backend)
        return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(backend_folder(backend) / "ready", error))
        return std::nullopt;
    return runtime::find_file(backend_folder(backend), "sd-server", 3);
}

// Returns the engine's program, installing it first if needed. An engine that is already there is
// returned without any progress report; an install that runs ends with exactly one "ready" or
// "failed" report from here. Both parameters are taken by value, so they live as long as the
// coroutine.
platform::Task<Result<fs::path>> ImageEngine::ensure(std::string backend,
                                                     EngineProgressSink progress) {
    const std::vector<std::string> assets = engine_assets(backend);
    if (assets.empty())
        co_return fail("Image generation isn't available for this computer's graphics yet");
    if (auto program = installed(backend))
        co_return *program;
    // Held until this coroutine ends, so two installs never write to the same folder at once.
    auto lock = co_await m_install_lock.lock();
    // Another call may have installed the engine while this one waited for the lock.
    if (auto program = installed(backend))
        co_return *program;

    // install takes all its arguments by reference. That holds because they live in this frame,
    // which waits for it to finish.
    auto installing = install(backend, assets, progress);
    auto result = co_await std::move(installing);
    if (result.ok())
        progress({backend, "ready", 0, std::nullopt, std::nullopt});
    else
        progress({backend, "failed", 0, std::nullopt, result.error().message});
    co_return result;
}

// Settles the digests first, then empties the folder, then downloads, checks and unpacks each
// archive, and marks the folder last. Each failure before the marker leaves the build not
// installed, so the next attempt starts afresh. Called only under the install lock and with at
// least one asset.
platform::Task<Result<fs::path>> ImageEngine::install(const std::string& backend,
                                                      const std::vector<std::string>& assets,
                                                      const EngineProgressSink& progress) {
    platform::http::ClientOptions options = m_client.options();
    // Changed on a copy of the options, so the stall limit applies to this install's requests and
    // not to m_client.
    options.read_timeout = m_timing.download_stall;
    auto created = platform::http::Client::create(std::move(options));
    if (!created.ok())
        co_return fail("http client");
    const platform::http::Client client = std::move(created).value();

    struct Entry {
        std::string url;
        std::string asset;
        std::string digest;
    };
    std::vector<Entry> entries;
    std::optional<std::string> unvouched;  // the first archive the table has no digest for
    for (const auto& asset : assets) {
        auto digest = m_releases.digests.find(asset);
        const std::string known = digest == m_releases.digests.end() ? "" : digest->second;
        // A digest that is present but malformed ends the install; it does not fall back to the
        // published one, and nothing has been requested yet.
        if (!known.empty() && !is_digest(known))
            co_return Error(unknown_engine_file(asset));
        // Only the first name is kept, for the error sentence; one reading of the record serves
        // all archives.
        if (known.empty() && !unvouched)
            unvouched = asset;
        entries.push_back(
            {fmt::format("{}/{}/{}", m_releases.base, k_release_tag, asset), asset, known});
    }
    if (unvouched) {
        // The archives are this version's own (`assets` is fixed in the program); only their
        // bytes need vouching for, which GitHub's record of the release does.
        auto reading = runtime::read_published_digests(m_tasks, client, m_releases.record_url());
        const runtime::PublishedDigests published = co_await std::move(reading);
        if (published.failure)
            co_return Error(download_failure_sentence(*published.failure, *unvouched));
        for (auto& entry : entries) {
            auto digest = published.digests.find(entry.asset);
            // The table takes precedence: a published digest only fills a gap.
            if (entry.digest.empty() && digest != published.digests.end())
                entry.digest = digest->second;
            if (entry.digest.empty())
                co_return Error(unknown_engine_file(entry.asset));
        }
    }

    // The old folder is touched only once every archive has a digest, so a failed lookup leaves it
    // as it was.
    const fs::path folder = backend_folder(backend);
    std::error_code error;
    // Whatever an earlier attempt left is replaced, so that nothing of it counts as installed; a
    // folder that cannot be removed shows itself when it is created or written below.
    fs::remove_all(folder, error);
    // Drops the outcome of the removal, so that the check below speaks of the creation alone.
    error.clear();
    fs::create_directories(folder, error);
    if (error)
        co_return Error(error.message());

    // One tally serves all archives, so the received count carries on from one to the next instead
    // of starting again.
    runtime::DownloadTally tally;
    // A second in the past, so that the first piece is reported at once.
    tally.last_report = m_clock.steady_now() - 1s;
    auto report = [&progress, &backend](const runtime::DownloadTally& counted) {
        progress({backend, "downloading", counted.received, counted.total, std::nullopt});
    };

    for (const auto& entry : entries) {
        const fs::path archive = folder / entry.asset;
        auto downloading = runtime::download_archive(m_tasks, client, entry.url, archive, tally,
                                                     m_clock, m_timing.progress_interval, report);
        runtime::DownloadedArchive downloaded = co_await std::move(downloading);
        if (downloaded.failure)
            co_return Error(download_failure_sentence(*downloaded.failure, entry.asset));
        // Compared before anything is unpacked. On a mismatch the whole folder goes, including
        // what earlier archives of this install had put there.
        if (downloaded.digest != entry.digest) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            co_return Error(fmt::format(
                "The downloaded image engine ({}) didn't match its checksum", entry.asset));
        }
        progress({backend, "extracting", tally.received, tally.total, std::nullopt});
        auto extracting = runtime::extract(archive, folder);
        auto extracted = co_await std::move(extracting);
        CO_TRY(std::move(extracted));
        std::error_code ignored;
        // The archive is no longer needed once unpacked. Failing to delete it only costs room, so
        // the error is ignored.
        fs::remove(archive, ignored);
    }

    // Checked before the marker is written, so a build without its program is never marked as
    // ready.
    auto program = runtime::find_file(folder, "sd-server", 3);
    if (!program) {
        co_return Error(fmt::format("sd-server was not found in the downloaded image engine ({})",
                                    entries.front().asset));
    }
    // Only the marker's existence matters, so it has no content. It must stay after every step
    // that can fail, because installed trusts it.
    CO_TRY(platform::write_file_atomic(folder / "ready", std::string_view()));
    // The parent is the "runtime" folder, which holds the builds of both engines. Cleaning starts
    // only after the marker, so older builds remain until this one is usable.
    remove_old_engine_builds_in_background(m_build_folder.parent_path());
    co_return *program;
}

// Checks the request, replaces the running server and returns once the new one answers. All checks
// come before stop, so a bad request leaves the current server running. dirs is only borrowed and
// is last used before the first co_await.
platform::Task<Status> ImageEngine::start(const models::ModelDirs& dirs, StartImageServer request) {
    auto program = installed(request.backend);
    if (!program)
        co_return fail("The image engine isn't installed yet");
    const bool has_diffusion =
        std::any_of(request.files.begin(), request.files.end(),
                    [](const ModelFile& file) { return file.role == "diffusion"; });
    if (!has_diffusion || request.files.size() > k_max_model_files)
        co_return fail("invalid model request");
    std::vector<std::string> arguments;
    for (const auto& file : request.files) {
        auto flag = flag_for(file.role);
        if (!flag)
            co_return fail("invalid model request");
        auto path = dirs.resolve(request.model_id, file.name);
        if (!path) {
            co_return Error(
                fmt::format("The model file {} wasn't found; download the model first", file.name));
        }
        // Each file adds an option and its path: a "diffusion" and a "vae" file give
        // "--diffusion-model", path, "--vae", path, in the order of the request. Separate
        // arguments need no quoting for spaces.
        arguments.emplace_back(*flag);
        arguments.push_back(path->string());
    }

    // The old process must be gone before the new one is launched, so that two engines do not hold
    // their models in memory together.
    co_await stop();
    // The port is only free at this moment; another program may take it before the engine does,
    // which wait_until_ready allows for.
    const std::uint16_t port = CO_TRY(runtime::free_port());
    // This edition carries no C runtime of its own to place beside the engine.

    platform::Command command;
    command.argv.push_back(program->string());
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.argv.insert(command.argv.end(), {"--listen-ip", "127.0.0.1", "--listen-port",
                                             std::to_string(port), "--diffusion-fa"});
    if (request.vae_on_cpu)
        command.argv.insert(command.argv.end(), {"--backend", "vae=cpu"});
    const fs::path program_folder = program->parent_path();
    // A program path without a folder has an empty parent, which is no usable working folder,
    // hence ".".
    command.working_folder = program_folder.empty() ? fs::path(".") : program_folder;
    command.input = platform::Stdio::Null;
    // Both streams are captured because the output serves twice: its "listening on" line is part
    // of the readiness check, and its last lines explain a failure.
    command.output = platform::Stdio::Pipe;
    command.errors = platform::Stdio::Pipe;
    // Also what lets a later start replace a server simply by resetting m_server.
    command.when_dropped = platform::WhenDropped::Kill;

    auto spawning = proc_guard::spawn(std::move(command), platform::ProcessGroup::New);
    auto spawned = co_await std::move(spawning);
    if (!spawned.ok())
        co_return Error(
            runtime::start_error("The image engine could not be started", spawned.error()));
    platform::ServerChild process(std::move(spawned).value());
    auto lines = runtime::capture_output(m_tasks, process.process(), m_log_file);

    // On a failure the process is dropped here, which ends it.
    auto waiting = wait_until_ready(process, lines, port);
    auto ready = co_await std::move(waiting);
    CO_TRY(std::move(ready));

    // Reaped the moment it ends; every request finds out through the check before it.
    process.watch(m_tasks, [](platform::ExitStatus) {});
    // Taken only now, so the slot is not locked during the long wait; the server enters the slot
    // only once it has answered.
    auto slot = co_await m_slot_lock.lock();
    // A start that overlapped this one may have become ready first: its server gives way.
    m_server.reset();
    // The captured lines move in with the process, so that lost can still quote them after a
    // crash.
    m_server.emplace(
        Server{std::move(process), std::move(request.model_id), std::move(lines), port});
    co_return ok();
}

// Looks repeatedly until the engine has exited, the deadline has passed or the server answers. The
// exit is checked first, so an engine that died is reported with its exit reason even when the
// deadline has passed as well. The deadline is checked once per round, so the wait can run past it
// by one probe and one pause.
platform::Task<Status> ImageEngine::wait_until_ready(platform::ServerChild& process,
                                                     const std::shared_ptr<runtime::LogTail>& lines,
                                                     std::uint16_t port) {
    platform::http::ClientOptions probe_options = m_client.options();
    // A client of its own, so that the short limit for probes does not apply to m_client.
    probe_options.total_timeout = m_timing.probe_timeout;
    auto probe_client = platform::http::Client::create(std::move(probe_options));
    if (!probe_client.ok())
        co_return fail("http client");
    platform::http::Request probe;
    probe.url = fmt::format("http://127.0.0.1:{}/sdcpp/v1/capabilities", port);
    // Caps the answer at 1,048,576 bytes; only its status is used.
    probe.max_body = 1 << 20;

    const auto deadline = m_clock.steady_now() + m_timing.ready_deadline;
    for (;;) {
        if (auto status = process.try_wait()) {
            for (auto waited = 0ms; !lines->drained() && waited < k_image_drain_limit;
                 waited += k_image_drain_step) {
                co_await m_clock.sleep_for(k_image_drain_step);
            }
            co_return Error(runtime::describe_failure(
                *lines, k_image_engine, fmt::format("exited ({})", runtime::exit_reason(*status))));
        }
        if (m_clock.steady_now() >= deadline) {
            process.kill();
            // Waits for the killed process to end, so that it is gone before the caller hears of
            // the failure.
            co_await process.wait();
            co_return Error(
                runtime::describe_failure(*lines, k_image_engine, "did not become ready in time"));
        }
        const auto seen = lines->lines();
        const bool listening = std::any_of(seen.begin(), seen.end(), [](const std::string& line) {
            return line.find("listening on") != std::string::npos;
        });
        // Only the engine's own listener is asked: a program that took the port before the
        // engine could would otherwise be taken for it, and receive every job.
        if (listening && process.check(port).serving()) {
            auto probing = platform::http::send_async(m_tasks, *probe_client, probe);
            auto answer = co_await std::move(probing);
            // A refused or failed probe only means the engine is not ready yet.
            if (answer.ok() && answer->status >= 200 && answer->status <= 299)
                co_return ok();
        }
        co_await m_clock.sleep_for(m_timing.poll);
    }
}

// Does nothing when no server is in the slot, so start can call it every time.
platform::Task<void> ImageEngine::stop() {
    auto slot = co_await m_slot_lock.lock();
    std::optional<Server> server = std::move(m_server);
    // Moving from an optional leaves it holding a moved-from value, so without this reset the slot
    // would still look occupied.
    m_server.reset();
    if (!server)
        co_return;
    // The slot stays locked until the process is gone, so that no new start runs beside it.
    server->process.kill();
    co_await server->process.wait();
}

// Blocks the calling thread until stop has finished on the runtime's strand. It must not be called
// from work running on that strand: stop could then never run and get would wait forever.
void ImageEngine::stop_and_wait() {
    auto stopped = boost::asio::co_spawn(m_tasks.strand(), stop(), boost::asio::use_future);
    stopped.get();
}

// Gives the model id of a live server, or nothing. A server found to have exited is cleared here,
// so the slot is empty for whoever looks next.
platform::Task<std::optional<std::string>> ImageEngine::running() {
    auto slot = co_await m_slot_lock.lock();
    if (!m_server)
        co_return std::nullopt;
    if (!m_server->process.try_wait())
        co_return m_server->model_id;
    m_server.reset();
    co_return std::nullopt;
}

// Finds the sentence for a request whose connection failed: the engine was stopped, it crashed, or
// it is alive but did not answer. detail is used only in the last case.
platform::Task<std::string> ImageEngine::lost(std::string detail) {
    // A dying engine drops its connections a moment before the system reports its end. Look
    // again for a short while, so that the sentence names the crash rather than the socket.
    constexpr int k_exit_looks = 20;
    // The first look comes at once and 20 pauses of 50 ms follow, so there are up to 21 looks over
    // about one second.
    constexpr std::chrono::milliseconds k_exit_look_interval{50};
    for (int look = 0;; ++look) {
        {
            // Locked for one look at a time and released before the pause, so stop or a new start
            // can use the slot in between. Each look must therefore check m_server again.
            auto slot = co_await m_slot_lock.lock();
            if (!m_server)
                co_return std::string("Image generation was stopped.");
            auto status = m_server->process.try_wait();
            if (status) {
                std::string sentence = runtime::describe_failure(
                    *m_server->lines, k_image_engine,
                    fmt::format("stopped while drawing ({})", runtime::exit_reason(*status)));
                m_server.reset();
                co_return sentence;
            }
            // Tested after try_wait, so an exit seen on the very last look is still reported as a
            // crash.
            if (look == k_exit_looks)
                co_return fmt::format("The image engine didn't answer: {}", detail);
        }
        co_await m_clock.sleep_for(k_exit_look_interval);
    }
}

}  // namespace talvoria::imagegen
