#pragma once

// Signing in to a remote MCP server through the user's browser: the authorization-code grant
// with PKCE, on a loopback redirect.
//
// `connector_sign_in` finds out how the server signs in, picks the client the app signs in as
// (the one the user gave, the app's client-ID metadata document, or one registered on the spot),
// opens the browser on the authorization server's page and leaves the rest to a background task
// (`wait`). That task takes the browser's return, exchanges the code for tokens, lists the
// server's tools with them and keeps the result as the pending server, which adding the
// connector then saves. One browser sign-in runs at a time: starting one, or cancelling, ends the
// one before without a word.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/connectors.hpp"
#include "connectors/custom_connectors.hpp"
#include "connectors/oauth.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/web_url.hpp"

namespace talvoria::shell {
class AppHandle;
}

namespace talvoria::custom_connectors {

// How long the browser has to come back.
inline constexpr std::chrono::seconds k_sign_in_limit{300};

// What the background task needs.
struct SignIn {
    shell::AppHandle* app = nullptr;
    connectors::Connectors* connectors = nullptr;
    platform::http::Client client;
    platform::WebUrl server;
    AuthServer auth;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string verifier;
    std::string state;
    oauth::Loopback loopback;
};

// The parts of a sign-in that tests choose: the time the browser has, and where the app's
// client-ID metadata document lies (none: the app has none to offer).
struct SignInOptions {
    std::chrono::steady_clock::duration limit = k_sign_in_limit;
    std::optional<std::string> client_document;
};

// The S256 challenge of a PKCE verifier: its SHA-256 digest in unpadded URL-safe Base64.
std::string s256_challenge(std::string_view verifier);

// Opens `address` in the default browser, or "Could not open the browser: {}" with the reason.
platform::Task<Status> open_browser(shell::AppHandle& app, std::string address);

// Decides whether a browser request is the sign-in's answer (see `reply`).
using ReplyClassifier = std::function<std::optional<Reply>(std::string_view target)>;

// Waits up to `limit` for the first browser request `classify` accepts. Nothing when `aborted`
// was set meanwhile, the time ran out or the wait failed; in the last two cases `report` gets
// `timed_out` or the wait's error sentence.
platform::Task<std::optional<oauth::Callback<Reply>>> await_reply(
    oauth::Loopback& loopback, ReplyClassifier classify, std::chrono::steady_clock::duration limit,
    const std::atomic<bool>& aborted, std::function<void(std::string)> report,
    std::string timed_out);

// The background task. Ends quietly once `aborted` is set.
platform::Task<void> wait(SignIn sign_in, std::shared_ptr<std::atomic<bool>> aborted,
                          std::chrono::steady_clock::duration limit);

// Prepares the sign-in, starts `wait` and opens the browser; answers once the browser was asked.
platform::Task<Status> sign_in(shell::AppHandle& app, connectors::Connectors& connectors,
                               std::string url, std::optional<std::string> client_id,
                               std::optional<std::string> client_secret, SignInOptions options);

}  // namespace talvoria::custom_connectors
