// The llama.cpp engine install (`Runtime::ensure`) and the pruning of older engine builds.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "core/net_error.hpp"
#include "local/runtime.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace talvoria::runtime {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Neither address ends in a slash, because the places that build full addresses add the separators
// themselves.
constexpr std::string_view k_default_release_base =
    "https://github.com/ggml-org/llama.cpp/releases/download";
constexpr std::string_view k_default_release_api =
    "https://api.github.com/repos/ggml-org/llama.cpp";
// A release's record lists a few dozen assets; anything far larger is no such record.
constexpr std::size_t k_max_record_bytes = 4 * 1024 * 1024;
// The largest engine archive: the builds with a GPU library inside run to several hundred
// megabytes; a server that sends more is refused as it does.
constexpr std::uint64_t k_max_archive_bytes = 2ull << 30;
// Compared with text that has already been lower-cased, so it must stay in lower case.
constexpr std::string_view k_digest_prefix = "sha256:";
// A backend's name is also its folder name under the build, so a new entry has to be a plain
// folder name.
constexpr std::string_view k_engine_backends[] = {"cpu", "metal", "vulkan", "cuda-12", "cuda-13"};

std::string system_error_text(int error) {
    return platform::describe_errno(error);
}

// Runs `command` to its end, in a group of its own so that a program still running at the limit
// goes with anything it started; nothing when it ran out of time.
platform::Task<Result<std::optional<platform::ProgramEnd>>> run_captured(
    platform::Command command, std::optional<std::chrono::milliseconds> limit) {
    // Callers have three results to tell apart: an error when the program could not be started, an
    // empty optional when time ran out, and otherwise an end whose exit status they must check
    // themselves.
    platform::Process child = CO_TRY(platform::spawn(command, platform::ProcessGroup::New));
    co_return co_await platform::run_to_end(child, limit);
}

// One archive streaming to disk: written and hashed piece by piece, with progress reported at
// most once per interval. Lives on the blocking thread of the transfer.
struct Download {
    // The tally and the clock are held by reference and must outlive the transfer.
    Download(platform::FileDescriptor file, DownloadTally& tally, platform::Clock& clock,
             std::chrono::milliseconds interval, std::function<void(const DownloadTally&)> report)
        : file(std::move(file)),
          tally(tally),
          clock(clock),
          interval(interval),
          report(std::move(report)) {}

    platform::FileDescriptor file;
    platform::Sha256 hash;
    // Shared by all archives of one install, so the byte counts and the time of the last report
    // carry on from one archive to the next.
    DownloadTally& tally;
    platform::Clock& clock;
    std::chrono::milliseconds interval;
    std::function<void(const DownloadTally&)> report;
    // Set by the first piece of a successful answer. `download_archive` reads it to tell a stalled
    // download from one that never began, and to see whether the length is still to be counted.
    bool started = false;
    // Set when the disk, not the server, ended the transfer.
    std::optional<std::string> write_error;
    // Zero means that no piece came with a status outside 200 to 299.
    int refused_status = 0;

    // Adds this archive's length to the install's total. A total of 100 and a length of 50 make
    // 150; a single archive without a usable length empties the total, and it stays empty for the
    // archives after it, since a partial sum would mislead the progress display.
    void note_length(const platform::http::Response& head) {
        std::optional<std::uint64_t> length;
        if (auto header = head.header("Content-Length")) {
            std::uint64_t value = 0;
            auto [end, error] =
                std::from_chars(header->data(), header->data() + header->size(), value);
            // The whole header must be digits: "12x" stops the parse early and an oversized number
            // gives an error, and both count as no length.
            if (error == std::errc() && end == header->data() + header->size())
                length = value;
        }
        if (tally.total && length)
            *tally.total += *length;
        else
            tally.total.reset();
    }

    // Takes one piece of the answer on the transfer's thread: checks the status, counts the length
    // once, then writes and hashes. Stop ends the transfer, with the reason left in
    // `refused_status` or `write_error` for `download_archive` to read.
    platform::http::Flow take(const platform::http::Response& head, std::string_view chunk) {
        // Checked before anything else, so the text of an error page never gets into the archive,
        // its hash or the byte count.
        if (head.status < 200 || head.status > 299) {
            refused_status = head.status;
            return platform::http::Flow::Stop;
        }
        if (!started) {
            started = true;
            note_length(head);
        }
        // A write may take less than it was given. Of 10 bytes it might take 6; those 6 are hashed
        // and counted, and the loop goes round again with the remaining 4, so the hash covers
        // exactly what is on disk.
        while (!chunk.empty()) {
            ssize_t written = ::write(file.get(), chunk.data(), chunk.size());
            // A signal interrupted the write before it took any bytes, so the same piece is tried
            // again.
            if (written < 0 && errno == EINTR)
                continue;
            // A write of zero bytes sets no error number. It is reported as a full disk, because
            // trying again could loop forever.
            if (written <= 0) {
                write_error = system_error_text(written < 0 ? errno : ENOSPC);
                return platform::http::Flow::Stop;
            }
            hash.update(chunk.substr(0, static_cast<std::size_t>(written)));
            tally.received += static_cast<std::uint64_t>(written);
            chunk.remove_prefix(static_cast<std::size_t>(written));
        }
        const auto now = clock.steady_now();
        // Reports are made only when a piece arrives, so the last bytes of an archive may go
        // unreported here; the "extracting" report in `install` then carries the full count.
        if (now - tally.last_report >= interval) {
            report(tally);
            tally.last_report = now;
        }
        return platform::http::Flow::Continue;
    }
};

// Reads a JSON object of asset names and digests. Members that aren't strings are skipped, and the
// digests are lower-cased because they are later compared as plain text.
Result<std::map<std::string, std::string, std::less<>>> read_digests(const fs::path& file) {
    auto text = TRY(platform::read_file(file));
    // Text that cannot be parsed becomes null, and so fails the object check below with the same
    // message as any other wrong shape.
    platform::Json parsed = platform::parse_lenient(text).value_or(nullptr);
    if (!parsed.is_object())
        return fail("the engine digests file is not a JSON object");
    std::map<std::string, std::string, std::less<>> digests;
    for (const auto& [name, value] : parsed.items()) {
        if (value.is_string())
            digests[name] = platform::ascii_lower(value.get<std::string>());
    }
    return digests;
}

using Digests = std::map<std::string, std::string, std::less<>>;

constexpr std::pair<std::string_view, std::string_view> k_built_in_digests[] = {
#include "local/engine_digests.inc"
};

// Whether the asset is one of the archives this version was built to install.
bool built_in_asset(std::string_view asset) {
    // Searches the compiled-in table and not the digests in use, which the environment may have
    // replaced or emptied; the set of assets that may be installed stays the same either way.
    return std::any_of(std::begin(k_built_in_digests), std::end(k_built_in_digests),
                       [&](const auto& entry) { return entry.first == asset; });
}

std::string without_trailing_slashes(std::string address) {
    while (address.ends_with('/'))
        address.pop_back();
    return address;
}

std::string unknown_asset(std::string_view asset) {
    return fmt::format("The chat engine file {} isn't one this version knows; update the app.",
                       asset);
}

// The chat engine's sentence for a failed download of `asset` (or of the record that vouches for
// it).
std::string download_failure_sentence(const DownloadFailure& failure, std::string_view asset) {
    // Request and Stopped dereference the transfer's failure, so whoever builds those kinds must
    // fill it in. File uses the system's text alone, and Refused needs the status.
    switch (failure.kind) {
        case DownloadFailure::Kind::NoAnswer:
            return "The chat engine download didn't start; check the connection and try again.";
        case DownloadFailure::Kind::Stalled:
            return "The chat engine download stalled; check the connection and try again.";
        case DownloadFailure::Kind::Refused:
            return fmt::format("Could not download the llama.cpp engine (HTTP {} for {})",
                               failure.status, asset);
        case DownloadFailure::Kind::Request:
            return web::net_error("Couldn't download the chat engine", *failure.failure);
        case DownloadFailure::Kind::Stopped:
            return web::net_error("The chat engine download stopped", *failure.failure);
        case DownloadFailure::Kind::File:
            break;
    }
    return failure.system_error;
}

}  // namespace

// Maps each asset name in a release record to its bare SHA-256 hex text. Entries that don't fit
// are passed over one by one, and a record that can't be read gives an empty map, so a caller has
// to treat a missing name as unknown.
Digests published_digests(std::string_view record) {
    Digests digests;
    const auto parsed = platform::parse_lenient(record);
    const platform::Json* assets =
        parsed && parsed->is_object() ? platform::find_member(*parsed, "assets") : nullptr;
    if (assets == nullptr || !assets->is_array())
        return digests;
    for (const auto& asset : *assets) {
        const platform::Json* name =
            asset.is_object() ? platform::find_member(asset, "name") : nullptr;
        const platform::Json* digest =
            asset.is_object() ? platform::find_member(asset, "digest") : nullptr;
        if (name == nullptr || !name->is_string() || digest == nullptr || !digest->is_string())
            continue;
        // Lower-casing lets "SHA256:AB..." match the prefix and makes the digits comparable. The
        // string must stay alive for as long as `hex`, which is a view into it.
        const std::string value = platform::ascii_lower(digest->get<std::string>());
        if (!value.starts_with(k_digest_prefix))
            continue;
        const std::string_view hex = std::string_view(value).substr(k_digest_prefix.size());
        // A SHA-256 digest is 32 bytes, hence exactly 64 hex digits; a shortened or damaged one is
        // skipped.
        if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](char character) {
                return platform::hex_digit_value(character) >= 0;
            }))
            continue;
        // If a name appears twice with valid digests, the first one is kept.
        digests.emplace(name->get<std::string>(), std::string(hex));
    }
    return digests;
}

// Fetches the release record and reads its digests. An empty result without a failure means there
// is no usable record, which `install` reports as an unknown asset; a failure means the record
// could not be fetched, and it is reported as a download problem.
platform::Task<PublishedDigests> read_published_digests(platform::Runtime& tasks,
                                                        const platform::http::Client& client,
                                                        std::string url) {
    using Kind = DownloadFailure::Kind;
    struct Record {
        std::string text;
        bool too_long = false;
    };
    // Shared with the handler, so the text outlives the transfer and can be read here after it.
    auto record = std::make_shared<Record>();
    platform::http::Request request;
    request.url = std::move(url);
    request.max_body = k_max_record_bytes;
    request.set_header("Accept", "application/vnd.github+json");
    auto streaming = platform::http::stream_async(
        tasks, client, std::move(request),
        [record](const platform::http::Response& head, std::string_view chunk) {
            if (head.status < 200 || head.status > 299)
                return platform::http::Flow::Stop;
            // Counts what is already held plus the new piece, before appending, so the text never
            // grows past the limit.
            if (record->text.size() + chunk.size() > k_max_record_bytes) {
                record->too_long = true;
                return platform::http::Flow::Stop;
            }
            record->text.append(chunk);
            return platform::http::Flow::Continue;
        });
    auto streamed = co_await std::move(streaming);
    if (!streamed.ok()) {
        const auto& failure = streamed.error();
        // The record is small: however far it got, the download of what it vouches for did not
        // start.
        if (failure.kind == platform::http::FailureKind::ReadTimeout)
            co_return PublishedDigests{{}, DownloadFailure{Kind::NoAnswer}};
        // A record past its bound vouches for nothing, as one that is not there.
        if (failure.kind == platform::http::FailureKind::TooLarge)
            co_return PublishedDigests{};
        co_return PublishedDigests{{}, DownloadFailure{Kind::Request, 0, failure, {}}};
    }
    // The handler's own note is needed here, because a record that was too long came with a
    // successful status.
    if (streamed->status == 404 || record->too_long)
        co_return PublishedDigests{};
    if (streamed->status < 200 || streamed->status > 299)
        co_return PublishedDigests{{}, DownloadFailure{Kind::Refused, streamed->status, {}, {}}};
    co_return PublishedDigests{published_digests(record->text), std::nullopt};
}

// Streams one archive to `file` and returns the digest of what was written. It compares the digest
// with nothing; the caller must do so before using the file. After a failure the partial file
// stays behind, and `install` clears it away at its next attempt.
platform::Task<DownloadedArchive> download_archive(
    platform::Runtime& tasks, const platform::http::Client& client, std::string url, fs::path file,
    DownloadTally& tally, platform::Clock& clock, std::chrono::milliseconds report_interval,
    std::function<void(const DownloadTally&)> report) {
    using Kind = DownloadFailure::Kind;
    // Truncating matters when a longer file is already there, whose tail would otherwise follow
    // the new bytes. Close-on-exec keeps the descriptor out of programs started meanwhile.
    platform::FileDescriptor descriptor(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!descriptor.valid())
        co_return DownloadedArchive{{},
                                    DownloadFailure{Kind::File, 0, {}, system_error_text(errno)}};
    // Owned jointly with the handler, so this state can still be read once the transfer has ended.
    auto download = std::make_shared<Download>(std::move(descriptor), tally, clock, report_interval,
                                               std::move(report));
    platform::http::Request request;
    request.url = std::move(url);
    request.max_body = k_max_archive_bytes;
    auto streaming = platform::http::stream_async(
        tasks, client, std::move(request),
        [download](const platform::http::Response& head, std::string_view chunk) {
            return download->take(head, chunk);
        });
    auto streamed = co_await std::move(streaming);
    // Looked at before the transfer's own result, because a failed write is what made the handler
    // stop, and the disk's error is the one worth reporting.
    if (download->write_error)
        co_return DownloadedArchive{{}, DownloadFailure{Kind::File, 0, {}, *download->write_error}};
    if (!streamed.ok()) {
        const auto& failure = streamed.error();
        if (failure.kind == platform::http::FailureKind::ReadTimeout)
            co_return DownloadedArchive{
                {}, DownloadFailure{download->started ? Kind::Stalled : Kind::NoAnswer}};
        // A failure in the body means the answer had begun, so the download counts as stopped;
        // other kinds count as a failed request.
        const Kind kind =
            failure.kind == platform::http::FailureKind::Body ? Kind::Stopped : Kind::Request;
        co_return DownloadedArchive{{}, DownloadFailure{kind, 0, failure, {}}};
    }
    // The status noted by the handler comes first; without one, as for an answer with no body, the
    // final response's status decides.
    const int status = download->refused_status != 0 ? download->refused_status : streamed->status;
    if (status < 200 || status > 299)
        co_return DownloadedArchive{{}, DownloadFailure{Kind::Refused, status, {}, {}}};
    // An empty body calls no handler; its declared length still counts.
    if (!download->started)
        download->note_length(*streamed);
    // Delayed write errors can surface here, so the digest is handed out only after the data has
    // been flushed to disk.
    if (::fsync(download->file.get()) != 0)
        co_return DownloadedArchive{{},
                                    DownloadFailure{Kind::File, 0, {}, system_error_text(errno)}};
    // Closes the file now, without waiting for the last owner of the shared state to go, since the
    // archive is opened by another program next.
    download->file = platform::FileDescriptor();
    co_return DownloadedArchive{download->hash.finish_hex(), std::nullopt};
}

std::string EngineReleases::record_url() const {
    return fmt::format("{}/releases/tags/{}", api, k_engine_build);
}

EngineReleases EngineReleases::built_in() {
    EngineReleases releases;
    releases.base = std::string(k_default_release_base);
    releases.api = std::string(k_default_release_api);
    // An entry with an empty digest is kept; `install` treats it as not known and turns to the
    // release record for it.
    for (const auto& [name, digest] : k_built_in_digests)
        releases.digests.emplace(name, digest);
    return releases;
}

// Starts from the built-in values. The API address can be replaced alone, but the digests file is
// read only when the download address is replaced too; set by itself it has no effect.
EngineReleases EngineReleases::from_environment() {
    EngineReleases releases = built_in();
    const char* api = std::getenv("TALVORIA_ENGINE_RELEASE_API_URL");
    if (api != nullptr && *api != '\0')
        releases.api = without_trailing_slashes(api);
    const char* base = std::getenv("TALVORIA_ENGINE_RELEASES_URL");
    if (base == nullptr || *base == '\0')
        return releases;
    releases.base = without_trailing_slashes(base);
    const char* digests = std::getenv("TALVORIA_ENGINE_DIGESTS");
    // Another download address without a digests file still has to deliver archives that match the
    // built-in digests.
    if (digests == nullptr || *digests == '\0')
        return releases;
    auto read = read_digests(digests);
    if (!read.ok()) {
        spdlog::warn("the engine digests in {} cannot be used: {}", digests, read.error().message);
        // An unusable file empties the table and doesn't bring the built-in digests back, so each
        // asset then needs a digest from the release record.
        releases.digests.clear();
        return releases;
    }
    // The file replaces the whole table; assets it leaves out have no digest here, even if the
    // built-in table had one.
    releases.digests = std::move(read).value();
    return releases;
}

// All five keys are written each time, with null for an unknown total or for no error, so a reader
// needn't test for missing keys.
void to_json(platform::Json& target, const RuntimeProgress& progress) {
    target = platform::Json::object();
    target["backend"] = progress.backend;
    target["phase"] = progress.phase;
    target["receivedBytes"] = progress.received_bytes;
    target["totalBytes"] = progress.total_bytes ? platform::Json(*progress.total_bytes) : nullptr;
    target["error"] = progress.error ? platform::Json(*progress.error) : nullptr;
}

// The match is exact: "cuda-12" passes, "CUDA-12" doesn't.
bool valid_backend(std::string_view backend) {
    return std::find(std::begin(k_engine_backends), std::end(k_engine_backends), backend) !=
           std::end(k_engine_backends);
}

// Decides whether a name from the page may become part of a download address and of a file path.
// "llama-b12110-bin-macos-arm64.zip" passes with the stem "macos-arm64"; a name with a slash, an
// underscore or two dots in a row fails.
bool valid_asset(std::string_view name) {
    if (name.find("..") != std::string_view::npos)
        return false;
    std::string_view stem;
    // The build number is spelled out in these prefixes, so they have to change along with the
    // engine build.
    for (std::string_view prefix :
         {"llama-b12110-bin-", "cudart-llama-b12110-bin-", "cudart-llama-bin-"}) {
        if (name.starts_with(prefix)) {
            stem = name.substr(prefix.size());
            break;
        }
    }
    // A null pointer means that no prefix matched. A name that is nothing but a prefix gives an
    // empty view that isn't null, and fails at the ending check below.
    if (stem.data() == nullptr)
        return false;
    if (stem.ends_with(".zip"))
        stem.remove_suffix(4);
    else if (stem.ends_with(".tar.gz"))
        stem.remove_suffix(7);
    else
        return false;
    // The stem must not be empty: a name with only a prefix and ".zip" is refused.
    return !stem.empty() && std::all_of(stem.begin(), stem.end(), [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
               (character >= '0' && character <= '9') || character == '-' || character == '.';
    });
}

// Reads the number out of a build folder's name: "b5120" gives 5120. "b", "5120" and "b51a" give
// nothing, and so does "b4294967296", which is one too large for 32 bits.
std::optional<std::uint32_t> build_number(std::string_view name) {
    if (name.size() < 2 || name[0] != 'b')
        return std::nullopt;
    std::uint32_t number = 0;
    auto digits = name.substr(1);
    // Checked over the whole text first, so a name with anything but digits after the "b" is never
    // read as a shorter number.
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char character) { return character >= '0' && character <= '9'; }))
        return std::nullopt;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return number;
}

// Unpacks with the system's tar programs into `folder`, which must already exist, and waits
// without a time limit. The archive should have passed its checksum before this is called.
platform::Task<Status> extract(fs::path archive, fs::path folder) {
    platform::Command command;
    // GNU tar reads no zip archives; libarchive's bsdtar reads both kinds the same way.
    const char* program = archive.extension() == ".zip" ? "bsdtar" : "tar";
    command.argv = {program, "-xf", archive.string(), "-C", folder.string()};
    command.input = platform::Stdio::Null;
    auto running = run_captured(std::move(command), std::nullopt);
    auto ran = co_await std::move(running);
    if (!ran.ok())
        co_return Error(fmt::format("Could not extract the engine: {}", ran.error().message));
    // The first star opens the result and the second the optional, which is empty only after a
    // time limit, and none was set.
    platform::ProgramEnd& captured = **ran;
    if (!captured.status.success()) {
        // The program's error output goes into the message; bytes that aren't valid UTF-8 are
        // converted, so the text can be shown.
        co_return Error(fmt::format("Could not extract {}: {}", archive.string(),
                                    platform::utf8_lossy(std::move(captured.errors).value_or(""))));
    }
    co_return ok();
}

// Deletes old builds backend by backend. With b200 as the current build and only its metal marked
// ready, b100/metal goes, b100/cpu stays, and the b100 folder stays with it. Failures are passed
// over, so whatever can't be deleted is left for a later run.
void remove_older_builds(
    const fs::path& folder, std::string_view current,
    const std::function<std::optional<std::uint32_t>(std::string_view)>& parse) {
    const auto current_number = parse(current);
    // Without a number for the current build nothing can be called older, so nothing is deleted.
    if (!current_number)
        return;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = platform::utf8_lossy(entry->path().filename().string());
        const auto number = parse(name);
        std::error_code kind_error;
        // Leaves alone whatever has no build name, the current build, newer builds and plain
        // files.
        if (!number || *number >= *current_number || !entry->is_directory(kind_error))
            continue;
        // Only a backend whose current build is installed loses its old build: the old one stays
        // usable until then.
        std::error_code inner_error;
        for (fs::directory_iterator backend(entry->path(), inner_error), last;
             !inner_error && backend != last; backend.increment(inner_error)) {
            std::error_code ignored;
            const fs::path marker = folder / current / backend->path().filename() / "ready";
            if (fs::is_regular_file(marker, ignored))
                fs::remove_all(backend->path(), ignored);
        }
        std::error_code ignored;
        // The build folder goes only when its last backend has gone. If the emptiness check itself
        // fails, the folder stays.
        if (fs::is_empty(entry->path(), ignored) && !ignored)
            fs::remove(entry->path(), ignored);
    }
}

void remove_old_engines(const fs::path& runtime_folder) {
    remove_older_builds(runtime_folder, k_engine_build, build_number);
}

void remove_old_engines_in_background(const fs::path& runtime_folder) {
    try {
        // The thread is detached and may outlive the caller, so it takes its own copy of the path
        // and not the reference.
        platform::start_thread([runtime_folder] { remove_old_engines(runtime_folder); }).detach();
    } catch (const std::system_error& error) {
        // Old builds only take room on disk; a good install or a start must not fail for them.
        spdlog::warn("could not start removing old engine builds: {}", error.what());
    }
}

// Returns the engine's program for the backend, installing it when needed. An invalid request or
// an engine that is already installed returns without a progress report; an install run by this
// call ends with a "ready" or "failed" report, the latter with the same message as the returned
// error.
platform::Task<Result<fs::path>> Runtime::ensure(std::string backend,
                                                 std::vector<std::string> assets,
                                                 RuntimeProgressSink progress) {
    // Must come first, because the backend and the asset names go into paths and addresses further
    // on.
    if (!valid_backend(backend) || assets.empty() ||
        !std::all_of(assets.begin(), assets.end(),
                     [](const std::string& asset) { return valid_asset(asset); })) {
        co_return fail("invalid runtime request");
    }
    // An engine that is already there is found without waiting for an install that holds the lock.
    if (auto program = installed(backend))
        co_return *program;
    auto lock = co_await m_install_lock.lock();
    // Asked again under the lock: another call may have finished this install while this one
    // waited, and a second run would wipe the folder it made.
    if (auto program = installed(backend))
        co_return *program;

    auto installing = install(backend, assets, progress);
    auto result = co_await std::move(installing);
    if (result.ok()) {
        progress({backend, "ready", 0, std::nullopt, std::nullopt});
    } else {
        progress({backend, "failed", 0, std::nullopt, result.error().message});
    }
    co_return result;
}

// Runs one install: settles a digest for each asset, clears the backend's folder, then downloads,
// checks and unpacks the archives in turn, tries the program and marks the folder ready.
// `m_install_lock` must be held, since two runs would empty and fill the same folder.
platform::Task<Result<fs::path>> Runtime::install(const std::string& backend,
                                                  const std::vector<std::string>& assets,
                                                  const RuntimeProgressSink& progress) {
    // The shared client's options are kept except for the read timeout, which decides how long a
    // silent server is waited for before the download counts as stalled.
    platform::http::ClientOptions options = m_client.options();
    options.read_timeout = m_timing.download_stall;
    auto created = platform::http::Client::create(options);
    if (!created.ok())
        co_return fail("http client");
    const platform::http::Client client = std::move(created).value();

    std::vector<std::pair<std::string, std::string>> downloads;  // address, digest
    std::optional<std::string> unvouched;  // the first asset without a digest of the table
    for (const auto& asset : assets) {
        auto digest = m_releases.digests.find(asset);
        // An empty digest in the table counts the same as a missing one.
        const bool known = digest != m_releases.digests.end() && !digest->second.empty();
        // Only the archives this version was built for are installed; for those the table has no
        // digest of, GitHub's record of the release vouches for the bytes.
        if (!known && !built_in_asset(asset))
            co_return Error(unknown_asset(asset));
        if (!known && !unvouched)
            unvouched = asset;
        // An empty second value marks a digest that the release record still has to supply.
        downloads.emplace_back(fmt::format("{}/{}/{}", m_releases.base, k_engine_build, asset),
                               known ? digest->second : std::string());
    }
    // The record is read once, however many assets need it, and not at all when the table covers
    // them. A failure is reported under the name of the first such asset.
    if (unvouched) {
        auto reading = read_published_digests(m_tasks, client, m_releases.record_url());
        const PublishedDigests published = co_await std::move(reading);
        if (published.failure)
            co_return Error(download_failure_sentence(*published.failure, *unvouched));
        const Digests& found = published.digests;
        for (std::size_t index = 0; index < assets.size(); ++index) {
            auto digest = found.find(assets[index]);
            // Fills only the gaps: a digest from the table is never replaced by the record's.
            if (downloads[index].second.empty() && digest != found.end())
                downloads[index].second = digest->second;
        }
        // One asset still without a digest ends the whole install here, before any archive is
        // fetched.
        for (std::size_t index = 0; index < assets.size(); ++index) {
            if (downloads[index].second.empty())
                co_return Error(unknown_asset(assets[index]));
        }
    }

    // The disk is untouched up to this point, so an unknown asset or an unreachable record leaves
    // the existing folder as it was.
    const fs::path folder = m_root / k_engine_build / backend;
    std::error_code error;
    // Whatever an earlier attempt left is replaced; a folder that cannot be removed shows itself
    // when it is created or written below.
    fs::remove_all(folder, error);
    // This call sets the error code afresh, so a failed removal above doesn't end the install by
    // itself.
    fs::create_directories(folder, error);
    if (error)
        co_return Error(error.message());

    DownloadTally tally;
    // Set one second back, which is more than the 250 ms interval, so the first piece is reported
    // at once.
    tally.last_report = m_clock.steady_now() - 1s;
    auto report = [&progress, &backend](const DownloadTally& counted) {
        progress({backend, "downloading", counted.received, counted.total, std::nullopt});
    };

    for (std::size_t index = 0; index < assets.size(); ++index) {
        const std::string& asset = assets[index];
        const fs::path archive = folder / asset;
        auto downloading = download_archive(m_tasks, client, downloads[index].first, archive, tally,
                                            m_clock, 250ms, report);
        DownloadedArchive downloaded = co_await std::move(downloading);
        if (downloaded.failure)
            co_return Error(download_failure_sentence(*downloaded.failure, asset));
        // Compared before unpacking, so bytes that don't match never reach the tar program. The
        // file is removed, and a new attempt downloads it again.
        if (downloaded.digest != downloads[index].second) {
            std::error_code ignored;
            fs::remove(archive, ignored);
            co_return Error(fmt::format(
                "The downloaded chat engine ({}) didn't match its checksum, so it wasn't "
                "installed. Try again.",
                asset));
        }
        // Carries the counts of all archives so far, including bytes that arrived after the last
        // timed report.
        progress({backend, "extracting", tally.received, tally.total, std::nullopt});
        auto extracting = extract(archive, folder);
        auto extracted = co_await std::move(extracting);
        CO_TRY(std::move(extracted));
        std::error_code ignored;
        // Archives are unpacked into the folder they were saved in, so each is deleted once it is
        // no longer needed; a failure to delete it doesn't fail the install.
        fs::remove(archive, ignored);
    }

    // The program is searched for only after all archives are unpacked, so any of them may be the
    // one that contains it.
    auto program = find_file(folder, "llama-server", 4);
    if (!program) {
        co_return Error(
            fmt::format("llama-server was not found in the downloaded engine ({})", assets[0]));
    }

    // A trial run shows that the program starts on this machine, for example that its libraries
    // load, before the install is marked ready.
    platform::Command command;
    command.argv = {program->string(), "--version"};
    const fs::path program_folder = program->parent_path();
    // A program path without a parent gives an empty folder, which can't serve as a working
    // folder, so the current one is used.
    command.working_folder = program_folder.empty() ? fs::path(".") : program_folder;
    command.input = platform::Stdio::Null;
    auto checking = run_captured(std::move(command), m_timing.version_limit);
    auto checked = co_await std::move(checking);
    if (!checked.ok()) {
        co_return Error(start_error("The downloaded llama.cpp engine doesn't start on this machine",
                                    checked.error()));
    }
    // An empty optional means that the time limit passed before the program ended.
    if (!*checked)
        co_return fail("The downloaded llama.cpp engine didn't respond");
    // Both output streams are searched, since the version may be printed on either, and
    // lower-casing accepts any spelling of the word.
    const std::string printed =
        platform::ascii_lower(platform::utf8_lossy(std::move((*checked)->output).value_or("")) +
                              platform::utf8_lossy(std::move((*checked)->errors).value_or("")));
    if (printed.find("version") == std::string::npos)
        co_return fail("Unexpected output from llama-server --version");

    // Written last, so an install that broke off anywhere above leaves no marker. The file is
    // empty: `remove_older_builds` asks only whether it exists.
    CO_TRY(platform::write_file_atomic(folder / "ready", std::string_view()));
    // Has to follow the marker, because an old backend is deleted only once the current build's
    // marker is there.
    remove_old_engines_in_background(m_root);
    co_return *program;
}

}  // namespace talvoria::runtime
