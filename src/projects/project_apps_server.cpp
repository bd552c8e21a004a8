// The page check's file server and its rules: which file a request names, what type it has, and
// which addresses count as this computer's.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/listener.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/web_url.hpp"
#include "projects/project_apps.hpp"
#include "projects/projects.hpp"

namespace talvoria::project_apps {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr std::string_view k_not_found =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: "
    "close\r\n\r\nNot found";

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<MediaType, 22> k_media_types = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"mp4", "video/mp4"},
    {"mp3", "audio/mpeg"},
}};

// Whether a name is git's own folder, whichever way its letters are written.
bool is_git_folder(std::string_view name) {
    return platform::equal_ignoring_ascii_case(name, ".git");
}

// The canonical form of an existing path inside `folder`, or none.
std::optional<fs::path> canonical_inside(const fs::path& folder, const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error || !projects::inside(folder, canonical))
        return std::nullopt;
    return canonical;
}

struct FileAnswer {
    std::string head;
    std::string body;  // for GET only
};

// The answer to one request: the file's header and, for GET, its bytes.
platform::Task<FileAnswer> answer_for(std::string_view head, const fs::path& folder) {
    std::string_view first_line = head.substr(0, head.find('\n'));
    if (first_line.ends_with('\r'))
        first_line.remove_suffix(1);
    std::string line = platform::utf8_lossy(first_line);
    std::string_view rest(line);
    std::string_view method = rest.substr(0, rest.find(' '));
    std::string_view target = "/";
    if (auto space = rest.find(' '); space != std::string_view::npos) {
        target = rest.substr(space + 1);
        target = target.substr(0, target.find(' '));
    }
    target = target.substr(0, target.find_first_of("?#"));

    if (method != "GET" && method != "HEAD")
        co_return FileAnswer{std::string(k_not_found), {}};
    auto file = served_file(folder, target);
    if (!file)
        co_return FileAnswer{std::string(k_not_found), {}};

    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto reading = runtime.blocking([folder, path = *file]() -> std::optional<std::string> {
        // The checked file is opened through the held-open folder, never through a link that
        // replaced one of its folders since the check.
        auto opened_folder = projects::OpenRoot::open(folder);
        if (!opened_folder.ok())
            return std::nullopt;
        auto input = opened_folder->open(path, O_RDONLY | O_NONBLOCK);
        struct stat info {};
        if (!input.ok() || ::fstat(input->get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) > k_largest_served_file)
            return std::nullopt;
        auto bytes = platform::read_whole_file(input->get());
        if (!bytes.ok() || bytes->size() > k_largest_served_file)
            return std::nullopt;
        return std::move(bytes).value();
    });
    std::optional<std::string> bytes = co_await std::move(reading);
    if (!bytes)
        co_return FileAnswer{std::string(k_not_found), {}};
    FileAnswer answer;
    answer.head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: "
        "no-store\r\nConnection: close\r\n\r\n",
        content_type(*file), bytes->size());
    if (method == "GET")
        answer.body = std::move(*bytes);
    co_return answer;
}

using Client = std::shared_ptr<tcp::socket>;

// Cancels what the client's socket waits for once `limit` has passed.
platform::Deadline client_deadline(const Client& client, std::chrono::milliseconds limit) {
    return platform::Deadline(client->get_executor(), limit, [client] {
        ErrorCode ignored;
        client->cancel(ignored);
    });
}

// The request head, within its time limit; none when the peer leaves or runs out of time first.
platform::Task<std::optional<std::string>> read_request_head(const Client& client) {
    platform::Deadline deadline = client_deadline(client, k_file_head_limit);
    std::string head;
    std::vector<char> area(k_head_read_size);
    ErrorCode error;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < k_longest_head) {
        std::size_t read = co_await client->async_read_some(
            asio::buffer(area), asio::redirect_error(asio::use_awaitable, error));
        if (error || read == 0)
            co_return std::nullopt;
        head.append(area.data(), read);
    }
    co_return head;
}

// Writes the bytes in pieces, each of which the client must take within the write limit.
platform::Task<bool> write_within_limit(const Client& client, std::string_view bytes) {
    while (!bytes.empty()) {
        std::string_view piece = bytes.substr(0, k_file_write_piece);
        platform::Deadline deadline = client_deadline(client, k_file_write_limit);
        ErrorCode error;
        co_await asio::async_write(*client, asio::buffer(piece),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error)
            co_return false;
        bytes.remove_prefix(piece.size());
    }
    co_return true;
}

platform::Task<void> answer_connection(Client client, platform::Seat seat, fs::path folder) {
    // A peer that leaves before its request is whole gets no answer.
    auto reading = read_request_head(client);
    std::optional<std::string> head = co_await std::move(reading);
    if (head) {
        seat.prove();
        FileAnswer answer = co_await answer_for(*head, folder);
        auto heading = write_within_limit(client, answer.head);
        if (co_await std::move(heading)) {
            auto writing = write_within_limit(client, answer.body);
            co_await std::move(writing);
        }
    }
    // Nothing is left to do for a connection whose peer has gone: the errors of its end are
    // dropped.
    ErrorCode ignored;
    client->shutdown(tcp::socket::shutdown_send, ignored);
    client->close(ignored);
}

}  // namespace

std::optional<fs::path> served_file(const fs::path& folder, std::string_view target) {
    auto url = platform::parse_web_url("http://x" + std::string(target));
    if (!url.ok())
        return std::nullopt;
    std::string joined;
    for (const std::string& segment : url->path) {
        if (segment.empty())
            continue;
        // Decoded leniently, as browsers send what their pages wrote: a "%" that starts no
        // escape stays as it is.
        std::string name = platform::percent_decode_lossy(segment);
        if (!joined.empty())
            joined += '/';
        joined += name;
    }

    fs::path candidate = folder;
    if (!joined.empty()) {
        // Git's own files stay private in nested repositories too, not only at the top.
        auto names = projects::parts(joined);
        if (!names.ok() || std::ranges::any_of(*names, is_git_folder))
            return std::nullopt;
        auto resolved = projects::resolve(folder, joined);
        if (!resolved.ok())
            return std::nullopt;
        candidate = std::move(resolved).value();
    }
    std::error_code error;
    if (fs::is_directory(candidate, error)) {
        // The folder's page may itself be a link: it must not lead out of the folder either.
        auto index = canonical_inside(folder, candidate / "index.html");
        if (!index)
            return std::nullopt;
        candidate = std::move(*index);
    }
    if (!fs::is_regular_file(candidate, error))
        return std::nullopt;
    // Neither the name asked for nor the name of the file it leads to may be a secret's.
    std::string asked = joined.substr(joined.find_last_of('/') + 1);
    if (projects::is_secret(asked) || projects::is_secret(candidate.filename().string()))
        return std::nullopt;
    return candidate;
}

std::string_view content_type(const fs::path& file) {
    std::string extension = file.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    if (!extension.empty()) {
        std::string lower = platform::ascii_lower(extension);
        for (const MediaType& media : k_media_types) {
            if (media.extension == lower)
                return media.type;
        }
    }
    return "application/octet-stream";
}

bool local(std::string_view address) {
    auto url = platform::parse_web_url(address);
    if (!url.ok() || !url->host)
        return false;
    if (url->scheme != "http" && url->scheme != "https")
        return false;
    const std::string& host = *url->host;
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// ---- the file server ----------------------------------------------------------------------------

struct FileServer::Listener {
    Listener(platform::Runtime& runtime, fs::path served, std::size_t connections)
        : runtime(runtime),
          strand(runtime.strand()),
          acceptor(strand),
          folder(std::move(served)),
          seats(platform::Seats::create(connections)) {}

    platform::Runtime& runtime;
    asio::any_io_executor strand;
    tcp::acceptor acceptor;
    fs::path folder;
    std::shared_ptr<platform::Seats> seats;
};

namespace {

platform::Task<void> accept_loop(std::shared_ptr<FileServer::Listener> listener) {
    for (;;) {
        ErrorCode error;
        // Each connection runs on a strand of its own, which its socket belongs to as well.
        asio::any_io_executor strand = listener->runtime.strand();
        auto client = std::make_shared<tcp::socket>(co_await listener->acceptor.async_accept(
            strand, asio::redirect_error(asio::use_awaitable, error)));
        if (platform::out_of_resources(error)) {
            // Descriptors come back as connections close: accept again after a moment.
            co_await platform::pause_after_failed_accept();
            continue;
        }
        if (error)
            break;
        auto seat = listener->seats->take(strand, [weak = std::weak_ptr<tcp::socket>(client)] {
            if (auto open = weak.lock()) {
                ErrorCode ignored;
                open->close(ignored);
            }
        });
        if (!seat) {
            client->close(error);
            continue;
        }
        asio::co_spawn(strand,
                       answer_connection(std::move(client), std::move(*seat), listener->folder),
                       asio::detached);
    }
    ErrorCode ignored;
    listener->acceptor.close(ignored);
}

}  // namespace

Result<FileServer> FileServer::open(platform::Runtime& runtime, fs::path folder,
                                    std::size_t connections) {
    if (connections == 0)
        connections = platform::connection_cap(platform::k_file_server_share);
    auto listener = std::make_shared<Listener>(runtime, std::move(folder), connections);
    ErrorCode error;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener->acceptor.open(endpoint.protocol(), error);
    if (!error)
        listener->acceptor.bind(endpoint, error);
    if (!error)
        listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return Error(error.message());
    tcp::endpoint bound = listener->acceptor.local_endpoint(error);
    if (error)
        return Error(error.message());
    asio::co_spawn(listener->strand, accept_loop(listener), asio::detached);
    return FileServer(std::move(listener), bound.port());
}

FileServer::FileServer(std::shared_ptr<Listener> listener, std::uint16_t port)
    : m_listener(std::move(listener)), m_port(port) {}

FileServer::FileServer(FileServer&&) noexcept = default;
FileServer& FileServer::operator=(FileServer&&) noexcept = default;

FileServer::~FileServer() {
    stop();
}

void FileServer::stop() {
    if (!m_listener)
        return;
    // The acceptor belongs to its strand: it is closed there, which ends the waiting accept.
    asio::post(m_listener->strand, [listener = m_listener] {
        ErrorCode ignored;
        listener->acceptor.close(ignored);
    });
    m_listener.reset();
}

}  // namespace talvoria::project_apps
