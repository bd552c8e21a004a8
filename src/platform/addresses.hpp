#pragma once

// How far an address reaches: whether an IP address belongs to this computer, a private network
// or a special-purpose range, and the judgement of a host name by every address it resolves to.
// The address guard of the web tools and the HTTP client's rule for addresses chosen by others
// share these, so that both refuse the same places.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace talvoria::platform {

// Whether an address is local, private or special-purpose: this network, 10/8, 100.64/10,
// loopback, link-local, 172.16/12, 192.168/16, multicast and above; for IPv6 the unspecified and
// loopback addresses, unique-local, link-local and multicast, and the IPv4 address inside an
// IPv4-mapped or NAT64 address judged as that IPv4 address.
bool is_private_address(const boost::asio::ip::address& address);

// An address literal ("10.0.0.5", "::1", without brackets); nothing when the text is not one.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text);

enum class HostReach { Public, Private, NotFound };

struct HostJudgement {
    HostReach reach = HostReach::NotFound;
    // The host as judged, without the brackets of an IPv6 literal.
    std::string host;
    // For a public host, the address to connect to: the literal, or the first the resolver gave.
    boost::asio::ip::address address;

    // The refusal's sentence for a private host ("Blocked: {host} points to this computer or a
    // private network") or one that could not be found ("Couldn't find the site {host}").
    std::string sentence() const;
};

// Judges `host` (a name or an address literal, brackets allowed) by every address it has: private
// when any of them is, even beside public ones, so that a connection cannot be steered to the
// private one. Blocking for a name: it asks the system's resolver.
HostJudgement judge_host(std::string_view host);

}  // namespace talvoria::platform
