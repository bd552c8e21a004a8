#pragma once

// What the files of the web address parser share: the URL Standard's percent-encode sets and byte
// classes, and its host parser. Not for use outside platform/web_url*.cpp.

#include <array>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/web_url.hpp"

namespace talvoria::platform::web_url_detail {

// The percent-encode sets of the URL Standard, as tables over ASCII. Every byte from 0x7F up is
// in all of them, so the UTF-8 bytes of any other character are escaped one by one.
struct EncodeSet {
    std::array<bool, 128> ascii{};

    constexpr bool contains(unsigned char byte) const { return byte >= 0x7F || ascii[byte]; }
};

constexpr EncodeSet make_set(const EncodeSet& base, std::string_view extra) {
    EncodeSet set = base;
    for (char character : extra)
        set.ascii[static_cast<unsigned char>(character)] = true;
    return set;
}

constexpr EncodeSet make_c0_set() {
    EncodeSet set;
    for (int byte = 0; byte < 0x20; ++byte)
        set.ascii[byte] = true;
    return set;
}
inline constexpr EncodeSet k_c0_set = make_c0_set();
inline constexpr EncodeSet k_fragment_set = make_set(k_c0_set, " \"<>`");
inline constexpr EncodeSet k_query_set = make_set(k_c0_set, " \"#<>");
inline constexpr EncodeSet k_special_query_set = make_set(k_query_set, "'");
inline constexpr EncodeSet k_path_set = make_set(k_query_set, "?`{}");
inline constexpr EncodeSet k_userinfo_set = make_set(k_path_set, "/:;=@[\\]^|");

void percent_encode_into(std::string& out, unsigned char byte, const EncodeSet& set);
std::string percent_encode(std::string_view text, const EncodeSet& set);

bool is_ascii_alpha(char c);
bool is_ascii_digit(char c);
char lower(char c);

bool is_special_scheme(std::string_view scheme);
bool is_forbidden_host_byte(unsigned char c);
bool is_forbidden_domain_byte(unsigned char c);

struct Host {
    std::string serialized;
    HostKind kind;
};

// The host parser of the URL Standard: a bracketed IPv6 address, an opaque host of a scheme that
// is not special (`is_opaque`), else a domain made ASCII or an IPv4 address in any number form.
Result<Host> parse_host(std::string_view input, bool is_opaque);

}  // namespace talvoria::platform::web_url_detail
