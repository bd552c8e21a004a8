// What the engine stand-ins share: reading their script from the environment, writing to the
// application's pipe, the scripted end, the readiness note for benchmarks, JSON answers and the
// loopback listener. Each stand-in is a program of its own, so these are header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace stand_in {

inline std::string variable(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

inline void log_line(const std::string& line) {
    std::string text = line + "\n";
    // Standard error is a pipe to the application; it may be gone, which is no reason to stop.
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

// Writes TALVORIA_STAND_IN_LOG's lines, then ends as TALVORIA_STAND_IN_EXIT says ("code:N" or
// "signal:N"), if it says anything.
inline void scripted_log_and_exit() {
    std::string lines = variable("TALVORIA_STAND_IN_LOG");
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos)
            end = lines.size();
        log_line(lines.substr(start, end - start));
        start = end + 1;
    }
    std::string exit = variable("TALVORIA_STAND_IN_EXIT");
    if (exit.starts_with("code:"))
        std::_Exit(std::atoi(exit.c_str() + 5));
    if (exit.starts_with("signal:")) {
        int number = std::atoi(exit.c_str() + 7);
        ::signal(number, SIG_DFL);
        ::kill(::getpid(), number);
        ::pause();
    }
}

// Notes when the server first said it was ready, for the time from there to the app's answer.
inline void note_first_ready() {
    static bool noted = false;
    std::string file = variable("TALVORIA_STAND_IN_READY_FILE");
    if (noted || file.empty())
        return;
    noted = true;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::ofstream(file) << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

inline std::string response(int status, std::string_view reason, const nlohmann::json& body) {
    std::string text = body.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
}

// Listens on 127.0.0.1:`port`; when it can't, logs `bind_failure` with the system's reason, as
// the real engine does, and exits with 1.
inline int listen_on(int port, std::string_view bind_failure) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        log_line(std::string(bind_failure) + std::strerror(errno));
        std::_Exit(1);
    }
    return listener;
}

}  // namespace stand_in
