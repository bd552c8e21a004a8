#include "platform/web_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "platform/encoding.hpp"
#include "platform/text.hpp"

namespace talvoria::platform {

namespace {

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

constexpr EncodeSet k_c0_set = make_c0_set();
constexpr EncodeSet k_fragment_set = make_set(k_c0_set, " \"<>`");
constexpr EncodeSet k_query_set = make_set(k_c0_set, " \"#<>");
constexpr EncodeSet k_special_query_set = make_set(k_query_set, "'");
constexpr EncodeSet k_path_set = make_set(k_query_set, "?`{}");
constexpr EncodeSet k_userinfo_set = make_set(k_path_set, "/:;=@[\\]^|");

void percent_encode_into(std::string& out, unsigned char byte, const EncodeSet& set) {
    if (!set.contains(byte)) {
        out += static_cast<char>(byte);
        return;
    }
    static constexpr char k_digits[] = "0123456789ABCDEF";
    out += '%';
    out += k_digits[byte >> 4];
    out += k_digits[byte & 0xF];
}

std::string percent_encode(std::string_view text, const EncodeSet& set) {
    std::string out;
    out.reserve(text.size());
    for (char character : text)
        percent_encode_into(out, static_cast<unsigned char>(character), set);
    return out;
}

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

bool is_forbidden_host_byte(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---- hosts ----

// One IPv4 part in decimal, octal ("017") or hexadecimal ("0x1f"); nothing when it is not a
// number. Values past 2^32 are kept as 2^32, which is out of range for every use.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    int radix = 10;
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
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 32);
    }
    return value;
}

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
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
        return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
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

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    auto bad = [&] { return fail("[{}] is not a valid IPv6 address", input); };
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    auto at = [&](std::size_t index) -> int {
        return index < input.size() ? static_cast<unsigned char>(input[index]) : -1;
    };
    if (at(0) == ':') {
        if (at(1) != ':')
            return bad();
        pointer = 2;
        compress = piece_index = 1;
    }
    while (at(pointer) != -1) {
        if (piece_index == 8)
            return bad();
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
        if (at(pointer) == '.') {
            if (length == 0)
                return bad();
            pointer -= length;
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
            if (at(pointer) == -1)
                return bad();
        } else if (at(pointer) != -1) {
            return bad();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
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
    if (plain) {
        std::string lowered = ascii_lower(domain);
        bool has_punycode = false;
        for (std::string_view label : split_dots(lowered))
            has_punycode |= label.starts_with("xn--");
        if (!has_punycode)
            return lowered;
    }
    UErrorCode status = U_ZERO_ERROR;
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
    if (U_FAILURE(status) || (info.errors & ~k_ignored) != 0 || length <= 0)
        return fail("the host {} is not a valid domain name", domain);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

struct Host {
    std::string serialized;
    HostKind kind;
};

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
    std::string domain = percent_decode_lossy(input);
    std::string ascii = TRY(domain_to_ascii(domain));
    for (char c : ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return fail("the host {} holds a character that domain names cannot have", input);
    }
    if (ends_in_number(ascii))
        return Host{serialize_ipv4(TRY(parse_ipv4(ascii))), HostKind::Ipv4};
    return Host{std::move(ascii), HostKind::Name};
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view text) {
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2)))
        return false;
    if (text.size() == 2)
        return true;
    char third = text[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || equal_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
    std::string lowered = ascii_lower(segment);
    return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

void shorten_path(WebUrl& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0]))
        return;
    if (!url.path.empty())
        url.path.pop_back();
}

// The input without leading and trailing C0 controls and spaces, and without any tab or newline.
std::string clean_input(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    }
    return cleaned;
}

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// The state machine of the URL Standard's basic URL parser, over the cleaned input. Each step
// reads the byte at `pointer` (or the end, `k_end`) in the current state; a step may move the
// pointer back to read a byte again in the next state. The states are handled in groups, one
// member function each.
struct WebUrlParser {
    static constexpr int k_end = -1;

    std::string_view text;  // as given, for the error sentence
    const WebUrl* base = nullptr;
    std::string input;
    std::ptrdiff_t size = 0;

    WebUrl url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    // The step's position and byte, and what they mean for the URL as it stood before the step.
    std::ptrdiff_t pointer = 0;
    int c = k_end;
    bool special = false;
    bool end_of_authority = false;

    WebUrlParser(std::string_view given, const WebUrl* base_url)
        : text(given),
          base(base_url),
          input(clean_input(given)),
          size(static_cast<std::ptrdiff_t>(input.size())) {}

    Result<WebUrl> run();
    Status step();
    Status scheme_states();
    Status relative_states();
    Status authority_states();
    Status file_states();
    Status path_states();
    Status query_states();

    Error invalid(std::string_view why) const {
        return fail("\"{}\" is not a valid web address: {}.", text, why);
    }
    bool remaining_starts_with(std::ptrdiff_t at, char expected) const {
        return at + 1 < size && input[at + 1] == expected;
    }
    std::string_view rest_from(std::ptrdiff_t at) const {
        return std::string_view(input).substr(static_cast<std::size_t>(std::min(at, size)));
    }
};

Result<WebUrl> WebUrlParser::run() {
    for (pointer = 0; pointer <= size; ++pointer) {
        c = pointer < size ? static_cast<unsigned char>(input[pointer]) : k_end;
        special = url.is_special();
        end_of_authority = c == k_end || c == '/' || c == '?' || c == '#' || (special && c == '\\');
        Status stepped = step();
        if (!stepped)
            return std::move(stepped).error();
    }
    return std::move(url);
}

Status WebUrlParser::step() {
    switch (state) {
        case State::SchemeStart:
        case State::Scheme:
        case State::NoScheme:
            return scheme_states();
        case State::SpecialRelativeOrAuthority:
        case State::PathOrAuthority:
        case State::Relative:
        case State::RelativeSlash:
            return relative_states();
        case State::SpecialAuthoritySlashes:
        case State::SpecialAuthorityIgnoreSlashes:
        case State::Authority:
        case State::Host:
        case State::Port:
            return authority_states();
        case State::File:
        case State::FileSlash:
        case State::FileHost:
            return file_states();
        case State::PathStart:
        case State::Path:
        case State::OpaquePath:
            return path_states();
        case State::Query:
        case State::Fragment:
            return query_states();
    }
    return ok();
}

// The scheme, or its absence.
Status WebUrlParser::scheme_states() {
    switch (state) {
        case State::SchemeStart:
            if (c != k_end && is_ascii_alpha(static_cast<char>(c))) {
                buffer += lower(static_cast<char>(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --pointer;
            }
            break;
        case State::Scheme:
            if (c != k_end &&
                (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                 c == '+' || c == '-' || c == '.')) {
                buffer += lower(static_cast<char>(c));
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::File;
                } else if (url.is_special() && base != nullptr && base->scheme == url.scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (url.is_special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with(pointer, '/')) {
                    state = State::PathOrAuthority;
                    ++pointer;
                } else {
                    url.opaque_path = "";
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                state = State::NoScheme;
                pointer = -1;
            }
            break;
        case State::NoScheme:
            if (base == nullptr || (base->opaque_path && c != '#'))
                return invalid("it has no scheme");
            if (base->opaque_path && c == '#') {
                url.scheme = base->scheme;
                url.opaque_path = base->opaque_path;
                url.query = base->query;
                url.fragment = "";
                state = State::Fragment;
            } else {
                state = base->scheme != "file" ? State::Relative : State::File;
                --pointer;
            }
            break;
        default:
            break;
    }
    return ok();
}

// A reference relative to the base, or the slashes that start an authority.
Status WebUrlParser::relative_states() {
    switch (state) {
        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining_starts_with(pointer, '/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                state = State::Relative;
                --pointer;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --pointer;
            }
            break;
        case State::Relative:
            url.scheme = base->scheme;
            if (c == '/' || (url.is_special() && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.host_kind = base->host_kind;
                url.port = base->port;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != k_end) {
                    url.query.reset();
                    shorten_path(url);
                    state = State::Path;
                    --pointer;
                }
            }
            break;
        case State::RelativeSlash:
            if (special && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.host_kind = base->host_kind;
                url.port = base->port;
                state = State::Path;
                --pointer;
            }
            break;
        default:
            break;
    }
    return ok();
}

// The authority: the slashes before it, the user information, the host and the port.
Status WebUrlParser::authority_states() {
    switch (state) {
        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining_starts_with(pointer, '/'))
                ++pointer;
            else
                --pointer;
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer;
            }
            break;
        case State::Authority:
            if (c == '@') {
                if (at_sign_seen)
                    buffer = "%40" + buffer;
                at_sign_seen = true;
                for (char byte : buffer) {
                    if (byte == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    std::string& target = password_token_seen ? url.password : url.username;
                    percent_encode_into(target, static_cast<unsigned char>(byte), k_userinfo_set);
                }
                buffer.clear();
            } else if (end_of_authority) {
                if (at_sign_seen && buffer.empty())
                    return invalid("it has a user name but no host");
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return invalid("it has a port but no host");
                auto host = parse_host(buffer, !special);
                if (!host.ok())
                    return invalid(host.error().message);
                url.host = std::move(host->serialized);
                url.host_kind = host->kind;
                buffer.clear();
                state = State::Port;
            } else if (end_of_authority) {
                --pointer;
                if (special && buffer.empty())
                    return invalid("it has no host");
                auto host = parse_host(buffer, !special);
                if (!host.ok())
                    return invalid(host.error().message);
                url.host = std::move(host->serialized);
                url.host_kind = buffer.empty() ? HostKind::None : host->kind;
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;
        case State::Port:
            if (c != k_end && is_ascii_digit(static_cast<char>(c))) {
                buffer += static_cast<char>(c);
            } else if (end_of_authority) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char digit : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                        if (port > 65535)
                            return invalid("its port is past 65535");
                    }
                    if (default_port(url.scheme) == port)
                        url.port.reset();
                    else
                        url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --pointer;
            } else {
                return invalid("its port is not a number");
            }
            break;
        default:
            break;
    }
    return ok();
}

// A file URL's start and host.
Status WebUrlParser::file_states() {
    switch (state) {
        case State::File:
            url.scheme = "file";
            url.host = "";
            url.host_kind = HostKind::None;
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base != nullptr && base->scheme == "file") {
                url.host = base->host;
                url.host_kind = base->host_kind;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != k_end) {
                    url.query.reset();
                    if (!starts_with_windows_drive_letter(rest_from(pointer)))
                        shorten_path(url);
                    else
                        url.path.clear();
                    state = State::Path;
                    --pointer;
                }
            } else {
                state = State::Path;
                --pointer;
            }
            break;
        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base != nullptr && base->scheme == "file") {
                    url.host = base->host;
                    url.host_kind = base->host_kind;
                    if (!starts_with_windows_drive_letter(rest_from(pointer)) &&
                        !base->path.empty() && is_normalized_windows_drive_letter(base->path[0]))
                        url.path.push_back(base->path[0]);
                }
                state = State::Path;
                --pointer;
            }
            break;
        case State::FileHost:
            if (c == k_end || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                if (is_windows_drive_letter(buffer)) {
                    // The drive letter stays in the buffer and becomes the first segment.
                    state = State::Path;
                } else if (buffer.empty()) {
                    url.host = "";
                    url.host_kind = HostKind::None;
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host.ok())
                        return invalid(host.error().message);
                    if (host->serialized == "localhost") {
                        url.host = "";
                        url.host_kind = HostKind::None;
                    } else {
                        url.host = std::move(host->serialized);
                        url.host_kind = host->kind;
                    }
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        default:
            break;
    }
    return ok();
}

// The path, hierarchical or opaque.
Status WebUrlParser::path_states() {
    switch (state) {
        case State::PathStart:
            if (special) {
                state = State::Path;
                if (c != '/' && c != '\\')
                    --pointer;
            } else if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != k_end) {
                state = State::Path;
                if (c != '/')
                    --pointer;
            }
            break;
        case State::Path:
            if (c == k_end || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special && c == '\\');
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash)
                        url.path.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    url.path.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                percent_encode_into(buffer, static_cast<unsigned char>(c), k_path_set);
            }
            break;
        case State::OpaquePath:
            if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != k_end) {
                percent_encode_into(*url.opaque_path, static_cast<unsigned char>(c), k_c0_set);
            }
            break;
        default:
            break;
    }
    return ok();
}

// The query and the fragment.
Status WebUrlParser::query_states() {
    switch (state) {
        case State::Query:
            if (c == '#' || c == k_end) {
                *url.query += percent_encode(buffer, special ? k_special_query_set : k_query_set);
                buffer.clear();
                if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Fragment:
            if (c != k_end)
                percent_encode_into(*url.fragment, static_cast<unsigned char>(c), k_fragment_set);
            break;
        default:
            break;
    }
    return ok();
}

}  // namespace

bool WebUrl::is_special() const {
    return is_special_scheme(scheme);
}

std::string WebUrl::host_text() const {
    if (!host)
        return {};
    if (host_kind == HostKind::Ipv6 && host->size() >= 2)
        return host->substr(1, host->size() - 2);
    return *host;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

std::optional<std::uint16_t> WebUrl::port_or_default() const {
    return port ? port : default_port(scheme);
}

std::string WebUrl::pathname() const {
    if (opaque_path)
        return *opaque_path;
    std::string out;
    for (const std::string& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string WebUrl::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port)
            out += fmt::format(":{}", *port);
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // Without this, "web+demo:/.//not-a-host/" would read back with a host.
        out += "/.";
    }
    out += pathname();
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

Result<WebUrl> parse_web_url(std::string_view text, const WebUrl* base) {
    WebUrlParser parser(text, base);
    return parser.run();
}

}  // namespace talvoria::platform
