#pragma once

// Another program that floods a listener: a child process that opens connections by the hundred
// to a socket of this computer and holds them in one way, opening a new one whenever the listener
// drops one, until the test ends it. Its descriptors are its own, as another program's would be,
// so that only what the listener itself holds counts against the listener's process.
//
// Also a lowered descriptor limit for the test's process, so that a flood of a thousand
// connections is enough to run a listener without a cap out of descriptors.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs.hpp"

namespace talvoria::testing {

// How each connection of the flood is held once open.
enum class Hold {
    // `bytes` sent once (nothing, or a head cut short), then nothing more; answers are not read.
    Once,
    // `bytes` (whole requests) sent again whenever the connection takes more; answers never read.
    Unread,
    // `bytes` (a request) sent, its answer read, and sent again a moment later: a caller that
    // keeps its connection busy.
    Ask,
};

struct FloodPlan {
    Hold hold = Hold::Once;
    std::string bytes;
    std::size_t connections = 0;
};

// One row of a listener's flood table: what the flood is, for the failure message, and its plan.
struct FloodCase {
    std::string what;
    FloodPlan plan;
};

class Flood {
public:
    // Floods 127.0.0.1:`port`.
    Flood(std::uint16_t port, FloodPlan plan);
    // Floods the unix socket `socket_name`: a socket file when it starts with "/", else the
    // abstract name.
    Flood(const std::string& socket_name, FloodPlan plan);
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Waits until the child has opened every connection once; throws when it ended instead.
    void wait_until_held();

private:
    void start(const void* address, unsigned address_length, int family, FloodPlan plan);

    pid_t m_child = -1;
    platform::FileDescriptor m_ready;
};

// Lowers this process's soft descriptor limit while it lives, then puts the old one back.
class LoweredDescriptorLimit {
public:
    explicit LoweredDescriptorLimit(std::size_t limit);
    ~LoweredDescriptorLimit();
    LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
    LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

private:
    std::size_t m_before = 0;
};

// Whether this process can still open `count` more descriptors (opened and closed again).
bool can_open_descriptors(std::size_t count);

}  // namespace talvoria::testing
