// The page check's file server and its rules: which file a request names, what type it has, and
// which addresses count as this computer's.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

#include "platform/crypto.hpp"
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

// The name of the cookie that carries the server's secret to the page's own requests.
constexpr std::string_view k_secret_cookie = "talvoria-page-check";

// One request as the server reads it: its method, and its target with the secret folder taken
// off. Only a request that carries the secret (its target under the secret folder, or the cookie
// that an answer under it set) is the page check's own.
struct Request {
    std::string method;
    std::string target = "/";
    bool credited = false;
};

// Whether one of the head's Cookie fields holds `wanted` ("name=value").
bool has_cookie(std::string_view head, std::string_view wanted) {
    for (std::string_view rest = head; !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !platform::equal_ignoring_ascii_case(line.substr(0, colon), "cookie"))
            continue;
        for (std::string_view pairs = line.substr(colon + 1); !pairs.empty();) {
            std::string_view pair = pairs.substr(0, pairs.find(';'));
            pairs.remove_prefix(std::min(pairs.size(), pair.size() + 1));
            if (platform::trim_ascii_space(pair) == wanted)
                return true;
        }
    }
    return false;
}

Request read_request(std::string_view head, std::string_view secret) {
    std::string_view first_line = head.substr(0, head.find('\n'));
    if (first_line.ends_with('\r'))
        first_line.remove_suffix(1);
    std::string line = platform::utf8_lossy(first_line);
    std::string_view rest(line);
    Request request;
    request.method = std::string(rest.substr(0, rest.find(' ')));
    std::string_view target = "/";
    if (auto space = rest.find(' '); space != std::string_view::npos) {
        target = rest.substr(space + 1);
        target = target.substr(0, target.find(' '));
    }
    target = target.substr(0, target.find_first_of("?#"));

    const std::string folder = fmt::format("/{}", secret);
    if (target == folder || target.starts_with(folder + "/")) {
        target.remove_prefix(folder.size());
        request.credited = true;
    } else {
        // The page's own requests for root paths ("/app.js") carry the secret as a cookie.
        request.credited = has_cookie(head, fmt::format("{}={}", k_secret_cookie, secret));
    }
    request.target = target.empty() ? "/" : std::string(target);
    return request;
}

// A served file, held open from the check of its path to its last byte.
struct OpenedFile {
    std::shared_ptr<platform::FileDescriptor> input;
    std::uint64_t size = 0;
};

// Opens the checked file, a regular file within the size served; none for anything else.
platform::Task<std::optional<OpenedFile>> open_served(const fs::path& folder, fs::path path) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto opening = runtime.blocking([folder, path]() -> std::optional<OpenedFile> {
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
        return OpenedFile{std::make_shared<platform::FileDescriptor>(std::move(input).value()),
                          static_cast<std::uint64_t>(info.st_size)};
    });
    co_return co_await std::move(opening);
}

// Reads the next piece of the file from `offset` into `piece`, at most its size; empties it at the
// file's end or on an error.
platform::Task<void> read_piece(const OpenedFile& file, std::uint64_t offset, std::string& piece) {
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto reading = runtime.blocking([input = file.input, offset, &piece] {
        ssize_t read;
        do {
            read = ::pread(input->get(), piece.data(), piece.size(), static_cast<off_t>(offset));
        } while (read < 0 && errno == EINTR);
        piece.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    });
    co_await std::move(reading);
}

using Connection = platform::Connection<tcp>;
using Client = std::shared_ptr<Connection>;

// The request head, within its time limit; none when the peer leaves or runs out of time first.
platform::Task<std::optional<std::string>> read_request_head(const Client& client) {
    platform::Deadline deadline(client, k_file_head_limit);
    std::string head;
    std::vector<char> area(k_head_read_size);
    ErrorCode error;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < k_longest_head) {
        std::size_t read = co_await client->socket.async_read_some(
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
        platform::Deadline deadline(client, k_file_write_limit);
        ErrorCode error;
        co_await asio::async_write(client->socket, asio::buffer(piece),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error)
            co_return false;
        bytes.remove_prefix(piece.size());
    }
    co_return true;
}

// Sends the file a piece at a time, each read only once the one before has been taken: a
// connection holds one piece of its file, whatever the file's size and however slowly it reads.
platform::Task<void> stream_file(const Client& client, const OpenedFile& file) {
    // One area for every piece, which the blocking read fills while this task waits for it.
    std::string piece;
    for (std::uint64_t sent = 0; sent < file.size;) {
        piece.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(k_file_write_piece, file.size - sent)));
        auto reading = read_piece(file, sent, piece);
        co_await std::move(reading);
        // A file that shrank meanwhile ends the answer short, which the closed connection shows.
        if (piece.empty())
            co_return;
        auto writing = write_within_limit(client, piece);
        if (!co_await std::move(writing))
            co_return;
        sent += piece.size();
    }
}

platform::Task<void> answer(const Client& client, const Request& request, const fs::path& folder,
                            std::string_view secret) {
    std::optional<fs::path> path;
    if (request.credited && (request.method == "GET" || request.method == "HEAD"))
        path = served_file(folder, request.target);
    std::optional<OpenedFile> file;
    if (path) {
        auto opening = open_served(folder, *path);
        file = co_await std::move(opening);
    }
    if (!file) {
        auto refusing = write_within_limit(client, k_not_found);
        co_await std::move(refusing);
        co_return;
    }
    const std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: "
        "no-store\r\nSet-Cookie: {}={}; Path=/; HttpOnly; SameSite=Strict\r\nConnection: "
        "close\r\n\r\n",
        content_type(*path), file->size, k_secret_cookie, secret);
    auto heading = write_within_limit(client, head);
    if (!co_await std::move(heading) || request.method != "GET")
        co_return;
    auto streaming = stream_file(client, *file);
    co_await std::move(streaming);
}

platform::Task<void> answer_connection(Client client, fs::path folder, std::string secret) {
    // A peer that leaves before its request is whole gets no answer.
    auto reading = read_request_head(client);
    std::optional<std::string> head = co_await std::move(reading);
    if (head) {
        Request request = read_request(*head, secret);
        // Only the page check's own view knows the secret: any other caller stays unproven and
        // gives its seat up to a newcomer.
        if (request.credited)
            client->seat->prove();
        auto answering = answer(client, request, folder, secret);
        co_await std::move(answering);
    }
    // Nothing is left to do for a connection whose peer has gone: the errors of its end are
    // dropped.
    ErrorCode ignored;
    client->socket.shutdown(tcp::socket::shutdown_send, ignored);
    client->socket.close(ignored);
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
          secret(platform::hex_encode(platform::random_bytes(16))),
          seats(platform::Seats::create(connections)) {}

    platform::Runtime& runtime;
    asio::any_io_executor strand;
    tcp::acceptor acceptor;
    fs::path folder;
    // The folder every address of the server begins with, known to the page check alone.
    std::string secret;
    std::shared_ptr<platform::Seats> seats;
};

namespace {

platform::Task<void> accept_loop(std::shared_ptr<FileServer::Listener> listener) {
    auto listening = std::make_shared<platform::Listening<Connection>>();
    listening->seats = listener->seats;
    listening->serve = [folder = listener->folder, secret = listener->secret](Client client) {
        return answer_connection(std::move(client), folder, secret);
    };
    auto accepting = platform::accept_connections<Connection>(
        listener->acceptor,
        std::shared_ptr<const platform::Listening<Connection>>(std::move(listening)));
    co_await std::move(accepting);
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
    : m_listener(std::move(listener)),
      m_port(port),
      m_base(fmt::format("http://127.0.0.1:{}/{}/", port, m_listener->secret)) {}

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
