#include "support/update_stand_in.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

#include "platform/encoding.hpp"

extern char** environ;

namespace talvoria::testing {

namespace {

// Runs a program with its output silenced and throws unless it exits with status 0.
void run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const auto& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int started =
        posix_spawnp(&child, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (started != 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error(fmt::format("{} failed", argv[0]));
    }
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream input(file, std::ios::binary);
    std::stringstream contents;
    contents << input.rdbuf();
    return contents.str();
}

}  // namespace

UpdateStandIn::UpdateStandIn(const std::filesystem::path& folder)
    : m_server([this](ServerConnection& connection) { handle(connection); },
               [&] {
                   auto certificates = make_test_certificates(folder);
                   m_authority = certificates.authority_file;
                   return certificates.server;
               }()) {}

std::string UpdateStandIn::endpoint() const {
    return m_server.url("/desktop/latest/update-{{target}}-{{arch}}.json");
}

std::string UpdateStandIn::release_url(std::string_view name) const {
    return m_server.url(fmt::format("/desktop/releases/{}", name));
}

void UpdateStandIn::serve(std::string path, std::string body, int status, Length length) {
    std::lock_guard lock(m_mutex);
    m_routes[std::move(path)] = Route{status, std::move(body), length, std::nullopt};
}

void UpdateStandIn::redirect(std::string path, std::string location) {
    std::lock_guard lock(m_mutex);
    m_routes[std::move(path)] = Route{302, {}, Length::Given, std::move(location)};
}

std::vector<std::string> UpdateStandIn::requested() const {
    std::lock_guard lock(m_mutex);
    return m_requested;
}

void UpdateStandIn::handle(ServerConnection& connection) {
    while (auto request = connection.read_request()) {
        std::optional<Route> route;
        {
            std::lock_guard lock(m_mutex);
            m_requested.push_back(request->target);
            if (auto found = m_routes.find(request->target); found != m_routes.end())
                route = found->second;
        }
        if (!route) {
            connection.write(http_reply(404, "not here"));
            return;
        }
        if (route->location) {
            connection.write(http_reply(302, {}, {{"Location", *route->location}}));
            return;
        }
        if (route->length == Length::Missing) {
            // No length: the body runs until the connection closes.
            connection.write(
                fmt::format("HTTP/1.1 {} OK\r\nConnection: close\r\n\r\n", route->status));
            const std::size_t half = route->body.size() / 2;
            connection.write(std::string_view(route->body).substr(0, half));
            connection.write(std::string_view(route->body).substr(half));
            return;
        }
        connection.write(http_reply(route->status, route->body));
        return;
    }
}

SigningKey make_signing_key(const std::filesystem::path& folder, std::string_view name) {
    const auto public_file = folder / fmt::format("{}.pub", name);
    const auto secret = folder / fmt::format("{}.key", name);
    run_quietly({"minisign", "-G", "-W", "-f", "-p", public_file.string(), "-s", secret.string()});
    return {secret, platform::base64_encode(read_text(public_file))};
}

void sign_file(const SigningKey& key, const std::filesystem::path& file,
               const std::filesystem::path& signature, bool legacy,
               std::string_view trusted_comment) {
    std::vector<std::string> argv{"minisign", "-S",
                                  "-s",       key.secret.string(),
                                  "-m",       file.string(),
                                  "-x",       signature.string(),
                                  "-t",       std::string(trusted_comment)};
    if (legacy)
        argv.emplace_back("-l");
    run_quietly(argv);
}

}  // namespace talvoria::testing
