#pragma once

// Model files downloaded into the own models folder: one task per model fetches its files one
// after the other, each into a ".part" file that a later start resumes with a range request, and
// moves each to its own name once its size and digest are checked. The page follows a download
// through the event "download-progress" and stops it through the model's signal in `Downloads`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "local/models.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::platform {
class Runtime;
}
namespace talvoria::shell {
class AppHandle;
}

namespace talvoria::models {

// The environment variable that points the application at another Hugging Face hub (an origin
// such as "http://127.0.0.1:8080"); tests point it at a stand-in.
inline constexpr std::string_view k_hub_variable = "TALVORIA_HF_URL";

// The hub's origin without a trailing "/": the variable's value when it is set and not empty,
// else "https://huggingface.co". Read once, at the first call (setup makes it).
const std::string& hub_origin();
// The hub's origin when the variable names one, nothing when the public hub is used.
std::optional<std::string> configured_hub_origin();
// The hub's host (with its port, when the origin names one), for sentences.
std::string hub_host();

// The small video-decoder weights that video models download beside their own files are raw files
// of the "safetensors/" folder of one pinned commit of their GitHub repository; no other commit,
// branch or folder of it is accepted. The pin is the full 40-digit commit built in here (the page's
// video catalogue carries the same repository and commit). While it is empty, the page names the
// folder without a commit, and the download fetches from the commit kept in the models folder's
// file `k_video_decoder_pin_file`: the repository's default branch as GitHub's API resolved it the
// first time (TALVORIA_VIDEO_DECODER_API_URL replaces "https://api.github.com", and
// TALVORIA_VIDEO_DECODER_RAW_URL the raw files' "https://github.com"). Either way each decoder is
// checked against the git blob id that the API gives for it at that commit.
inline constexpr std::string_view k_video_decoder_repository = "madebyollin/taehv";
inline constexpr std::string_view k_video_decoder_commit = "";
inline constexpr std::string_view k_video_decoder_pin_file = "video-decoder-commit";

// The raw-file address of the "safetensors/" folder of the repository at `commit`, ending in "/".
std::string video_decoder_folder(std::string_view commit = k_video_decoder_commit);

// Whether `url` names a file directly inside that folder at `commit` (40 lower-case hexadecimal
// digits; any other value accepts nothing).
bool is_video_decoder_file(std::string_view url, std::string_view commit = k_video_decoder_commit);

// The user agent of every request to the hub.
inline constexpr std::string_view k_user_agent = "Talvoria (desktop assistant)";

struct DownloadFile {
    std::string name;
    std::string url;
    std::uint64_t size_bytes = 0;  // 0: not known, so neither checked nor used to bound a resume
    std::optional<std::string> sha256;
};

struct DownloadRequest {
    std::string model_id;
    std::vector<DownloadFile> files;
    // The digest of the only file, for a request of one file that carries none of its own.
    std::optional<std::string> sha256;
};

Result<DownloadFile> read_record(const platform::Json& value, std::type_identity<DownloadFile>);
Result<DownloadRequest> read_record(const platform::Json& value,
                                    std::type_identity<DownloadRequest>);

enum class DownloadState { Downloading, Verifying, Done, Paused, Cancelled, Failed };

struct DownloadProgress {
    std::string model_id;
    DownloadState state = DownloadState::Downloading;
    std::uint64_t received_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> error;
};

void to_json(platform::Json& target, const DownloadProgress& progress);

// Whether a file may be downloaded from `url`: a file address on the hub, or a video-decoder file
// of the pinned folder.
bool download_source_allowed(std::string_view url);

// The lower-case hexadecimal SHA-256 of a file, read in 1 MiB pieces on the blocking pool.
platform::Task<Result<std::string>> sha256_file(platform::Runtime& runtime,
                                                std::filesystem::path file);

// Checks the request, registers the model in `downloads` and starts its task on the shared
// runtime; answers before anything is fetched. A model whose download already runs answers
// success and starts nothing.
Status start_download(shell::AppHandle& app, const ModelDirs& dirs, Downloads& downloads,
                      DownloadRequest request);

}  // namespace talvoria::models
