/*
 * Runs a small threaded HTTP/1.1 server for tests over plain or TLS sockets, and makes the
 * certificates that the TLS side needs. The constructor prepares a listening socket and starts an
 * acceptor thread; accept_loop wraps each accepted socket in a ServerConnection whose own thread
 * does the TLS handshake, runs the handler and then shuts the socket down. m_mutex guards the stop
 * flag and the connection list, through which the destructor wakes blocked threads before joining
 * them. Failed setup steps throw, while a client that goes away shows up only in the return values
 * of read_request and write.
 */
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/http.hpp"
#include "platform/text.hpp"

namespace talvoria::testing {

namespace {

// Throws rather than ending the program, so a failed setup step reaches the caller as an exception
// naming that step.
[[noreturn]] void die(std::string_view what) {
    throw std::runtime_error(fmt::format("loopback server: {}", what));
}

// The status line's reason; a status without a standard phrase gets a neutral word.
std::string_view status_line_reason(int status) {
    std::string_view reason = platform::http::reason_phrase(status);
    return reason.empty() ? "Status" : reason;
}

}  // namespace

// ---- requests and connections -------------------------------------------------------------------

std::string ReceivedRequest::header(std::string_view name) const {
    // read_request stores names in lower case, so lowering the asked name makes the lookup ignore
    // case: "Content-Length" finds "content-length".
    auto found = headers.find(platform::ascii_lower(name));
    return found == headers.end() ? std::string() : found->second;
}

bool ReceivedRequest::has_header(std::string_view name) const {
    return headers.contains(platform::ascii_lower(name));
}

// The connection owns both the session and the socket. SSL_set_fd leaves the descriptor open when
// the session is freed, so it is closed here in either case.
ServerConnection::~ServerConnection() {
    if (m_tls != nullptr)
        SSL_free(m_tls);
    ::close(m_socket);
}

// Both branches answer a positive byte count, or zero or less at the end of the stream or on an
// error, so callers need only one test.
long ServerConnection::receive(char* buffer, std::size_t size) {
    if (m_tls != nullptr)
        return SSL_read(m_tls, buffer, static_cast<int>(size));
    return ::recv(m_socket, buffer, size, 0);
}

// Takes one request off the stream. Bytes that arrive beyond it stay in m_pending, so calling this
// again on a kept-open connection loses nothing. An end of stream in the middle of a head or body
// gives nothing, just as a close before the first byte does.
std::optional<ReceivedRequest> ServerConnection::read_request() {
    char buffer[4096];
    size_t head_end;
    // Looks in m_pending before reading: the next request may already be there in full, and a read
    // would then block for bytes that never come.
    while ((head_end = m_pending.find("\r\n\r\n")) == std::string::npos) {
        long received = receive(buffer, sizeof buffer);
        if (received <= 0)
            return std::nullopt;
        m_pending.append(buffer, static_cast<size_t>(received));
    }
    std::string head = m_pending.substr(0, head_end);
    // The 4 extra bytes are the blank line's "\r\n\r\n", which leaves m_pending at the first byte
    // of the body.
    m_pending.erase(0, head_end + 4);

    ReceivedRequest request;
    request.head = head;
    size_t line_end = head.find("\r\n");
    std::string_view request_line = std::string_view(head).substr(0, line_end);
    size_t first_space = request_line.find(' ');
    size_t second_space = request_line.find(' ', first_space + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
    // the target is the 6 - 3 - 1 = 2 characters from position 4.
    request.method = std::string(request_line.substr(0, first_space));
    request.target =
        std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    // line_end is the end of the line just handled; it becomes npos at the last header, or is npos
    // from the start when the head is only a request line.
    while (line_end != std::string::npos) {
        size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line = std::string_view(head).substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        // Assignment makes the last of several headers with the same name win; `head` still holds
        // them all.
        request.headers[platform::ascii_lower(platform::trim_ascii_space(line.substr(0, colon)))] =
            std::string(platform::trim_ascii_space(line.substr(colon + 1)));
    }

    // Only Content-Length delimits a body. Without it the body is empty, and whatever follows the
    // head is left in m_pending.
    size_t length = 0;
    if (request.has_header("content-length"))
        length = std::stoul(request.header("content-length"));
    while (m_pending.size() < length) {
        long received = receive(buffer, sizeof buffer);
        if (received <= 0)
            return std::nullopt;
        m_pending.append(buffer, static_cast<size_t>(received));
    }
    request.body = m_pending.substr(0, length);
    m_pending.erase(0, length);
    return request;
}

// One call may take only part of the bytes, so this loops until none are left. After false, an
// earlier part may already have been sent. Empty input makes no call and answers true.
bool ServerConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        long sent = m_tls != nullptr
                        ? SSL_write(m_tls, bytes.data(), static_cast<int>(bytes.size()))
                        : ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Anything the client still sends is read and dropped; the loop ends at its close, on an error, or
// when interrupt shuts the socket down.
void ServerConnection::wait_until_closed() {
    char buffer[4096];
    while (receive(buffer, sizeof buffer) > 0) {
    }
}

// Shuts down without closing, so another thread blocked on this socket wakes while the descriptor
// number stays valid. Only the destructor closes it.
void ServerConnection::interrupt() {
    ::shutdown(m_socket, SHUT_RDWR);
}

// Content-Length is computed from `body` and added after the given headers, so callers must not
// pass their own. A handler that wants a wrong length or a cut body has to write its raw bytes
// itself.
std::string http_reply(int status, std::string_view body,
                       std::vector<std::pair<std::string, std::string>> headers) {
    std::string reply = fmt::format("HTTP/1.1 {} {}\r\n", status, status_line_reason(status));
    for (const auto& [name, value] : headers)
        reply += fmt::format("{}: {}\r\n", name, value);
    reply += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    reply += body;
    return reply;
}

// ---- the server ---------------------------------------------------------------------------------

LoopbackServer::LoopbackServer(Handler handler, std::shared_ptr<ssl_ctx_st> tls, ListenOn listen_on)
    : m_handler(std::move(handler)), m_tls(std::move(tls)), m_address(listen_on.address) {
    // A client that hangs up while the server writes must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    // OpenSSL frees a thread's error queue when the thread ends, but not once its own exit handler
    // has run. Starting it here, before a server kept for the whole program is made, puts that
    // handler after the server's teardown, which joins every connection thread.
    OPENSSL_init_ssl(0, nullptr);

    // A colon occurs in every IPv6 address and in no dotted IPv4 one, so it is enough to choose
    // the family.
    const bool ipv6 = m_address.find(':') != std::string::npos;
    m_listener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        die("socket");
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, m_address.c_str(), &address.sin6_addr) != 1)
            die("inet_pton");
        address.sin6_port = htons(listen_on.port);
        length = sizeof address;
    } else {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        if (::inet_pton(AF_INET, m_address.c_str(), &address.sin_addr) != 1)
            die("inet_pton");
        address.sin_port = htons(listen_on.port);
        length = sizeof address;
    }
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        die("bind");
    if (::listen(m_listener, 64) != 0)
        die("listen");
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&storage), &length);
    // With port 0 the kernel chose the port in bind, so the real one is read back from the socket,
    // in network byte order.
    m_port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                        : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    // Started last because accept_loop uses the listener at once. A client that connects before
    // the thread runs waits in the listen queue, so the server is reachable as soon as the
    // constructor returns.
    m_acceptor = std::thread([this] { accept_loop(); });
}

// The descriptor must already be bound and listening on IPv4; only its port is looked up here.
// m_tls stays empty, so this server speaks plain HTTP, and the destructor closes the descriptor.
LoopbackServer::LoopbackServer(Handler handler, Adopted listener)
    : m_handler(std::move(handler)), m_listener(listener.descriptor), m_address("127.0.0.1") {
    std::signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(0, nullptr);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        die("getsockname");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    {
        // Setting the flag and interrupting under one lock leaves no gap: accept_loop has either
        // listed a connection already, and it is interrupted here, or it sees the flag and closes
        // the new socket.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (auto& connection : m_connections)
            connection->interrupt();
    }
    ::shutdown(m_listener, SHUT_RDWR);
    // Joined without holding m_mutex, because the acceptor and the connection threads take it on
    // their way out.
    m_acceptor.join();
    // No new thread starts once the acceptor has ended.
    for (std::thread& thread : m_threads)
        thread.join();
    ::close(m_listener);
}

std::string LoopbackServer::url(std::string_view path) const {
    return fmt::format("{}{}", origin(), path.empty() ? "/" : path);
}

std::string LoopbackServer::origin() const {
    const bool ipv6 = m_address.find(':') != std::string::npos;
    return fmt::format("{}://{}:{}", m_tls ? "https" : "http",
                       ipv6 ? "[" + m_address + "]" : m_address, m_port);
}

void LoopbackServer::accept_loop() {
    for (;;) {
        int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept ends the loop only while stopping, when the destructor has shut the
        // listener down; otherwise the loop tries again.
        if (socket < 0) {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            continue;
        }
        // Held until the connection is listed and its thread stored, so the destructor cannot slip
        // between the check of m_stopping and the registration.
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            ::close(socket);
            return;
        }
        SSL* tls = nullptr;
        if (m_tls) {
            tls = SSL_new(m_tls.get());
            SSL_set_fd(tls, socket);
        }
        auto connection = std::make_shared<ServerConnection>(socket, tls);
        m_connections.push_back(connection);
        // The thread shares ownership of the connection, so it outlives its removal from the list.
        // The handshake happens here and not in the acceptor, so a slow client does not hold up
        // others; if it fails, the handler is not run.
        m_threads.emplace_back([this, connection] {
            bool ready = true;
            SSL* session = connection->tls();
            if (session != nullptr)
                ready = SSL_accept(session) == 1;
            if (ready)
                m_handler(*connection);
            // Sends the TLS close notice, which is valid only after a completed handshake and must
            // go out before the socket is shut down.
            if (session != nullptr && ready)
                SSL_shutdown(session);
            connection->interrupt();
            if (session != nullptr)
                ERR_clear_error();
            // Removes only the connection. The finished thread object stays in m_threads until the
            // destructor joins it.
            std::lock_guard lock(m_mutex);
            std::erase(m_connections, connection);
        });
    }
}

// Binding to port 0 makes the kernel pick a free port. The probe never listens, so no client can
// have connected to it before it is closed.
std::uint16_t closed_port() {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        die("bind");
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// ---- temporary folders --------------------------------------------------------------------------

// ---- certificates -------------------------------------------------------------------------------

namespace {

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePointer = std::unique_ptr<X509, decltype(&X509_free)>;

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the certificates that "hash" and "keyid" are computed from. X509_add_ext stores a copy, so the
// local extension is freed here.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr)
        die(fmt::format("certificate extension {}", value));
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Without an issuer this makes a self-signed authority; with one, a server certificate signed by
// issuer_key. The issuer must be finished first, since its subject name and key identifier are
// copied into the new certificate.
CertificatePointer make_certificate(EVP_PKEY* key, const char* common_name, long serial,
                                    X509* issuer, EVP_PKEY* issuer_key,
                                    std::string_view extra_names = {}) {
    CertificatePointer certificate(X509_new(), &X509_free);
    X509* cert = certificate.get();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, which tolerates a small clock difference, until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    // "hash" is taken from the certificate's public key, so this has to come after
    // X509_set_pubkey.
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_authority_key_identifier, "keyid");
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        std::string names = "IP:127.0.0.1,DNS:localhost";
        if (!extra_names.empty())
            names += "," + std::string(extra_names);
        add_extension(cert, signer, NID_subject_alt_name, names.c_str());
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0)
        die("signing a certificate");
    return certificate;
}

}  // namespace

// `folder` must exist already. Only the authority's certificate is written, for clients to trust;
// both private keys stay in memory, and the authority's is gone once this returns.
TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        std::string_view extra_names) {
    KeyPointer authority_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    KeyPointer server_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!authority_key || !server_key)
        die("key generation");
    CertificatePointer authority =
        make_certificate(authority_key.get(), "Talvoria Test Authority", 1, nullptr, nullptr);
    CertificatePointer server = make_certificate(server_key.get(), "127.0.0.1", 2, authority.get(),
                                                 authority_key.get(), extra_names);

    TestCertificates made;
    made.authority_file = folder / "test-authority.pem";
    FILE* file = std::fopen(made.authority_file.c_str(), "w");
    if (file == nullptr)
        die("writing the authority file");
    PEM_write_X509(file, authority.get());
    std::fclose(file);

    // The context takes its own references to the certificate and key, so the local pointers may
    // free theirs on return.
    made.server = std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!made.server || SSL_CTX_use_certificate(made.server.get(), server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(made.server.get(), server_key.get()) != 1)
        die("server context");
    return made;
}

}  // namespace talvoria::testing
