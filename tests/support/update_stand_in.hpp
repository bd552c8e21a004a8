#pragma once

// A stand-in for the maker's download storage over HTTPS on 127.0.0.1: the update manifest's
// folder "desktop/latest/" with the package record "linux.json", and "desktop/releases/" with
// packages and their signatures, each served as the test says. Keys and signatures are made at test
// time with Debian's minisign.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_http.hpp"

namespace talvoria::testing {

class UpdateStandIn {
public:
    // `folder` receives the test's certificate authority.
    explicit UpdateStandIn(const std::filesystem::path& folder);

    // The manifest address a build is configured with.
    std::string endpoint() const;
    // The address of a file under "desktop/releases/".
    std::string release_url(std::string_view name) const;
    // The address of any path on this server (`path` begins with "/").
    std::string url(std::string_view path) const { return m_server.url(path); }
    const std::filesystem::path& authority_file() const { return m_authority; }

    enum class Length { Given, Missing };
    // Answers GET `path` with this status and body; `length` says how Content-Length is written.
    void serve(std::string path, std::string body, int status = 200, Length length = Length::Given);
    // Answers GET `path` with a 302 to `location`.
    void redirect(std::string path, std::string location);
    // The paths asked for, in order.
    std::vector<std::string> requested() const;

private:
    struct Route {
        int status = 200;
        std::string body;
        Length length = Length::Given;
        std::optional<std::string> location;
    };
    void handle(ServerConnection& connection);

    std::filesystem::path m_authority;
    mutable std::mutex m_mutex;
    std::map<std::string, Route> m_routes;
    std::vector<std::string> m_requested;
    LoopbackServer m_server;
};

// A minisign key pair without a password, made in `folder`.
struct SigningKey {
    std::filesystem::path secret;
    // The public-key file's text as Base64: what the build's key setting holds.
    std::string public_key;
};
SigningKey make_signing_key(const std::filesystem::path& folder, std::string_view name);

// Signs `file` into `signature` (prehashed unless `legacy`), with the trusted comment given.
void sign_file(const SigningKey& key, const std::filesystem::path& file,
               const std::filesystem::path& signature, bool legacy = false,
               std::string_view trusted_comment = "timestamp:1 file:package");

}  // namespace talvoria::testing
