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
//                                 takes time and the process's resident memory grows as it goes;
//                                 while a file named as the model plus ".hold" exists, loading
//                                 doesn't finish, so that a test decides when the model is ready
//   TALVORIA_STAND_IN_READY_FILE  a file to which the wall-clock time of the first 200 answer to
//                                 /health is written, in nanoseconds since 1970 (benchmarks)
//   TALVORIA_STAND_IN_VERSION     the line "--version" writes to standard error (default
//                                 "version: 12110 (stand-in)"); the program then exits with 0
//   TALVORIA_STAND_IN_PIECES      how many content pieces a streamed chat answer has (default 3:
//                                 "Hel", "lo ", and "café" whose last character is split across
//                                 two writes); larger counts stream "p{n} " pieces after those
//   TALVORIA_STAND_IN_PIECE_MS    the pause after each content piece (default 0)
//   TALVORIA_STAND_IN_REASONING   a "reasoning_content" delta sent before the content
//   TALVORIA_STAND_IN_TOOL_CALL   a tool call {"name", "arguments"} sent as a "tool_calls" delta
//   TALVORIA_STAND_IN_FAULT       what goes wrong with a chat request: "reject-tools" (a JSON 400
//                                 to a body with "tools"), "status-500" (a plain-text 500),
//                                 "error-event" (an error event after the first piece), "stall"
//                                 (the first piece, then nothing until the client leaves), "cut"
//                                 (the first piece, then the connection closes mid-body), "die"
//                                 (the first piece, then the process ends with SIGKILL)
//   TALVORIA_STAND_IN_CLOSED_FILE a file to which "closed" is appended when a client leaves a
//                                 streamed answer before its end
//
// A chat body's members "stand_in_fault" and "stand_in_closed_file" replace the last two for that
// request, and its member "stand_in_body_file" names a file to which the body, as received, is
// appended as one JSON line.
//
// Every request without "Authorization: Bearer {LLAMA_API_KEY}" gets 401. GET /health answers
// 503 with a JSON error while the model loads and 200 {"status":"ok"} afterwards. POST
// /v1/chat/completions with "stream": true streams server-sent events as the engine does:
// chat.completion.chunk objects, a finish chunk, with stream_options.include_usage a chunk with
// "usage" and "timings", then "data: [DONE]". /props, /slots and the web page answer 404, as the
// engine started with --no-webui --no-slots does. It must be a compiled program: the application
// recognises leftover engines by the executable's own name.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "stand_in_process.hpp"

extern char** environ;

namespace {

using namespace stand_in;

std::atomic<bool> g_ready{false};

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
    // One write to a file opened for appending: engines started together never mix their lines.
    const std::string line = entry.dump() + "\n";
    const int record = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (record >= 0) {
        (void)!::write(record, line.data(), line.size());
        ::close(record);
    }
}

std::string lower(std::string text) {
    for (char& character : text)
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    return text;
}

bool send_all(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string g_closed_file;

void note_closed() {
    std::string file =
        g_closed_file.empty() ? variable("TALVORIA_STAND_IN_CLOSED_FILE") : g_closed_file;
    if (!file.empty())
        std::ofstream(file, std::ios::app) << "closed\n";
}

// Waits until the client closes the connection (or sends more, which is ignored).
void wait_for_close(int connection) {
    char buffer[256];
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    note_closed();
}

std::string chunk_event(const nlohmann::json& delta, const nlohmann::json& finish = nullptr) {
    nlohmann::json chunk = {
        {"id", "chatcmpl-stand-in"},
        {"object", "chat.completion.chunk"},
        {"created", 1},
        {"model", "stand-in"},
        {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    return "data: " + chunk.dump() + "\n\n";
}

// Streams one chat answer; answers once the stream has ended or the client has gone.
void stream_chat(int connection, const nlohmann::json& body) {
    g_closed_file = body.value("stand_in_closed_file", "");
    const std::string body_file = body.value("stand_in_body_file", "");
    if (!body_file.empty())
        std::ofstream(body_file, std::ios::app) << body.dump() << "\n";
    // A body may script its own answer (members the real engine ignores), for callers that
    // cannot set the engine's variables, such as the app under an end-to-end test.
    const std::string fault = body.value("stand_in_fault", variable("TALVORIA_STAND_IN_FAULT"));
    if (fault == "reject-tools" && body.contains("tools")) {
        send_all(connection, response(400, "Bad Request",
                                      {{"error",
                                        {{"code", 400},
                                         {"message", "tools are not supported by this model"},
                                         {"type", "invalid_request_error"}}}}));
        return;
    }
    if (fault == "status-500") {
        std::string text = "Internal Server Error: the stand-in failed on purpose";
        send_all(connection,
                 "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                 "Content-Length: " +
                     std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
        return;
    }
    // The engine streams in chunked encoding, so a body that stops before its last chunk is seen
    // as cut off, not as a short answer.
    if (!send_all(connection,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                  "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n"
                  "Connection: close\r\n\r\n"))
        return;
    const int pieces = std::stoi(variable("TALVORIA_STAND_IN_PIECES", "3"));
    const int pause_ms = std::stoi(variable("TALVORIA_STAND_IN_PIECE_MS", "0"));
    auto pause = [&] {
        if (pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    };
    auto send_or_leave = [&](std::string_view bytes) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        if (send_all(connection, std::string(size) + std::string(bytes) + "\r\n"))
            return true;
        note_closed();
        return false;
    };

    if (!send_or_leave(chunk_event({{"role", "assistant"}, {"content", nullptr}})))
        return;
    std::string reasoning = variable("TALVORIA_STAND_IN_REASONING");
    if (!reasoning.empty() && !send_or_leave(chunk_event({{"reasoning_content", reasoning}})))
        return;
    for (int index = 0; index < pieces; ++index) {
        if (index == 0) {
            if (!send_or_leave(chunk_event({{"content", "Hel"}})))
                return;
        } else if (index == 1) {
            if (!send_or_leave(chunk_event({{"content", "lo "}})))
                return;
        } else if (index == 2) {
            // "é" is 0xC3 0xA9: the two bytes leave in two writes, a moment apart.
            std::string event = chunk_event({{"content", "café"}});
            std::size_t split = event.find("\xC3\xA9") + 1;
            if (!send_or_leave(event.substr(0, split)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!send_or_leave(event.substr(split)))
                return;
        } else if (!send_or_leave(chunk_event({{"content", "p" + std::to_string(index) + " "}}))) {
            return;
        }
        pause();
        if (index == 0 && fault == "error-event") {
            send_or_leave("error: " +
                          nlohmann::json{{"error",
                                          {{"code", 500},
                                           {"message", "the stand-in failed mid-answer"},
                                           {"type", "server_error"}}}}
                              .dump() +
                          "\n\n");
            send_all(connection, "0\r\n\r\n");
            return;
        }
        if (index == 0 && fault == "stall") {
            wait_for_close(connection);
            return;
        }
        if (index == 0 && fault == "cut")
            return;
        if (index == 0 && fault == "die") {
            log_line("srv  operator(): error: the stand-in was told to die");
            ::kill(::getpid(), SIGKILL);
            ::pause();
        }
    }
    std::string tool_call = variable("TALVORIA_STAND_IN_TOOL_CALL");
    if (!tool_call.empty()) {
        auto call = nlohmann::json::parse(tool_call);
        nlohmann::json delta = {
            {"tool_calls",
             {{{"index", 0},
               {"id", "call_stand_in"},
               {"type", "function"},
               {"function",
                {{"name", call.value("name", "")}, {"arguments", call.value("arguments", "")}}}}}}};
        if (!send_or_leave(chunk_event(delta)))
            return;
    }
    if (!send_or_leave(
            chunk_event(nlohmann::json::object(), tool_call.empty() ? "stop" : "tool_calls")))
        return;
    if (body.contains("stream_options") && body["stream_options"].value("include_usage", false)) {
        nlohmann::json usage = {
            {"id", "chatcmpl-stand-in"},
            {"object", "chat.completion.chunk"},
            {"created", 1},
            {"model", "stand-in"},
            {"choices", nlohmann::json::array()},
            {"usage",
             {{"completion_tokens", pieces}, {"prompt_tokens", 12}, {"total_tokens", 12 + pieces}}},
            {"timings",
             {{"cache_n", 4},
              {"prompt_n", 8},
              {"prompt_ms", 10.0},
              {"prompt_per_second", 800.0},
              {"predicted_n", pieces},
              {"predicted_ms", 20.0},
              {"predicted_per_second", 50.0 * pieces}}}};
        if (!send_or_leave("data: " + usage.dump() + "\n\n"))
            return;
    }
    if (send_or_leave("data: [DONE]\n\n"))
        send_all(connection, "0\r\n\r\n");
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
    std::size_t head_end = request.find("\r\n\r\n");
    std::string first_line = request.substr(0, request.find("\r\n"));
    std::string authorization;
    std::size_t content_length = 0;
    std::size_t position = request.find("\r\n");
    while (position != std::string::npos && position + 2 < request.size() && position < head_end) {
        std::size_t next = request.find("\r\n", position + 2);
        std::string header = request.substr(position + 2, next - position - 2);
        auto colon = header.find(':');
        if (colon != std::string::npos) {
            std::string name = lower(header.substr(0, colon));
            std::string value = header.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (name == "authorization")
                authorization = value;
            else if (name == "content-length")
                content_length = std::stoull(value);
        }
        position = next;
    }
    std::string body = head_end == std::string::npos ? "" : request.substr(head_end + 4);
    while (body.size() < content_length) {
        ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(count));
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
            note_first_ready();
        } else {
            answer = response(
                503, "Service Unavailable",
                {{"error",
                  {{"code", 503}, {"message", "Loading model"}, {"type", "unavailable_error"}}}});
        }
    } else if (first_line.starts_with("POST /v1/chat/completions ") && g_ready) {
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        if (parsed.is_object() && parsed.value("stream", false)) {
            stream_chat(connection, parsed);
            ::close(connection);
            return;
        }
        answer = response(400, "Bad Request",
                          {{"error", {{"code", 400}, {"message", "the stand-in only streams"}}}});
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
    while (std::filesystem::exists(path + ".hold"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return weights;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        log_line(variable("TALVORIA_STAND_IN_VERSION", "version: 12110 (stand-in)"));
        return 0;
    }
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
        int listener = listen_on(port, "error: couldn't bind HTTP server socket: ");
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
