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
//   TALVORIA_STAND_IN_BODIES          a file to which each job request (POST /sdcpp/v1/img_gen or
//                                     vid_gen) appends one JSON line {"path", "body"}
//   TALVORIA_STAND_IN_JOBS            a JSON file, read afresh at each job request, that scripts
//                                     the job (see answer_job_request and answer_poll); without
//                                     it, "stand-in-jobs.json" in the working folder, if there is
//                                     one (the end-to-end tests place it beside the installed
//                                     program)
//   TALVORIA_STAND_IN_COMPLETED_FILE  a file to which the wall-clock time of each answer that
//                                     completes a picture job is written just before it is sent,
//                                     in nanoseconds since 1970 (benchmarks)
//
// It must be a compiled program: the application recognises leftover engines by the executable's
// own name.

#include <png.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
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
    // One write to a file opened for appending: engines started together never mix their lines.
    const std::string line = entry.dump() + "\n";
    const int record = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (record >= 0) {
        (void)!::write(record, line.data(), line.size());
        ::close(record);
    }
}

std::string raw_response(int status, std::string_view reason, const std::string& text) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
}

std::string base64(const std::string& bytes) {
    static constexpr char k_alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t index = 0;
    for (; index + 2 < bytes.size(); index += 3) {
        const unsigned value = (static_cast<unsigned char>(bytes[index]) << 16) |
                               (static_cast<unsigned char>(bytes[index + 1]) << 8) |
                               static_cast<unsigned char>(bytes[index + 2]);
        for (int shift : {18, 12, 6, 0})
            text += k_alphabet[(value >> shift) & 63];
    }
    if (index < bytes.size()) {
        unsigned value = static_cast<unsigned char>(bytes[index]) << 16;
        if (index + 1 < bytes.size())
            value |= static_cast<unsigned char>(bytes[index + 1]) << 8;
        text += k_alphabet[(value >> 18) & 63];
        text += k_alphabet[(value >> 12) & 63];
        text += index + 1 < bytes.size() ? k_alphabet[(value >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

// An RGB picture whose every pixel tells where it lies: red is x modulo 256, green y modulo 256,
// and blue holds the low four bits of x / 256 (high half) and of y / 256 (low half).
std::string pattern_png(unsigned width, unsigned height) {
    std::string pixels(static_cast<std::size_t>(width) * height * 3, '\0');
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            char* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            pixel[0] = static_cast<char>(x & 255);
            pixel[1] = static_cast<char>(y & 255);
            pixel[2] = static_cast<char>((((x >> 8) & 15) << 4) | ((y >> 8) & 15));
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::string encoded(size, '\0');
    png_image_write_to_memory(&image, encoded.data(), &size, 0, pixels.data(), 0, nullptr);
    encoded.resize(size);
    return encoded;
}

// The job script, and how far its polls have got. Each job request starts them again.
std::mutex g_job_mutex;
nlohmann::json g_job_script = nlohmann::json::object();
std::size_t g_polls_answered = 0;

// A job request is recorded and answered with the script's "create" (a text goes out as it is,
// any other value as JSON; without one, {"id": "job_1"}).
std::string answer_job_request(const std::string& path, const std::string& body) {
    if (std::string file = variable("TALVORIA_STAND_IN_BODIES"); !file.empty()) {
        // Members stay in the order the application wrote them.
        nlohmann::ordered_json entry;
        entry["path"] = path;
        entry["body"] = nlohmann::ordered_json::parse(body, nullptr, false);
        // One write to a file opened for appending: engines started together never mix their lines.
        const std::string line = entry.dump() + "\n";
        const int record = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (record >= 0) {
            (void)!::write(record, line.data(), line.size());
            ::close(record);
        }
    }
    std::lock_guard lock(g_job_mutex);
    g_job_script = nlohmann::json::object();
    std::ifstream input(variable("TALVORIA_STAND_IN_JOBS", "stand-in-jobs.json"));
    if (input)
        g_job_script = nlohmann::json::parse(input, nullptr, false);
    if (!g_job_script.is_object())
        g_job_script = nlohmann::json::object();
    g_polls_answered = 0;
    const nlohmann::json create = g_job_script.value("create", nlohmann::json({{"id", "job_1"}}));
    if (create.is_string())
        return raw_response(200, "OK", create.get<std::string>());
    return response(200, "OK", create);
}

// Each poll answers the script's next entry of "polls", the last one again once they run out:
//   "stall"     never answers (the connection stays open)
//   "die"       the engine ends at once, killed by SIGKILL
//   "not json"  answers that text
//   an object   answers it as JSON; a member "picture": {"width", "height"} is replaced by the
//               "result" of a completed picture, the pattern PNG of that size
// Without polls, the job completes with a 64 × 64 picture at the first poll.
std::string answer_poll() {
    nlohmann::json entry;
    {
        std::lock_guard lock(g_job_mutex);
        const nlohmann::json polls = g_job_script.value(
            "polls", nlohmann::json::array({{{"status", "completed"},
                                             {"picture", {{"width", 64}, {"height", 64}}}}}));
        if (polls.empty())
            return response(404, "Not Found", {{"error", "no such job"}});
        entry = polls.at(std::min(g_polls_answered, polls.size() - 1));
        ++g_polls_answered;
    }
    if (entry == "stall") {
        for (;;)
            ::pause();
    }
    if (entry == "die") {
        ::kill(::getpid(), SIGKILL);
        ::pause();
    }
    if (entry == "not json")
        return raw_response(200, "OK", "not json");
    if (entry.contains("picture")) {
        const auto& size = entry["picture"];
        entry["result"] = {{"images",
                            {{{"b64_json", base64(pattern_png(size["width"].get<unsigned>(),
                                                              size["height"].get<unsigned>()))}}}}};
        entry.erase("picture");
        std::string answer = response(200, "OK", entry);
        if (std::string file = variable("TALVORIA_STAND_IN_COMPLETED_FILE"); !file.empty()) {
            auto now = std::chrono::system_clock::now().time_since_epoch();
            std::ofstream(file)
                << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        }
        return answer;
    }
    return response(200, "OK", entry);
}

void serve(int connection, std::chrono::steady_clock::time_point available_from) {
    std::string request;
    char buffer[65536];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string first_line = request.substr(0, request.find("\r\n"));
    if (std::string file = variable("TALVORIA_STAND_IN_REQUESTS"); !file.empty())
        std::ofstream(file, std::ios::app) << first_line << "\n";
    const std::size_t head_end = request.find("\r\n\r\n");
    std::string body = head_end == std::string::npos ? std::string() : request.substr(head_end + 4);
    std::size_t length = 0;
    std::istringstream head(request.substr(0, head_end));
    for (std::string line; std::getline(head, line);) {
        for (char& character : line)
            character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
        if (line.starts_with("content-length:"))
            length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
    while (body.size() < length) {
        ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(count));
    }

    std::string answer;
    if (first_line.starts_with("GET /sdcpp/v1/capabilities ")) {
        if (std::chrono::steady_clock::now() < available_from) {
            answer = response(503, "Service Unavailable", {{"error", "the model is loading"}});
        } else {
            answer = response(200, "OK", {{"img_gen", true}, {"vid_gen", false}});
            note_first_ready();
        }
    } else if (first_line.starts_with("POST /sdcpp/v1/img_gen ") ||
               first_line.starts_with("POST /sdcpp/v1/vid_gen ")) {
        answer = answer_job_request(first_line.substr(5, first_line.find(' ', 5) - 5), body);
    } else if (first_line.starts_with("GET /sdcpp/v1/jobs/")) {
        answer = answer_poll();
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
            // Each request has a thread of its own, so that a stalled poll holds up no other.
            if (connection >= 0)
                std::thread(serve, connection, available_from).detach();
        }
    }).detach();
    if (variable("TALVORIA_STAND_IN_SILENT").empty())
        write_line(STDOUT_FILENO,
                   "[INFO ] server.cpp: listening on: 127.0.0.1:" + std::to_string(port));
    for (;;)
        ::pause();
}
