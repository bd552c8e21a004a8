/*
 * Writes a WebUrl back to text and supplies the character tests and percent-encoding that the web
 * address code shares. href puts the parts together in order and takes the path from pathname. The
 * parts are copied as stored, without further encoding, so they must already be in their
 * serialised form.
 */
#include "platform/web_url.hpp"

#include <fmt/format.h>

#include "platform/web_url_internal.hpp"

namespace talvoria::platform {

namespace web_url_detail {

// `set` holds the bytes to escape, not those to keep. The high four bits choose the first digit
// and the low four the second: a byte of 0x2F in the set becomes "%2F".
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
    // Where `char` is signed, bytes from 0x80 up are negative; the cast gives them their value
    // from 128 to 255.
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

// The comparison is exact, so the scheme must already be in lower case.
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

}  // namespace web_url_detail

bool WebUrl::is_special() const {
    return web_url_detail::is_special_scheme(scheme);
}

std::string WebUrl::host_text() const {
    if (!host)
        return {};
    // The size check keeps `size() - 2` from wrapping on a host too short to hold both brackets.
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
    // Each segment brings its own "/": no segments give "", one empty segment gives "/", and "a"
    // with an empty one gives "/a/".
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
        // A password without a username is written as ":password@"; with both empty, the "@" is
        // left out as well.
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

}  // namespace talvoria::platform
