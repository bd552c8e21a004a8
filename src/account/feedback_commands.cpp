/*
 * Connects the page's feedback commands to the functions in account/feedback.hpp. The commands
 * that touch the crash file or the logs run their work through the runtime's blocking call and
 * await it, while logging a page error is done directly. The shared FeedbackFiles comes from the
 * command table's state and is passed on by reference.
 */
#include "account/feedback_commands.hpp"

#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "account/feedback.hpp"
#include "platform/runtime.hpp"

namespace talvoria::commands::feedback {

namespace {

namespace asio = boost::asio;

using ::talvoria::feedback::FeedbackFiles;
using ::talvoria::feedback::Report;

Task<std::optional<std::string>> feedback_pending_crash(FeedbackFiles& files) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    // The lambda refers to files and not to a copy, so the state must stay alive until the awaited
    // work is done.
    auto reading =
        runtime.blocking([&files] { return ::talvoria::feedback::read_pending_crash(files); });
    co_return co_await std::move(reading);
}

Task<void> feedback_forget_crash(FeedbackFiles& files) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto removing =
        runtime.blocking([&files] { ::talvoria::feedback::forget_pending_crash(files); });
    co_await std::move(removing);
}

Task<std::string> feedback_logs(FeedbackFiles& files) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto reading = runtime.blocking([&files] {
        return ::talvoria::feedback::log_tail(files.log_folder(),
                                              ::talvoria::feedback::k_log_tail_budget);
    });
    co_return co_await std::move(reading);
}

void feedback_log_error(std::string message) {
    ::talvoria::feedback::log_page_error(message);
}

Task<Status> feedback_send(FeedbackFiles& files, Report report) {
    auto sending = ::talvoria::feedback::send_report(files, std::move(report));
    co_return co_await std::move(sending);
}

}  // namespace

// The names given to arg are the keys under which the page passes its values, so renaming one here
// means changing the page's call too.
void register_commands(CommandTable& table) {
    table.add("feedback_pending_crash", feedback_pending_crash, state<FeedbackFiles>());
    table.add("feedback_forget_crash", feedback_forget_crash, state<FeedbackFiles>());
    table.add("feedback_logs", feedback_logs, state<FeedbackFiles>());
    table.add("feedback_log_error", feedback_log_error, arg<std::string>("message"));
    table.add("feedback_send", feedback_send, state<FeedbackFiles>(), arg<Report>("report"));
}

}  // namespace talvoria::commands::feedback
