#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "platform/crypto.hpp"
#include "platform/logging.hpp"

namespace talvoria::shell {

namespace {

constexpr std::string_view k_single_instance_log = "talvoria_lib::shell::single_instance";

// An abstract socket: nothing on disk to clean up after a crash, and it belongs to this user. The
// data folder enters as a short digest, which keeps the name within the socket name's limit.
std::string socket_name(std::string_view app_id, const std::filesystem::path& data_folder) {
    auto folder = platform::sha256_hex(data_folder.string()).substr(0, 16);
    return "talvoria-" + std::string(app_id) + "-" + std::to_string(getuid()) + "-" + folder;
}

GSocketAddress* socket_address(const std::string& name) {
    return g_unix_socket_address_new_with_type(name.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
}

}  // namespace

struct SingleInstance::Impl {
    GSocketService* service = nullptr;
    OnSecondLaunch callback;

    ~Impl() {
        if (service != nullptr) {
            g_socket_service_stop(service);
            g_socket_listener_close(G_SOCKET_LISTENER(service));
            g_object_unref(service);
        }
    }

    static gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*,
                             gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // Only this user's processes can reach an abstract socket named with our uid, but
        // check the peer anyway: a second launch must come from the same user.
        GCredentials* peer =
            g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
        bool same_user = peer != nullptr && g_credentials_get_unix_user(peer, nullptr) == getuid();
        if (peer)
            g_object_unref(peer);
        if (!same_user)
            return TRUE;

        GInputStream* input = g_io_stream_get_input_stream(G_IO_STREAM(connection));
        GDataInputStream* lines = g_data_input_stream_new(input);
        std::vector<std::string> arguments;
        while (true) {
            gsize length = 0;
            char* line = g_data_input_stream_read_line(lines, &length, nullptr, nullptr);
            if (line == nullptr)
                break;
            std::string argument(line, length);
            g_free(line);
            if (argument.empty())
                break;
            if (arguments.size() < 64)
                arguments.push_back(std::move(argument));
        }
        g_object_unref(lines);
        if (impl->callback)
            impl->callback(std::move(arguments));
        return TRUE;
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

std::unique_ptr<SingleInstance> SingleInstance::claim(std::string_view app_id,
                                                      const std::filesystem::path& data_folder,
                                                      const std::vector<std::string>& arguments) {
    auto impl = std::make_unique<Impl>();
    impl->service = g_socket_service_new();
    GSocketAddress* address = socket_address(socket_name(app_id, data_folder));
    GError* error = nullptr;
    bool bound = g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address,
                                               G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                               nullptr, nullptr, &error);
    if (bound) {
        g_object_unref(address);
        g_socket_service_stop(impl->service);
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    g_clear_error(&error);

    // The name is taken: hand the arguments to the running copy.
    GSocketClient* client = g_socket_client_new();
    GSocketConnection* connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
    g_object_unref(address);
    g_object_unref(client);
    if (connection == nullptr) {
        // Nobody answers on the name: run as the first copy without the listener.
        logging::logger(k_single_instance_log)
            ->warn("another copy holds the single-instance socket but does not answer: {}",
                   error ? error->message : "unknown error");
        g_clear_error(&error);
        g_object_unref(impl->service);
        impl->service = nullptr;
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    std::string message;
    for (const auto& argument : arguments) {
        if (argument.find('\n') == std::string::npos)
            message += argument + "\n";
    }
    message += "\n";
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_output_stream_write_all(output, message.data(), message.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    return nullptr;
}

void SingleInstance::listen(OnSecondLaunch callback) {
    m_impl->callback = std::move(callback);
    if (m_impl->service == nullptr)
        return;
    g_signal_connect(m_impl->service, "incoming", G_CALLBACK(Impl::incoming), m_impl.get());
    g_socket_service_start(m_impl->service);
}

}  // namespace talvoria::shell
