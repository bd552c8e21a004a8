#pragma once

// GitHub's REST profile and repository list and its web sign-in, stood in for by
// github/web_stand_in.mjs (run with node), the same program the end-to-end suite starts. One runs
// for the whole test program, started at first use, which points TALVORIA_GITHUB_API_URL and
// TALVORIA_GITHUB_WEB_URL at it: the program reads them once. Each test gives it the settings it
// needs.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace talvoria::testing {

class GitHubStandIn {
public:
    // The script's options, with its defaults.
    struct Settings {
        std::string token = "gho_stand_in_token";
        std::string login = "octo-tester";
        std::optional<std::string> name = "Octo Tester";
        int repos = 3;
        // Pages of this many repositories whatever the request asks for, as GitHub may serve.
        std::optional<int> page_size;
        std::string code = "stand-in-code";
        std::optional<std::string> error;
        std::optional<std::string> error_description;
        // A folder of bare repositories served at "{origin}/{owner}/{name}.git" over git's smart
        // HTTP; a push needs the token above as "x-access-token" Basic credentials.
        std::optional<std::string> git_root;
    };

    static GitHubStandIn& shared();

    // Replaces the settings and forgets what it has seen.
    void configure(const Settings& settings);
    // What it has seen: {"requests": [{method, path, query, authorization, accept, apiVersion,
    // userAgent, headers}], "authorizations": [the sign-in page's query pairs]}.
    nlohmann::json stats() const;
    // "http://127.0.0.1:PORT", the REST base and the web origin alike.
    std::string origin() const;

private:
    GitHubStandIn();

    platform::Runtime m_runtime{1, 1};
    std::optional<platform::Process> m_process;
    std::uint16_t m_port = 0;
};

}  // namespace talvoria::testing
