/*
 * Turns what the user entered for a provider connection into a stored one, trying the key against
 * the provider before keeping it. The helpers check and normalise one kind's fields each, validate
 * picks among them, and Cloud::save drives the whole. Built-in kinds take a short path that needs
 * only a key; the others are merged with the stored connection, validated, and given either the
 * new key or the stored one. In both paths the model list is fetched first and the key written
 * afterwards, so a failed request leaves the stored key and connection as they were.
 */
#include "cloud/saving.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cloud/cloud.hpp"
#include "cloud/gcp.hpp"
#include "cloud/keys.hpp"
#include "cloud/text.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/web_url.hpp"

namespace talvoria::cloud {

using platform::Task;

namespace {

constexpr std::size_t k_most_models = 50;
constexpr std::size_t k_longest_built_in_key = 400;
constexpr std::size_t k_longest_saved_key = 2000;
constexpr std::size_t k_longest_name = 60;

// Each entry begins with a dot so that a suffix match ends at a label boundary:
// "xopenai.azure.com" does not match ".openai.azure.com".
constexpr std::string_view k_azure_domains[] = {".openai.azure.com", ".cognitiveservices.azure.com",
                                                ".services.ai.azure.com"};

bool all_of(std::string_view text, auto predicate) {
    return std::all_of(text.begin(), text.end(), predicate);
}

bool is_lower_or_digit(char letter) {
    return (letter >= 'a' && letter <= 'z') || (letter >= '0' && letter <= '9');
}

bool is_digit(char letter) {
    return letter >= '0' && letter <= '9';
}

// Keeps empty parts, so "us--1" gives "us", "" and "1", and an empty text gives one empty part.
// The result therefore has at least one element, which makes front() and back() valid. The parts
// are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return parts;
        text.remove_prefix(end + 1);
    }
}

// Addresses on this computer or the local network, where plain http is allowed.
bool is_local_host(const platform::Url& url) {
    if (url.host_kind == platform::HostKind::Ipv4) {
        auto parts = split(url.host, '.');
        if (parts.size() != 4)
            return false;
        int first = std::atoi(std::string(parts[0]).c_str());
        int second = std::atoi(std::string(parts[1]).c_str());
        return first == 10 || first == 127 || (first == 169 && second == 254) ||
               (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
    }
    if (url.host_kind == platform::HostKind::Ipv6) {
        if (url.host == "::1")
            return true;
        // Unique-local addresses, fc00::/7: the first group's top seven bits are 1111110.
        const std::string_view first = std::string_view(url.host).substr(0, url.host.find(':'));
        // An address that starts with "::" has an empty first group and cannot lie in fc00::/7.
        if (first.empty() || first.size() > 4)
            return false;
        unsigned value = 0;
        for (char digit : first) {
            const int digit_value = platform::hex_digit_value(digit);
            if (digit_value < 0)
                return false;
            value = value * 16 + static_cast<unsigned>(digit_value);
        }
        // The mask keeps the top seven of the group's 16 bits: fd12 becomes fc00 and matches,
        // while fe80 becomes fe00 and does not.
        return (value & 0xFE00u) == 0xFC00u;
    }
    if (url.host_kind == platform::HostKind::Name)
        return url.host == "localhost" || url.host.ends_with(".local");
    return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    return std::nullopt;
}

Result<Settings> validate_custom(Settings cleaned, std::string_view given) {
    auto url = platform::parse_url(platform::trim_white_space(given));
    if (!url.ok() || url->host_kind == platform::HostKind::None || url->host.empty())
        return fail("Enter the server's address, such as https://api.groq.com/openai/v1");
    if (url->scheme != "http" && url->scheme != "https")
        return fail("The address must start with https://");
    if (url->scheme == "http" && !is_local_host(url.value()))
        return fail(
            "Use an https:// address (plain http is only allowed on this computer or your local "
            "network).");
    // The rebuild below uses only scheme, host, port and path; these parts are refused because
    // they would otherwise vanish without a word.
    if (url->user || url->password || url->query || url->fragment)
        return fail("Enter only the base address, without a name, password or ?query.");
    // The parsed IPv6 host carries no brackets, and without them its colons could not be told from
    // the one before the port.
    std::string host =
        url->host_kind == platform::HostKind::Ipv6 ? "[" + url->host + "]" : url->host;
    std::string address = url->scheme + "://" + host;
    if (url->port && url->port != default_port(url->scheme))
        address += fmt::format(":{}", *url->port);
    address += url->path;
    cleaned.base_url = trailing_slashes_removed(address);
    return cleaned;
}

Result<Settings> validate_azure(Settings cleaned, std::string_view given) {
    std::string address(platform::trim_white_space(given));
    if (address.find("://") == std::string::npos)
        address = "https://" + address;
    auto url = platform::parse_url(address);
    const bool usable = [&] {
        if (!url.ok() || url->scheme != "https" || url->port ||
            url->host_kind != platform::HostKind::Name)
            return false;
        return std::any_of(
            std::begin(k_azure_domains), std::end(k_azure_domains), [&](std::string_view domain) {
                // The host must be longer than the domain, because the bare domain names no
                // resource.
                return url->host.size() > domain.size() && url->host.ends_with(domain);
            });
    }();
    if (!usable)
        return fail("Enter the resource's address, such as https://my-resource.openai.azure.com");
    if (cleaned.models.empty())
        return fail("Add the name of at least one deployment (Azure AI Foundry → Deployments).");
    cleaned.base_url = "https://" + url->host;
    return cleaned;
}

// Checks the form only, not whether the region exists: "us-east-1" has three parts,
// "us-gov-west-1" four.
bool is_aws_region(std::string_view region) {
    auto parts = split(region, '-');
    if (parts.size() != 3 && parts.size() != 4)
        return false;
    for (std::string_view part : parts) {
        // all_of is true for an empty part, so emptiness needs its own test.
        if (part.empty() || !all_of(part, is_lower_or_digit))
            return false;
    }
    return parts.front().size() == 2 && all_of(parts.back(), is_digit);
}

bool is_vertex_location(std::string_view location) {
    if (location == "global" || location == "us" || location == "eu")
        return true;
    auto parts = split(location, '-');
    if (parts.size() != 2 || parts[0].empty())
        return false;
    const bool letters =
        all_of(parts[0], [](char letter) { return letter >= 'a' && letter <= 'z'; });
    // The size test comes before back(), which an empty part would not allow. "europe-west4"
    // passes: letters, then at least two characters ending in a digit.
    return letters && parts[1].size() >= 2 && all_of(parts[1], is_lower_or_digit) &&
           is_digit(parts[1].back());
}

bool is_project_id(std::string_view project) {
    // The length test runs first, so front() is not reached for an empty text.
    return project.size() >= 6 && project.size() <= 30 && project.front() >= 'a' &&
           project.front() <= 'z' &&
           all_of(project, [](char letter) { return is_lower_or_digit(letter) || letter == '-'; });
}

}  // namespace

void to_json(Json& target, const Saved& saved) {
    target = Json::object();
    target["connection"] = saved.connection;
    target["models"] = saved.models;
}

Status check_key_text(std::string_view key, std::size_t longest) {
    // The order matters: the white space check expects valid UTF-8, so validity is tested before
    // it. The lengths count bytes, not characters.
    if (key.size() < 8 || key.size() > longest || !platform::is_valid_utf8(key) ||
        has_white_space_or_control(key))
        return fail("That doesn't look like an API key.");
    return ok();
}

Result<Settings> validate(Kind kind, const Settings& settings) {
    // Starts from empty settings and copies over only what the kind uses, so a value left from
    // another choice cannot slip into storage.
    Settings cleaned;
    if (is_built_in_keyed(kind) || kind == Kind::Hosted)
        return cleaned;

    for (const std::string& given : settings.models) {
        std::string name(platform::trim_white_space(platform::utf8_lossy(given)));
        if (name.empty())
            continue;
        TRY(check_model(kind, name));
        // Names are compared after trimming, so " a" and "a " count as one, and the first
        // occurrence keeps its place.
        if (std::find(cleaned.models.begin(), cleaned.models.end(), name) == cleaned.models.end())
            cleaned.models.push_back(std::move(name));
    }
    // Counted after blanks and repeats are gone: 60 entries with 15 repeats make 45 and pass.
    if (cleaned.models.size() > k_most_models)
        return fail("That's too many model names (50 at most).");

    switch (kind) {
        case Kind::Custom:
            return validate_custom(std::move(cleaned), settings.base_url);
        case Kind::Azure:
            return validate_azure(std::move(cleaned), settings.base_url);
        case Kind::Bedrock: {
            cleaned.region = std::string(platform::trim_white_space(settings.region));
            if (!is_aws_region(cleaned.region))
                return fail("Choose an AWS region, such as us-east-1.");
            if (settings.bedrock_auth != "apiKey" && settings.bedrock_auth != "accessKey")
                return fail("Choose how to sign in to AWS.");
            cleaned.bedrock_auth = settings.bedrock_auth;
            // The access key ID is taken over only for this way of signing in; with "apiKey" it
            // stays empty.
            if (cleaned.bedrock_auth == "accessKey") {
                cleaned.access_key_id =
                    std::string(platform::trim_white_space(settings.access_key_id));
                const std::string& id = cleaned.access_key_id;
                const bool usable =
                    id.size() >= 16 && id.size() <= 128 && all_of(id, [](char letter) {
                        // The cast is needed because isalnum is undefined for negative values,
                        // which a plain char may hold for non-ASCII bytes.
                        return std::isalnum(static_cast<unsigned char>(letter));
                    });
                if (!usable)
                    return fail("That doesn't look like an AWS access key ID (AKIA…).");
            }
            return cleaned;
        }
        case Kind::Vertex: {
            cleaned.region = std::string(platform::trim_white_space(settings.region));
            if (cleaned.region.empty())
                cleaned.region = "global";
            if (!is_vertex_location(cleaned.region))
                return fail(
                    "Choose a Vertex location: global, us, eu, or a region such as europe-west4.");
            cleaned.project_id = std::string(platform::trim_white_space(settings.project_id));
            if (!is_project_id(cleaned.project_id))
                return fail("That doesn't look like a Google Cloud project ID.");
            // Taken over without a check: save fills both from the key file or the stored
            // connection before it calls validate.
            cleaned.client_email = settings.client_email;
            cleaned.private_key_id = settings.private_key_id;
            return cleaned;
        }
        default:
            return cleaned;
    }
}

// Compares text exactly, so both sides must have been through validate; otherwise a trailing slash
// would look like a new address. The path counts too: changing /v1 to /v2 is another destination.
bool same_destination(const Connection& stored, const Connection& changed) {
    switch (changed.kind) {
        case Kind::Custom:
        case Kind::Azure:
            return stored.settings.base_url == changed.settings.base_url;
        case Kind::Bedrock:
            return stored.settings.region == changed.settings.region &&
                   stored.settings.bedrock_auth == changed.settings.bedrock_auth &&
                   stored.settings.access_key_id == changed.settings.access_key_id;
        // A Vertex key only signs the request to Google's token endpoint, so a new project or
        // region does not change where it is used.
        default:
            return true;
    }
}

Task<Result<Saved>> Cloud::save(Connection connection, std::optional<std::string> secret) {
    if (secret) {
        secret = std::string(platform::trim_white_space(platform::utf8_lossy(*secret)));
        // A blank secret counts as none given, which lets an existing connection be saved again
        // with its stored key.
        if (secret->empty())
            secret.reset();
    }
    if (connection.kind == Kind::Hosted)
        co_return fail("Hosted models come with your account: sign in on the Account page.");
    if (!m_stored_list_read)
        co_return Error(std::string(k_list_unread));

    if (is_built_in_keyed(connection.kind)) {
        // Only the kind of the given connection matters here; its id, name and settings are
        // ignored. built_in must know every kind that is_built_in_keyed accepts, as its result is
        // dereferenced directly.
        Connection built = *built_in(kind_name(connection.kind));
        if (!secret)
            co_return fail("Enter the API key.");
        CO_TRY(check_key_text(*secret, k_longest_built_in_key));
        auto list = list_models_with(built, secret);
        auto listed = co_await std::move(list);
        // A failed listing ends the save here, before the new key can replace the stored one.
        auto models = CO_TRY(std::move(listed));
        auto write = [built, key = *secret] { return write_secret(built, key); };
        auto written_task = m_runtime.blocking(std::move(write));
        auto written = co_await std::move(written_task);
        CO_TRY(std::move(written));
        co_return Saved{{std::move(built), true}, std::move(models)};
    }

    std::optional<Connection> stored;
    // An empty id means a new connection, which gets the kind's name, a hyphen and eight hex
    // digits from four random bytes.
    if (!connection.id.empty()) {
        auto found = CO_TRY(get(connection.id));
        if (found.kind != connection.kind)
            co_return fail("That connection is of another kind.");
        stored = std::move(found);
    } else {
        connection.id = fmt::format("{}-{}", kind_name(connection.kind),
                                    platform::hex_encode(platform::random_bytes(4)));
    }

    std::optional<std::string> new_key;
    // For Vertex the secret is the text of a whole key file. Only the key inside it is stored as
    // the secret; the email and key id always come from the same file, while its project is used
    // only when the field was left blank.
    if (connection.kind == Kind::Vertex && secret) {
        auto file = CO_TRY(gcp::parse_key_file(*secret));
        if (platform::trim_white_space(connection.settings.project_id).empty())
            connection.settings.project_id = file.project_id;
        connection.settings.client_email = file.client_email;
        connection.settings.private_key_id = file.private_key_id;
        new_key = platform::to_string(file.key);
    } else if (connection.kind == Kind::Vertex && stored) {
        // The stored key stays in use, so the identity that belongs to it replaces whatever the
        // caller sent.
        connection.settings.client_email = stored->settings.client_email;
        connection.settings.private_key_id = stored->settings.private_key_id;
    } else if (secret) {
        CO_TRY(check_key_text(*secret, k_longest_saved_key));
        new_key = secret;
    }

    // Must follow the Vertex merge, so that a project taken from the file is checked too, and
    // precede same_destination, which needs normalised settings.
    connection.settings = CO_TRY(validate(connection.kind, connection.settings));
    const std::string given_name = platform::utf8_lossy(connection.name);
    connection.name = std::string(
        platform::first_characters(platform::trim_white_space(given_name), k_longest_name));
    if (connection.name.empty())
        connection.name = std::string(label(connection.kind));

    // `key` is what the request uses, `new_key` what has to be written; they differ when the
    // stored key is reused.
    std::optional<std::string> key = new_key;
    if (!key && stored) {
        auto read = [copy = *stored] { return read_secret(copy); };
        auto read_task = m_runtime.blocking(std::move(read));
        key = co_await std::move(read_task);
        // Applies to a stored key only; a key entered just now may go to any valid address.
        if (key && !same_destination(*stored, connection))
            co_return fail(
                "The address changed, so enter the key again: a key is only sent to the address "
                "it was saved for.");
    }
    // A custom server may need no key, and prepare then sends no Authorization header.
    if (!key && connection.kind != Kind::Custom) {
        if (connection.kind == Kind::Vertex)
            co_return fail("Choose the service account's key file (.json).");
        co_return fail("Enter the key.");
    }

    // Vertex tokens are cached by connection id. Without this, the listing could succeed with a
    // token from the previous key and leave the new one untested.
    forget_token(connection.id);
    auto list = list_models_with(connection, key);
    auto listed = co_await std::move(list);
    auto models = CO_TRY(std::move(listed));

    // The key is written before the connection, so a failed write leaves the connection list
    // unchanged.
    if (new_key) {
        auto write = [connection, bytes = *new_key] { return write_secret(connection, bytes); };
        auto written_task = m_runtime.blocking(std::move(write));
        auto written = co_await std::move(written_task);
        CO_TRY(std::move(written));
    }
    upsert(connection);
    // True for a reused stored key as well, false only for a custom server without one.
    co_return Saved{{std::move(connection), key.has_value()}, std::move(models)};
}

}  // namespace talvoria::cloud
