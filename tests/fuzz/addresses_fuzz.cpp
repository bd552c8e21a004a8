// Addresses as they arrive from pages, models and users: both URL parsers, the form and percent
// decoders, and the address guard's judgement of what was parsed (by its text: no name lookups).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "fuzz/fuzz_target.hpp"
#include "platform/url.hpp"
#include "platform/web_url.hpp"
#include "web/web.hpp"

namespace {

using namespace talvoria;

void judge(const platform::WebUrl& url) {
    (void)url.href();
    (void)url.pathname();
    (void)web::port_of(url);
    auto host = url.host_text();
    (void)web::is_local_host(host);
    if (url.host_kind == platform::HostKind::Ipv4 || url.host_kind == platform::HostKind::Ipv6) {
        boost::system::error_code error;
        auto ip = boost::asio::ip::make_address(host, error);
        if (!error)
            (void)web::is_private(ip);
    }
}

}  // namespace

TALVORIA_FUZZ_TARGET(addresses) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)platform::parse_url(text);
    (void)platform::form_decode(text);
    (void)platform::percent_decode(text);
    (void)platform::percent_decode_lossy(text);
    (void)platform::split_query(text);
    if (auto url = platform::parse_web_url(text))
        judge(*url);
    // A first line is read as a base and the rest as a reference resolved against it.
    if (auto cut = text.find('\n'); cut != std::string_view::npos) {
        if (auto base = platform::parse_web_url(text.substr(0, cut))) {
            if (auto url = platform::parse_web_url(text.substr(cut + 1), &*base))
                judge(*url);
        }
    }
    return 0;
}
