/*
 * Forks a child that keeps a fixed number of connections to a listener open until it is killed.
 * The constructors build the address, start() prepares a ChildPlan and forks, and the child loops
 * in run_child(): fill the empty slots, poll, then drop, send or read as the Hold asks. A pipe
 * carries one byte back after the first round of opening, which wait_until_held() waits for. The
 * descriptor limit helpers at the end act on the calling process instead.
 */
#include "support/flood.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace talvoria::testing {

namespace {

// A request of a caller that reads its answers goes again this long after the last one.
constexpr long k_ask_pause_ms = 50;

// Monotonic, so a change of the wall clock can't shift the pauses between requests.
long now_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// What the child works with, all made before the fork: after it, the child only makes system
// calls, since the parent's other threads may have held the allocator's locks at that moment.
struct ChildPlan {
    sockaddr_storage address{};
    socklen_t address_length = 0;
    int family = AF_INET;
    Hold hold = Hold::Once;
    std::string bytes;
    // One slot per connection; fd -1 marks an empty slot, which poll() skips.
    std::vector<pollfd> connections;
    std::vector<long> asked_at;
    std::vector<char> sink = std::vector<char>(65536);
    int ready = -1;
};

// Never waits: what the socket buffer doesn't take is dropped, and MSG_NOSIGNAL keeps a closed
// peer from ending the child with SIGPIPE.
void send_some(int socket, const std::string& bytes) {
    if (!bytes.empty())
        (void)::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

int open_one(ChildPlan& plan) {
    int socket = ::socket(plan.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    // A listener that no longer takes connections costs the flood a moment per try, not minutes.
    timeval limit{0, 100'000};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&plan.address), plan.address_length) != 0) {
        ::close(socket);
        // The slot stays empty and is tried again in the next round.
        return -1;
    }
    send_some(socket, plan.bytes);
    return socket;
}

short wanted_events(Hold hold) {
    switch (hold) {
        case Hold::Once:
            return POLLRDHUP;
        case Hold::Unread:
            return POLLRDHUP | POLLOUT;
        case Hold::Ask:
            return POLLRDHUP | POLLIN;
    }
    return POLLRDHUP;
}

[[noreturn]] void run_child(ChildPlan& plan) {
    // The flood is another program: it may open as many descriptors as the system lets it.
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) == 0) {
        limits.rlim_cur = limits.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limits);
    }
    bool told = false;
    for (;;) {
        for (std::size_t index = 0; index < plan.connections.size(); ++index) {
            pollfd& connection = plan.connections[index];
            if (connection.fd < 0) {
                connection.fd = open_one(plan);
                connection.events = wanted_events(plan.hold);
                plan.asked_at[index] = now_ms();
            }
        }
        // Sent once, after the first pass over the slots, to release wait_until_held().
        if (!told) {
            (void)::write(plan.ready, "r", 1);
            told = true;
        }
        ::poll(plan.connections.data(), plan.connections.size(), 20);
        const long now = now_ms();
        for (std::size_t index = 0; index < plan.connections.size(); ++index) {
            pollfd& connection = plan.connections[index];
            if (connection.fd < 0)
                continue;
            // POLLRDHUP reports that the listener closed its side; the emptied slot is filled at
            // the top of the next round.
            if ((connection.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                ::close(connection.fd);
                connection.fd = -1;
                continue;
            }
            if (plan.hold == Hold::Unread && (connection.revents & POLLOUT) != 0)
                send_some(connection.fd, plan.bytes);
            // Takes up to 65536 bytes a round; anything left makes the next poll() report POLLIN
            // again.
            if (plan.hold == Hold::Ask && (connection.revents & POLLIN) != 0)
                (void)::recv(connection.fd, plan.sink.data(), plan.sink.size(), MSG_DONTWAIT);
            // Counted from the last send, not from the answer: a request sent at 1000 goes again
            // in the first round at 1050 or later.
            if (plan.hold == Hold::Ask && now - plan.asked_at[index] >= k_ask_pause_ms) {
                send_some(connection.fd, plan.bytes);
                plan.asked_at[index] = now;
            }
        }
    }
}

}  // namespace

Flood::Flood(std::uint16_t port, FloodPlan plan) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    start(&address, sizeof address, AF_INET, std::move(plan));
}

Flood::Flood(const std::string& socket_name, FloodPlan plan) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves one byte of sun_path free, which an abstract name needs for its leading zero; a
    // longer name is cut.
    std::size_t size = std::min(socket_name.size(), sizeof address.sun_path - 1);
    // A path names a socket file; any other name is abstract, after a zero byte.
    const std::size_t at = socket_name.starts_with('/') ? 0 : 1;
    std::memcpy(address.sun_path + at, socket_name.data(), size);
    // The length counts exactly the bytes used, as an abstract name has no terminator: "flood"
    // gives the offset of sun_path + 1 + 5.
    start(&address, static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + at + size), AF_UNIX,
          std::move(plan));
}

void Flood::start(const void* address, unsigned address_length, int family, FloodPlan plan) {
    ChildPlan child;
    std::memcpy(&child.address, address, address_length);
    child.address_length = address_length;
    child.family = family;
    child.hold = plan.hold;
    child.bytes = std::move(plan.bytes);
    child.connections.assign(plan.connections, pollfd{-1, 0, 0});
    child.asked_at.assign(plan.connections, 0);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the flood");
    m_ready = platform::FileDescriptor(ends[0]);
    child.ready = ends[1];
    // After the fork each side closes the end it doesn't use. With the parent's write end gone, a
    // child that dies early makes wait_until_held() read end of file instead of blocking.
    m_child = ::fork();
    if (m_child < 0)
        throw std::runtime_error("the flood could not start");
    if (m_child == 0) {
        ::close(ends[0]);
        run_child(child);
    }
    ::close(ends[1]);
}

Flood::~Flood() {
    if (m_child > 0) {
        ::kill(m_child, SIGKILL);
        int status = 0;
        while (::waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The byte comes once, so this is for one call: a second would block while the child lives.
void Flood::wait_until_held() {
    char told = 0;
    ssize_t count = 0;
    do {
        count = ::read(m_ready.get(), &told, 1);
    } while (count < 0 && errno == EINTR);
    if (count != 1)
        throw std::runtime_error("the flood ended before it held its connections");
}

LoweredDescriptorLimit::LoweredDescriptorLimit(std::size_t limit) {
    rlimit limits{};
    ::getrlimit(RLIMIT_NOFILE, &limits);
    m_before = limits.rlim_cur;
    limits.rlim_cur = std::min<rlim_t>(limit, limits.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0)
        throw std::runtime_error("the descriptor limit could not be lowered");
}

LoweredDescriptorLimit::~LoweredDescriptorLimit() {
    rlimit limits{};
    ::getrlimit(RLIMIT_NOFILE, &limits);
    // Only the soft value is put back; the hard one stays as just read.
    limits.rlim_cur = m_before;
    ::setrlimit(RLIMIT_NOFILE, &limits);
}

bool can_open_descriptors(std::size_t count) {
    std::vector<platform::FileDescriptor> opened;
    // A pipe takes two descriptors, so an odd count is rounded up: 5 tries 6.
    for (std::size_t index = 0; index < count; index += 2) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        opened.emplace_back(ends[0]);
        opened.emplace_back(ends[1]);
    }
    return true;
}

}  // namespace talvoria::testing
