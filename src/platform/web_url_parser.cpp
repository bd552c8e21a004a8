// The URL Standard's basic URL parser: a web address read, and resolved against a base, into the
// parts of a `WebUrl`.

#include <algorithm>

#include "platform/encoding.hpp"
#include "platform/text.hpp"
#include "platform/web_url.hpp"
#include "platform/web_url_internal.hpp"

namespace talvoria::platform {

namespace web_url_detail {

namespace {

// Accepts both spellings of a drive, "C:" and "C|". The path states turn the second into the
// first, so a caller that inspects an already parsed path can use the stricter check below.
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

// Looks at the start of the unread input, not at a finished segment. The two drive bytes must be
// followed by the end or by a byte that ends a segment: "C:/x" and "C|" match, while "C:x" does
// not, because there "C:x" is an ordinary file name.
bool starts_with_windows_drive_letter(std::string_view text) {
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2)))
        return false;
    if (text.size() == 2)
        return true;
    char third = text[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// The escaped dot counts as a dot in either letter case, so "%2E" cannot remain in a path as a
// segment that looks different but means the same.
bool is_single_dot(std::string_view segment) {
    return segment == "." || equal_ignoring_ascii_case(segment, "%2e");
}

// Each dot may be written plainly or escaped, which gives four forms once the letters are lowered;
// ".%2E" matches as ".%2e".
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
    // The cast matters where char is signed: without it, UTF-8 bytes from 0x80 up would be
    // negative, compare as below 0x20 and be trimmed.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(text.size());
    // Tabs and newlines go from the middle of the text too, so an address broken over two lines is
    // read as one. Spaces inside are kept for the states to escape.
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    }
    return cleaned;
}

// The current place in the address. A state that needs the same byte handled by its successor sets
// the new state and steps the pointer back by one, which cancels the increment in `run`.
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
    // Outside the range 0 to 255 that an input byte takes in `c`, so neither a NUL byte nor 0xFF
    // can be mistaken for the end.
    static constexpr int k_end = -1;

    std::string_view text;  // as given, for the error sentence
    // Not owned, and null when there is nothing to resolve against. The relative states
    // dereference it without a check, since the steps that lead to them have already made sure it
    // is set.
    const WebUrl* base = nullptr;
    std::string input;
    // Signed like `pointer`, so the two compare without conversion even while the pointer is -1.
    std::ptrdiff_t size = 0;

    WebUrl url;
    State state = State::SchemeStart;
    // Bytes gathered for the part being read. A state normally hands it on empty; the exception is
    // a drive letter found in the file host state, which the path state takes over.
    std::string buffer;
    // Set once an "@" ends some user information. A later "@" then proves that the earlier one
    // belonged to the user information as well.
    bool at_sign_seen = false;
    // True between "[" and "]" in the host, where a colon is part of an IPv6 address and does not
    // start the port.
    bool inside_brackets = false;
    // Set at the first ":" of the user information; from then on bytes go to the password, further
    // colons included.
    bool password_token_seen = false;

    // The step's position and byte, and what they mean for the URL as it stood before the step.
    std::ptrdiff_t pointer = 0;
    // An int rather than a char, to have room for `k_end` beside all byte values.
    int c = k_end;
    bool special = false;
    bool end_of_authority = false;

    // `size` is computed from the cleaned `input`, which works because `input` is declared before
    // it and members are initialized in declaration order. A parser is good for one run, as `run`
    // does not reset the state or the buffer.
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
    // Looks at the byte after `at`, not at `at` itself, and is false when there is none.
    bool remaining_starts_with(std::ptrdiff_t at, char expected) const {
        return at + 1 < size && input[at + 1] == expected;
    }
    // `at` must not be negative. The clamp to `size` keeps `substr` within its allowed start
    // positions, and at the end of the input the result is empty.
    std::string_view rest_from(std::ptrdiff_t at) const {
        return std::string_view(input).substr(static_cast<std::size_t>(std::min(at, size)));
    }
};

Result<WebUrl> WebUrlParser::run() {
    // The bound is inclusive, so the end gets a step of its own in which the states flush their
    // buffers. A state that steps back at the end causes the end to be read again by the next
    // state.
    for (pointer = 0; pointer <= size; ++pointer) {
        c = pointer < size ? static_cast<unsigned char>(input[pointer]) : k_end;
        // Taken before the step, so a state that sets the scheme itself must ask
        // `url.is_special()` again instead of relying on `special`.
        special = url.is_special();
        end_of_authority = c == k_end || c == '/' || c == '?' || c == '#' || (special && c == '\\');
        Status stepped = step();
        if (!stepped)
            return std::move(stepped).error();
    }
    return std::move(url);
}

Status WebUrlParser::step() {
    // There is no default label, so compilers that warn about unhandled enumerators point here
    // when a state is added.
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
                // The byte that cannot start a scheme is read again. For empty input this is the
                // end itself, which lets an empty reference resolve against the base.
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
                // The order of these tests matters: "file" is also a special scheme but has its
                // own states, and the test for a matching base must come before the general
                // special case.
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
                // What looked like a scheme was not one. In "a/b" the "a" is gathered and the "/"
                // rules a scheme out, so reading starts over: the pointer becomes -1 and the loop
                // raises it to 0.
                buffer.clear();
                state = State::NoScheme;
                pointer = -1;
            }
            break;
        case State::NoScheme:
            // A base with an opaque path has no segments to resolve against, so a reference to it
            // may only replace the fragment.
            if (base == nullptr || (base->opaque_path && c != '#'))
                return invalid("it has no scheme");
            if (base->opaque_path && c == '#') {
                url.scheme = base->scheme;
                url.opaque_path = base->opaque_path;
                url.query = base->query;
                url.fragment = "";
                state = State::Fragment;
            } else {
                // A file base needs the file states, which know about drive letters.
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
            // Two slashes start a new authority even though the scheme matches the base; anything
            // else is relative.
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
                // A single slash after the scheme means there is no authority. The slash is
                // already consumed, so "foo:/bar" gets the one segment "bar".
                state = State::Path;
                --pointer;
            }
            break;
        case State::Relative:
            url.scheme = base->scheme;
            // Asks the URL again because the scheme was set on the line above, whereas `special`
            // may still describe the URL without a scheme.
            if (c == '/' || (url.is_special() && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                // Everything but the fragment is taken over first and then cut back by what the
                // reference holds. An empty reference therefore yields the base without its
                // fragment, and "?x" keeps the path but replaces the query.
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
                    // A reference with a path loses the base's query and the last segment of its
                    // path: "c" against "/a/b?q" gives "/a/c".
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
                // The path is not copied, because a reference that starts with one slash replaces
                // it whole.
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
            // Skips both slashes of "//" at once. If they are absent, the byte is read again, so
            // "http:h" also reaches the authority.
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
                // The previous "@" was part of the user information, so it is put back in escaped
                // form. For "a:b@c@h" the password becomes "b%40c" and the host "h". The "%" is
                // not in the userinfo set and so is not escaped again.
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
                // The byte that ends the host is left for the path start state, which needs to
                // tell a slash from a "?" or "#".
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
                // Tracking brackets lets "[::1]:80" split at the last colon: those inside are
                // gathered into the host, and the one after "]" starts the port.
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
                // A colon with no digits after it is accepted and leaves the port unset.
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char digit : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                        // Checked after each digit, so a long run of digits cannot overflow: the
                        // value is at most 65535 before a step and 655359 after it. Leading zeros
                        // do no harm; "0080" gives 80.
                        if (port > 65535)
                            return invalid("its port is past 65535");
                    }
                    // A port that equals the scheme's default is dropped, so addresses with and
                    // without it parse to the same parts.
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
            // The backslash is tested without `special`, which may be stale here: when the scheme
            // comes from the base, it was set only in this step.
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
                    // Compared after host parsing, on the serialized form. A file URL on
                    // "localhost" ends up the same as one with no host.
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
                // Tells a segment that has a successor from the last one, which decides whether a
                // dot segment leaves an empty segment behind.
                const bool slash = c == '/' || (special && c == '\\');
                // At the end of a path, ".." leaves an empty last segment to keep the trailing
                // slash: "/a/b/.." becomes "a" and "", while "/a/b/../c" becomes "a" and "c".
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash)
                        url.path.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    // A final "." likewise stands for the directory, so "/a/." gives "a" and "". A
                    // "." followed by a slash adds nothing.
                    url.path.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    // Only the first segment of a file path can be a drive; "C|" is stored as
                    // "C:", the form `shorten_path` recognizes. Empty segments are kept, so
                    // "/a//b" has three.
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
                // Escaped while being gathered, so the dot and drive checks above see the encoded
                // segment. They still work because ".", "%", ":" and "|" are not in the path set.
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
                // Just the C0 set applies here, so spaces and quotes in an opaque path stay as
                // written.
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
            // The raw query is gathered first and escaped in one go. The set depends on the
            // scheme: a special URL also has its apostrophes escaped.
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
            // Nothing ends a fragment but the end of the input, so a further "#" is kept as part
            // of it.
            if (c != k_end)
                percent_encode_into(*url.fragment, static_cast<unsigned char>(c), k_fragment_set);
            break;
        default:
            break;
    }
    return ok();
}

}  // namespace

}  // namespace web_url_detail

// With a null `base`, a text without a scheme of its own is an error. The base is only read, and
// its parts are copied into the result, but it must stay alive during the call.
Result<WebUrl> parse_web_url(std::string_view text, const WebUrl* base) {
    web_url_detail::WebUrlParser parser(text, base);
    return parser.run();
}

}  // namespace talvoria::platform
