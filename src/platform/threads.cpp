#include "platform/threads.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace talvoria::platform {

SignalStack::SignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    // Left uninitialised: the pages are only touched when a handler runs on them.
    auto stack = std::make_unique_for_overwrite<char[]>(k_signal_stack_size);
    stack_t replacement{};
    replacement.ss_sp = stack.get();
    replacement.ss_size = k_signal_stack_size;
    replacement.ss_flags = 0;
    if (sigaltstack(&replacement, nullptr) == 0)
        m_stack = std::move(stack);
}

SignalStack::~SignalStack() {
    if (!m_stack)
        return;
    stack_t disabled{};
    disabled.ss_flags = SS_DISABLE;
    // Refused only while a handler runs on the stack; the memory then stays with the thread.
    if (sigaltstack(&disabled, nullptr) != 0)
        (void)m_stack.release();
}

unsigned usable_processors(unsigned at_most) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) <= 0)
        return std::min(4u, at_most);
    return std::min(static_cast<unsigned>(CPU_COUNT(&allowed)), at_most);
}

void run_spread(std::size_t count, unsigned at_most, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next = 0;
    auto take = [&] {
        for (std::size_t index = next++; index < count; index = next++)
            work(index);
    };
    const std::size_t helpers =
        std::min<std::size_t>(usable_processors(std::max(at_most, 1u)), count) - (count > 0);
    std::vector<std::thread> threads;
    for (std::size_t helper = 0; helper < helpers; ++helper)
        threads.push_back(start_thread(take));
    take();
    for (std::thread& thread : threads)
        thread.join();
}

}  // namespace talvoria::platform
