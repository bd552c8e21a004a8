/*
 * Downloads a model's files into the model's folder, continuing partial ones, and reports progress
 * to the page as events. start_download checks the request, registers a signal and spawns
 * run_download, which has download_all work through the files and turns the resulting RunEnd into
 * the last event. A file still missing is written by fetch under a ".part" name, verified by
 * check_part and only then given its final name. Pause and cancel arrive through the shared
 * signal, which both the chunk handler and a watcher task read. Video decoders are first resolved
 * through GitHub to one commit and a blob id.
 */
#include "local/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/net_error.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::models {

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view k_default_hub = "https://huggingface.co";
constexpr std::size_t k_hash_piece_bytes = 1024 * 1024;
// Caps "downloading" events at about four a second, however small the arriving pieces are.
constexpr milliseconds k_progress_interval{250};
constexpr milliseconds k_connect_timeout{20'000};
constexpr std::string_view k_stall_sentence =
    "The connection stopped sending data. Retry continues from where it stopped.";

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// These words reach the page as "state". The switch has no default, so a compiler can point out a
// new state that was given no word; the return after it serves a value outside the enumeration.
std::string_view state_name(DownloadState state) {
    switch (state) {
        case DownloadState::Downloading:
            return "downloading";
        case DownloadState::Verifying:
            return "verifying";
        case DownloadState::Done:
            return "done";
        case DownloadState::Paused:
            return "paused";
        case DownloadState::Cancelled:
            return "cancelled";
        case DownloadState::Failed:
            return "failed";
    }
    return "failed";
}

// How a file's fetch, or the whole run, ended. `bytes` is the count reported with it.
struct RunEnd {
    enum class Kind { Finished, Paused, Cancelled, Failed };
    Kind kind = Kind::Finished;
    // For Paused and Failed this counts over the whole run, finished files included, and goes into
    // the last event as it is. For Finished it is the length of one part when it comes from fetch,
    // but the sum of the listed sizes when it comes from download_all. Cancelled carries 0.
    std::uint64_t bytes = 0;
    std::string error;

    static RunEnd finished(std::uint64_t bytes) { return {Kind::Finished, bytes, {}}; }
    static RunEnd failed(std::string error, std::uint64_t bytes) {
        return {Kind::Failed, bytes, std::move(error)};
    }
};

// What one download task works with.
struct Job {
    // app and runtime are references and must outlive the task, which goes on after start_download
    // has returned.
    shell::AppHandle& app;
    platform::Runtime& runtime;
    Downloads::Timings timings;
    DownloadRequest request;
    fs::path folder;
    Downloads::Signal signal;
    std::uint64_t total = 0;
    // When the last "downloading" event went out; written only by the thread doing the transfer
    // at the time.
    Clock::time_point last_event = Clock::now() - k_progress_interval;

    // Every event carries the total, so run_download has to add it up before anything is emitted.
    void emit(DownloadState state, std::uint64_t received, std::optional<std::string> error = {}) {
        DownloadProgress progress{request.model_id, state, received, total, std::move(error)};
        app.emit("download-progress", platform::Json(progress));
    }
};

// Why a transfer was stopped from our side.
enum class StopReason : int { None, Pause, Cancel, Stall, WriteFailed };

// The state one transfer shares between the chunk handler (on a blocking-pool thread) and the
// watcher task that wakes it when the body goes silent.
struct Transfer {
    http::CancelToken cancel;
    std::atomic<bool> finished{false};
    // Starts at the moment of creation, so the wait for the first piece counts as silence too.
    std::atomic<Clock::rep> last_data{Clock::now().time_since_epoch().count()};
    std::atomic<StopReason> stop{StopReason::None};

    // The first reason wins: the exchange succeeds only while the value is None, so a write that
    // fails after a stall does not replace the stall, and the transfer is cancelled only once from
    // here.
    void stop_with(StopReason reason) {
        StopReason none = StopReason::None;
        if (stop.compare_exchange_strong(none, reason))
            cancel.cancel();
    }
};

// Looks at the signal and the silence of a transfer every poll interval until it ends, and
// cancels it for a pause, a cancel or a stall: the chunk handler only runs when a piece arrives.
platform::Task<void> watch(std::shared_ptr<Transfer> transfer, Downloads::Signal signal,
                           Downloads::Timings timings) {
    // The watcher is spawned and not awaited, so it can outlast fetch by up to one poll interval.
    // It therefore shares ownership of the Transfer and touches nothing in fetch's frame.
    while (!transfer->finished.load()) {
        co_await platform::system_clock().sleep_for(timings.poll);
        // The transfer may have ended during the sleep; without this second look a finished
        // transfer could still be marked as stalled or paused.
        if (transfer->finished.load())
            break;
        switch (signal->load()) {
            case DownloadSignal::Pause:
                transfer->stop_with(StopReason::Pause);
                co_return;
            case DownloadSignal::Cancel:
                transfer->stop_with(StopReason::Cancel);
                co_return;
            case DownloadSignal::Run:
                break;
        }
        // last_data holds bare ticks of the steady clock, turned back into a time point here. The
        // silence is only measured once per poll, so a stall is noticed up to one interval after
        // the limit.
        const Clock::time_point last_data{Clock::duration(transfer->last_data.load())};
        if (Clock::now() - last_data >= timings.stall) {
            transfer->stop_with(StopReason::Stall);
            co_return;
        }
    }
}

// Writes all of `bytes` to `descriptor`, answering the system's error text on a failure.
Status write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than it was given: if 4096 of 10000 are taken, the loop goes
        // on with the remaining 5904. A call interrupted by a signal is repeated unchanged.
        ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return Error(platform::describe_errno(errno));
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return ok();
}

// The request for `file` from `offset` on. A file of known size is refused the moment the server
// says or sends more than that.
http::Request file_request(const DownloadFile& file, std::uint64_t offset) {
    http::Request request;
    request.url = file.url;
    // The bound is the size of the whole file even when only the rest is asked for, because a
    // server may ignore the range and send everything. The exact length is checked later, in
    // download_all.
    if (file.size_bytes > 0)
        request.max_body = file.size_bytes;
    // Byte positions count from 0, so with 400 bytes on disk "bytes=400-" asks for exactly the
    // first missing byte onwards.
    if (offset > 0)
        request.set_header("Range", fmt::format("bytes={}-", offset));
    return request;
}

// Fetches `file` into `part` from `offset` on. `done` counts the bytes of the files finished
// before it. Ends with the part file's length, or with paused, cancelled or failed.
platform::Task<RunEnd> fetch(Job& job, const http::Client& client, const DownloadFile& file,
                             const fs::path& part, std::uint64_t offset, std::uint64_t done) {
    // Runs a second time only after a refused range (status 416). Each round has its own Transfer
    // and output, so a stop reason or open file from the first cannot leak into the second.
    for (bool retried = false;; retried = true) {
        http::Request request = file_request(file, offset);

        auto transfer = std::make_shared<Transfer>();
        platform::FileDescriptor output;
        std::uint64_t written = offset;
        std::string write_error;
        // Opens the part file once the answer's status says where the bytes start: a server that
        // ignores the range sends the file from its beginning.
        auto open_output = [&](int status) -> bool {
            // Only 206 means the server honoured the range. If 400 bytes are on disk and the
            // answer is 200, the body starts at byte 0, so offset and written go back to 0 and the
            // part is emptied; appending would leave the first 400 bytes in it twice.
            if (status != 206)
                offset = 0;
            written = offset;
            // O_APPEND continues behind the bytes already there, and O_TRUNC drops them when the
            // body starts from the beginning.
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset > 0 ? O_APPEND : O_TRUNC);
            output = platform::FileDescriptor(::open(part.c_str(), flags, 0644));
            if (!output.valid()) {
                write_error = platform::describe_errno(errno);
                return false;
            }
            return true;
        };
        auto on_chunk = [&](const http::Response& head, std::string_view chunk) -> http::Flow {
            // The body of an error answer must not get into the part. No stop reason is set, so
            // the status is what decides the outcome after the transfer.
            if (!is_success(head.status))
                return http::Flow::Stop;
            // The part is opened at the first piece of a successful answer, so a request that
            // fails earlier leaves the bytes of a previous run untouched.
            if (!output.valid() && write_error.empty() && !open_output(head.status)) {
                transfer->stop_with(StopReason::WriteFailed);
                return http::Flow::Stop;
            }
            transfer->last_data.store(Clock::now().time_since_epoch().count());
            // Looked at for each piece as well as by the watcher, so a busy transfer stops without
            // waiting for the next poll. The piece in hand is dropped unwritten; written still
            // matches the part, and the next start asks for those bytes again.
            switch (job.signal->load()) {
                case DownloadSignal::Pause:
                    transfer->stop_with(StopReason::Pause);
                    return http::Flow::Stop;
                case DownloadSignal::Cancel:
                    transfer->stop_with(StopReason::Cancel);
                    return http::Flow::Stop;
                case DownloadSignal::Run:
                    break;
            }
            if (auto status = write_all(output.get(), chunk); !status.ok()) {
                write_error = fmt::format("Could not write the file: {}", status.error().message);
                transfer->stop_with(StopReason::WriteFailed);
                return http::Flow::Stop;
            }
            // Counted only once the whole piece is written. If a write fails midway the part can
            // be longer than this count, which does no harm to a later resume because download_all
            // measures the file itself.
            written += chunk.size();
            const auto now = Clock::now();
            // last_event begins one interval in the past, so the first piece is reported at once.
            // It belongs to the job and not to the file, so a run of many small files keeps to the
            // same rate.
            if (now - job.last_event >= k_progress_interval) {
                job.emit(DownloadState::Downloading, done + written);
                job.last_event = now;
            }
            return http::Flow::Continue;
        };

        job.runtime.spawn(watch(transfer, job.signal, job.timings));
        // The handler refers to locals of this round, such as output, written and offset. They
        // stay valid because the transfer is awaited before the round can end.
        auto streaming = http::stream_async(job.runtime, client, std::move(request),
                                            std::move(on_chunk), transfer->cancel);
        auto response = co_await std::move(streaming);
        // Lets the watcher leave at its next look; without it the watcher would go on until it
        // took the ended transfer for a stall.
        transfer->finished.store(true);

        // The stop reason is read before the response, so that a transfer cut off from this side
        // is reported as a pause, cancel or stall and not as a network failure.
        switch (transfer->stop.load()) {
            case StopReason::Pause:
                co_return RunEnd{RunEnd::Kind::Paused, done + written, {}};
            case StopReason::Cancel:
                co_return RunEnd{RunEnd::Kind::Cancelled, 0, {}};
            case StopReason::Stall:
                co_return RunEnd::failed(std::string(k_stall_sentence), done + written);
            case StopReason::WriteFailed:
                co_return RunEnd::failed(write_error, done + written);
            case StopReason::None:
                break;
        }
        if (!response.ok()) {
            const auto& failure = response.error();
            // No open output means no piece of the file was accepted, so the sentence says the
            // download could not start and the count is what was there before. Otherwise the bytes
            // written so far are counted.
            if (!output.valid()) {
                co_return RunEnd::failed(web::net_error("The download couldn't start", failure),
                                         done + offset);
            }
            co_return RunEnd::failed(web::net_error("The download stopped", failure),
                                     done + written);
        }
        const int status = response.value().status;
        // 416 means the range starts at or beyond the file's end, for instance when a part of a
        // file of unknown size is already whole. The file is then fetched once more from byte 0,
        // without a range.
        if (offset > 0 && status == 416 && !retried) {
            offset = 0;
            continue;
        }
        // A refused answer never opened the part, so the count falls back to where this request
        // started.
        if (!is_success(status))
            co_return RunEnd::failed(fmt::format("Download failed (HTTP {})", status),
                                     done + offset);
        // An empty body never reached the chunk handler.
        if (!output.valid() && !open_output(status))
            co_return RunEnd::failed(write_error, done + offset);
        // Some file systems report a failed write only on closing, so the result is checked before
        // the part counts as complete.
        if (output.close() != 0)
            co_return RunEnd::failed(platform::describe_errno(errno), done + written);
        co_return RunEnd::finished(written);
    }
}

std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code error;
    auto size = fs::file_size(path, error);
    // On an error file_size answers the largest possible value, which would otherwise pass for an
    // enormous part.
    return error ? 0 : static_cast<std::uint64_t>(size);
}

// ---- video decoders -----------------------------------------------------------------------------

constexpr std::string_view k_default_github_api = "https://api.github.com";
constexpr std::string_view k_default_github_raw = "https://github.com";
constexpr milliseconds k_github_api_limit{30'000};
constexpr std::size_t k_max_github_answer_bytes = 1024 * 1024;

std::string variable_or(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset. Trailing slashes are cut because the callers put their
    // own "/" after the address.
    std::string address = value != nullptr && *value != '\0' ? value : std::string(fallback);
    while (address.ends_with('/'))
        address.pop_back();
    return address;
}

// Only lower-case digits pass. decoder_commit and id_member lower the text before asking, so ids
// can later be compared with plain equality.
bool is_commit(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char character) {
               return (character >= '0' && character <= '9') ||
                      (character >= 'a' && character <= 'f');
           });
}

// The file name of a video-decoder address, when `url` is one: at the built-in commit, or, where
// the build pins none, in the commit-less form that stands for the commit kept in the models
// folder.
std::optional<std::string> video_decoder_name(std::string_view url) {
    // With no built-in commit the folder reads ".../raw//safetensors/", the commit's place being
    // empty. An address in that form is never fetched as it stands: pin_decoder builds another
    // with the real commit.
    std::string folder = video_decoder_folder(k_video_decoder_commit);
    if (!k_video_decoder_commit.empty() && !is_video_decoder_file(url))
        return std::nullopt;
    if (!url.starts_with(folder))
        return std::nullopt;
    const std::string_view name = url.substr(folder.size());
    // A decoder lies directly in the folder, so a further slash means some other file.
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    return std::string(name);
}

// One GitHub API answer as JSON, or the sentence of why it could not be read, naming the decoder.
platform::Task<Result<platform::Json>> read_github(Job& job, const http::Client& client,
                                                   std::string url, std::string_view decoder) {
    const std::string subject =
        fmt::format("Couldn't find the video decoder {} on GitHub", decoder);
    http::Request request;
    request.url = std::move(url);
    request.max_body = k_max_github_answer_bytes;
    request.set_header("Accept", "application/vnd.github+json");
    auto sending = http::send_async(job.runtime, client, std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer.ok())
        co_return Error(web::net_error(subject, answer.error()));
    if (!is_success(answer->status))
        co_return Error(fmt::format("{} (HTTP {})", subject, answer->status));
    auto parsed = answer->body.size() <= k_max_github_answer_bytes
                      ? platform::parse_lenient(answer->body)
                      : std::nullopt;
    // An answer that is too long, does not parse or is not an object ends in the same sentence.
    // Past this point the callers can look up members without checking the type again.
    if (!parsed || !parsed->is_object())
        co_return Error(fmt::format("{}: its answer could not be read", subject));
    co_return std::move(*parsed);
}

// A string member of a GitHub answer that must be a 40-digit id.
std::optional<std::string> id_member(const platform::Json& answer, std::string_view key) {
    const platform::Json* value = platform::find_member(answer, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    std::string id = platform::ascii_lower(value->get<std::string>());
    return is_commit(id) ? std::optional(id) : std::nullopt;
}

// Where a decoder is fetched from and the git blob id its bytes must have.
struct PinnedDecoder {
    std::string url;
    std::string blob;
};

// The commit the decoders come from: the built-in one, else the one kept in the models folder,
// else the repository's default branch as GitHub's API resolves it now, which is then kept so
// that every later download uses the same commit.
platform::Task<Result<std::string>> decoder_commit(Job& job, const http::Client& client,
                                                   std::string_view decoder) {
    if (!k_video_decoder_commit.empty())
        co_return std::string(k_video_decoder_commit);
    // The parent of the model's folder is shared by all models downloaded there, so they share one
    // kept commit.
    const fs::path kept = job.folder.parent_path() / std::string(k_video_decoder_pin_file);
    if (auto text = platform::read_file(kept); text.ok()) {
        const std::string commit =
            platform::ascii_lower(std::string(platform::trim_ascii_space(*text)));
        // A missing, unreadable or malformed pin is no error: control falls through to GitHub, and
        // the answer then replaces the pin.
        if (is_commit(commit))
            co_return commit;
    }
    const std::string api = variable_or("TALVORIA_VIDEO_DECODER_API_URL", k_default_github_api);
    auto reading = read_github(
        job, client, fmt::format("{}/repos/{}/commits/HEAD", api, k_video_decoder_repository),
        decoder);
    auto read = co_await std::move(reading);
    const platform::Json answer = CO_TRY(std::move(read));
    auto commit = id_member(answer, "sha");
    if (!commit) {
        co_return Error(fmt::format(
            "Couldn't find the video decoder {} on GitHub: no commit was named", decoder));
    }
    // A commit that cannot be kept ends the download, since a later one could otherwise resolve to
    // a different commit.
    CO_TRY(platform::write_file_atomic(kept, *commit + "\n"));
    co_return *commit;
}

platform::Task<Result<PinnedDecoder>> pin_decoder(Job& job, const http::Client& client,
                                                  std::optional<std::string>& commit,
                                                  const std::string& name) {
    // commit belongs to download_all and is filled in for the first decoder, so later decoders of
    // the same run come from the same commit without asking again.
    if (!commit) {
        auto resolving = decoder_commit(job, client, name);
        auto resolved = co_await std::move(resolving);
        commit = CO_TRY(std::move(resolved));
    }
    const std::string api = variable_or("TALVORIA_VIDEO_DECODER_API_URL", k_default_github_api);
    auto reading = read_github(job, client,
                               fmt::format("{}/repos/{}/contents/safetensors/{}?ref={}", api,
                                           k_video_decoder_repository, name, *commit),
                               name);
    auto read = co_await std::move(reading);
    const platform::Json answer = CO_TRY(std::move(read));
    // Here "sha" is the git blob id of the file's content, whereas in decoder_commit's answer the
    // same member names a commit.
    auto blob = id_member(answer, "sha");
    if (!blob) {
        co_return Error(
            fmt::format("Couldn't find the video decoder {} on GitHub: it has no blob id", name));
    }
    const std::string raw = variable_or("TALVORIA_VIDEO_DECODER_RAW_URL", k_default_github_raw);
    co_return PinnedDecoder{
        fmt::format("{}/{}/raw/{}/safetensors/{}", raw, k_video_decoder_repository, *commit, name),
        *blob};
}

// The end of a run whose part does not match what it must be: the part is removed.
RunEnd corrupted(const DownloadFile& file, const fs::path& part, std::uint64_t done) {
    std::error_code error;
    // A part of full length is not fetched again, so if it stayed, each retry would fail the same
    // check. The count reported is done alone, because the part's bytes are gone.
    fs::remove(part, error);  // a failed removal leaves a file the next start redoes
    return RunEnd::failed(
        fmt::format("{} is corrupted (checksum mismatch) and was removed; download it again",
                    file.name),
        done);
}

// Checks a fetched part against the digest and the git blob id it must have. A part that does
// not match is removed; any failure is the run's end.
platform::Task<std::optional<RunEnd>> check_part(Job& job, const DownloadFile& file,
                                                 const fs::path& part,
                                                 const std::optional<std::string>& blob,
                                                 std::uint64_t done, std::uint64_t have) {
    std::optional<std::string> expected = file.sha256;
    // A digest given for the whole request describes a single file, so it is used only when there
    // is just one and that file has no digest of its own.
    if (!expected && job.request.files.size() == 1)
        expected = job.request.sha256;
    if (expected) {
        job.emit(DownloadState::Verifying, done + have);
        auto hashing = sha256_file(job.runtime, part);
        auto digest = co_await std::move(hashing);
        if (!digest.ok())
            co_return RunEnd::failed(digest.error().message, done + have);
        // Hexadecimal digests may come in either case, so both sides are lowered.
        if (platform::ascii_lower(digest.value()) != platform::ascii_lower(*expected))
            co_return corrupted(file, part, done);
    }
    // A git blob id is a hash over a short header and the content, so it cannot be derived from
    // the digest above; a decoder that has both is read twice.
    if (blob) {
        job.emit(DownloadState::Verifying, done + have);
        auto hashing = job.runtime.blocking([part] { return platform::git_blob_id_of_file(part); });
        auto id = co_await std::move(hashing);
        if (!id.ok())
            co_return RunEnd::failed(id.error().message, done + have);
        if (*id != *blob)
            co_return corrupted(file, part, done);
    }
    co_return std::nullopt;
}

platform::Task<RunEnd> download_all(Job& job) {
    std::uint64_t done = 0;
    if (auto created = platform::create_folders(job.folder); !created.ok())
        co_return RunEnd::failed(created.error().message, 0);
    http::ClientOptions options;
    options.connect_timeout = k_connect_timeout;
    options.user_agent = std::string(k_user_agent);
    auto client = http::Client::create(options);
    if (!client.ok())
        co_return RunEnd::failed(client.error().message, 0);
    // Set only after the download client is made: the limit of 30 seconds covers a whole GitHub
    // answer, while a large file may take hours and is guarded by the stall check instead.
    options.total_timeout = k_github_api_limit;
    auto api_client = http::Client::create(std::move(options));
    if (!api_client.ok())
        co_return RunEnd::failed(api_client.error().message, 0);
    std::optional<std::string> commit;  // the decoders' commit, once one is needed

    for (const DownloadFile& listed : job.request.files) {
        // A copy, because a decoder's address is replaced below and the request itself must stay
        // as it was.
        DownloadFile file = listed;
        std::optional<std::string> blob;
        const fs::path final_path = job.folder / file.name;
        std::error_code error;
        if (fs::is_regular_file(final_path, error)) {
            const std::uint64_t size = file_size_or_zero(final_path);
            // A file under its final name counts as finished if its length matches, or if no size
            // was listed. It is not hashed again.
            if (file.size_bytes == 0 || size == file.size_bytes) {
                // A file of unknown size adds nothing, just as it added nothing to the total.
                done += file.size_bytes == 0 ? 0 : size;
                continue;
            }
        }

        const fs::path part = job.folder / (file.name + ".part");
        std::uint64_t have = fs::exists(part, error) ? file_size_or_zero(part) : 0;
        std::uint64_t offset = have;
        // With a listed size of 1000, a part of 400 continues at 400, a part of 1000 skips the
        // fetch and goes straight to the checks, and a part of 1200 cannot belong to this file and
        // is fetched anew from 0.
        if (file.size_bytes > 0 && have > file.size_bytes)
            offset = 0;
        // Resolved even when the part is already whole, because check_part needs the blob id.
        // GitHub must therefore be reachable to finish a decoder.
        if (auto decoder = video_decoder_name(file.url)) {
            auto pinning = pin_decoder(job, api_client.value(), commit, *decoder);
            auto pinned = co_await std::move(pinning);
            if (!pinned.ok())
                co_return RunEnd::failed(pinned.error().message, done + have);
            file.url = pinned->url;
            blob = pinned->blob;
        }
        if (file.size_bytes == 0 || offset != file.size_bytes) {
            auto fetching = fetch(job, client.value(), file, part, offset, done);
            RunEnd fetched = co_await std::move(fetching);
            if (fetched.kind != RunEnd::Kind::Finished)
                co_return fetched;
            have = fetched.bytes;
        } else {
            have = offset;
        }

        // Catches a body that ended early without a transfer error. The part stays, so another try
        // continues from it.
        if (file.size_bytes > 0 && have != file.size_bytes) {
            co_return RunEnd::failed(fmt::format("{} is incomplete ({} of {} bytes); try again",
                                                 file.name, have, file.size_bytes),
                                     done + have);
        }

        auto checking = check_part(job, file, part, blob, done, have);
        std::optional<RunEnd> failed = co_await std::move(checking);
        if (failed)
            co_return std::move(*failed);

        // The rename comes last because the test at the top of the loop takes any file with this
        // name for finished. Both names are in the same folder, so it moves no data.
        fs::rename(part, final_path, error);
        if (error)
            co_return RunEnd::failed(error.message(), done + have);
        done += file.size_bytes;
    }
    co_return RunEnd::finished(done);
}

platform::Task<void> run_download(std::shared_ptr<Job> job, Downloads& downloads) {
    // Files of unknown size are listed with 0, so the total covers only the known sizes and is 0
    // when there are none.
    for (const auto& file : job->request.files)
        job->total += file.size_bytes;
    auto running = download_all(*job);
    RunEnd end = co_await std::move(running);
    // The entry goes before the last event, so that a start in answer to that event is a new one.
    downloads.remove(job->request.model_id);
    switch (end.kind) {
        case RunEnd::Kind::Finished:
            job->emit(DownloadState::Done, job->total);
            break;
        case RunEnd::Kind::Paused:
            // The parts stay on disk, and a later start measures them to find where to continue.
            job->emit(DownloadState::Paused, end.bytes);
            break;
        case RunEnd::Kind::Cancelled: {
            std::error_code ignored;  // a folder that cannot go is left; the page shows it again
            // Takes the model's whole folder, including files that earlier runs had finished,
            // which is why the count sent with it is 0.
            fs::remove_all(job->folder, ignored);
            job->emit(DownloadState::Cancelled, 0);
            break;
        }
        case RunEnd::Kind::Failed:
            // Logged before the next statement moves the text out of end.
            spdlog::warn("download of {} failed: {}", job->request.model_id, end.error);
            job->emit(DownloadState::Failed, end.bytes, std::move(end.error));
            break;
    }
}

// Needs both a "config.json" and at least one ".safetensors" file, in any order. start_download
// asks this about the whole list first, because the answer decides which names are acceptable for
// each file.
bool is_mlx_request(const DownloadRequest& request) {
    bool config = false;
    bool weights = false;
    for (const auto& file : request.files) {
        config = config || file.name == "config.json";
        weights = weights || file.name.ends_with(".safetensors");
    }
    return config && weights;
}

}  // namespace

const std::string& hub_origin() {
    // Worked out once, at the first call; a later change of the variable has no effect while the
    // process runs. Initialisation of a local static is thread-safe, so the first calls may come
    // from several threads.
    static const std::string origin = [] {
        const char* variable = std::getenv(std::string(k_hub_variable).c_str());
        std::string value =
            variable != nullptr && *variable != '\0' ? variable : std::string(k_default_hub);
        while (value.ends_with('/'))
            value.pop_back();
        return value;
    }();
    return origin;
}

std::optional<std::string> configured_hub_origin() {
    // Compares the origin after its trailing slashes are cut, so the default written with a slash
    // still counts as the default.
    if (hub_origin() == k_default_hub)
        return std::nullopt;
    return hub_origin();
}

std::string hub_host() {
    std::string_view origin = hub_origin();
    // Drops everything up to and including "://" and keeps what follows, a port included. An
    // origin without a scheme is answered whole.
    if (auto scheme_end = origin.find("://"); scheme_end != std::string_view::npos)
        origin.remove_prefix(scheme_end + 3);
    return std::string(origin);
}

Result<DownloadFile> read_record(const platform::Json& value, std::type_identity<DownloadFile>) {
    const auto fields = TRY(platform::JsonFields::of(value, "DownloadFile"));
    DownloadFile file;
    file.name = TRY(fields.required<std::string>("name"));
    file.url = TRY(fields.required<std::string>("url"));
    // Required, but 0 is accepted and means the size is unknown: the length checks are then
    // skipped and an existing file is taken as finished.
    file.size_bytes = TRY(fields.required<std::uint64_t>("sizeBytes"));
    file.sha256 = TRY(fields.optional<std::string>("sha256"));
    return file;
}

Result<DownloadRequest> read_record(const platform::Json& value,
                                    std::type_identity<DownloadRequest>) {
    const auto fields = TRY(platform::JsonFields::of(value, "DownloadRequest"));
    DownloadRequest request;
    request.model_id = TRY(fields.required<std::string>("modelId"));
    request.files = TRY(fields.required<std::vector<DownloadFile>>("files"));
    request.sha256 = TRY(fields.optional<std::string>("sha256"));
    return request;
}

void to_json(platform::Json& target, const DownloadProgress& progress) {
    // "error" is present in every event and is null when there is none, so the page need not test
    // for the member.
    target = {{"modelId", progress.model_id},
              {"state", state_name(progress.state)},
              {"receivedBytes", progress.received_bytes},
              {"totalBytes", progress.total_bytes},
              {"error", progress.error ? platform::Json(*progress.error) : platform::Json()}};
}

bool download_source_allowed(std::string_view url) {
    // ".." could climb out of the path that the prefix tests approve, and a query or fragment
    // could carry "/resolve/" without it being part of the path.
    if (url.empty() || url.find("..") != std::string_view::npos ||
        url.find_first_of("?#") != std::string_view::npos || url.size() < 23) {
        return false;
    }
    // The slash at the end matters: without it, a longer host name that merely begins with the
    // hub's would match.
    const std::string hub_prefix = hub_origin() + "/";
    if (url.starts_with(hub_prefix) && url.find("/resolve/") != std::string_view::npos)
        return true;
    // A decoder is checked against its git blob id at the pinned commit.
    return video_decoder_name(url).has_value();
}

std::string video_decoder_folder(std::string_view commit) {
    return fmt::format("https://github.com/{}/raw/{}/safetensors/", k_video_decoder_repository,
                       commit);
}

bool is_video_decoder_file(std::string_view url, std::string_view commit) {
    constexpr std::size_t k_commit_length = 40;
    const bool pinned =
        commit.size() == k_commit_length &&
        std::all_of(commit.begin(), commit.end(), [](char character) {
            return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
        });
    const std::string folder = video_decoder_folder(commit);
    // An empty or shortened commit is never pinned, so a branch name in its place is refused even
    // when the address matches the folder built from it.
    if (!pinned || !url.starts_with(folder))
        return false;
    const std::string_view file = url.substr(folder.size());
    return !file.empty() && file.find('/') == std::string_view::npos;
}

platform::Task<Result<std::string>> sha256_file(platform::Runtime& runtime, fs::path file) {
    // Hashing a large file takes long, so it runs on the blocking pool; the lambda owns the path
    // for as long as that lasts.
    auto hashing = runtime.blocking(
        [file = std::move(file)] { return platform::sha256_file_hex(file, k_hash_piece_bytes); });
    co_return co_await std::move(hashing);
}

Status start_download(shell::AppHandle& app, const ModelDirs& dirs, Downloads& downloads,
                      DownloadRequest request) {
    if (!valid_id(request.model_id) || request.files.empty())
        return fail("invalid model");
    // Side files such as a configuration are accepted only in a request that is an MLX model as a
    // whole; otherwise every name must be that of a weight file.
    const bool mlx = is_mlx_request(request);
    for (const auto& file : request.files) {
        if (!(is_weight_file(file.name) || (mlx && valid_mlx_side_file(file.name))))
            return fail("invalid file name: {}", file.name);
        if (!download_source_allowed(file.url))
            return fail("downloads are only allowed from {}: {}", hub_host(), file.url);
    }
    auto* runtime = app.state().try_get<platform::Runtime>();
    if (runtime == nullptr)
        return fail("busy");
    // Everything that can refuse comes before this line. The entry is removed only at the end of
    // run_download, so a return between here and the spawn would leave the model marked as
    // downloading. A model already being downloaded is no error: the running task goes on.
    auto signal = downloads.add_if_absent(request.model_id);
    if (!signal)
        return ok();
    // Built before the request is moved into the job, after which model_id could no longer be read
    // from it.
    fs::path folder = dirs.own() / request.model_id;
    auto job = std::make_shared<Job>(Job{app, *runtime, downloads.timings(), std::move(request),
                                         std::move(folder), std::move(*signal)});
    runtime->spawn(run_download(std::move(job), downloads));
    return ok();
}

}  // namespace talvoria::models
