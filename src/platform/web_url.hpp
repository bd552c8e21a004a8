#pragma once

// Web addresses as browsers read them: the WHATWG URL Standard's parser and serialisation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace talvoria::platform {

// A URL parsed by the WHATWG URL Standard, the way browsers and Node's `URL` read what users and
// web pages write: "HTTP://Example.COM:80/a/../b" is "http://example.com/b", a host may be
// written in Unicode, in any IPv4 number form ("0x7f.1") or as IPv6, and a relative reference
// is resolved against a base. Every part is kept as the standard serialises it (percent-escapes
// included), so `href()` gives the standard's serialisation.
struct WebUrl {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    // Absent for URLs without an authority ("mailto:x"); "" for "file:///tmp". Domains are in
    // ASCII (Punycode) and lower case, IPv4 hosts in dotted decimal, IPv6 hosts in their
    // compressed form inside brackets.
    std::optional<std::string> host;
    HostKind host_kind = HostKind::None;
    // Absent when none was written or it equals the scheme's default port.
    std::optional<std::uint16_t> port;
    // The segments of a hierarchical path, or the one text of an opaque path ("mailto:x").
    std::vector<std::string> path;
    std::optional<std::string> opaque_path;
    std::optional<std::string> query;     // without its "?"
    std::optional<std::string> fragment;  // without its "#"

    // Whether the scheme is one of the standard's special schemes (http, https, ws, wss, ftp,
    // file), which have hosts and hierarchical paths.
    bool is_special() const;

    // The host without the brackets of an IPv6 address; "" when there is none.
    std::string host_text() const;

    // The explicit port, else the scheme's default, else nothing (for schemes without one).
    std::optional<std::uint16_t> port_or_default() const;

    // The standard's serialisation of the whole URL.
    std::string href() const;
    // "/a/b" (or the opaque path).
    std::string pathname() const;
};

// The default port of a special scheme ("http": 80), or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `text` by the WHATWG URL Standard, as an absolute URL or, with a base, as a reference
// resolved against it. Answers the parser's reason on failure.
Result<WebUrl> parse_web_url(std::string_view text, const WebUrl* base = nullptr);

}  // namespace talvoria::platform
