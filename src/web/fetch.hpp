#pragma once

// The guarded fetch: reading a web address for the assistant, with every hop checked by the
// address guard and the connection pinned to the address it checked, within one deadline and a
// byte cap, and the body decoded to text.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/web_url.hpp"
#include "web/web.hpp"

namespace talvoria::platform {
class Runtime;
}

namespace talvoria::web {

inline constexpr std::uint64_t k_default_max_bytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t k_largest_max_bytes = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds k_default_timeout{10'000};
inline constexpr std::chrono::milliseconds k_longest_timeout{60'000};
inline constexpr int k_max_redirects = 5;
inline constexpr std::string_view k_fetch_user_agent = "Talvoria (desktop assistant)";
inline constexpr std::string_view k_fetch_accept =
    "text/html,application/json,text/plain;q=0.9,*/*;q=0.5";

// What a caller may ask of one fetch; absent members take the defaults above.
struct FetchOptions {
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::map<std::string, std::string>> headers;
};
Result<FetchOptions> read_record(const platform::Json& value, std::type_identity<FetchOptions>);

struct FetchedText {
    std::string url;  // the address finally read, after redirects
    int status = 0;
    std::string content_type;
    std::string text;
    bool truncated = false;
};
void to_json(platform::Json& json, const FetchedText& fetched);

// A response body gathered up to a cap. A chunk that keeps the total within the cap is taken
// whole; one that would pass it is cut to fill the body exactly to the cap, and reading stops.
struct LimitedBody {
    std::size_t cap = 0;
    std::string bytes;
    bool truncated = false;
};
platform::http::Flow read_limited(LimitedBody& body, std::string_view chunk);

// Text from a response body: the header's charset, else for HTML a charset declared in the
// first 2,048 bytes, else UTF-8; a byte-order mark overrides them all. Malformed bytes become
// U+FFFD; it never fails.
std::string decode(std::string_view bytes, std::string_view content_type);

// Reads `url` for the assistant, checking every hop with the guard and connecting to the address
// it checked, within one deadline and a byte cap. `searxng` is the user's own search server: the
// search itself (its address's "search" path) reaches it even on a private address, and it alone
// may receive the stored access token. `hub` is a model hub configured in place of the public one
// (a stand-in on this computer); a fetch that begins there is let through the same way, by host
// and port, but never gets the token. Either is trusted only while the hops stay on it: a page
// elsewhere that redirects to it is judged like any other address.
platform::Task<Result<FetchedText>> fetch_text(platform::Runtime& runtime, std::string url,
                                               FetchOptions options,
                                               std::optional<platform::WebUrl> searxng,
                                               std::optional<platform::WebUrl> hub = std::nullopt);

}  // namespace talvoria::web

// A member given twice is refused, as the reader's message says ("duplicate field `x`").
namespace talvoria::platform {
template <>
inline constexpr bool refuses_repeated_members<web::FetchOptions> = true;
}  // namespace talvoria::platform
