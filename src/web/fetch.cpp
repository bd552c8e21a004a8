/*
 * Fetches a web address and answers its body as UTF-8 text, within one time limit and one size
 * cap. fetch_text follows redirects itself: every hop passes the address guard, gets its own
 * client and request, and is pinned to the address the guard answered. TrustedServer decides which
 * configured server the guard may accept on a hop, and the search token is added only at that
 * server's own origin. The body is gathered through read_limited, and decode then picks the
 * encoding from a byte order mark, the Content-Type header or the page's own charset declaration,
 * in that order.
 */
#include "web/fetch.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/core.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "store/secrets.hpp"

namespace talvoria::web {

namespace http = platform::http;

namespace {

// The labels of the WHATWG Encoding Standard and the encodings they name.
struct Label {
    // Kept in lower case, because the look-up lowers the wanted label and then compares exactly;
    // an entry with a capital would never match.
    std::string_view label;
    // The spelling matters: decode_with and icu_converter compare these names exactly, capitals
    // included.
    std::string_view encoding;
};

// Several labels name a wider encoding than they say. "iso-8859-1" and "ascii" lead to
// windows-1252, for example, so the byte 0x93 reads as a curly quotation mark and not as a control
// character.
constexpr Label k_labels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter of an encoding whose decoder ICU has under another name, or which it covers
// with a wider one (the standard's GBK decoder is its gb18030 decoder).
std::string_view icu_converter(std::string_view encoding) {
    // Names without a case here go to ICU as they are. The answer views either a literal or the
    // argument's own characters, so it lives no longer than the argument.
    if (encoding == "GBK")
        return "gb18030";
    if (encoding == "Big5")
        return "Big5-HKSCS";
    if (encoding == "Shift_JIS")
        return "windows-31j";
    if (encoding == "EUC-KR")
        return "windows-949";
    // The two Hebrew encodings map bytes to the same characters and differ only in the order the
    // text is stored in, which decoding leaves alone.
    if (encoding == "ISO-8859-8-I")
        return "ISO-8859-8";
    return encoding;
}

// The vertical tab is not among these, though std::isspace would accept it.
bool is_ascii_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Answers a view into the same characters, empty when the text is nothing but white space.
std::string_view trim_ascii_white_space(std::string_view text) {
    while (!text.empty() && is_ascii_white_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_white_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Finds an encoding by label, whatever its case and surrounding white space: " Latin1 " becomes
// "latin1" and answers "windows-1252". An empty or unknown label answers nothing. The answer views
// the static table, so it stays valid after the label is gone.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    const std::string wanted = platform::ascii_lower(trim_ascii_white_space(label));
    for (const Label& entry : k_labels) {
        if (entry.label == wanted)
            return entry.encoding;
    }
    return std::nullopt;
}

// Walks the parameters after the first semicolon until one is named charset, in any case. For
// `text/html; Charset="utf-8"` the parameter's value loses its quotation marks and answers
// "UTF-8". The first charset parameter decides: when its label is unknown the answer is nothing,
// and later parameters are not tried.
std::optional<std::string_view> header_charset(std::string_view content_type) {
    std::size_t semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = content_type.substr(semicolon + 1);
    while (true) {
        // On the last parameter the search finds nothing, and substr with npos then takes all that
        // is left; the test at the loop's end stops there.
        std::size_t end = rest.find(';');
        std::string_view parameter = rest.substr(0, end);
        std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos &&
            platform::equal_ignoring_ascii_case(
                platform::trim_white_space(parameter.substr(0, equals)), "charset")) {
            std::string_view value = platform::trim_white_space(parameter.substr(equals + 1));
            // The marks are stripped from each end on its own, so a value with only an opening or
            // only a closing mark is still read.
            while (value.starts_with('"'))
                value.remove_prefix(1);
            while (value.ends_with('"'))
                value.remove_suffix(1);
            return encoding_for_label(value);
        }
        if (end == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

// Looks for a charset declaration in the first 2048 bytes of a page. A plain text search covers
// both `<meta charset="x">` and the older form with `content="text/html; charset=x"`, with no HTML
// parsing. Lowering the text first makes the search blind to case.
std::optional<std::string_view> sniffed_charset(std::string_view bytes) {
    const std::string head = platform::ascii_lower(
        platform::utf8_lossy(bytes.substr(0, std::min<std::size_t>(bytes.size(), 2048))));
    std::size_t found = head.find("charset=");
    if (found == std::string::npos)
        return std::nullopt;
    // 8 is the length of "charset=". An opening quotation mark of either kind is skipped, so that
    // the label starts at its first character.
    std::size_t start = found + 8;
    while (start < head.size() && (head[start] == '"' || head[start] == '\''))
        ++start;
    std::size_t end = start;
    // The label ends at the first character that is no letter, digit, hyphen or underscore, such
    // as a closing quotation mark or ">". A label with a year loses it: "iso_8859-1:1987" is cut
    // to "iso_8859-1", which names the same encoding.
    while (end < head.size() && (std::isalnum(static_cast<unsigned char>(head[end])) != 0 ||
                                 head[end] == '-' || head[end] == '_'))
        ++end;
    auto encoding = encoding_for_label(std::string_view(head).substr(start, end - start));
    // The declaration was found by reading the bytes as ASCII-compatible text, so the page cannot
    // really be UTF-16, where each of those letters takes two bytes. Decoding it as UTF-16 would
    // turn it into garbage.
    if (encoding == "UTF-16BE" || encoding == "UTF-16LE")
        return "UTF-8";
    return encoding;
}

// Turns bytes of a named encoding into UTF-8. It has no way to fail: where ICU cannot help, the
// bytes are read as UTF-8 with the bad ones replaced.
std::string decode_with(std::string_view encoding, std::string_view bytes) {
    if (encoding == "UTF-8")
        return platform::utf8_lossy(bytes);
    // Bodies in these encodings are not decoded at all: one U+FFFD stands for the whole body,
    // however long it is.
    if (encoding == "replacement")
        return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (encoding == "x-user-defined") {
        icu::UnicodeString text;
        for (char byte : bytes) {
            auto value = static_cast<unsigned char>(byte);
            // ASCII bytes stay as they are, and the upper half moves into the private use area:
            // 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
            text.append(static_cast<UChar32>(value < 0x80 ? value : 0xF780 + value - 0x80));
        }
        std::string out;
        return text.toUTF8String(out);
    }
    // ICU functions return at once when the status they are handed already holds a failure, so it
    // has to start as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    // The deleter closes the converter on every way out, the early returns below included.
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(
        ucnv_open(std::string(icu_converter(encoding)).c_str(), &status), ucnv_close);
    if (U_FAILURE(status) || !converter) {
        // Debian's ICU data lacks a few rare legacy encodings; their ASCII still reads.
        return platform::utf8_lossy(bytes);
    }
    // ICU takes the length as a signed 32-bit number, so the input has to stay under 2 GiB; for a
    // fetched body the size cap sets the bound. Bytes the converter cannot map become U+FFFD and
    // are no failure.
    icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(),
                            status);
    if (U_FAILURE(status))
        return platform::utf8_lossy(bytes);
    std::string out;
    return text.toUTF8String(out);
}

// Accepts the tab and 0x20 to 0x7E, and also an empty text. The cast matters where char is signed:
// a byte such as 0xE9 would otherwise be negative.
bool is_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

// These are the characters HTTP allows in a token, the form a header name must have. A space, a
// colon or a line break is not among them.
bool is_token_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// libcurl passes header lines on as they are: a name that is no HTTP token, or a value with a
// line break, would let a caller write headers of its own choosing.
bool is_sendable_header(std::string_view name, std::string_view value) {
    // The view is given its length of 3 because the NUL is one of the characters searched for;
    // built from the bare literal it would end before it. An empty value may be sent, an empty
    // name may not.
    return !name.empty() && std::all_of(name.begin(), name.end(), is_token_character) &&
           value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Credentials, cookies and the Host header are not the caller's to set; a name matches in any
// case. The request goes out without them and does not fail.
bool is_dropped_header(std::string_view name) {
    for (std::string_view dropped : {"authorization", "proxy-authorization", "cookie", "host"}) {
        if (platform::equal_ignoring_ascii_case(name, dropped))
            return true;
    }
    return false;
}

bool same_origin(const platform::WebUrl& left, const platform::WebUrl& right) {
    return left.scheme == right.scheme && left.host_text() == right.host_text() &&
           left.port_or_default() == right.port_or_default();
}

bool same_host_and_port(const platform::WebUrl& left, const platform::WebUrl& right) {
    return left.host_text() == right.host_text() && port_of(left) == port_of(right);
}

// Whether `url` is the search address the page makes of the search server's address `server`:
// its path followed by "search", as a relative "search" resolves against it with a final "/".
bool is_search_address(const platform::WebUrl& url, const platform::WebUrl& server) {
    if (!same_host_and_port(url, server))
        return false;
    // A final "/" shows as an empty last segment, which has to go before "search" is added. A
    // server at /searx/ has the segments "searx" and "", and the search address becomes
    // /searx/search; without the removal it would be /searx//search. The query plays no part in
    // the comparison.
    std::vector<std::string> search_path = server.path;
    if (!search_path.empty() && search_path.back().empty())
        search_path.pop_back();
    search_path.emplace_back("search");
    return url.path == search_path;
}

// The address a fetch trusts as it is on a private address too: the search server for the
// search itself, and a hub configured in place of the public one for the hub client's requests,
// each only for a fetch that began at it and for as long as its hops stay there. A page elsewhere
// that redirects to either is judged like any other address.
class TrustedServer {
public:
    // The choice is made once, from the address the fetch began at. The search server counts only
    // when that address is its search address; another page of it gets no trust from this branch.
    // The hub counts for any path on its host and port.
    TrustedServer(const platform::WebUrl& first, const std::optional<platform::WebUrl>& searxng,
                  const std::optional<platform::WebUrl>& hub) {
        if (searxng && is_search_address(first, *searxng))
            m_server = searxng;
        else if (hub && same_host_and_port(first, *hub))
            m_server = hub;
    }

    // The trusted address for a hop to `url`: nothing once a hop has left it.
    const platform::WebUrl* for_hop(const platform::WebUrl& url) {
        // The reset is final: a chain that goes from the server to another host and back is not
        // trusted again on its return. This works only if every hop is asked about, in order. The
        // pointer answered leads into this object and holds until the next call.
        if (m_server && !same_host_and_port(url, *m_server))
            m_server.reset();
        return m_server ? &*m_server : nullptr;
    }

private:
    // Empty means that nothing is trusted. After construction it can only go from set to empty.
    std::optional<platform::WebUrl> m_server;
};

// A redirect is a 3xx response with a location that can be read at all.
std::optional<std::string_view> redirect_location(const http::Response& response) {
    // A 304, or a 302 without a usable location, is therefore no redirect: fetch_text answers it
    // as the final page, with its status.
    if (response.status < 300 || response.status > 399)
        return std::nullopt;
    auto location = response.header("location");
    if (!location || !is_visible_ascii(*location))
        return std::nullopt;
    return location;
}

}  // namespace

// Absent members stay empty here; fetch_text puts the defaults and upper limits in their place.
// The first member that cannot be read ends the reading with its error.
Result<FetchOptions> read_record(const platform::Json& value, std::type_identity<FetchOptions>) {
    auto fields = TRY(platform::JsonFields::of(value, "FetchOptions"));
    FetchOptions options;
    options.timeout_ms = TRY(fields.optional<std::uint64_t>("timeoutMs"));
    options.max_bytes = TRY(fields.optional<std::uint64_t>("maxBytes"));
    using HeaderMap = std::map<std::string, std::string>;
    options.headers = TRY(fields.optional<HeaderMap>("headers"));
    return options;
}

// The keys are what the page reads, so they are written in its camel case ("contentType") and not
// as the fields are named.
void to_json(platform::Json& json, const FetchedText& fetched) {
    json = platform::Json::object();
    json["url"] = fetched.url;
    json["status"] = fetched.status;
    json["contentType"] = fetched.content_type;
    json["text"] = fetched.text;
    json["truncated"] = fetched.truncated;
}

// Appends a chunk up to the cap. With a cap of 10 and 8 bytes held, a chunk of 2 fits exactly and
// reading goes on, untruncated; a chunk of 5 leaves 2 of its bytes, marks the body truncated and
// stops the transfer. The body never grows past the cap, so the subtraction below cannot wrap
// around.
http::Flow read_limited(LimitedBody& body, std::string_view chunk) {
    if (body.bytes.size() + chunk.size() <= body.cap) {
        body.bytes.append(chunk);
        return http::Flow::Continue;
    }
    body.bytes.append(chunk.substr(0, body.cap - body.bytes.size()));
    body.truncated = true;
    return http::Flow::Stop;
}

// A byte order mark wins over everything the server or the page says, and is cut off so that it
// does not show up in the text.
std::string decode(std::string_view bytes, std::string_view content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return decode_with("UTF-8", bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE"))
        return decode_with("UTF-16LE", bytes.substr(2));
    if (bytes.starts_with("\xFE\xFF"))
        return decode_with("UTF-16BE", bytes.substr(2));
    // This finds "application/xhtml+xml" as well as "text/html". Other types are not searched for
    // a declaration, since "charset=" in a plain text or a script may be mere content.
    const bool html = platform::ascii_lower(content_type).find("html") != std::string::npos;
    std::optional<std::string_view> encoding = header_charset(content_type);
    if (!encoding && html)
        encoding = sniffed_charset(bytes);
    // With no known label from the header or the page, the bytes are read as UTF-8.
    return decode_with(encoding.value_or("UTF-8"), bytes);
}

// Answers the page at the end of the redirects. A status such as 404 is an answer, not an error;
// errors stand for an address that is malformed or refused, a failed transfer, a bad header or too
// many redirects. Everything but the runtime is taken by value, because the coroutine outlasts the
// call that starts it; the runtime has to live until it ends.
platform::Task<Result<FetchedText>> fetch_text(platform::Runtime& runtime, std::string url_text,
                                               FetchOptions options,
                                               std::optional<platform::WebUrl> searxng,
                                               std::optional<platform::WebUrl> hub) {
    using std::chrono::milliseconds;
    auto parsed = platform::parse_web_url(url_text);
    if (!parsed.ok())
        co_return fail("Not a web address: {}", url_text);
    platform::WebUrl current = std::move(parsed).value();
    // Kept unchanged while `current` moves along the redirects: both the trust in a configured
    // server and the sending of the token depend on where the fetch began.
    const platform::WebUrl first = current;

    // The upper limit is applied before the cast, so a huge number from the caller cannot be cut
    // short by it. A cap of 0 is allowed: a page with any body then gives an empty text marked as
    // truncated.
    const std::size_t cap = static_cast<std::size_t>(
        std::min(options.max_bytes.value_or(k_default_max_bytes), k_largest_max_bytes));
    // Limited before it becomes a duration, because milliseconds count in a signed number that a
    // large unsigned one would overflow.
    const milliseconds limit =
        options.timeout_ms
            ? milliseconds(std::min<std::uint64_t>(*options.timeout_ms, k_longest_timeout.count()))
            : k_default_timeout;
    // One deadline covers the whole chain, with the reading of the token and the address checks.
    // If the first hop takes 7 of 10 seconds, 3 are left for all the others. The steady clock
    // keeps it apart from changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;

    // The token is read only when it could travel safely: over TLS, or to this computer or the
    // local network.
    std::optional<std::string> token;
    if (searxng && (searxng->scheme == "https" || is_local_host(searxng->host_text()))) {
        auto reading =
            runtime.blocking([] { return secrets::get_password(k_searxng_token_account); });
        auto read = co_await std::move(reading);
        // A failed read and an empty token are treated alike: the fetch goes on without an
        // Authorization header.
        if (read.ok() && !read.value().empty())
            token = std::move(read).value();
    }

    TrustedServer trusted(first, searxng, hub);
    for (int redirects = 0;; ++redirects) {
        // The guard sees every hop before its request is made, since a public page may redirect to
        // a private address. The pointer from for_hop stays valid across the wait, as `trusted`
        // lives in the coroutine and changes only on the next hop.
        auto checking = check(runtime, current, trusted.for_hop(current));
        Checked checked = co_await std::move(checking);
        if (!checked.ok())
            co_return Error(checked.error().sentence());

        const std::string opening =
            fmt::format("Couldn't open {}", current.host ? *current.host : "the site");
        // A limit that has already run out (a limit of 0, or a slow look-up) sends nothing: the
        // client's own limits would give a request that answers at once a millisecond to finish.
        const auto left =
            std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is rounded up, so a remainder of 0.3 ms still counts as 1 ms and only a
        // deadline that has really passed ends the fetch here.
        if (left <= milliseconds(0))
            co_return Error(net_error(
                opening, http::Failure{http::FailureKind::TotalTimeout,
                                       "the time limit passed before the request was sent",
                                       {},
                                       std::nullopt}));
        http::ClientOptions client_options;
        client_options.connect_timeout = left;
        client_options.total_timeout = left;
        // The client must not follow redirects itself: the next address would then skip the guard,
        // the pin and the decision about the token, all of which are made anew in each round of
        // this loop.
        client_options.redirects = http::RedirectPolicy::none();
        client_options.user_agent = std::string(k_fetch_user_agent);
        auto client = CO_TRY(http::Client::create(std::move(client_options)));

        http::Request request;
        request.url = current.href();
        request.headers.push_back({"Accept", std::string(k_fetch_accept)});
        for (const auto& [name, value] :
             options.headers.value_or(std::map<std::string, std::string>())) {
            // Tested before the header's form, so a malformed Cookie header is left out like any
            // other and does not fail the request.
            if (is_dropped_header(name))
                continue;
            if (!is_sendable_header(name, value)) {
                http::Failure refused{http::FailureKind::InvalidRequest,
                                      "the request has an invalid header",
                                      {"invalid header name or value"},
                                      std::nullopt};
                co_return Error(net_error(opening, refused));
            }
            request.headers.push_back({name, value, http::Sensitive::No});
        }
        // The token goes only to the configured server, by its whole origin (a plain http
        // address on the server's TLS port would carry it in clear text), and never after a
        // redirect has left the first address's origin.
        if (token && same_origin(current, *searxng) && same_origin(current, first))
            request.headers.push_back({"Authorization", "Bearer " + *token, http::Sensitive::Yes});
        // An IPv6 literal is never looked up again, and libcurl cannot parse a pin for it.
        const std::optional<SocketAddress>& address = checked.value();
        // The pin makes libcurl connect to the very address the guard answered. Without it the
        // name would be looked up a second time, and that answer could differ from the one that
        // was judged.
        if (address && current.host_kind != platform::HostKind::Ipv6)
            request.pins.push_back({current.host_text(), address->port, address->ip.to_string()});

        // Each hop starts with an empty body. The handler holds a reference to it, which stays
        // good while the transfer runs because the body lives in the coroutine's frame.
        LimitedBody body{cap, {}, false};
        http::ChunkHandler on_chunk = [&body](const http::Response& head, std::string_view chunk) {
            // Nothing reads a redirect's own body, so the transfer ends at its first chunk.
            if (redirect_location(head))
                return http::Flow::Stop;
            // A body of announced length is kept in one allocation instead of a doubling
            // series, which at the largest cap would hold twice the cap while it grows.
            if (body.bytes.empty()) {
                // The announced length is only a hint for the allocation. A missing or unreadable
                // one reserves nothing, and an enormous one reserves no more than the cap;
                // read_limited still counts the bytes that really arrive.
                auto length = head.header("content-length");
                std::uint64_t announced = 0;
                if (length &&
                    std::from_chars(length->data(), length->data() + length->size(), announced)
                            .ec == std::errc())
                    body.bytes.reserve(std::min<std::uint64_t>(announced, body.cap));
            }
            return read_limited(body, chunk);
        };
        auto sending =
            http::stream_async(runtime, std::move(client), std::move(request), std::move(on_chunk));
        auto sent = co_await std::move(sending);
        if (!sent.ok()) {
            const http::Failure& failure = sent.error();
            // Once the answer's head has arrived, the failure happened while reading the page.
            if (failure.status)
                co_return Error(net_error("The page stopped loading", failure));
            co_return Error(net_error(opening, failure));
        }
        http::Response response = std::move(sent).value();

        if (auto location = redirect_location(response)) {
            // The maximum counts redirects followed, not requests. With a maximum of 2, the first
            // two redirects are followed and a third one, answered to the third request, fails.
            if (redirects == k_max_redirects)
                co_return Error("Too many redirects");
            auto next = platform::parse_web_url(*location, &current);
            if (!next.ok())
                co_return Error("Bad redirect");
            current = std::move(next).value();
            continue;
        }

        FetchedText fetched;
        // This is the address the text came from, after all redirects, and may differ from the one
        // asked for.
        fetched.url = current.href();
        fetched.status = response.status;
        auto content_type = response.header("content-type");
        // An unreadable type is left empty. The text is then decoded by its byte order mark or as
        // UTF-8, without a search for a declaration.
        if (content_type && is_visible_ascii(*content_type))
            fetched.content_type = std::string(*content_type);
        fetched.text = decode(body.bytes, fetched.content_type);
        fetched.truncated = body.truncated;
        co_return fetched;
    }
}

}  // namespace talvoria::web
