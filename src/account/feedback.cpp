/*
 * Collects what goes into a problem report and posts it to the account service. send_report drives
 * most of it: one blocking step gathers the log tail, the system label and the hardware line,
 * report_body joins them with the page's fields, a second blocking step prepares the authorised
 * request, and the answer becomes a status the page can show. The log tail is taken from the
 * newest file backwards within a byte budget and then put back into reading order. The pending
 * crash is read and removed by separate calls, so reading it leaves it on disk.
 */
#include "account/feedback.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>

#include "account/account.hpp"
#include "core/account_access.hpp"
#include "local/probe.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace talvoria::feedback {

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

using platform::Json;

// The target that the feedback module's records carry in the log.
constexpr std::string_view k_log_target = "talvoria_lib::feedback";

// The processor architecture this program was built for.
#if defined(__x86_64__)
constexpr std::string_view k_architecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view k_architecture = "aarch64";
#else
#error "name this processor architecture"
#endif

// A report with screenshots takes longer than the account client's usual requests.
constexpr std::chrono::milliseconds k_report_limit = std::chrono::seconds(90);

// The time is read once and kept beside the path, so the sort compares fixed values even while a
// log file is still being written.
struct LogFile {
    std::filesystem::file_time_type modified;
    std::filesystem::path path;
};

// The ".log" files of the folder (the extension exactly so), oldest first, ties by path.
std::vector<LogFile> log_files_oldest_first(const std::filesystem::path& folder) {
    std::vector<LogFile> files;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return files;
    // A failed increment turns the iterator into the end iterator, so the loop stops and the files
    // found so far are still used.
    for (auto entry = entries; entry != std::filesystem::directory_iterator();
         entry.increment(error)) {
        if (error)
            break;
        const auto& path = entry->path();
        if (path.extension() != ".log")
            continue;
        // A file can disappear between the listing and this call; it is then skipped and the
        // others stay.
        std::error_code time_error;
        auto modified = std::filesystem::last_write_time(path, time_error);
        if (time_error)
            continue;
        files.push_back({modified, path});
    }
    std::sort(files.begin(), files.end(), [](const LogFile& left, const LogFile& right) {
        if (left.modified != right.modified)
            return left.modified < right.modified;
        return left.path < right.path;
    });
    return files;
}

// The last `most` bytes of the file (fewer when it is shorter), or nothing when it cannot be read.
std::optional<std::string> read_file_end(const std::filesystem::path& path, std::size_t most) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // A size that cannot be read counts as 0, which gives an empty chunk and not a failure.
    std::error_code error;
    auto length = std::filesystem::file_size(path, error);
    if (error)
        length = 0;
    std::size_t part = std::min<std::size_t>(most, static_cast<std::size_t>(length));
    // Since part is never larger than length, the subtraction cannot wrap: for a file of 1000
    // bytes and most = 300 the read starts at byte 700, and for one of 200 bytes at 0.
    file.seekg(static_cast<std::streamoff>(length - part));
    if (!file)
        return std::nullopt;
    std::string chunk(part, '\0');
    file.read(chunk.data(), static_cast<std::streamsize>(part));
    // Reaching the end early, as when the file shrank after its size was read, sets the fail and
    // end bits but not the bad bit. The bytes that did arrive are kept, and the resize below drops
    // the unused rest.
    if (file.bad())
        return std::nullopt;
    chunk.resize(static_cast<std::size_t>(file.gcount()));
    return chunk;
}

}  // namespace

std::string log_tail(const std::filesystem::path& folder, std::size_t budget) {
    auto files = log_files_oldest_first(folder);
    std::vector<std::string> chunks;  // newest file first
    std::size_t remaining = budget;
    // Newest first, so the budget goes to the latest entries. With a budget of 204800, a newest
    // file of 150000 bytes is taken whole and the next older one gives at most its last 54800
    // bytes.
    for (auto file = files.rbegin(); file != files.rend() && remaining > 0; ++file) {
        auto chunk = read_file_end(file->path, remaining);
        if (!chunk)
            continue;
        // read_file_end returns at most the number of bytes it was asked for, so this cannot go
        // below zero.
        remaining -= chunk->size();
        chunks.push_back(std::move(*chunk));
    }
    std::string joined;
    for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk)
        joined += *chunk;

    // The first file's part may begin inside a character; the character's first bytes are gone.
    return platform::utf8_lossy(platform::without_cut_character(joined));
}

std::string hardware_line(const std::optional<std::string>& brand, std::uint64_t memory_bytes) {
    // A gigabyte is 2^30 bytes here, and the quotient is rounded to the nearest whole number:
    // 17179869184 bytes give 16, and 16500000000 bytes (about 15.4) give 15.
    const double gigabytes = static_cast<double>(memory_bytes) / static_cast<double>(1ULL << 30);
    return fmt::format("{}, {} GB, {}", brand ? *brand : std::string("unknown CPU"),
                       std::llround(gigabytes), k_architecture);
}

std::string hardware() {
    auto found = probe::cpu_and_memory();
    return hardware_line(found.brand, found.memory_bytes);
}

std::optional<std::string> read_pending_crash(const FeedbackFiles& files) {
    auto text = platform::read_whole_file(files.pending_crash());
    if (!text || !platform::is_valid_utf8(*text))
        return std::nullopt;
    // The collapsed copy serves just to find out whether the text is blank; the caller gets the
    // text as it was stored.
    if (platform::collapse_white_space(*text).empty())
        return std::nullopt;
    return std::move(text).value();
}

void forget_pending_crash(const FeedbackFiles& files) {
    // A pending crash that is already gone is what the page wanted; one that cannot be removed
    // is offered again at the next start, which is all that can be done about it.
    std::error_code ignored;
    std::filesystem::remove(files.pending_crash(), ignored);
}

void log_page_error(std::string_view message) {
    auto logger = logging::logger(k_log_target);
    // The level is checked first, so the message is not measured and cut when errors are not
    // logged.
    if (!logger->should_log(spdlog::level::err))
        return;
    logger->error("ui: {}",
                  message.substr(0, whole_characters_within(message, k_page_error_limit)));
}

Result<Report> read_record(const Json& value, std::type_identity<Report>) {
    auto fields = TRY(platform::JsonFields::of(value, "Report"));
    Report report;
    report.text = TRY(fields.required<std::string>("text"));
    report.include_logs = TRY(fields.required<bool>("includeLogs"));
    report.images = TRY(fields.required<std::vector<std::string>>("images"));
    report.model = TRY(fields.optional<std::string>("model"));
    report.crash = TRY(fields.optional<std::string>("crash"));
    return report;
}

Json report_body(const Report& report, const Gathered& gathered) {
    Json body = Json::object();
    body["appVersion"] = TALVORIA_VERSION;
    body["crash"] = report.crash;
    body["hardware"] = gathered.hardware;
    body["images"] = report.images;
    body["logs"] = gathered.logs;
    body["model"] = report.model;
    body["os"] = gathered.os;
    body["text"] = report.text;
    return body;
}

// The report is moved into the coroutine, but files is held by reference and must outlive the
// task.
platform::Task<Status> send_report(const FeedbackFiles& files, Report report) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    const std::filesystem::path folder = files.log_folder();
    const bool include_logs = report.include_logs;
    // Reading logs and probing the hardware can take a while, so they run through
    // runtime.blocking. The lambda may hold folder by reference because folder lives in this
    // coroutine's frame, which waits for the result below.
    auto gathering = runtime.blocking([&folder, include_logs] {
        Gathered gathered;
        if (include_logs)
            gathered.logs = log_tail(folder, k_log_tail_budget);
        gathered.os = account::os_label();
        gathered.hardware = hardware();
        return gathered;
    });
    Gathered gathered = co_await std::move(gathering);
    const Json body = report_body(report, gathered);

    // The request is prepared apart from the gathering, again as blocking work, because it reads
    // the keychain. Its failure goes back to the page unchanged.
    auto preparing = runtime.blocking([] {
        return account::device_request("POST", "api/feedback", account::read_keychain,
                                       k_report_limit);
    });
    auto prepared = co_await std::move(preparing);
    account::DeviceRequest ready = CO_TRY(std::move(prepared));
    ready.request.set_header("Content-Type", "application/json");
    // Text from the system (its label, the processor's name) is not always UTF-8.
    ready.request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);

    auto sending = http::send_async(runtime, std::move(ready.client), std::move(ready.request));
    http::Result<http::Response> sent = co_await std::move(sending);
    if (!sent)
        co_return fail("Couldn't reach {}: {}", "Talvoria", sent.error().describe());
    const http::Response& response = sent.value();
    if (response.status >= 200 && response.status <= 299)
        co_return ok();
    // The service's own message is preferred; an answer that is not JSON, or has no text member
    // "message", falls through to the line with the bare status.
    if (auto answer = platform::parse_lenient(response.body)) {
        if (const Json* message = platform::find_text_member(*answer, "message"))
            co_return Error(message->get<std::string>());
    }
    co_return fail("The report wasn't sent ({}).", response.status);
}

}  // namespace talvoria::feedback
