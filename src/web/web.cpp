/*
 * Decides whether a web address may be opened and, for one that passes, which socket address to
 * connect to. `check` does the judging: it tests scheme, credentials and host in turn and leaves
 * the name lookup to `platform::judge_host` on the blocking pool. `check_public` and `public_addr`
 * call it with no allowed address and turn a refusal into its sentence. The rest keeps the user's
 * search server, with its address behind the lock in `WebConfig` and its token in the keychain,
 * and reads the tools' replacement addresses from the environment.
 */
#include "web/web.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>
#include <unicode/unistr.h>

#include "platform/addresses.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "store/secrets.hpp"

namespace talvoria::web {

namespace ip = boost::asio::ip;

std::uint16_t port_of(const platform::WebUrl& url) {
    return url.port_or_default().value_or(80);
}

// The two host refusals borrow their wording from `platform::HostJudgement`, so the guard and the
// host judge tell the user the same thing. The empty string at the end is reached only by a value
// outside the enum.
std::string Blocked::sentence() const {
    switch (kind) {
        case BlockedKind::NotWeb:
            return "Blocked: only web addresses (http/https) can be opened";
        case BlockedKind::UserInfo:
            return "Blocked: web addresses with passwords are not allowed";
        case BlockedKind::Private:
            return platform::HostJudgement{platform::HostReach::Private, host, {}}.sentence();
        case BlockedKind::NotFound:
            return platform::HostJudgement{platform::HostReach::NotFound, host, {}}.sentence();
    }
    return {};
}

bool is_private(const ip::address& address) {
    return platform::is_private_address(address);
}

bool is_local_host(std::string_view host) {
    // Brackets come off first, so "[::1]" reaches the literal parser below as "::1".
    while (host.starts_with('['))
        host.remove_prefix(1);
    while (host.ends_with(']'))
        host.remove_suffix(1);
    // Lowercased so that "NAS.Local" matches ".local". The suffixes start with a dot, so a name
    // such as "mylan" is not taken for one under ".lan".
    std::string lowered;
    icu::UnicodeString::fromUTF8(icu::StringPiece(host.data(), static_cast<int32_t>(host.size())))
        .toLower()
        .toUTF8String(lowered);
    std::string_view name = lowered;
    if (name == "localhost")
        return true;
    for (std::string_view suffix : {".local", ".lan", ".internal", ".home.arpa"}) {
        if (name.ends_with(suffix))
            return true;
    }
    // A name that is no IP literal ends here as not local, even if it would resolve to a private
    // address; finding that out takes the lookup in `check`.
    auto address = platform::parse_ip_literal(name);
    return address && is_private(*address);
}

platform::Task<Checked> check(platform::Runtime& runtime, const platform::WebUrl& url,
                              const platform::WebUrl* allowed) {
    // The tests that need no lookup come first. The allowed address is compared after them, so
    // even the user's own server is refused when its address carries a user name or password.
    if (url.scheme != "http" && url.scheme != "https")
        co_return Blocked{BlockedKind::NotWeb, {}};
    if (!url.username.empty() || !url.password.empty())
        co_return Blocked{BlockedKind::UserInfo, {}};
    if (!url.host || url.host->empty())
        co_return Blocked{BlockedKind::NotWeb, {}};
    const std::string host = url.host_text();
    const std::uint16_t port = port_of(url);

    if (allowed != nullptr && allowed->host_text() == host && port_of(*allowed) == port)
        co_return std::optional<SocketAddress>();

    // A literal is judged as it is; a name by every address the resolver gives for it.
    auto judging = runtime.blocking([host] { return platform::judge_host(host); });
    const platform::HostJudgement judged = co_await std::move(judging);
    switch (judged.reach) {
        case platform::HostReach::NotFound:
            co_return Blocked{BlockedKind::NotFound, host};
        case platform::HostReach::Private:
            co_return Blocked{BlockedKind::Private, host};
        case platform::HostReach::Public:
            break;
    }
    co_return std::optional<SocketAddress>(SocketAddress{judged.address, port});
}

platform::Task<Status> check_public(platform::Runtime& runtime, const platform::WebUrl& url) {
    Checked checked = co_await check(runtime, url, nullptr);
    if (!checked.ok())
        co_return Error(checked.error().sentence());
    co_return ok();
}

platform::Task<Result<SocketAddress>> public_addr(platform::Runtime& runtime,
                                                  std::string authority) {
    auto url = platform::parse_web_url(fmt::format("http://{}/", authority));
    if (!url.ok())
        co_return Error(fmt::format("Not a web address: {}", authority));
    Checked checked = co_await check(runtime, url.value(), nullptr);
    if (!checked.ok())
        co_return Error(checked.error().sentence());
    // Without an allowed address a pass always names the address that was checked.
    co_return *checked.value();
}

WebConfig::WebConfig(platform::Runtime& runtime, std::optional<platform::WebUrl> searxng)
    : m_runtime(runtime), m_searxng(std::move(searxng), "busy") {}

std::optional<platform::WebUrl> WebConfig::searxng() {
    // The copy is made under the lock and used outside it, so a fetch keeps its address when
    // `replace` runs meanwhile.
    auto copy = m_searxng.with([](const std::optional<platform::WebUrl>& url) { return url; });
    if (!copy.ok())
        return std::nullopt;
    return std::move(copy).value();
}

Status WebConfig::replace(std::optional<platform::WebUrl> searxng) {
    return m_searxng.with([&](std::optional<platform::WebUrl>& url) { url = std::move(searxng); });
}

Result<platform::WebUrl> parse_searxng(std::string_view text) {
    auto url = platform::parse_web_url(platform::trim_white_space(text));
    if (!url.ok())
        return Error("That isn't a web address (e.g. http://localhost:8888).");
    if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() ||
        !url->username.empty() || !url->password.empty())
        return Error("Use an http:// or https:// address without a user name or password.");
    return std::move(url).value();
}

Status set_token(std::optional<std::string_view> token) {
    // An absent token and one of white space alone both end up empty and take the removal path; "
    // abc " is stored as "abc".
    std::string_view trimmed = platform::trim_white_space(token.value_or(""));
    if (!trimmed.empty()) {
        auto stored = secrets::set_password(k_searxng_token_account, trimmed);
        if (!stored.ok())
            return fail("Could not save the token: {}", stored.error().message);
        return ok();
    }
    auto removed = secrets::delete_entry(k_searxng_token_account, secrets::IfMissing::Fail);
    if (!removed.ok())
        return fail("Could not remove the token: {}", removed.error().message);
    return ok();
}

std::vector<std::pair<std::string, std::string>> tool_bases() {
    static constexpr std::string_view k_variables[] = {
        "TALVORIA_DUCKDUCKGO_URL", "TALVORIA_BRAVE_URL", "TALVORIA_BING_URL",
        "TALVORIA_NPM_URL",        "TALVORIA_PYPI_URL",  "TALVORIA_CRATES_URL",
        "TALVORIA_GITHUB_API_URL",
    };
    std::vector<std::pair<std::string, std::string>> bases;
    for (std::string_view variable : k_variables) {
        // `getenv` needs a null-terminated name, which a `string_view` does not promise, hence the
        // temporary string.
        const char* value = std::getenv(std::string(variable).c_str());
        if (value != nullptr && *value != '\0')
            bases.emplace_back(fmt::format("__{}__", variable), value);
    }
    return bases;
}

}  // namespace talvoria::web
