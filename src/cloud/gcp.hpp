#pragma once

// Google service accounts for Vertex AI: reading a service-account key file, and the signed
// JSON Web Token (RS256) that is exchanged for a short-lived access token at Google's OAuth 2.0
// token endpoint (the JWT-bearer grant).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/encoding.hpp"
#include "platform/result.hpp"

namespace talvoria::gcp {

// Google's OAuth 2.0 token endpoint: where the token is requested and the signed token's audience.
inline constexpr std::string_view k_token_endpoint = "https://oauth2.googleapis.com/token";
// The scope asked for: the whole Cloud Platform.
inline constexpr std::string_view k_scope = "https://www.googleapis.com/auth/cloud-platform";

// A service-account key file as read once, when the connection is saved.
struct KeyFile {
    std::string project_id;
    std::string client_email;
    std::string private_key_id;  // empty when the file has none
    platform::Bytes key;         // the RSA private key, PKCS #8 DER
};

// Reads and checks the text of a key file; its failures are the user's sentences.
Result<KeyFile> parse_key_file(std::string_view text);

// The signed token asking `audience` (the token endpoint) for an access token of the account.
// `time_seconds` is the current time since 1970-01-01 UTC (earlier times count as 0).
Result<std::string> assertion(std::string_view client_email, std::string_view private_key_id,
                              const platform::Bytes& key, std::int64_t time_seconds,
                              std::string_view audience = k_token_endpoint);

// The form-encoded body of the token request for a signed token.
std::string token_request(std::string_view assertion);

}  // namespace talvoria::gcp
