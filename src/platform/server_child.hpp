#pragma once

// A child that serves HTTP on a loopback port (an engine server), and the one check every request
// to it passes first: the child still runs, and every socket that could take a connection to
// 127.0.0.1 on its port is one of the child's own. A port is only a number: once the child has
// ended, any program of any user of this computer may listen on it, and what is sent there (a
// message, the server's key) would reach that program, whose answer would be taken for the
// server's.
//
// The child is watched from its start: the moment it ends it is reaped (no zombie stays behind)
// and its owner hears of it, unless the owner ended it on purpose.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace talvoria::platform {

// The inodes of the TCP sockets in the listening state on `port` that a connection to 127.0.0.1
// can reach: IPv4 ones bound to 127.0.0.1 or to every address, IPv6 ones bound to every address
// or to an IPv4-mapped such address. Asked of the kernel over its socket-diagnostics netlink, so
// that the answer costs a few system calls however busy the computer is.
Result<std::set<std::uint64_t>> loopback_listeners(std::uint16_t port);

// The inodes of the sockets among process `pid`'s open descriptors; empty for a process that has
// ended or cannot be read.
std::set<std::uint64_t> socket_inodes(pid_t pid);

// Who answers a connection to 127.0.0.1:port.
enum class PortHolder {
    Child,    // only the child's own sockets listen there
    Nobody,   // nothing listens there (yet)
    Another,  // a socket that is not the child's listens there
};

// Compares the listeners of `port` with the descriptors of process `pid`.
Result<PortHolder> port_holder(pid_t pid, std::uint16_t port);

// Whether a server child may be sent a request, and if not, why.
struct ServerCheck {
    enum class Outcome {
        Serving,       // it runs and holds its port: go ahead
        Ended,         // it has ended: `status`
        NotListening,  // it runs, but nothing listens on its port
        PortTaken,     // another program listens on its port
    };
    Outcome outcome = Outcome::Serving;
    ExitStatus status{};
    // The system's reason when the sockets could not be listed (counted as PortTaken: nothing is
    // sent on a guess).
    std::optional<std::string> failure{};

    bool serving() const { return outcome == Outcome::Serving; }
};

class ServerChild {
public:
    explicit ServerChild(Process process);

    pid_t id() const;
    // The child's handle, for taking its streams.
    Process& process() { return m_shared->process; }

    // The status once the child has ended (reaping it), without waiting.
    std::optional<ExitStatus> try_wait();
    // Kills the child on purpose: the watcher says nothing of its end.
    void kill();
    // Waits for the end of the child.
    Task<ExitStatus> wait();

    // Reaps the child the moment it ends and then calls `on_end` with its status, on a task of
    // `runtime`, unless it was ended through `kill` or this handle was dropped first (dropping
    // ends the child as dropping a Process does). Call once, right after the start.
    void watch(Runtime& runtime, std::function<void(ExitStatus)> on_end);

    // The check before each request to the child on `port`.
    ServerCheck check(std::uint16_t port);

private:
    struct Shared {
        explicit Shared(Process child) : process(std::move(child)) {}
        Process process;
        std::atomic<bool> ended_on_purpose{false};
    };
    static Task<void> watch_end(std::weak_ptr<Shared> weak, FileDescriptor pidfd,
                                std::function<void(ExitStatus)> on_end);

    std::shared_ptr<Shared> m_shared;
};

}  // namespace talvoria::platform
