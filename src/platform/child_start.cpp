#include "platform/child_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/file_modes.hpp"

namespace talvoria::platform {

namespace {

// The soft descriptor limit children start with; 0 while none is recorded.
std::atomic<std::uint64_t> g_childrens_descriptor_limit{0};

// The kernel's own sigaction record and the size of its signal set, for the system call that the
// child makes directly.
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr long k_kernel_signal_set_size = sizeof(unsigned long);
constexpr int k_last_signal = 64;

// Everything the child reads, made before it starts: between its start and its program it shares
// this process's memory, so it may not allocate, lock or touch anything another thread could hold.
struct Prepared {
    const char* file = nullptr;
    char* const* argv = nullptr;
    char* const* environment = nullptr;
    std::array<int, 3> streams{-1, -1, -1};
    const char* terminal = nullptr;
    const char* working_folder = nullptr;
    ProcessGroup group = ProcessGroup::Inherit;
    bool sets_limit = false;
    rlimit limit{};
    bool sets_mask = false;
    mode_t mask = 0;
    // The error number of the step that failed, written by the child before it ends.
    volatile int failure = 0;
};

// The code the child runs is neither instrumented nor allowed to call into anything but the
// kernel: it shares the memory (and the sanitizers' bookkeeping) of the parent, which is stopped
// until the child runs its program or ends.
#define TALVORIA_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), noinline))

[[noreturn]] TALVORIA_CHILD_CODE void end_child(Prepared& prepared) {
    prepared.failure = errno;
    for (;;)
        ::syscall(SYS_exit, 127);
}

// Makes `source` the child's descriptor `target`, kept across its program.
TALVORIA_CHILD_CODE long give_descriptor(int source, int target) {
    if (source == target)
        return ::syscall(SYS_fcntl, source, F_SETFD, 0);
    return ::syscall(SYS_dup3, source, target, 0);
}

TALVORIA_CHILD_CODE void set_up_streams(Prepared& prepared) {
    if (prepared.terminal != nullptr) {
        // A session leader without a controlling terminal that opens a terminal takes it as its
        // own.
        long terminal = ::syscall(SYS_openat, AT_FDCWD, prepared.terminal, O_RDWR);
        if (terminal < 0)
            end_child(prepared);
        for (int stream = 0; stream < 3; ++stream) {
            if (give_descriptor(static_cast<int>(terminal), stream) < 0)
                end_child(prepared);
        }
        return;
    }
    for (int stream = 0; stream < 3; ++stream) {
        if (prepared.streams[stream] >= 0 && give_descriptor(prepared.streams[stream], stream) < 0)
            end_child(prepared);
    }
}

[[noreturn]] TALVORIA_CHILD_CODE void run_child(Prepared& prepared) {
    // Default handling for every signal, so that none of the parent's handlers runs here; the
    // parent blocked them all before the start, and they are let through just before the program.
    KernelSignalAction default_action{};
    default_action.handler = SIG_DFL;
    for (int signal_number = 1; signal_number <= k_last_signal; ++signal_number) {
        if (signal_number != SIGKILL && signal_number != SIGSTOP)
            ::syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr,
                      k_kernel_signal_set_size);
    }
    if (prepared.group == ProcessGroup::New && ::syscall(SYS_setpgid, 0, 0) < 0)
        end_child(prepared);
    if (prepared.group == ProcessGroup::NewSession && ::syscall(SYS_setsid) < 0)
        end_child(prepared);
    set_up_streams(prepared);
    // Descriptors that other threads opened without close-on-exec must not leak into the child. A
    // kernel without this call (before Linux 5.9) leaves them; every descriptor of ours is opened
    // close-on-exec.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (prepared.working_folder != nullptr && ::syscall(SYS_chdir, prepared.working_folder) < 0)
        end_child(prepared);
    if (prepared.sets_limit &&
        ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &prepared.limit, nullptr) < 0)
        end_child(prepared);
    if (prepared.sets_mask)
        ::syscall(SYS_umask, prepared.mask);
    unsigned long no_signals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, k_kernel_signal_set_size);
    ::syscall(SYS_execve, prepared.file, prepared.argv, prepared.environment);
    end_child(prepared);
}

// The null-terminated array of C strings that the program gets; it points into `texts`.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The limit a child gets, when it differs from this process's own.
std::optional<rlimit> childs_limit() {
    auto soft = childrens_descriptor_limit();
    rlimit own{};
    if (!soft || ::getrlimit(RLIMIT_NOFILE, &own) != 0)
        return std::nullopt;
    own.rlim_cur = static_cast<rlim_t>(*soft);
    return own;
}

}  // namespace

std::variant<pid_t, StartFailure> start_child(const ChildStart& start) {
    std::vector<char*> arguments = c_strings(start.argv);
    std::vector<char*> variables = c_strings(start.environment);
    Prepared prepared;
    prepared.file = start.file.c_str();
    prepared.argv = arguments.data();
    prepared.environment = variables.data();
    prepared.streams = start.streams;
    prepared.terminal = start.terminal ? start.terminal->c_str() : nullptr;
    prepared.working_folder = start.working_folder ? start.working_folder->c_str() : nullptr;
    prepared.group = start.group;
    if (auto limit = childs_limit()) {
        prepared.sets_limit = true;
        prepared.limit = *limit;
    }
    if (auto mask = users_file_mode_mask()) {
        prepared.sets_mask = true;
        prepared.mask = *mask;
    }

    // Every signal is held back (glibc's own included, which pthread_sigmask would leave through)
    // until the child has set default handling for all of them.
    unsigned long all_signals = ~0UL;
    unsigned long previous = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all_signals, &previous, k_kernel_signal_set_size);
    const int saved_errno = errno;
    pid_t pid = ::vfork();
    if (pid == 0)
        run_child(prepared);
    const int start_error = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, k_kernel_signal_set_size);
    errno = saved_errno;
    if (pid < 0)
        return StartFailure{start_error};
    if (const int failure = prepared.failure; failure != 0) {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        return StartFailure{failure};
    }
    return pid;
}

void set_up_child_limits() {
    if (const std::uint64_t soft = g_childrens_descriptor_limit.load(); soft != 0) {
        rlimit own{};
        if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &own) == 0 &&
            own.rlim_cur != soft) {
            own.rlim_cur = static_cast<rlim_t>(soft);
            ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &own, nullptr);
        }
    }
    if (auto mask = users_file_mode_mask())
        ::syscall(SYS_umask, *mask);
}

std::optional<std::uint64_t> childrens_descriptor_limit() {
    const std::uint64_t wanted = g_childrens_descriptor_limit.load();
    rlimit own{};
    if (wanted == 0 || ::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_cur == wanted)
        return std::nullopt;
    return wanted;
}

void keep_descriptor_limit_for_children(std::uint64_t soft) {
    g_childrens_descriptor_limit.store(soft);
}

bool put_back_child_limits() {
    if (auto mask = users_file_mode_mask())
        ::umask(*mask);
    auto limit = childs_limit();
    return limit && ::setrlimit(RLIMIT_NOFILE, &*limit) == 0;
}

}  // namespace talvoria::platform
