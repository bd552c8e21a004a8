#include "support/mcp_stand_in.hpp"

#include <stdexcept>

#include "platform/http.hpp"
#include "support/loopback_http.hpp"
#include "support/run_task.hpp"

namespace talvoria::testing {

namespace {

// Reads the child's stream until a line holds `marker`, answering that line.
platform::Task<std::string> line_with(platform::PipeReader& reader, std::string marker) {
    // Keeps everything read so far, so a marker split between two reads is still found and the
    // exception can show what the child printed before it ended.
    std::string seen;
    char buffer[4096];
    for (;;) {
        auto read = co_await reader.read_some(buffer);
        if (!read.ok() || read.value() == 0)
            throw std::runtime_error("the stand-in ended before it listened: " + seen);
        seen.append(buffer, read.value());
        auto at = seen.find(marker);
        // Waits for the newline too: a read could stop at "listening 41" when the port is 41532.
        // The answer starts at the marker and leaves out the newline.
        if (at != std::string::npos && seen.find('\n', at) != std::string::npos)
            co_return seen.substr(at, seen.find('\n', at) - at);
    }
}

}  // namespace

// Blocks until the reply is in. An error from send throws; the reply's status is not examined
// here, so the caller gets just the body.
std::string fetch_from_stand_in(std::uint16_t port, std::string_view method, std::string_view path,
                                std::string body) {
    auto client = platform::http::Client::create().value();
    platform::http::Request request;
    request.method = std::string(method);
    request.body = std::move(body);
    request.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    auto response = client.send(request);
    if (!response.ok())
        throw std::runtime_error("the stand-in did not answer: " + response.error().describe());
    return response->body;
}

// The script must print "listening PORT" on its standard output. Its error output is inherited, so
// its messages appear with those of the test program.
NodeStandIn start_node_stand_in(platform::Runtime& runtime, std::string_view script,
                                std::vector<std::string> options) {
    std::vector<std::string> argv{"node", stand_in_file(script).string()};
    argv.insert(argv.end(), options.begin(), options.end());
    auto process = platform::spawn(platform::Command{.argv = argv,
                                                     .output = platform::Stdio::Pipe,
                                                     .errors = platform::Stdio::Inherit},
                                   platform::ProcessGroup::New)
                       .value();
    auto output = process.take_output();
    std::string line = run_task(runtime, line_with(*output, "listening "));
    // In "listening 41532" the first space is at 9, so the number is read from position 10.
    auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.find(' ') + 1)));
    return NodeStandIn{std::move(process), port};
}

std::filesystem::path stand_in_file(std::string_view relative) {
    return std::filesystem::path(TALVORIA_SOURCE_DIR) / "tests/support" / relative;
}

// The script reports its own port, and the modes reach it as command line arguments.
McpHttpStandIn McpHttpStandIn::ours(platform::Runtime& runtime, std::vector<std::string> modes) {
    NodeStandIn started = start_node_stand_in(runtime, "mcp/http_server.mjs", std::move(modes));
    return McpHttpStandIn(std::move(started.process), started.port);
}

McpHttpStandIn McpHttpStandIn::everything(platform::Runtime& runtime) {
    // This server is told its port through PORT, so a free one has to be found before the spawn.
    const std::uint16_t port = closed_port();
    auto process =
        platform::spawn(
            platform::Command{
                .argv = {"node",
                         stand_in_file(
                             "node_modules/@modelcontextprotocol/server-everything/dist/index.js")
                             .string(),
                         "streamableHttp"},
                .environment = {{"PORT", std::to_string(port)}},
                .output = platform::Stdio::Null,
                .errors = platform::Stdio::Pipe},
            platform::ProcessGroup::New)
            .value();
    // The ready message is awaited on the error stream, which is why that one is piped and
    // standard output is discarded.
    auto errors = process.take_errors();
    run_task(runtime, line_with(*errors, "listening on port"));
    return McpHttpStandIn(std::move(process), port);
}

std::string McpHttpStandIn::url() const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/mcp";
}

nlohmann::json McpHttpStandIn::stats() const {
    return nlohmann::json::parse(fetch_from_stand_in(m_port, "GET", "/stats"));
}

void McpHttpStandIn::forget() const {
    fetch_from_stand_in(m_port, "POST", "/forget");
}

// The token is sent as the bare request body, without JSON around it, and the answer is dropped.
void McpHttpStandIn::take_bearer(const std::string& token) const {
    fetch_from_stand_in(m_port, "POST", "/bearer", token);
}

}  // namespace talvoria::testing
