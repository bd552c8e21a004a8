/*
 * Works out how many processors a program may use, spreads work over threads, and gives a thread a
 * separate stack for signal handlers. The counts start from the affinity mask of sched_getaffinity
 * and are then lowered by the CPU time limits of the control groups. cpu_quota finds those limits
 * by climbing from the group named in proc/self/cgroup to the top of its hierarchy.
 * compute_threads_in applies them to a count of physical cores, usable_processors to a count of
 * logical processors. run_spread sizes itself with usable_processors and starts its helpers
 * through start_thread.
 */
#include "platform/threads.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace talvoria::platform {

SignalStack::SignalStack() {
    stack_t current{};
    // With a null first argument sigaltstack just reports the current setting. An answer without
    // SS_DISABLE means that the thread already has an alternate stack, which must stay in place.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    // Left uninitialised: the pages are only touched when a handler runs on them.
    auto stack = std::make_unique_for_overwrite<char[]>(k_signal_stack_size);
    stack_t replacement{};
    replacement.ss_sp = stack.get();
    replacement.ss_size = k_signal_stack_size;
    replacement.ss_flags = 0;
    // m_stack takes the memory only after the system has accepted it, so a non-null m_stack tells
    // the destructor that there is a stack to take away. After a refusal the local pointer frees
    // the memory.
    if (sigaltstack(&replacement, nullptr) == 0)
        m_stack = std::move(stack);
}

SignalStack::~SignalStack() {
    if (!m_stack)
        return;
    // The stack is switched off here because m_stack frees its memory after this body. In the
    // other order, a signal in between could run its handler on freed memory.
    stack_t disabled{};
    disabled.ss_flags = SS_DISABLE;
    // Refused only while a handler runs on the stack; the memory then stays with the thread.
    if (sigaltstack(&disabled, nullptr) != 0)
        (void)m_stack.release();
}

namespace {

// An empty file gives nothing, like one that cannot be opened; a blank first line gives an empty
// string.
std::optional<std::string> first_line(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::string line;
    if (!stream || !std::getline(stream, line))
        return std::nullopt;
    return line;
}

std::optional<unsigned long long> whole_number(std::string_view text) {
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so the check of `end` is what
    // refuses "12a". "max", an empty text and a number too large for the type fail through
    // `error`.
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Whole processors for `quota` microseconds of CPU time in every `period`, rounded up.
std::optional<unsigned> processors_for(std::optional<unsigned long long> quota,
                                       std::optional<unsigned long long> period) {
    if (!quota || !period || *quota == 0 || *period == 0)
        return std::nullopt;
    // Adding period - 1 rounds up: 150000 in every 100000 gives 249999 / 100000 = 2. The cap of
    // 65536 keeps the result within `unsigned`.
    return static_cast<unsigned>(
        std::min<unsigned long long>((*quota + *period - 1) / *period, 1u << 16));
}

// A control group's limit and every enclosing group's: the smallest of them holds.
std::optional<unsigned> smallest_limit_upwards(
    const std::filesystem::path& top, std::filesystem::path group,
    const std::function<std::optional<unsigned>(const std::filesystem::path&)>& limit_in) {
    std::optional<unsigned> smallest;
    for (;;) {
        // relative_path drops the leading "/", since joining an absolute path would replace `top`.
        // For "/a/b" the lookups are top/a/b, top/a and then `top` itself, where the loop ends.
        if (auto limit = limit_in(top / group.relative_path()))
            smallest = smallest ? std::min(*smallest, *limit) : *limit;
        if (!group.has_relative_path())
            return smallest;
        group = group.parent_path();
    }
}

// The version 2 hierarchy: "cpu.max" holds "<quota> <period>", or "max <period>" without a limit.
std::optional<unsigned> unified_limit(const std::filesystem::path& folder) {
    auto line = first_line(folder / "cpu.max");
    if (!line)
        return std::nullopt;
    auto space = line->find(' ');
    if (space == std::string::npos)
        return std::nullopt;
    // For "max 100000" the quota is not a number, so processors_for answers nothing, which stands
    // for no limit.
    return processors_for(whole_number(std::string_view(*line).substr(0, space)),
                          whole_number(std::string_view(*line).substr(space + 1)));
}

// The version 1 CPU controller: a quota of -1 is no limit.
std::optional<unsigned> controller_limit(const std::filesystem::path& folder) {
    auto quota = first_line(folder / "cpu.cfs_quota_us");
    auto period = first_line(folder / "cpu.cfs_period_us");
    if (!quota || !period || quota->starts_with('-'))
        return std::nullopt;
    return processors_for(whole_number(*quota), whole_number(*period));
}

std::vector<unsigned> allowed_processor_numbers() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<unsigned> numbers;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return numbers;
    for (unsigned number = 0; number < CPU_SETSIZE; ++number) {
        if (CPU_ISSET(number, &allowed))
            numbers.push_back(number);
    }
    return numbers;
}

}  // namespace

std::optional<unsigned> cpu_quota(const std::filesystem::path& root) {
    std::ifstream groups(root / "proc/self/cgroup");
    std::optional<unsigned> smallest;
    auto keep = [&](std::optional<unsigned> limit) {
        if (limit)
            smallest = smallest ? std::min(*smallest, *limit) : *limit;
    };
    // Each line is "<id>:<controllers>:<path>"; the unified hierarchy's has id 0 and no
    // controllers.
    for (std::string line; std::getline(groups, line);) {
        auto first = line.find(':');
        auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::filesystem::path group = line.substr(second + 1);
        const auto top = root / "sys/fs/cgroup";
        // The version 2 line names no controllers, so its group path is looked up directly below
        // `top`.
        if (line.starts_with("0::")) {
            keep(smallest_limit_upwards(top, group, unified_limit));
            continue;
        }
        std::string_view list = controllers;
        bool has_cpu = false;
        for (std::size_t start = 0; start <= list.size();) {
            // At the last name find answers npos, which is cut to the list's size; `start` then
            // passes the end and the loop stops. Comparing whole names keeps "cpuset" and
            // "cpuacct" from counting as "cpu".
            auto comma = std::min(list.find(',', start), list.size());
            has_cpu = has_cpu || list.substr(start, comma - start) == "cpu";
            start = comma + 1;
        }
        // The folder carries the whole controller list, as in "cpu,cpuacct", hence `controllers`
        // in the path and not just "cpu".
        if (has_cpu)
            keep(smallest_limit_upwards(top / controllers, group, controller_limit));
    }
    return smallest;
}

unsigned compute_threads_in(const std::filesystem::path& root, std::span<const unsigned> allowed) {
    // Core numbers can repeat between packages, so a core is known by both numbers. Four
    // processors that read (0,0), (0,1), (0,0), (0,1) make two cores.
    std::set<std::pair<std::string, std::string>> cores;
    bool known = !allowed.empty();
    for (unsigned number : allowed) {
        auto topology =
            root / "sys/devices/system/cpu" / ("cpu" + std::to_string(number)) / "topology";
        auto package = first_line(topology / "physical_package_id");
        auto core = first_line(topology / "core_id");
        if (!package || !core) {
            // One processor without readable numbers makes the core count incomplete, so the
            // number of allowed processors is used in its place.
            known = false;
            break;
        }
        cores.emplace(*package, *core);
    }
    auto count = known ? static_cast<unsigned>(cores.size())
                       : std::max<unsigned>(static_cast<unsigned>(allowed.size()), 1);
    if (auto quota = cpu_quota(root))
        count = std::min(count, *quota);
    return std::max(count, 1u);
}

unsigned allowed_processors() {
    return static_cast<unsigned>(allowed_processor_numbers().size());
}

unsigned compute_threads() {
    // The temporary vector lives until the call returns, which is as long as the span needs it.
    return compute_threads_in("/", allowed_processor_numbers());
}

unsigned usable_processors(unsigned at_most) {
    auto allowed = allowed_processors();
    if (allowed == 0)
        return std::min(4u, at_most);
    if (auto quota = cpu_quota("/"))
        allowed = std::min(allowed, std::max(*quota, 1u));
    return std::min(allowed, at_most);
}

void run_spread(std::size_t count, unsigned at_most, const std::function<void(std::size_t)>& work) {
    // Each increment hands out a different index, so no index is worked on twice. `work` is called
    // from several threads at once and must allow that.
    std::atomic<std::size_t> next = 0;
    auto take = [&] {
        for (std::size_t index = next++; index < count; index = next++)
            work(index);
    };
    // This thread takes a share too, hence one helper fewer: 4 processors and 3 indexes give
    // min(4, 3) - 1 = 2. Raising `at_most` to 1 keeps the minimum at 1 or more for a non-zero
    // count, so the subtraction cannot wrap; a count of 0 subtracts nothing.
    const std::size_t helpers =
        std::min<std::size_t>(usable_processors(std::max(at_most, 1u)), count) - (count > 0);
    std::vector<std::thread> threads;
    for (std::size_t helper = 0; helper < helpers; ++helper)
        threads.push_back(start_thread(take));
    take();
    // The helpers hold references to `next`, `count` and `work`, so they must have ended before
    // this function returns.
    for (std::thread& thread : threads)
        thread.join();
}

}  // namespace talvoria::platform
