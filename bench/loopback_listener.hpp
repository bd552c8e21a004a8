#pragma once

// A listening TCP socket for the benchmarks' own servers: on 127.0.0.1 with a port the system
// picks, or on a given address and port. A benchmark cannot run without it, so a failure aborts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace talvoria::bench {

struct Listener {
    int socket = -1;
    std::uint16_t port = 0;
};

// A listener on `address_text` (IPv4, dotted) and `port`; port 0 lets the system pick one.
inline Listener listen_on(const char* address_text, std::uint16_t port, int backlog) {
    Listener listener;
    listener.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener.socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::inet_pton(AF_INET, address_text, &address.sin_addr) != 1 ||
        ::bind(listener.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.socket, backlog) != 0 ||
        ::getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    listener.port = ntohs(address.sin_port);
    return listener;
}

inline Listener listen_on_loopback(int backlog) {
    return listen_on("127.0.0.1", 0, backlog);
}

}  // namespace talvoria::bench
