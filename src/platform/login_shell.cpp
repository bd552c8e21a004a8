#include "platform/login_shell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/async.hpp"
#include "platform/encoding.hpp"
#include "platform/process.hpp"

namespace talvoria::platform {

namespace {

// 34 characters, quotes included, passed to the shell as one argument.
constexpr const char* k_print_path = "printf '__PATH__%s__END__' \"$PATH\"";
constexpr std::chrono::seconds k_login_shell_limit{5};

bool usable_shell(const char* candidate) {
    if (candidate == nullptr)
        return false;
    std::string_view text(candidate);
    return !text.empty() && text.front() == '/' && is_valid_utf8(text);
}

std::optional<std::string> path_between_markers(std::string_view output) {
    constexpr std::string_view start_marker = "__PATH__";
    constexpr std::string_view end_marker = "__END__";
    std::size_t start = output.find(start_marker);
    if (start == std::string_view::npos)
        return std::nullopt;
    start += start_marker.size();
    std::size_t end = output.find(end_marker, start);
    if (end == std::string_view::npos || end == start)
        return std::nullopt;
    return std::string(output.substr(start, end - start));
}

}  // namespace

std::string choose_login_shell(const char* shell_variable, const char* account_shell) {
    if (usable_shell(shell_variable))
        return shell_variable;
    if (usable_shell(account_shell))
        return account_shell;
    return "/bin/sh";
}

std::string login_shell() {
    std::string account_shell;
    passwd entry;
    passwd* found = nullptr;
    std::vector<char> buffer(16 * 1024);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_shell != nullptr) {
        account_shell = found->pw_shell;
    }
    return choose_login_shell(std::getenv("SHELL"), account_shell.c_str());
}

Task<std::optional<std::string>> read_login_path(std::string shell,
                                                 std::chrono::milliseconds limit) {
    // A session of its own detaches the shell from any terminal the application was started
    // from: an interactive shell would otherwise try to take that terminal over, and be stopped
    // for it. It also lets a hung shell be killed together with whatever it started.
    auto started = spawn(Command{.argv = {shell, "-ilc", k_print_path},
                                 .input = Stdio::Null,
                                 .output = Stdio::Pipe,
                                 .errors = Stdio::Pipe,
                                 .when_dropped = WhenDropped::Kill},
                         ProcessGroup::NewSession);
    if (!started.ok())
        co_return std::nullopt;
    // Standard error is read only so that a chatty shell cannot fill the pipe and stall.
    auto finished = co_await run_to_end(started.value(), limit);
    if (!finished || !finished->output.ok())
        co_return std::nullopt;
    co_return path_between_markers(utf8_lossy(finished->output.value()));
}

Task<std::optional<std::string>> user_path() {
    static AsyncOnce<std::optional<std::string>> answer;
    co_return co_await answer.get(
        [] { return read_login_path(login_shell(), k_login_shell_limit); });
}

}  // namespace talvoria::platform
