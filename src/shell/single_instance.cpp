#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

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
};

// An abstract name starts with a zero byte and has no terminator of its own.
SocketAddress abstract_address(std::string_view name) {
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    std::size_t size = std::min(name.size(), sizeof result.address.sun_path - 1);
    std::memcpy(result.address.sun_path + 1, name.data(), size);
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return result;
}

std::shared_ptr<spdlog::logger> instance_log() {
    return logging::logger(k_single_instance_log);
}

// Sends the arguments to the copy that listens on `address`; false when it cannot be reached.
bool hand_over(const SocketAddress& address, const std::vector<std::string>& arguments) {
    platform::FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid())
        return false;
    // A copy too busy to take the connection must not hold this launch up for good.
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &k_hand_over_limit,
                 sizeof k_hand_over_limit);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address.address),
                  address.length) != 0) {
        instance_log()->warn(
            "another copy holds the single-instance socket but does not answer: {}",
            platform::describe_errno(errno));
        return false;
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
    return true;
}

using Callback = SingleInstance::OnSecondLaunch;

// Reads one launch's message within its time limit and hands its arguments to the main thread.
platform::Task<void> serve_launch(std::shared_ptr<Protocol::socket> socket, platform::Seat seat,
                                  std::shared_ptr<const Callback> callback) {
    // Only this user's programs may hand over arguments; an abstract name is open to anyone.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::getuid())
        co_return;
    std::string message;
    std::optional<std::vector<std::string>> arguments;
    {
        platform::Deadline deadline(socket->get_executor(), k_message_limit, [socket] {
            error_code ignored;
            socket->cancel(ignored);
        });
        std::array<char, 4096> piece{};
        while (!arguments && message.size() <= k_longest_message) {
            error_code error;
            std::size_t count = co_await socket->async_read_some(
                asio::buffer(piece), asio::redirect_error(asio::use_awaitable, error));
            if (error)
                break;
            message.append(piece.data(), count);
            arguments = launch_arguments(message);
        }
    }
    error_code ignored;
    socket->close(ignored);
    if (!arguments)
        co_return;
    seat.prove();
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

    ~Impl() {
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

platform::Task<void> accept_launches(platform::Runtime& runtime,
                                     std::shared_ptr<Protocol::acceptor> acceptor,
                                     std::shared_ptr<const Callback> callback,
                                     std::size_t connections) {
    auto seats = platform::Seats::create(connections);
    for (;;) {
        asio::any_io_executor strand = runtime.strand();
        error_code error;
        auto socket = std::make_shared<Protocol::socket>(co_await acceptor->async_accept(
            strand, asio::redirect_error(asio::use_awaitable, error)));
        if (platform::out_of_resources(error)) {
            co_await platform::pause_after_failed_accept();
            continue;
        }
        if (error)
            co_return;
        auto seat = seats->take(strand, [weak = std::weak_ptr<Protocol::socket>(socket)] {
            if (auto open = weak.lock()) {
                error_code ignored;
                open->close(ignored);
            }
        });
        if (!seat)
            continue;
        asio::co_spawn(strand, serve_launch(std::move(socket), std::move(*seat), callback),
                       asio::detached);
    }
}

}  // namespace

// An abstract socket: nothing on disk to clean up after a crash. The data folder enters as a short
// digest, which keeps the name within the socket name's limit.
std::string SingleInstance::socket_name(std::string_view app_id,
                                        const std::filesystem::path& data_folder) {
    auto folder = platform::sha256_hex(data_folder.string()).substr(0, 16);
    return "talvoria-" + std::string(app_id) + "-" + std::to_string(getuid()) + "-" + folder;
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

std::unique_ptr<SingleInstance> SingleInstance::claim(std::string_view app_id,
                                                      const std::filesystem::path& data_folder,
                                                      const std::vector<std::string>& arguments) {
    auto impl = std::make_unique<Impl>();
    const SocketAddress address = abstract_address(socket_name(app_id, data_folder));
    platform::FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        instance_log()->warn("no single-instance socket: {}", platform::describe_errno(errno));
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.address),
               address.length) == 0) {
        if (::listen(listener.get(), SOMAXCONN) == 0)
            impl->bound = std::move(listener);
        else
            instance_log()->warn("no single-instance socket: {}", platform::describe_errno(errno));
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    // The name is taken: hand the arguments to the running copy. When nobody answers on it, run
    // as the first copy without the listener.
    if (!hand_over(address, arguments))
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    return nullptr;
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
        accept_launches(runtime, std::move(acceptor),
                        std::make_shared<const Callback>(std::move(callback)), connections),
        asio::detached);
}

}  // namespace talvoria::shell
