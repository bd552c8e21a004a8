// A stand-in for llama.cpp's "llama-server", installed under that name where the application
// looks for its engine. It speaks the parts of the engine's command line and HTTP API that server
// launch relies on, and tests script it through environment variables that the application passes
// on to its engines:
//
//   TALVORIA_STAND_IN_RECORD      a file to which each start appends one JSON line with its
//                                 process id ("pid"), arguments ("args") and environment ("env")
//   TALVORIA_STAND_IN_LOG         lines (separated by "\n") written to standard error at start
//   TALVORIA_STAND_IN_EXIT        after those lines, "code:N" exits with N and "signal:N" ends the
//                                 process with signal N
//   TALVORIA_STAND_IN_CHUNK_BYTES the model file is read in pieces of this size (default 1 MiB),
//   TALVORIA_STAND_IN_STEP_MS     with this pause after each piece (default 0), so that loading
//                                 takes time and the process's resident memory grows as it goes
//   TALVORIA_STAND_IN_READY_FILE  a file to which the wall-clock time of the first 200 answer to
//                                 /health is written, in nanoseconds since 1970 (benchmarks)
//
// Every request without "Authorization: Bearer {LLAMA_API_KEY}" gets 401. GET /health answers
// 503 with a JSON error while the model loads and 200 {"status":"ok"} afterwards. It must be a
// compiled program: the application recognises leftover engines by the executable's own name.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::atomic<bool> g_ready{false};

std::string variable(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

void log_line(const std::string& line) {
    std::string text = line + "\n";
    // Standard error is a pipe to the application; it may be gone, which is no reason to stop.
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

void record_start(int argc, char** argv) {
    std::string file = variable("TALVORIA_STAND_IN_RECORD");
    if (file.empty())
        return;
    nlohmann::json entry;
    entry["pid"] = ::getpid();
    entry["args"] = std::vector<std::string>(argv + 1, argv + argc);
    entry["env"] = nlohmann::json::object();
    for (char** item = environ; *item != nullptr; ++item) {
        std::string_view text = *item;
        auto equals = text.find('=');
        if (equals != std::string_view::npos)
            entry["env"][std::string(text.substr(0, equals))] =
                std::string(text.substr(equals + 1));
    }
    std::ofstream(file, std::ios::app) << entry.dump() << "\n";
}

void scripted_log_and_exit() {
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
void note_first_ok() {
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

std::string lower(std::string text) {
    for (char& character : text)
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    return text;
}

void serve(int connection, const std::string& key) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(count));
    }
    std::string first_line = request.substr(0, request.find("\r\n"));
    std::string authorization;
    std::size_t position = request.find("\r\n");
    while (position != std::string::npos && position + 2 < request.size()) {
        std::size_t next = request.find("\r\n", position + 2);
        std::string header = request.substr(position + 2, next - position - 2);
        auto colon = header.find(':');
        if (colon != std::string::npos && lower(header.substr(0, colon)) == "authorization") {
            authorization = header.substr(colon + 1);
            authorization.erase(0, authorization.find_first_not_of(' '));
        }
        position = next;
    }

    std::string answer;
    if (key.empty() || authorization != "Bearer " + key) {
        answer = response(
            401, "Unauthorized",
            {{"error",
              {{"code", 401}, {"message", "Invalid API Key"}, {"type", "authentication_error"}}}});
    } else if (first_line.starts_with("GET /health ")) {
        if (g_ready) {
            answer = response(200, "OK", {{"status", "ok"}});
            note_first_ok();
        } else {
            answer = response(
                503, "Service Unavailable",
                {{"error",
                  {{"code", 503}, {"message", "Loading model"}, {"type", "unavailable_error"}}}});
        }
    } else {
        answer = response(
            404, "Not Found",
            {{"error",
              {{"code", 404}, {"message", "File Not Found"}, {"type", "not_found_error"}}}});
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
        log_line(std::string("error: couldn't bind HTTP server socket: ") + std::strerror(errno));
        std::_Exit(1);
    }
    return listener;
}

// Reads the whole model into memory piece by piece, as an engine loading its weights would.
std::vector<char> load_model(const std::string& path) {
    std::vector<char> weights;
    std::ifstream model(path, std::ios::binary);
    if (!model) {
        log_line("llama_model_load: error loading model: failed to open " + path);
        std::_Exit(1);
    }
    model.seekg(0, std::ios::end);
    auto total = static_cast<std::size_t>(model.tellg());
    model.seekg(0);
    std::size_t chunk = std::stoull(variable("TALVORIA_STAND_IN_CHUNK_BYTES", "1048576"));
    int step_ms = std::stoi(variable("TALVORIA_STAND_IN_STEP_MS", "0"));
    weights.resize(total);
    for (std::size_t loaded = 0; loaded < total;) {
        std::size_t size = std::min(chunk, total - loaded);
        model.read(weights.data() + loaded, static_cast<std::streamsize>(size));
        loaded += size;
        log_line("load_tensors: loaded " + std::to_string(loaded) + " of " + std::to_string(total) +
                 " bytes");
        if (step_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return weights;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string model;
    int port = -1;
    for (int index = 1; index + 1 < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "-m")
            model = argv[++index];
        else if (argument == "--port")
            port = std::atoi(argv[++index]);
    }
    record_start(argc, argv);
    scripted_log_and_exit();

    if (port >= 0) {
        int listener = listen_on(port);
        std::string key = variable("LLAMA_API_KEY");
        std::thread([listener, key] {
            for (;;) {
                int connection = ::accept(listener, nullptr, nullptr);
                if (connection >= 0)
                    serve(connection, key);
            }
        }).detach();
    }
    std::vector<char> weights;
    if (!model.empty())
        weights = load_model(model);
    g_ready = true;
    log_line("main: server is listening on http://127.0.0.1:" + std::to_string(port) +
             " - starting the main loop");
    for (;;)
        ::pause();
}
