#include "cloud/gcp.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/url.hpp"

namespace talvoria::gcp {

namespace {

using Json = platform::Json;
using platform::Bytes;

// A member that is a string with at least one character.
const std::string* filled_string(const Json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string() ||
        found->get_ref<const std::string&>().empty())
        return nullptr;
    return &found->get_ref<const std::string&>();
}

// The DER bytes inside a PEM text: the lines that are not "-----" markers, joined. The Base64 must
// be canonical (padded, no stray bits), as the key file's own encoder wrote it.
std::optional<Bytes> pem_body(std::string_view pem) {
    std::string joined;
    for (std::size_t start = 0; start <= pem.size();) {
        std::size_t end = pem.find('\n', start);
        if (end == std::string_view::npos)
            end = pem.size();
        std::string_view line = pem.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.starts_with("-----"))
            joined += line;
        start = end + 1;
    }
    std::string_view body = platform::trim_ascii_space(joined);
    if (body.size() % 4 != 0)
        return std::nullopt;
    auto bytes = platform::base64_decode(body);
    if (!bytes.ok() || platform::base64_encode(bytes.value()) != body)
        return std::nullopt;
    return std::move(bytes).value();
}

// PKCS #8 DER bytes in the PEM form the signing layer reads.
std::string pem_of(const Bytes& key) {
    const std::string encoded = platform::base64_encode(key);
    std::string pem = "-----BEGIN PRIVATE KEY-----\n";
    for (std::size_t at = 0; at < encoded.size(); at += 64) {
        pem += encoded.substr(at, 64);
        pem += '\n';
    }
    pem += "-----END PRIVATE KEY-----\n";
    return pem;
}

std::string missing_member(std::string_view name) {
    return fmt::format("The key file has no \"{}\".", name);
}

}  // namespace

Result<KeyFile> parse_key_file(std::string_view text) {
    auto read = platform::parse_lenient(platform::trim_ascii_space(text));
    if (!read)
        return Error("That isn't a service account key file (.json).");
    Json file = std::move(*read);
    const bool service_account = file.is_object() && file.contains("type") &&
                                 file["type"].is_string() &&
                                 file["type"].get_ref<const std::string&>() == "service_account";
    if (!service_account) {
        return Error(
            "That file isn't a service account key (its \"type\" should be \"service_account\").");
    }

    const std::string* private_key = filled_string(file, "private_key");
    if (private_key == nullptr)
        return Error(missing_member("private_key"));
    auto key = pem_body(*private_key);
    // The key is tried the way it will be used: a signature that works now works later.
    bool usable = key.has_value();
    if (usable) {
        try {
            usable = platform::rsa_sha256_sign(pem_of(*key), std::string_view()).ok();
        } catch (const std::exception&) {
            usable = false;
        }
    }
    if (!usable)
        return Error("The key file's private key can't be read.");

    KeyFile parsed;
    for (auto [name, field] : {std::pair{"project_id", &parsed.project_id},
                               std::pair{"client_email", &parsed.client_email}}) {
        const std::string* value = filled_string(file, name);
        if (value == nullptr)
            return Error(missing_member(name));
        *field = *value;
    }
    if (const std::string* id = filled_string(file, "private_key_id"))
        parsed.private_key_id = *id;
    parsed.key = std::move(*key);
    return parsed;
}

Result<std::string> assertion(std::string_view client_email, std::string_view private_key_id,
                              const Bytes& key, std::int64_t time_seconds,
                              std::string_view audience) {
    const std::int64_t issued = std::max<std::int64_t>(0, time_seconds);
    const Json header = {{"alg", "RS256"}, {"kid", private_key_id}, {"typ", "JWT"}};
    const Json claims = {{"aud", audience},
                         {"exp", issued + 3600},
                         {"iat", issued},
                         {"iss", client_email},
                         {"scope", k_scope}};
    const std::string signing_input =
        fmt::format("{}.{}", platform::base64url_encode(header.dump()),
                    platform::base64url_encode(claims.dump()));
    Result<Bytes> signature = Error("");
    try {
        signature = platform::rsa_sha256_sign(pem_of(key), signing_input);
    } catch (const std::exception&) {
        return Error("Could not sign the Google sign-in request.");
    }
    if (!signature.ok())
        return Error("The saved Google key can't be read; add the key file again.");
    return fmt::format("{}.{}", signing_input, platform::base64url_encode(signature.value()));
}

std::string token_request(std::string_view assertion) {
    return platform::form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                  {"assertion", std::string(assertion)}});
}

}  // namespace talvoria::gcp
