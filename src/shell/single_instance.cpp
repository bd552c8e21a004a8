#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/listener.hpp"
#include "platform/logging.hpp"
#include "platform/main_thread.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace talvoria::shell {

namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using boost::system::error_code;

constexpr std::string_view k_single_instance_log = "talvoria_lib::shell::single_instance";

// A launch hands over at most this many arguments, in a message of at most this many bytes, within
// this time; anything else is dropped unheard.
constexpr std::size_t k_most_arguments = 64;
constexpr std::size_t k_longest_message = 256 * 1024;
constexpr std::chrono::milliseconds k_message_limit{5'000};
// How long a second launch waits for the running copy to take its connection and message.
constexpr timeval k_hand_over_limit{5, 0};

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
    // The socket file, empty for an abstract name.
    std::string file;
};

// A path names a socket file; an abstract name starts with a zero byte and has no terminator of
// its own.
SocketAddress socket_address(std::string_view name) {
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    const std::size_t at = name.starts_with('/') ? 0 : 1;
    std::size_t size = std::min(name.size(), sizeof result.address.sun_path - 1);
    std::memcpy(result.address.sun_path + at, name.data(), size);
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + size);
    if (at == 0)
        result.file = std::string(name);
    return result;
}

// The user's runtime folder, when no other user can enter it: a folder of this user's that grants
// nobody else anything, as the session sets it up.
std::optional<std::filesystem::path> private_runtime_folder() {
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    if (folder == nullptr || folder[0] != '/')
        return std::nullopt;
    struct stat info {};
    if (::stat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return std::nullopt;
    return std::filesystem::path(folder);
}

// Whether the program at the other end of a connected socket runs as this user. For the
// listening side that is the launch; for a launch, the copy that listens.
bool peer_is_this_user(int socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == ::getuid();
}

std::shared_ptr<spdlog::logger> instance_log() {
    return logging::logger(k_single_instance_log);
}

enum class HandOver {
    Done,
    // Nothing listens on the socket file: a copy that ended without removing it.
    Stale,
    // The arguments stay here: the listener does not answer, or is not this user's.
    Kept,
};

// Sends the arguments to the copy that listens on `address`, only when it runs as this user:
// another user of the computer may have taken an abstract name first, and must not receive them.
HandOver hand_over(const SocketAddress& address, const std::vector<std::string>& arguments) {
    platform::FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid())
        return HandOver::Kept;
    // A copy too busy to take the connection must not hold this launch up for good.
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &k_hand_over_limit,
                 sizeof k_hand_over_limit);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address.address),
                  address.length) != 0) {
        if ((errno == ECONNREFUSED || errno == ENOENT) && !address.file.empty())
            return HandOver::Stale;
        instance_log()->warn(
            "another copy holds the single-instance socket but does not answer: {}",
            platform::describe_errno(errno));
        return HandOver::Kept;
    }
    if (!peer_is_this_user(client.get())) {
        instance_log()->warn(
            "another user of this computer holds the single-instance name: running on our own");
        return HandOver::Kept;
    }
    std::string message;
    for (const auto& argument : arguments) {
        if (argument.find('\n') == std::string::npos)
            message += argument + "\n";
    }
    message += "\n";
    std::string_view left = message;
    while (!left.empty()) {
        ssize_t sent = ::send(client.get(), left.data(), left.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        left.remove_prefix(static_cast<std::size_t>(sent));
    }
    return HandOver::Done;
}

using Callback = SingleInstance::OnSecondLaunch;

using Connection = platform::Connection<Protocol>;

// Reads one launch's message within its time limit and hands its arguments to the main thread.
platform::Task<void> serve_launch(std::shared_ptr<Connection> connection,
                                  std::shared_ptr<const Callback> callback) {
    // Only this user's programs may hand over arguments; an abstract name is open to anyone.
    if (!peer_is_this_user(connection->socket.native_handle()))
        co_return;
    std::string message;
    std::optional<std::vector<std::string>> arguments;
    {
        platform::Deadline deadline(connection, k_message_limit);
        std::array<char, 4096> piece{};
        while (!arguments && message.size() <= k_longest_message) {
            error_code error;
            std::size_t count = co_await connection->socket.async_read_some(
                asio::buffer(piece), asio::redirect_error(asio::use_awaitable, error));
            if (error)
                break;
            message.append(piece.data(), count);
            arguments = launch_arguments(message);
        }
    }
    error_code ignored;
    connection->socket.close(ignored);
    if (!arguments)
        co_return;
    connection->seat->prove();
    platform::post_to_main(
        [callback, given = std::move(*arguments)]() mutable { (*callback)(std::move(given)); });
}

}  // namespace

std::optional<std::vector<std::string>> launch_arguments(std::string_view message) {
    std::vector<std::string> arguments;
    for (;;) {
        std::size_t line_end = message.find('\n');
        if (line_end == std::string_view::npos)
            return std::nullopt;
        if (line_end == 0)
            return arguments;
        if (arguments.size() < k_most_arguments)
            arguments.emplace_back(message.substr(0, line_end));
        message.remove_prefix(line_end + 1);
    }
}

struct SingleInstance::Impl {
    platform::FileDescriptor bound;
    std::shared_ptr<Protocol::acceptor> acceptor;
    // The socket file this copy made, removed when it ends.
    std::string file;
    // The lock beside the socket file, held while this copy runs.
    platform::FileDescriptor lock;

    ~Impl() {
        if (!file.empty())
            ::unlink(file.c_str());
        if (!acceptor)
            return;
        // The acceptor belongs to its strand: it is closed there, which ends the waiting accept.
        // A runtime already stopped runs nothing more, and its end closes the acceptor.
        asio::post(acceptor->get_executor(), [held = acceptor] {
            error_code ignored;
            held->close(ignored);
        });
    }
};

namespace {

platform::Task<void> accept_launches(std::shared_ptr<Protocol::acceptor> acceptor,
                                     std::shared_ptr<const Callback> callback,
                                     std::size_t connections) {
    auto listening = std::make_shared<platform::Listening<Connection>>();
    listening->seats = platform::Seats::create(connections);
    listening->serve = [callback](std::shared_ptr<Connection> connection) {
        return serve_launch(std::move(connection), callback);
    };
    auto accepting = platform::accept_connections<Connection>(
        *acceptor, std::shared_ptr<const platform::Listening<Connection>>(std::move(listening)));
    co_await std::move(accepting);
}

}  // namespace

// A socket file in the user's runtime folder, which no other user can enter, so that no other user
// can take the name first or hand this copy a launch. Without such a folder, an abstract name,
// which anyone can bind: both sides then check whose the other end is. The data folder enters as
// a short digest, which keeps the name within the socket name's limit.
std::string SingleInstance::socket_name(std::string_view app_id,
                                        const std::filesystem::path& data_folder) {
    auto folder = platform::sha256_hex(data_folder.string()).substr(0, 16);
    std::string name =
        "talvoria-" + std::string(app_id) + "-" + std::to_string(getuid()) + "-" + folder;
    if (auto runtime = private_runtime_folder()) {
        std::string file = (*runtime / (name + ".socket")).string();
        if (file.size() < sizeof(sockaddr_un::sun_path))
            return file;
    }
    return name;
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

namespace {

// Takes the lock beside the socket file `file` without waiting: held, as long as this copy runs,
// by the copy that listens on the file (or is about to), and let go by the system when it ends
// however it ends. Nothing when another copy holds it; an invalid descriptor when the lock cannot
// be taken at all, which leaves the claim as it was without one.
std::optional<platform::FileDescriptor> take_socket_lock(const std::string& file) {
    const std::string lock_file = file + ".lock";
    platform::FileDescriptor lock(
        ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) {
        instance_log()->warn("no lock beside the single-instance socket: {}",
                             platform::describe_errno(errno));
        return platform::FileDescriptor();
    }
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        if (errno != EINTR) {
            instance_log()->warn("no lock beside the single-instance socket: {}",
                                 platform::describe_errno(errno));
            return platform::FileDescriptor();
        }
    }
    return lock;
}

// How long a launch tries to reach a copy that holds the lock but does not listen yet: one that
// took it a moment ago and is about to bind.
constexpr int k_claim_attempts = 50;
constexpr std::chrono::milliseconds k_claim_pause{20};

}  // namespace

// Only the copy holding the lock beside a socket file may remove the file or bind it: two launches
// after a crash would otherwise each remove the other's socket and both run as the first copy. A
// launch that finds the lock held hands its arguments to the holder, waiting a moment for one that
// is still about to listen. An abstract name needs no lock: binding it is the claim.
std::unique_ptr<SingleInstance> SingleInstance::claim(std::string_view app_id,
                                                      const std::filesystem::path& data_folder,
                                                      const std::vector<std::string>& arguments) {
    auto impl = std::make_unique<Impl>();
    const SocketAddress address = socket_address(socket_name(app_id, data_folder));
    std::optional<platform::FileDescriptor> lock;
    if (!address.file.empty())
        lock = take_socket_lock(address.file);
    const bool locked = lock && lock->valid();
    for (int attempt = 0; !address.file.empty() && !lock && attempt < k_claim_attempts; ++attempt) {
        HandOver handed = hand_over(address, arguments);
        if (handed == HandOver::Done)
            return nullptr;
        if (handed == HandOver::Kept)
            return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
        std::this_thread::sleep_for(k_claim_pause);
    }
    if (!address.file.empty() && !lock) {
        instance_log()->warn("another copy holds the single-instance lock but does not listen");
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    // The holder of the lock: a socket file left here is a copy's that has ended.
    if (locked)
        ::unlink(address.file.c_str());
    platform::FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        instance_log()->warn("no single-instance socket: {}", platform::describe_errno(errno));
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    // Without the lock, a second try follows the removal of a socket file that a copy left
    // behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.address),
                   address.length) == 0) {
            impl->file = address.file;
            if (::listen(listener.get(), SOMAXCONN) == 0)
                impl->bound = std::move(listener);
            else
                instance_log()->warn("no single-instance socket: {}",
                                     platform::describe_errno(errno));
            break;
        }
        if (errno != EADDRINUSE) {
            instance_log()->warn("no single-instance socket: {}", platform::describe_errno(errno));
            break;
        }
        // The name is taken: hand the arguments to the running copy. When it cannot be handed
        // them, run as the first copy without the listener.
        HandOver handed = hand_over(address, arguments);
        if (handed == HandOver::Done)
            return nullptr;
        if (handed == HandOver::Kept || locked)
            break;
        ::unlink(address.file.c_str());
    }
    if (locked)
        impl->lock = std::move(*lock);
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

void SingleInstance::listen(platform::Runtime& runtime, OnSecondLaunch callback,
                            std::size_t connections) {
    if (!m_impl->bound.valid() || m_impl->acceptor)
        return;
    if (connections == 0)
        connections = platform::connection_cap(platform::k_single_instance_share);
    asio::any_io_executor strand = runtime.strand();
    auto acceptor = std::make_shared<Protocol::acceptor>(strand);
    error_code error;
    int descriptor = ::fcntl(m_impl->bound.get(), F_DUPFD_CLOEXEC, 0);
    if (descriptor >= 0)
        acceptor->assign(Protocol(), descriptor, error);
    if (descriptor < 0 || error) {
        if (descriptor >= 0 && error)
            ::close(descriptor);
        instance_log()->warn("second launches won't be heard: {}",
                             descriptor < 0 ? platform::describe_errno(errno) : error.message());
        return;
    }
    m_impl->bound.close();
    m_impl->acceptor = acceptor;
    asio::co_spawn(
        strand,
        accept_launches(std::move(acceptor), std::make_shared<const Callback>(std::move(callback)),
                        connections),
        asio::detached);
}

}  // namespace talvoria::shell
