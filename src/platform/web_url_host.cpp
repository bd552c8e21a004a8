// The hosts of web addresses: IPv4 addresses in any number form, IPv6 addresses, and domains made
// ASCII by the international domain name rules.

#include <unicode/uidna.h>

#include <algorithm>
#include <array>

#include "platform/encoding.hpp"
#include "platform/text.hpp"
#include "platform/web_url_internal.hpp"

namespace talvoria::platform::web_url_detail {

namespace {

// One IPv4 part in decimal, octal ("017") or hexadecimal ("0x1f"); nothing when it is not a
// number. Values past 2^32 are kept as 2^32, which is out of range for every use.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    int radix = 10;
    // The prefix test needs two characters, so a lone "0" stays decimal. "0x" with nothing after
    // it leaves an empty text and counts as 0.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = radix == 16 ? hex_digit_value(c) : (is_ascii_digit(c) ? c - '0' : -1);
        // A digit too large for the radix makes the part no number at all: "08" is octal by its
        // leading zero, and 8 is refused.
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        // Cutting at 2^32 in each round keeps the next multiplication far below the 64-bit limit,
        // so a long run of digits cannot wrap round to a small value.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 32);
    }
    return value;
}

// The result has at least one part, even for an empty text, so callers may use back() at once. The
// parts are views into `text`.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Whether a domain's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is ignored, so "1.2.3.4." still ends in 4. A single empty part means that
    // the domain itself is empty.
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // Digits alone are enough, even when they form no valid number. "1.09" therefore goes to
    // parse_ipv4 and is refused there, where it would otherwise pass as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
        return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    // The limit of four parts also keeps the shift counts below from going negative.
    if (parts.size() > 4)
        return fail("the IPv4 address {} has too many parts", text);
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return fail("the IPv4 address {} has a part that is not a number", text);
        numbers.push_back(*number);
    }
    for (std::size_t index = 0; index + 1 < numbers.size(); ++index) {
        if (numbers[index] > 255)
            return fail("the IPv4 address {} has a part past 255", text);
    }
    // The last part fills the bytes that the earlier ones leave. "127.1" has two numbers, so the
    // last may use 24 bits: 1 + (127 << 24) is 127.0.0.1. A single number may use all 32 bits,
    // which is why the limit is a 64-bit value.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return fail("the IPv4 address {} is out of range", text);
    std::uint64_t address = numbers.back();
    for (std::size_t index = 0; index + 1 < numbers.size(); ++index)
        address += numbers[index] << (8 * (3 - index));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// Reads the pieces from left to right into `address` and remembers in `compress` where the pieces
// after "::" start. Those pieces are moved to the end once their number is known.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    auto bad = [&] { return fail("[{}] is not a valid IPv6 address", input); };
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    // Past the end this gives -1, which no byte of the input can equal, so the reads ahead need no
    // length checks of their own.
    auto at = [&](std::size_t index) -> int {
        return index < input.size() ? static_cast<unsigned char>(input[index]) : -1;
    };
    // A leading colon must be the first half of "::". Piece 0 stays zero, and the pieces that
    // follow are stored from index 1.
    if (at(0) == ':') {
        if (at(1) != ':')
            return bad();
        pointer = 2;
        compress = piece_index = 1;
    }
    while (at(pointer) != -1) {
        // This stops a ninth piece before it is written past the end of the array.
        if (piece_index == 8)
            return bad();
        // The first colon was consumed after the previous piece, so a colon here completes "::".
        // The index moves on by one, leaving a zero piece behind; a second "::" is refused because
        // the split would be ambiguous.
        if (at(pointer) == ':') {
            if (compress)
                return bad();
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(pointer) != -1 && hex_digit_value(input[pointer]) >= 0) {
            value = value * 0x10 + hex_digit_value(input[pointer]);
            ++pointer;
            ++length;
        }
        // A dot shows that the digits just read start an IPv4 tail. The pointer goes back over
        // them so that they are read again as decimal.
        if (at(pointer) == '.') {
            if (length == 0)
                return bad();
            pointer -= length;
            // The tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece_index > 6)
                return bad();
            int numbers_seen = 0;
            while (at(pointer) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return bad();
                }
                if (!is_ascii_digit(static_cast<char>(at(pointer))))
                    return bad();
                while (at(pointer) != -1 && is_ascii_digit(input[pointer])) {
                    int number = input[pointer] - '0';
                    // -1 marks that no digit has been read yet. That tells a first 0, which is
                    // allowed, from a digit following a 0, so "01" is refused.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return bad();
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return bad();
                    ++pointer;
                }
                // Two numbers share one 16-bit piece: 192 and then 168 give 192 * 256 + 168 =
                // 0xC0A8. The index moves on after the second and the fourth.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return bad();
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single colon at the end has no piece after it. A fifth hexadecimal digit fails in
            // the branch below, being neither a colon nor the end.
            if (at(pointer) == -1)
                return bad();
        } else if (at(pointer) != -1) {
            return bad();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // The pieces after "::" swap places with the zeros at the end, last one first. In "1::2"
        // `compress` is 2 and piece_index 3, so one swap moves the 2 from index 2 to index 7.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return bad();
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps
    // the first of two runs of equal length.
    std::size_t best_length = 1;
    for (std::size_t start = 0; start < 8;) {
        std::size_t end = start;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - start > best_length) {
            best_length = end - start;
            compress = start;
        }
        start = end == start ? start + 1 : end;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t index = 0; index < 8; ++index) {
        if (ignore_zero && address[index] == 0)
            continue;
        ignore_zero = false;
        if (compress == index) {
            // After an earlier piece its own ":" is already written, so one more makes "::"; at
            // index 0 both are needed. The rest of the run is skipped through ignore_zero: 1, six
            // zeros and 2 give "1:", ":" and "2".
            out += index == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        out += fmt::format("{:x}", address[index]);
        if (index != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// UTS #46 processing as the URL Standard asks for it: non-transitional, with the bidi and
// joiner checks, without the STD3 and DNS length rules; hyphen errors are not errors here.
Result<std::string> domain_to_ascii(const std::string& domain) {
    bool plain = std::all_of(domain.begin(), domain.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A domain in ASCII needs lower-casing and nothing more, unless a label starts with "xn--".
    // Such a label holds encoded Unicode that ICU must check, so it takes the long way.
    if (plain) {
        std::string lowered = ascii_lower(domain);
        bool has_punycode = false;
        for (std::string_view label : split_dots(lowered))
            has_punycode |= label.starts_with("xn--");
        if (!has_punycode)
            return lowered;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Opened on the first call and kept for the rest of the program; later calls reuse the same
    // object, or the same null after a failure.
    static UIDNA* const idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (idna == nullptr)
        return fail("the international domain name support could not start");
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    constexpr std::uint32_t k_ignored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports faults of the domain in info.errors and not in `status`, so both are checked. A
    // buffer that is too small shows up as a failing status and refuses the host as well.
    if (U_FAILURE(status) || (info.errors & ~k_ignored) != 0 || length <= 0)
        return fail("the host {} is not a valid domain name", domain);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

// Sorts a host into one of three kinds: bracketed IPv6, whether opaque or not; opaque text, which
// is checked and escaped but not decoded; and a domain, which may turn out to be an IPv4 address.
Result<Host> parse_host(std::string_view input, bool is_opaque) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']'))
            return fail("the host {} lacks its closing bracket", input);
        auto address = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        return Host{serialize_ipv6(address), HostKind::Ipv6};
    }
    if (is_opaque) {
        for (char c : input) {
            if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
                return fail("the host {} holds a character that hosts cannot have", input);
        }
        return Host{percent_encode(input, k_c0_set), HostKind::Name};
    }
    // Escapes are decoded before the domain rules apply, so "ex%61mple.com" is the same host as
    // "example.com".
    std::string domain = percent_decode_lossy(input);
    std::string ascii = TRY(domain_to_ascii(domain));
    // The check looks at the decoded and mapped text, so an escape cannot bring in a delimiter:
    // "a%2Fb" has become "a/b" and is refused. A "%" left after decoding is refused too.
    for (char c : ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return fail("the host {} holds a character that domain names cannot have", input);
    }
    if (ends_in_number(ascii))
        return Host{serialize_ipv4(TRY(parse_ipv4(ascii))), HostKind::Ipv4};
    return Host{std::move(ascii), HostKind::Name};
}

}  // namespace talvoria::platform::web_url_detail
