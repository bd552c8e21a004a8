#pragma once

// Problem reports for the maker: the tail of the application's log files, the computer's hardware
// in one line, the pending crash of an earlier run (crash_capture.hpp) and the report that goes
// with them to the account service.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/crash_capture.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::feedback {

// How much of the log files goes into a report or the log viewer.
inline constexpr std::size_t k_log_tail_budget = 204'800;

// The longest message of the page's own that goes into the log, in bytes.
inline constexpr std::size_t k_page_error_limit = 2'000;

// The ends of the newest ".log" files in `folder`, at most `budget` bytes in all, the oldest
// file's end first. Never fails: files that cannot be read are left out, and an unreadable folder
// gives an empty text. Bytes that are not UTF-8 (also a character split between two files)
// become U+FFFD.
std::string log_tail(const std::filesystem::path& folder, std::size_t budget);

// "{processor}, {memory} GB, {architecture}" from the processor's brand and the installed memory.
std::string hardware_line(const std::optional<std::string>& brand, std::uint64_t memory_bytes);
// The line for this computer.
std::string hardware();

// The pending crash's text; nothing when there is none, it is not UTF-8, or it is blank.
std::optional<std::string> read_pending_crash(const FeedbackFiles& files);
// Removes the pending crash; a missing one is no failure.
void forget_pending_crash(const FeedbackFiles& files);

// Logs an error the page reported, cut to k_page_error_limit bytes at a character boundary.
void log_page_error(std::string_view message);

// A problem report as the page sends it.
struct Report {
    std::string text;
    bool include_logs = false;
    // Screenshots as data addresses, passed on unchanged.
    std::vector<std::string> images;
    std::optional<std::string> model;
    std::optional<std::string> crash;
};

// "text", "includeLogs" and "images" are required; "model" and "crash" may be absent or null.
Result<Report> read_record(const platform::Json& value, std::type_identity<Report>);

// What goes with a report besides the page's own fields.
struct Gathered {
    std::optional<std::string> logs;
    std::string os;
    std::string hardware;
};

// The request body, its keys in alphabetical order.
platform::Json report_body(const Report& report, const Gathered& gathered);

// Sends the report to the account service with the device token. Answers the failure as the
// page shows it: the authorised request's own error, "Couldn't reach Talvoria: {}", the
// service's message, or "The report wasn't sent ({status})."
platform::Task<Status> send_report(const FeedbackFiles& files, Report report);

}  // namespace talvoria::feedback

// A report naming a key twice is refused: which of the two the user meant cannot be known.
namespace talvoria::platform {
template <>
inline constexpr bool refuses_repeated_members<feedback::Report> = true;
}  // namespace talvoria::platform
