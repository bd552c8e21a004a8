#pragma once

// A listening TCP socket on 127.0.0.1, on a port the system picks, for the benchmarks' own
// servers. A benchmark cannot run without it, so a failure aborts.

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

inline Listener listen_on_loopback(int backlog) {
    Listener listener;
    listener.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.socket, backlog) != 0 ||
        ::getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    listener.port = ntohs(address.sin_port);
    return listener;
}

}  // namespace talvoria::bench
