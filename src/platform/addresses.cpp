/*
 * Sorts IP addresses and hosts into public and private by comparing raw address bytes with fixed
 * ranges. A host is first stripped of brackets, then read as a literal or, failing that, resolved
 * by name, and each address found goes through the same range check. Nothing is kept between
 * calls; the outcome travels in the returned judgement, which also words the refusal.
 */
#include "platform/addresses.hpp"

#include <initializer_list>

#include <fmt/core.h>

#include "platform/http.hpp"

namespace talvoria::platform {

namespace ip = boost::asio::ip;

namespace {

bool is_private_v4(const ip::address_v4::bytes_type& octets) {
    const unsigned first = octets[0];
    const unsigned second = octets[1];
    return first == 0 || first == 10 || (first == 100 && second >= 64 && second <= 127) ||
           first == 127 || (first == 169 && second == 254) ||
           (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168) ||
           first >= 224;
}

bool is_private_v6(const ip::address_v6::bytes_type& bytes) {
    // Compares whole bytes from the front; the index is unchecked, so a prefix may hold at most 16
    // bytes.
    const auto has_prefix = [&](std::initializer_list<unsigned> prefix) {
        std::size_t index = 0;
        for (unsigned byte : prefix) {
            if (bytes[index++] != byte)
                return false;
        }
        return true;
    };
    const auto embedded_v4 = [&] {
        return ip::address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]};
    };
    // ::ffff:a.b.c.d, and 64:ff9b::a.b.c.d of NAT64, reach the IPv4 address inside them.
    if (has_prefix({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) ||
        has_prefix({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}))
        return is_private_v4(embedded_v4());
    if (has_prefix({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) && bytes[15] <= 1)
        return true;  // :: and ::1

    // The mask drops the lowest bit, so both 0xfc and 0xfd match.
    const bool unique_local = (bytes[0] & 0xfe) == 0xfc;                               // fc00::/7
    const bool link_local = bytes[0] == 0xfe && bytes[1] >= 0x80 && bytes[1] <= 0xbf;  // fe80::/10
    return unique_local || link_local || bytes[0] == 0xff;
}

}  // namespace

bool is_private_address(const ip::address& address) {
    if (address.is_v4())
        return is_private_v4(address.to_v4().to_bytes());
    return is_private_v6(address.to_v6().to_bytes());
}

std::optional<ip::address> parse_ip_literal(std::string_view text) {
    boost::system::error_code error;
    // With an error code passed in, a plain host name yields an error here instead of an
    // exception.
    auto address = ip::make_address(std::string(text), error);
    if (error)
        return std::nullopt;
    return address;
}

std::string HostJudgement::sentence() const {
    if (reach == HostReach::NotFound)
        return fmt::format("Couldn't find the site {}", host);
    return fmt::format("Blocked: {} points to this computer or a private network", host);
}

HostJudgement judge_host(std::string_view host) {
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    HostJudgement judgement{HostReach::NotFound, std::string(host), {}};
    std::vector<ip::address> candidates;
    if (auto literal = parse_ip_literal(host))
        candidates.push_back(*literal);
    else
        candidates = http::resolve(judgement.host);
    // Must precede the end of the function: front() needs at least one candidate.
    if (candidates.empty())
        return judgement;
    for (const ip::address& candidate : candidates) {
        if (is_private_address(candidate)) {
            judgement.reach = HostReach::Private;
            return judgement;
        }
    }
    judgement.reach = HostReach::Public;
    // Set only once every candidate has passed; connecting to it avoids a second lookup, which
    // could give an address not judged here.
    judgement.address = candidates.front();
    return judgement;
}

}  // namespace talvoria::platform
