#include "support/github_stand_in.hpp"

#include <cstdlib>

#include "support/mcp_stand_in.hpp"

namespace talvoria::testing {

GitHubStandIn::GitHubStandIn() {
    NodeStandIn started = start_node_stand_in(m_runtime, "github/web_stand_in.mjs", {});
    m_process.emplace(std::move(started.process));
    m_port = started.port;
    ::setenv("TALVORIA_GITHUB_API_URL", origin().c_str(), 1);
    ::setenv("TALVORIA_GITHUB_WEB_URL", origin().c_str(), 1);
}

GitHubStandIn& GitHubStandIn::shared() {
    // Built at the first call and kept, so settings carry over from test to test until configure()
    // replaces them.
    static GitHubStandIn stand_in;
    return stand_in;
}

void GitHubStandIn::configure(const Settings& settings) {
    nlohmann::json body = {
        {"token", settings.token},        {"login", settings.login},
        {"name", settings.name},          {"repos", settings.repos},
        {"pageSize", settings.page_size}, {"code", settings.code},
        {"error", settings.error},        {"errorDescription", settings.error_description},
        {"gitRoot", settings.git_root}};
    fetch_from_stand_in(m_port, "POST", "/settings", body.dump());
}

nlohmann::json GitHubStandIn::stats() const {
    return nlohmann::json::parse(fetch_from_stand_in(m_port, "GET", "/stats"));
}

std::string GitHubStandIn::origin() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

}  // namespace talvoria::testing
