#include "account/crash_capture.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <typeinfo>

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include "platform/threads.hpp"

#ifndef TALVORIA_VERSION
#error "TALVORIA_VERSION names the application version"
#endif

namespace talvoria::feedback {

namespace {

// The product token and the system's name, the crash text's first line.
constexpr std::string_view k_first_line = "Talvoria/" TALVORIA_VERSION " linux";

constexpr int k_fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t k_signal_count = std::size(k_fatal_signals);

// Frames kept of a stack; deeper ones add nothing a report can use.
constexpr int k_frame_limit = 64;

// The room the signal path renders into: the limit and the rest of a character cut at it.
constexpr std::size_t k_text_room = k_crash_text_limit + 4;

// A signal handler cannot allocate, take locks or reach the program's state, so everything it
// needs is prepared here at start and lives for the whole process. This is the one place where
// the program keeps state outside the instances that setup creates.
struct Hook {
    // Whether a fatal failure is being recorded already: the failure a handler hands on (an
    // uncaught exception ending in abort, a sanitizer's report ending in abort) is not a second
    // crash and must not replace the first one's record.
    std::atomic<bool> fatal_recorded{false};
    bool installed = false;
    // The crash marker's path, or an empty text when it did not fit.
    char marker[4096] = {};
    std::terminate_handler previous_terminate = nullptr;
    struct sigaction previous[k_signal_count] = {};
    char text[k_text_room] = {};
};

Hook& hook() {
    static Hook instance;
    return instance;
}

// ---- text without allocation ------------------------------------------------------------------

// Appends to a fixed buffer; what does not fit is dropped.
struct FixedText {
    char* bytes;
    std::size_t room;
    std::size_t used = 0;

    void append(std::string_view piece) {
        std::size_t take = std::min(piece.size(), room - used);
        std::memcpy(bytes + used, piece.data(), take);
        used += take;
    }

    void append_hex(std::uintptr_t value) {
        char digits[2 + sizeof(value) * 2];
        std::size_t count = 0;
        do {
            digits[sizeof(digits) - 1 - count] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
            ++count;
        } while (value != 0);
        append("0x");
        append(std::string_view(digits + sizeof(digits) - count, count));
    }

    void append_decimal(std::uint64_t value) {
        char digits[24];
        std::size_t count = 0;
        do {
            digits[sizeof(digits) - 1 - count] = static_cast<char>('0' + value % 10);
            value /= 10;
            ++count;
        } while (value != 0);
        append(std::string_view(digits + sizeof(digits) - count, count));
    }

    std::string_view view() const { return {bytes, used}; }
};

// The calling thread's name as the kernel keeps it, or "unnamed".
void append_thread_name(FixedText& text) {
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] != '\0')
        text.append(std::string_view(name, strnlen(name, 16)));
    else
        text.append("unnamed");
}

// One frame as the C library's backtrace_symbols shows it: "module(symbol+0x1f) [0x4005d0]".
void append_frame(FixedText& text, void* address) {
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
        text.append(info.dli_fname);
        text.append("(");
        if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
            text.append(info.dli_sname);
            text.append("+");
            text.append_hex(reinterpret_cast<std::uintptr_t>(address) -
                            reinterpret_cast<std::uintptr_t>(info.dli_saddr));
        } else if (info.dli_fbase != nullptr) {
            text.append("+");
            text.append_hex(reinterpret_cast<std::uintptr_t>(address) -
                            reinterpret_cast<std::uintptr_t>(info.dli_fbase));
        }
        text.append(") ");
    }
    text.append("[");
    text.append_hex(reinterpret_cast<std::uintptr_t>(address));
    text.append("]");
}

// ---- writing the marker -----------------------------------------------------------------------

// Replaces the marker's content with `text`, using only calls that are safe in a signal handler.
// A failure loses this crash's record: there is nobody left to tell.
void write_marker(std::string_view text) {
    const char* path = hook().marker;
    if (path[0] == '\0')
        return;
    int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return;
    std::size_t length = whole_characters_within(text, k_crash_text_limit);
    std::size_t written = 0;
    while (written < length) {
        ssize_t count = write(descriptor, text.data() + written, length - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<std::size_t>(count);
    }
    close(descriptor);
}

// ---- the signal path --------------------------------------------------------------------------

struct SignalName {
    int number;
    std::string_view name;
    std::string_view words;
};

constexpr SignalName k_signal_names[] = {
    {SIGSEGV, "SIGSEGV", "segmentation fault"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGABRT, "SIGABRT", "aborted"},
};

// The address of the instruction that was running when the signal arrived.
void* interrupted_address(void* context) {
    if (context == nullptr)
        return nullptr;
    const auto* machine = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(machine->uc_mcontext.pc);
#else
    (void)machine;
    return nullptr;
#endif
}

void write_signal_crash(int signal_number, const siginfo_t* info, void* context) {
    FixedText text{hook().text, k_text_room};
    void* frames[k_frame_limit];
    int frame_count = backtrace(frames, k_frame_limit);
    void* failed_at = interrupted_address(context);

    // The frames of the handler itself and the kernel's return path come before the interrupted
    // one; the stack starts there.
    int first = 0;
    for (int index = 0; failed_at != nullptr && index < frame_count; ++index) {
        if (frames[index] == failed_at) {
            first = index;
            break;
        }
    }
    if (failed_at == nullptr && frame_count > 0)
        failed_at = frames[0];

    text.append(k_first_line);
    text.append("\nthread: ");
    append_thread_name(text);
    text.append("\nat: ");
    append_frame(text, failed_at);
    text.append("\n");

    text.append("signal ");
    bool named = false;
    for (const auto& known : k_signal_names) {
        if (known.number == signal_number) {
            text.append(known.name);
            text.append(" (");
            text.append(known.words);
            text.append(")");
            named = true;
        }
    }
    if (!named)
        text.append_decimal(static_cast<std::uint64_t>(signal_number));
    if (info != nullptr && info->si_code > 0 && signal_number != SIGABRT) {
        text.append(" at address ");
        text.append_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    } else if (info != nullptr && info->si_code <= 0 && info->si_pid != getpid()) {
        text.append(" sent by process ");
        text.append_decimal(static_cast<std::uint64_t>(info->si_pid));
    }
    text.append(" at ");
    append_frame(text, failed_at);

    text.append("\n\n");
    for (int index = first; index < frame_count; ++index) {
        text.append_decimal(static_cast<std::uint64_t>(index - first));
        text.append("# ");
        append_frame(text, frames[index]);
        text.append("\n");
    }
    write_marker(text.view());
}

// Puts back the handler that was there before and lets it have the signal, so the process ends
// as it would have without the hook.
void hand_on(int signal_number, siginfo_t* info, void* context) {
    std::size_t slot = 0;
    while (slot < k_signal_count && k_fatal_signals[slot] != signal_number)
        ++slot;
    if (slot == k_signal_count)
        return;
    const struct sigaction& previous = hook().previous[slot];
    sigaction(signal_number, &previous, nullptr);
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal_number, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
        // The signal is blocked while its handler runs, so this one waits until the handler
        // returns and then takes the default action: the same end for a fault and for a signal
        // sent by another process.
        raise(signal_number);
    } else if (previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal_number);
    }
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (!hook().fatal_recorded.exchange(true))
        write_signal_crash(signal_number, info, context);
    hand_on(signal_number, info, context);
    errno = saved_errno;
}

// ---- the terminate path -----------------------------------------------------------------------

std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// The exception being handled, as "uncaught exception of type T: what()".
std::string describe_current_exception() {
    std::exception_ptr current = std::current_exception();
    if (!current)
        return "terminate called without an active exception";
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string description = "uncaught exception of type ";
    description += type != nullptr ? demangled(type->name()) : std::string("unknown");
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& error) {
        description += ": ";
        description += error.what();
    } catch (...) {
    }
    return description;
}

// Frames of the hook and of the exception machinery, which come before the frame that failed.
bool is_machinery(const boost::stacktrace::frame& frame) {
    const std::string name = frame.name();
    for (std::string_view part :
         {"talvoria::feedback::", "boost::stacktrace::", "__cxxabiv1::", "std::terminate", "__cxa_",
          "__gxx_personality", "_Unwind_", "std::rethrow_exception"}) {
        if (name.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// "file:line" when the frame's source is known, else the frame as the stack shows it.
std::string describe_location(const boost::stacktrace::frame& frame) {
    std::string file = frame.source_file();
    if (!file.empty())
        return file + ":" + std::to_string(frame.source_line());
    return boost::stacktrace::to_string(frame);
}

// The thread's name, the failing location and the stack from the first frame outside the hook.
struct CapturedStack {
    std::string thread;
    std::string at;
    std::string stack;
};

CapturedStack capture_stack() {
    CapturedStack captured;
    char name[17] = {};
    FixedText thread{name, 16};
    append_thread_name(thread);
    captured.thread = std::string(thread.view());

    boost::stacktrace::stacktrace trace;
    const auto& frames = trace.as_vector();
    // The hook's frames and the exception machinery's come first; the library's frames that
    // carry no name are the machinery's too.
    std::size_t first = 0;
    while (first < frames.size() && (is_machinery(frames[first]) || frames[first].name().empty()))
        ++first;
    if (first == frames.size())
        first = 0;
    if (first < frames.size())
        captured.at = describe_location(frames[first]);
    for (std::size_t index = first; index < frames.size() && index - first < k_frame_limit;
         ++index) {
        captured.stack += std::to_string(index - first);
        captured.stack += "# ";
        captured.stack += boost::stacktrace::to_string(frames[index]);
        captured.stack += "\n";
    }
    return captured;
}

void on_terminate() {
    if (!hook().fatal_recorded.exchange(true)) {
        try {
            CapturedStack captured = capture_stack();
            write_marker(crash_text(captured.thread, captured.at, describe_current_exception(),
                                    captured.stack));
        } catch (...) {
            // The record is lost; the failure itself still ends the program below.
        }
    }
    if (hook().previous_terminate != nullptr)
        hook().previous_terminate();
    std::abort();
}

void install_hook() {
    Hook& state = hook();
    if (state.installed)
        return;
    state.installed = true;
    // The first call loads the unwinder, which a signal handler must not be the one to do.
    void* warm_up[1];
    backtrace(warm_up, 1);
    // The handlers run on a stack of their own, so that a thread whose stack overflowed can still
    // run them. The starting thread keeps its stack until the process ends; the threads that the
    // program starts make their own.
    static const platform::SignalStack* starting_thread_stack = new platform::SignalStack();
    (void)starting_thread_stack;

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t slot = 0; slot < k_signal_count; ++slot)
        sigaction(k_fatal_signals[slot], &action, &state.previous[slot]);
    state.previous_terminate = std::set_terminate(on_terminate);
}

void set_marker_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    Hook& state = hook();
    if (text.size() >= sizeof(state.marker)) {
        state.marker[0] = '\0';
        return;
    }
    std::memcpy(state.marker, text.c_str(), text.size() + 1);
}

}  // namespace

FeedbackFiles::FeedbackFiles(std::filesystem::path log_folder,
                             const std::filesystem::path& data_folder)
    : m_log_folder(std::move(log_folder)),
      m_crash_marker(data_folder / k_crash_marker_name),
      m_pending_crash(data_folder / k_pending_crash_name) {}

FeedbackFiles FeedbackFiles::start(std::filesystem::path log_folder,
                                   const std::filesystem::path& data_folder) {
    FeedbackFiles files(std::move(log_folder), data_folder);
    // Usually there is no marker, because the last run ended normally; an older pending crash
    // then stays until the page forgets it.
    std::error_code ignored;
    std::filesystem::rename(files.m_crash_marker, files.m_pending_crash, ignored);
    set_marker_path(files.m_crash_marker);
    install_hook();
    return files;
}

std::string crash_text(std::string_view thread, std::string_view at, std::string_view description,
                       std::string_view stack) {
    std::string text;
    text.reserve(k_first_line.size() + thread.size() + at.size() + description.size() +
                 stack.size() + 20);
    text += k_first_line;
    text += "\nthread: ";
    text += thread;
    text += "\nat: ";
    text += at;
    text += "\n";
    text += description;
    text += "\n\n";
    text += stack;
    return text;
}

std::size_t whole_characters_within(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text.size();
    // Byte by byte, because this runs inside signal handlers, where nothing may allocate.
    auto continues = [](char byte) {
        return (byte & 0xC0) == 0x80;  // not platform/text: runs in signal handlers
    };
    std::size_t end = limit;
    // The byte after the cut continues a character that began before it: that character goes.
    // At most three steps, so bytes that are not UTF-8 cannot walk the cut further back.
    for (int step = 0; step < 3 && end > 0 && continues(text[end]); ++step)
        --end;
    return continues(text[end]) ? limit : end;
}

void record_survived_failure(std::string_view at, std::string_view description) {
    if (!hook().installed)
        return;
    try {
        CapturedStack captured = capture_stack();
        write_marker(crash_text(captured.thread, at, description, captured.stack));
    } catch (...) {
        // A failure while recording a failure loses that record and nothing else.
    }
}

}  // namespace talvoria::feedback
