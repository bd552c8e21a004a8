#pragma once

// MCP servers for the connector tests, run with node from the stand-in package in this folder
// (installed by scripts/install): our own SDK server over streamable HTTP with its test modes,
// and the SDK project's "everything" server over HTTP or stdio.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace talvoria::testing {

// A file of the stand-in package: "mcp/http_server.mjs",
// "node_modules/@modelcontextprotocol/server-everything/dist/index.js".
std::filesystem::path stand_in_file(std::string_view relative);

// A node program of this folder, started in a process group of its own, and the port it named in
// its first line, "listening PORT".
struct NodeStandIn {
    platform::Process process;
    std::uint16_t port;
};
NodeStandIn start_node_stand_in(platform::Runtime& runtime, std::string_view script,
                                std::vector<std::string> options);

// The body of the answer to a request to a stand-in on 127.0.0.1.
std::string fetch_from_stand_in(std::uint16_t port, std::string_view method, std::string_view path,
                                std::string body = {});

class McpHttpStandIn {
public:
    // Our server with the modes of mcp/http_server.mjs ("--json", "--stateless", "--pages", "3",
    // "--forget", "--bearer", "token").
    static McpHttpStandIn ours(platform::Runtime& runtime, std::vector<std::string> modes = {});
    // The "everything" server over streamable HTTP.
    static McpHttpStandIn everything(platform::Runtime& runtime);

    std::string url() const;
    // What our server has seen: {"initializes": n, "requests": [{method, sessionId,
    // protocolVersion, authorization, userAgent}]}.
    nlohmann::json stats() const;
    // Makes our server forget every session.
    void forget() const;
    // The token our server takes from now on, in its --bearer mode.
    void take_bearer(const std::string& token) const;

    pid_t process_id() const { return m_process->id(); }

private:
    McpHttpStandIn(platform::Process process, std::uint16_t port)
        : m_process(std::move(process)), m_port(port) {}

    std::optional<platform::Process> m_process;
    std::uint16_t m_port;
};

}  // namespace talvoria::testing
