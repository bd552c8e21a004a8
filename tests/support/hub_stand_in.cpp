/*
 * Answers as a model hub on one loopback origin, from files and model records that tests add.
 * serve() notes each request's address, then picks a route: the model API, a resolve address,
 * which is redirected to storage, or storage itself, which sends the bytes and can be told to
 * delay, stall or cut them. m_mutex guards the files, records and addresses, since tests change
 * and read them while requests are served. Files are keyed "owner/name/file" throughout, so
 * add_file(), file_url() and the storage route must agree on that form.
 */
#include "support/hub_stand_in.hpp"

#include <cctype>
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
    // stoull stops at the dash, so "bytes=100-199" gives 100.
    return static_cast<std::size_t>(std::stoull(range.substr(6)));
}

// The last byte a range asks for, when it names one.
std::optional<std::size_t> range_end(const ReceivedRequest& request) {
    std::string range = request.header("range");
    auto dash = range.find('-');
    if (dash == std::string::npos || dash + 1 >= range.size())
        return std::nullopt;
    // The end is inclusive as sent: "bytes=100-199" gives 199, while "bytes=100-" ends at the dash
    // and gives nothing.
    return static_cast<std::size_t>(std::stoull(range.substr(dash + 1)));
}

constexpr std::string_view k_api_models = "/api/models";

// The value of `name` in a query string, percent-decoded with "+" as a space; empty when absent.
std::string query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto end = query.find('&');
        std::string_view pair = query.substr(0, end);
        // Moves on before the pair is looked at, so that the continue below can't loop on the same
        // pair.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        auto equals = pair.find('=');
        // A name without "=" is passed over, even when it matches.
        if (pair.substr(0, equals) != name || equals == std::string_view::npos)
            continue;
        std::string value;
        std::string_view raw = pair.substr(equals + 1);
        for (std::size_t index = 0; index < raw.size(); ++index) {
            if (raw[index] == '+') {
                value += ' ';
            } else if (raw[index] == '%' && index + 2 < raw.size()) {
                // Two hex digits become one byte: "a%2Fb" gives "a/b". A "%" with fewer than two
                // characters after it is kept as it stands.
                value += static_cast<char>(
                    std::stoi(std::string(raw.substr(index + 1, 2)), nullptr, 16));
                index += 2;
            } else {
                value += raw[index];
            }
        }
        return value;
    }
    return {};
}

std::string lowered(std::string text) {
    // tolower is undefined for negative values, which a plain char can hold for bytes outside
    // ASCII; hence the unsigned char.
    for (char& letter : text)
        letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return text;
}

std::string json_reply(int status, const platform::Json& body) {
    return http_reply(status, body.dump(), {{"Content-Type", "application/json"}});
}

}  // namespace

HubStandIn::HubStandIn() : m_server([this](ServerConnection& connection) { serve(connection); }) {}

HubStandIn& HubStandIn::shared() {
    static HubStandIn* hub = [] {
        // The address is set in the environment before the first caller gets the hub, so code that
        // reads the variable after that finds this server.
        auto* created = new HubStandIn();  // lives until the program ends, like the variable
        ::setenv("TALVORIA_HF_URL", created->origin().c_str(), 1);
        return created;
    }();
    return *hub;
}

void HubStandIn::add_file(const std::string& path, std::string bytes, HubFileBehaviour behaviour) {
    std::lock_guard lock(m_mutex);
    // Replaces the whole entry, so adding a path again also forgets the storage requests noted for
    // it.
    m_files[path] = File{std::move(bytes), behaviour, {}};
}

void HubStandIn::set_behaviour(const std::string& path, HubFileBehaviour behaviour) {
    std::lock_guard lock(m_mutex);
    // Throws std::out_of_range for a path that was never added; the requests noted so far stay.
    m_files.at(path).behaviour = behaviour;
}

// `path` needs both slashes, after the owner and after the name; the file part may hold more of
// them.
std::string HubStandIn::file_url(const std::string& path) const {
    // "owner/name/file" becomes "owner/name/resolve/main/file".
    auto second_slash = path.find('/', path.find('/') + 1);
    return fmt::format("{}/{}{}{}", origin(), path.substr(0, second_slash), k_resolve,
                       path.substr(second_slash + 1));
}

std::vector<ReceivedRequest> HubStandIn::storage_requests(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, since the server may add to the list once the lock is gone. Redirects are
    // not in it, only requests that reached the stored file.
    return m_files.at(path).requests;
}

void HubStandIn::add_model(platform::Json record) {
    std::lock_guard lock(m_mutex);
    m_models.push_back(std::move(record));
}

std::vector<std::string> HubStandIn::addresses() const {
    std::lock_guard lock(m_mutex);
    return m_addresses;
}

void HubStandIn::serve(ServerConnection& connection) {
    auto request = connection.read_request();
    if (!request)
        return;
    const std::string& target = request->target;
    {
        // Held for this one step: serve_api() and serve_storage() take the same mutex themselves.
        std::lock_guard lock(m_mutex);
        m_addresses.push_back(target);
    }
    if (target.starts_with(k_api_models)) {
        serve_api(connection, target);
        return;
    }
    // "/o/n/resolve/main/a/b.bin" becomes the key "o/n/a/b.bin" and is sent on to
    // "/storage/o/n/a/b.bin". Whether the file exists is decided only there.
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

void HubStandIn::serve_api(ServerConnection& connection, const std::string& target) {
    const auto question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    // Stays locked while the reply is written, as the loops below refer to the records in place.
    std::lock_guard lock(m_mutex);
    if (path == k_api_models) {
        // The list holds the records without their files, as the hub's does.
        const std::string author = query_value(query, "author");
        const std::string search = lowered(query_value(query, "search"));
        platform::Json list = platform::Json::array();
        for (const platform::Json& record : m_models) {
            const std::string id = record.value("id", "");
            // The slash makes the owner match whole: author "ab" takes "ab/x" but not "abc/x".
            if (!author.empty() && !id.starts_with(author + "/"))
                continue;
            if (!search.empty() && lowered(id).find(search) == std::string::npos)
                continue;
            platform::Json entry = record;
            // Taken from the copy, so the request for a single model below still answers with the
            // files.
            entry.erase("siblings");
            list.push_back(std::move(entry));
        }
        connection.write(json_reply(200, list));
        return;
    }
    // Drops "/api/models" and the slash after it, 12 characters: "/api/models/o/n" asks for the id
    // "o/n".
    const std::string id = path.substr(k_api_models.size() + 1);
    for (const platform::Json& record : m_models) {
        if (record.value("id", "") == id) {
            connection.write(json_reply(200, record));
            return;
        }
    }
    connection.write(json_reply(404, {{"error", "Repository not found"}}));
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
        // Noted before the range is judged, so a request answered with 416 counts too.
        found->second.requests.push_back(request);
        // Copied so that the lock is free during the sending, which may be slow or stall; a
        // behaviour set meanwhile applies from the next request.
        bytes = found->second.bytes;
        behaviour = found->second.behaviour;
    }

    std::size_t first = 0;
    std::size_t last = bytes.size();  // one past the last byte sent
    std::string head;
    auto start = range_start(request);
    if (start && !behaviour.ignore_range) {
        // A start equal to the size is already past the end, as when a finished download is
        // resumed.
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
    // Announces the full length even when the sending will be cut or stalled, so the client can
    // tell that the body is incomplete.
    head += fmt::format(
        "Content-Length: {}\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
        last - first);
    if (!connection.write(head))
        return;

    std::size_t sent = 0;
    std::string_view body = std::string_view(bytes).substr(first, last - first);
    while (sent < body.size()) {
        // Both marks count bytes sent in this reply, not positions in the file. When stall and cut
        // fall on the same mark, the stall wins.
        if (behaviour.stall_after && sent >= *behaviour.stall_after) {
            connection.wait_until_closed();
            return;
        }
        if (behaviour.cut_after && sent >= *behaviour.cut_after)
            return;
        // Pieces are trimmed to end exactly on a mark: with a piece of 100 and stall_after 250 it
        // sends 100, 100 and 50, then stalls. The piece size must be above zero, or the loop would
        // make no progress.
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
