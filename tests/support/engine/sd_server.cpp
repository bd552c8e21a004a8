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

#include "stand_in_process.hpp"

namespace {

using namespace stand_in;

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
        log_line("[ERROR] no --listen-port given");
        return 1;
    }

    const int listener = listen_on(port, "[ERROR] failed to bind the server: ");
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
