#include "support/hub_stand_in.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/core.h>

namespace talvoria::testing {

namespace {

constexpr std::string_view k_storage_prefix = "/storage/";
constexpr std::string_view k_resolve = "/resolve/main/";

// The first byte of "bytes=N-" or "bytes=N-M"; nothing without a range.
std::optional<std::size_t> range_start(const ReceivedRequest& request) {
    std::string range = request.header("range");
    if (!range.starts_with("bytes="))
        return std::nullopt;
    return static_cast<std::size_t>(std::stoull(range.substr(6)));
}

// The last byte a range asks for, when it names one.
std::optional<std::size_t> range_end(const ReceivedRequest& request) {
    std::string range = request.header("range");
    auto dash = range.find('-');
    if (dash == std::string::npos || dash + 1 >= range.size())
        return std::nullopt;
    return static_cast<std::size_t>(std::stoull(range.substr(dash + 1)));
}

}  // namespace

HubStandIn::HubStandIn() : m_server([this](ServerConnection& connection) { serve(connection); }) {}

HubStandIn& HubStandIn::shared() {
    static HubStandIn* hub = [] {
        auto* created = new HubStandIn();  // lives until the program ends, like the variable
        ::setenv("TALVORIA_HF_URL", created->origin().c_str(), 1);
        return created;
    }();
    return *hub;
}

void HubStandIn::add_file(const std::string& path, std::string bytes, HubFileBehaviour behaviour) {
    std::lock_guard lock(m_mutex);
    m_files[path] = File{std::move(bytes), behaviour, {}};
}

void HubStandIn::set_behaviour(const std::string& path, HubFileBehaviour behaviour) {
    std::lock_guard lock(m_mutex);
    m_files.at(path).behaviour = behaviour;
}

std::string HubStandIn::file_url(const std::string& path) const {
    // "owner/name/file" becomes "owner/name/resolve/main/file".
    auto second_slash = path.find('/', path.find('/') + 1);
    return fmt::format("{}/{}{}{}", origin(), path.substr(0, second_slash), k_resolve,
                       path.substr(second_slash + 1));
}

std::vector<ReceivedRequest> HubStandIn::storage_requests(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    return m_files.at(path).requests;
}

void HubStandIn::serve(ServerConnection& connection) {
    auto request = connection.read_request();
    if (!request)
        return;
    const std::string& target = request->target;
    if (auto resolve = target.find(k_resolve); resolve != std::string::npos) {
        std::string path =
            target.substr(1, resolve - 1) + "/" + target.substr(resolve + k_resolve.size());
        connection.write(http_reply(302, "", {{"Location", std::string(k_storage_prefix) + path}}));
        return;
    }
    if (target.starts_with(k_storage_prefix)) {
        serve_storage(connection, *request, target.substr(k_storage_prefix.size()));
        return;
    }
    connection.write(http_reply(404, "Entry not found"));
}

void HubStandIn::serve_storage(ServerConnection& connection, const ReceivedRequest& request,
                               const std::string& path) {
    std::string bytes;
    HubFileBehaviour behaviour;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_files.find(path);
        if (found == m_files.end()) {
            connection.write(http_reply(404, "Entry not found"));
            return;
        }
        found->second.requests.push_back(request);
        bytes = found->second.bytes;
        behaviour = found->second.behaviour;
    }

    std::size_t first = 0;
    std::size_t last = bytes.size();  // one past the last byte sent
    std::string head;
    auto start = range_start(request);
    if (start && !behaviour.ignore_range) {
        if (*start >= bytes.size()) {
            connection.write(
                http_reply(416, "", {{"Content-Range", fmt::format("bytes */{}", bytes.size())}}));
            return;
        }
        first = *start;
        if (auto end = range_end(request))
            last = std::min(last, *end + 1);
        head = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n",
                           first, last - 1, bytes.size());
    } else {
        head = "HTTP/1.1 200 OK\r\n";
    }
    head += fmt::format(
        "Content-Length: {}\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
        last - first);
    if (!connection.write(head))
        return;

    std::size_t sent = 0;
    std::string_view body = std::string_view(bytes).substr(first, last - first);
    while (sent < body.size()) {
        if (behaviour.stall_after && sent >= *behaviour.stall_after) {
            connection.wait_until_closed();
            return;
        }
        if (behaviour.cut_after && sent >= *behaviour.cut_after)
            return;
        std::size_t piece = std::min(behaviour.piece, body.size() - sent);
        if (behaviour.stall_after)
            piece = std::min(piece, *behaviour.stall_after - sent);
        if (behaviour.cut_after)
            piece = std::min(piece, *behaviour.cut_after - sent);
        if (!connection.write(body.substr(sent, piece)))
            return;
        sent += piece;
        if (behaviour.delay.count() > 0)
            std::this_thread::sleep_for(behaviour.delay);
    }
}

}  // namespace talvoria::testing
