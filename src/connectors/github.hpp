#pragma once

// GitHub, the connector built into the app: connecting it and reading the account's repositories.
//
// GitHub is connected in one of two ways. The browser sign-in (`connector_connect`) is an
// authorization-code grant with PKCE against GitHub's web sign-in, on a loopback redirect; the
// code goes to the account website, which holds the app's client secret and answers the tokens.
// It serves GitHub's public service only. A pasted personal access token
// (`connector_connect_token`) is the other way, and the only one for a GitHub Enterprise host.
// Both read the profile through GitHub's REST API to learn the login the connection is saved
// under. `connector_names` lists the account's repository names for the front end.
//
// The public addresses (the REST API and the web sign-in) are replaced through
// TALVORIA_GITHUB_API_URL and TALVORIA_GITHUB_WEB_URL, read once; tests point them at a stand-in.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/custom_connectors.hpp"
#include "connectors/mcp.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::store {
class Db;
}
namespace talvoria::shell {
class AppHandle;
}

namespace talvoria::connectors {

// The variables that replace GitHub's public REST API base and the origin of its web sign-in,
// each read once.
inline constexpr std::string_view k_github_api_variable = "TALVORIA_GITHUB_API_URL";
inline constexpr std::string_view k_github_web_variable = "TALVORIA_GITHUB_WEB_URL";

// How long the browser has to come back from GitHub.
inline constexpr std::chrono::seconds k_github_sign_in_limit{300};

// GitHub's web origin, the scheme and host of its pages without a trailing "/" (the public one
// unless k_github_web_variable replaces it). Its sign-in page and repository addresses are below
// it.
const std::string& github_web();

// The GitHub OAuth application the browser sign-in signs in as, a build setting.
std::string_view github_client_id();

// The base address of GitHub's REST API: the public one without a host, "https://api.{host}" for
// a host under GitHub Enterprise Cloud's domain, "https://{host}/api/v3" for any other host.
std::string github_api(const std::optional<std::string>& host);

// The Enterprise host the user typed, as it is saved: nothing for an absent or blank text or for
// GitHub's public host, else the host (":port" after it for a port other than 443). Only an https
// address (https is assumed without a scheme) whose host has a dot passes; anything else answers
// the sentence that asks for the Enterprise host with two examples.
Result<std::optional<std::string>> checked_host(const std::optional<std::string>& text);

// The GitHub sign-in's verdict on a browser request, as for a server the user added: a code, an
// error, or nothing when the request is not this sign-in's callback (another path, a missing or
// other state, a code that is not 1 to 256 letters, digits, "-" and "_"). No issuer is checked.
using Reply = custom_connectors::Reply;
std::optional<Reply> github_reply(std::string_view target, std::string_view state);

// GitHub's web sign-in address for one sign-in, its query pairs in GitHub's documented order.
std::string github_authorize_url(std::string_view state, std::string_view code_challenge,
                                 std::string_view redirect_uri);

// The profile GitHub answers for "/user". An empty or blank name counts as none.
struct User {
    std::string login;
    std::optional<std::string> name;
};

// One element of the repository list; only the owner/name form is read.
struct Repo {
    std::string full_name;
};

// Strict readers: a key named twice, a member of the wrong type or a missing required member
// make the document unreadable. Keys not named are ignored.
Result<User> read_user(std::string_view body);
Result<std::vector<Repo>> read_repos(std::string_view body);

// A pasted token as it is sent: blanks and every leading "Bearer " removed. It must then be 1 to
// 500 bytes of "!" to "~", else "Paste a GitHub personal access token.".
Result<std::string> checked_token(std::string_view pasted);

// The profile of the token's account at `base` (a `github_api` address), or "Couldn't reach
// GitHub" with the reason, "GitHub didn't accept the new sign-in (HTTP {status} {reason})." or
// "GitHub sent an unreadable profile.".
platform::Task<Result<User>> github_user(std::string base, std::string token);

// The names of the account's repositories, most recently pushed first: up to three pages of 100,
// a page of fewer ending the list. GitHub's 401 is the refused-token error, for `with_token` to
// renew the token and try again.
platform::Task<mcp::McpResult<std::vector<std::string>>> github_repos(std::string base,
                                                                      std::string token);

// ---- connecting ---------------------------------------------------------------------------------

// Connects GitHub (or an Enterprise host) with a pasted token; answers the connection as saved,
// which keeps the read-only flag and switched-off tools of the connection it replaces.
platform::Task<Result<Connection>> connect_with_token(store::Db& db, Connectors& connectors,
                                                      std::string token,
                                                      std::optional<std::string> host);

// The repository names of a GitHub connection; an empty list for any other connector.
platform::Task<Result<std::vector<std::string>>> repository_names(store::Db& db,
                                                                  Connectors& connectors,
                                                                  std::string id,
                                                                  std::string account);

// The browser sign-in with a chosen time limit: checks and prepares it, starts the waiting task
// and opens the browser; answers once the browser was asked. The outcome comes as the event
// "connector-connected" (the connection as saved in the app's database) or
// "connector-connect-error".
platform::Task<Status> connect_github(shell::AppHandle& app, Connectors& connectors, std::string id,
                                      std::chrono::steady_clock::duration limit);

}  // namespace talvoria::connectors
