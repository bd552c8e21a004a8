#include "platform/server_child.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// glibc 2.36's header declares these functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace talvoria::platform {

namespace {

// A dump request for the listening TCP sockets of one family, with a filter program that keeps
// only those on `port` (source port at least and at most `port`), so that the kernel sends back
// only the few that matter.
struct DumpRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
    nlattr filter;
    std::array<inet_diag_bc_op, 4> program;
};

DumpRequest listeners_request(std::uint8_t family, std::uint16_t port) {
    DumpRequest dump{};
    dump.header.nlmsg_len = sizeof dump;
    dump.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    dump.request.sdiag_family = family;
    dump.request.sdiag_protocol = IPPROTO_TCP;
    dump.request.idiag_states = 1u << TCP_LISTEN;
    dump.filter.nla_len = sizeof dump.filter + sizeof dump.program;
    dump.filter.nla_type = INET_DIAG_REQ_BYTECODE;
    // Each comparison is two operations, the second holding the port. A failed comparison jumps
    // past the end of the program, which rejects the socket; a passed one goes on to the next.
    constexpr unsigned char k_comparison = 2 * sizeof(inet_diag_bc_op);
    const auto whole = static_cast<unsigned short>(sizeof dump.program);
    dump.program[0] = {INET_DIAG_BC_S_GE, k_comparison, static_cast<unsigned short>(whole + 4)};
    dump.program[1] = {0, 0, port};
    dump.program[2] = {INET_DIAG_BC_S_LE, k_comparison,
                       static_cast<unsigned short>(whole - k_comparison + 4)};
    dump.program[3] = {0, 0, port};
    return dump;
}

// Whether an IPv6 listener only takes IPv6 connections, from the attribute the kernel adds to
// every listening IPv6 socket it reports. `attributes` follow the socket's record.
bool only_ipv6(std::string_view attributes) {
    while (attributes.size() >= sizeof(rtattr)) {
        rtattr attribute;
        std::memcpy(&attribute, attributes.data(), sizeof attribute);
        if (attribute.rta_len < sizeof attribute || attribute.rta_len > attributes.size())
            return false;
        if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > RTA_LENGTH(0))
            return attributes[RTA_LENGTH(0)] != 0;
        attributes.remove_prefix(
            std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), attributes.size()));
    }
    return false;
}

// Whether a connection to 127.0.0.1 can reach a listener bound to this address.
bool takes_ipv4_loopback(const inet_diag_msg& socket, std::string_view attributes) {
    const auto& address = socket.id.idiag_src;
    if (socket.idiag_family == AF_INET)
        return address[0] == htonl(INADDR_LOOPBACK) || address[0] == htonl(INADDR_ANY);
    if (socket.idiag_family != AF_INET6 || only_ipv6(attributes))
        return false;
    const bool any = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
    const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) &&
                        (address[3] == htonl(INADDR_LOOPBACK) || address[3] == 0);
    return any || mapped;
}

// Reads one answer of the kernel into `inodes`; true once the list has ended.
Result<bool> read_listeners(std::string_view answer, std::uint16_t port,
                            std::set<std::uint64_t>& inodes) {
    while (answer.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, answer.data(), sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > answer.size())
            return fail("the kernel's socket list was cut short");
        const std::string_view payload =
            answer.substr(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        answer.remove_prefix(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), answer.size()));
        if (header.nlmsg_type == NLMSG_DONE)
            return true;
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr failure{};
            std::memcpy(&failure, payload.data(), std::min(payload.size(), sizeof failure));
            return Error(describe_errno(-failure.error));
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload.size() < sizeof(inet_diag_msg))
            continue;
        inet_diag_msg socket;
        std::memcpy(&socket, payload.data(), sizeof socket);
        const std::size_t record = NLMSG_ALIGN(sizeof socket);
        const std::string_view attributes =
            payload.size() > record ? payload.substr(record) : std::string_view();
        if (ntohs(socket.id.idiag_sport) == port && takes_ipv4_loopback(socket, attributes))
            inodes.insert(socket.idiag_inode);
    }
    return false;
}

Status add_listeners(int netlink, std::uint8_t family, std::uint16_t port,
                     std::set<std::uint64_t>& inodes) {
    DumpRequest dump = listeners_request(family, port);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink, &dump, sizeof dump, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return Error(describe_errno(errno));
    }
    std::vector<char> buffer(32768);
    for (;;) {
        ssize_t received = ::recv(netlink, buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0)
            return Error(describe_errno(errno));
        if (received == 0)
            return fail("the kernel ended the socket list early");
        const bool ended = TRY(read_listeners(
            std::string_view(buffer.data(), static_cast<std::size_t>(received)), port, inodes));
        if (ended)
            return ok();
    }
}

// The inode of a descriptor's link text "socket:[12345]".
std::optional<std::uint64_t> socket_inode(std::string_view link) {
    constexpr std::string_view k_prefix = "socket:[";
    if (!link.starts_with(k_prefix) || !link.ends_with(']'))
        return std::nullopt;
    link.remove_prefix(k_prefix.size());
    link.remove_suffix(1);
    std::uint64_t inode = 0;
    auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
    if (error != std::errc() || end != link.data() + link.size())
        return std::nullopt;
    return inode;
}

}  // namespace

Result<std::set<std::uint64_t>> loopback_listeners(std::uint16_t port) {
    FileDescriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.valid())
        return fail("Could not list the sockets listening on port {}: {}", port,
                    describe_errno(errno));
    std::set<std::uint64_t> inodes;
    for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        auto listed = add_listeners(netlink.get(), family, port, inodes);
        if (!listed.ok())
            return fail("Could not list the sockets listening on port {}: {}", port,
                        listed.error().message);
    }
    return inodes;
}

std::set<std::uint64_t> socket_inodes(pid_t pid) {
    std::set<std::uint64_t> inodes;
    FileDescriptor folder(
        ::open(fmt::format("/proc/{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return inodes;
    // The listing owns the descriptor from here on.
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr)
        return inodes;
    std::array<char, 64> link;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        ssize_t length = ::readlinkat(folder.get(), entry->d_name, link.data(), link.size());
        if (length <= 0)
            continue;
        if (auto inode =
                socket_inode(std::string_view(link.data(), static_cast<std::size_t>(length))))
            inodes.insert(*inode);
    }
    ::closedir(listing);
    return inodes;
}

Result<PortHolder> port_holder(pid_t pid, std::uint16_t port) {
    const std::set<std::uint64_t> listeners = TRY(loopback_listeners(port));
    if (listeners.empty())
        return PortHolder::Nobody;
    const std::set<std::uint64_t> own = socket_inodes(pid);
    for (std::uint64_t inode : listeners) {
        if (!own.contains(inode))
            return PortHolder::Another;
    }
    return PortHolder::Child;
}

// ---- the server child ---------------------------------------------------------------------------

ServerChild::ServerChild(Process process)
    : m_shared(std::make_shared<Shared>(std::move(process))) {}

pid_t ServerChild::id() const {
    return m_shared->process.id();
}

std::optional<ExitStatus> ServerChild::try_wait() {
    return m_shared->process.try_wait();
}

void ServerChild::kill() {
    m_shared->ended_on_purpose = true;
    m_shared->process.kill();
}

Task<ExitStatus> ServerChild::wait() {
    // The handle may be dropped while this waits; the child's state stays with the task.
    std::shared_ptr<Shared> shared = m_shared;
    co_return co_await shared->process.wait();
}

Task<void> ServerChild::watch_end(std::weak_ptr<Shared> weak, FileDescriptor pidfd,
                                  std::function<void(ExitStatus)> on_end) {
    // A pidfd becomes readable when its process ends.
    asio::posix::stream_descriptor watching(co_await asio::this_coro::executor, ::dup(pidfd.get()));
    boost::system::error_code failure;
    co_await watching.async_wait(asio::posix::descriptor_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, failure));
    // A handle that was dropped has ended its child itself, and reaps it.
    auto shared = weak.lock();
    if (failure || !shared)
        co_return;
    std::optional<ExitStatus> status = shared->process.try_wait();
    const bool meant = shared->ended_on_purpose.load();
    shared.reset();
    if (status && !meant)
        on_end(*status);
}

void ServerChild::watch(Runtime& runtime, std::function<void(ExitStatus)> on_end) {
    // The child is not reaped before the pidfd is open (only try_wait reaps it, and it answers a
    // status once it has), so the pidfd names the child and no process that took its id since.
    FileDescriptor pidfd(::pidfd_open(id(), 0));
    if (auto status = try_wait()) {
        if (!m_shared->ended_on_purpose)
            runtime.post([on_end = std::move(on_end), status = *status] { on_end(status); });
        return;
    }
    // Without a pidfd the child cannot be watched; its end is still found by every check.
    if (!pidfd.valid())
        return;
    runtime.spawn(watch_end(m_shared, std::move(pidfd), std::move(on_end)));
}

ServerCheck ServerChild::check(std::uint16_t port) {
    if (auto status = try_wait())
        return {ServerCheck::Outcome::Ended, *status};
    auto holder = port_holder(id(), port);
    // The child may have ended while its descriptors were read, which would make its own
    // listener look like another's: its end is the answer then.
    if (auto status = try_wait())
        return {ServerCheck::Outcome::Ended, *status};
    if (!holder.ok())
        return {ServerCheck::Outcome::PortTaken, {}, holder.error().message};
    switch (*holder) {
        case PortHolder::Child:
            return {ServerCheck::Outcome::Serving};
        case PortHolder::Nobody:
            return {ServerCheck::Outcome::NotListening};
        case PortHolder::Another:
            return {ServerCheck::Outcome::PortTaken};
    }
    return {ServerCheck::Outcome::PortTaken};
}

}  // namespace talvoria::platform
