// A stand-in for stable-diffusion.cpp's "sd-server", installed under that name where the
// application looks for its image engine. It speaks the parts of the engine's command line and
// HTTP API that the server's start relies on, and tests script it through environment variables
// that the application passes on to the engine:
//
//   TALVORIA_STAND_IN_RECORD          a file to which each start appends one JSON line with its
//                                     process id ("pid"), arguments ("args") and working folder
//                                     ("cwd")
//   TALVORIA_STAND_IN_LOG             lines (separated by "\n") written to standard error at start
//   TALVORIA_STAND_IN_EXIT            after those lines, "code:N" exits with N and "signal:N" ends
//                                     the process with signal N
//   TALVORIA_STAND_IN_SILENT          when set, the "listening on" line is never printed (the
//                                     server listens all the same)
//   TALVORIA_STAND_IN_UNAVAILABLE_MS  for this long after listening, /sdcpp/v1/capabilities
//                                     answers 503
//   TALVORIA_STAND_IN_REQUESTS        a file to which the first line of every request is appended
//   TALVORIA_STAND_IN_READY_FILE      a file to which the wall-clock time of the first 2xx answer
//                                     to /sdcpp/v1/capabilities is written, in nanoseconds since
//                                     1970 (benchmarks)
//
// It must be a compiled program: the application recognises leftover engines by the executable's
// own name.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string variable(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

void write_line(int stream, const std::string& line) {
    std::string text = line + "\n";
    // The stream is a pipe to the application; it may be gone, which is no reason to stop.
    ssize_t ignored = ::write(stream, text.data(), text.size());
    (void)ignored;
}

void record_start(int argc, char** argv) {
    std::string file = variable("TALVORIA_STAND_IN_RECORD");
    if (file.empty())
        return;
    std::error_code error;
    nlohmann::json entry;
    entry["pid"] = ::getpid();
    entry["args"] = std::vector<std::string>(argv + 1, argv + argc);
    entry["cwd"] = std::filesystem::current_path(error).string();
    std::ofstream(file, std::ios::app) << entry.dump() << "\n";
}

void scripted_log_and_exit() {
    std::string lines = variable("TALVORIA_STAND_IN_LOG");
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos)
            end = lines.size();
        write_line(STDERR_FILENO, lines.substr(start, end - start));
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

void note_first_ready() {
    static bool noted = false;
    std::string file = variable("TALVORIA_STAND_IN_READY_FILE");
    if (noted || file.empty())
        return;
    noted = true;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::ofstream(file) << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

std::string response(int status, std::string_view reason, const nlohmann::json& body) {
    std::string text = body.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
}

void serve(int connection, std::chrono::steady_clock::time_point available_from) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string first_line = request.substr(0, request.find("\r\n"));
    if (std::string file = variable("TALVORIA_STAND_IN_REQUESTS"); !file.empty())
        std::ofstream(file, std::ios::app) << first_line << "\n";

    std::string answer;
    if (first_line.starts_with("GET /sdcpp/v1/capabilities ")) {
        if (std::chrono::steady_clock::now() < available_from) {
            answer = response(503, "Service Unavailable", {{"error", "the model is loading"}});
        } else {
            answer = response(200, "OK", {{"img_gen", true}, {"vid_gen", false}});
            note_first_ready();
        }
    } else {
        answer = response(404, "Not Found", {{"error", "not found"}});
    }
    std::string_view rest = answer;
    while (!rest.empty()) {
        ssize_t written = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (written <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(connection);
}

int listen_on(int port) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        write_line(STDERR_FILENO,
                   std::string("[ERROR] failed to bind the server: ") + std::strerror(errno));
        std::_Exit(1);
    }
    return listener;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int port = -1;
    for (int index = 1; index + 1 < argc; ++index) {
        if (std::string_view(argv[index]) == "--listen-port")
            port = std::atoi(argv[++index]);
    }
    record_start(argc, argv);
    scripted_log_and_exit();
    if (port < 0) {
        write_line(STDERR_FILENO, "[ERROR] no --listen-port given");
        return 1;
    }

    const int listener = listen_on(port);
    const auto available_from = std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(std::atoi(
                                    variable("TALVORIA_STAND_IN_UNAVAILABLE_MS", "0").c_str()));
    std::thread([listener, available_from] {
        for (;;) {
            int connection = ::accept(listener, nullptr, nullptr);
            if (connection >= 0)
                serve(connection, available_from);
        }
    }).detach();
    if (variable("TALVORIA_STAND_IN_SILENT").empty())
        write_line(STDOUT_FILENO,
                   "[INFO ] server.cpp: listening on: 127.0.0.1:" + std::to_string(port));
    for (;;)
        ::pause();
}
