#pragma once

// Private keys made for the tests (never read from anywhere), and the check of an RS256
// signature with the public half, as Google's token endpoint makes it.

#include <string>
#include <string_view>

namespace talvoria::testing {

// A 2048-bit RSA private key as PKCS #8 PEM ("-----BEGIN PRIVATE KEY-----"), made once per run.
const std::string& rsa_private_key_pem();

// An elliptic-curve private key as PKCS #8 PEM: a readable key that is not an RSA key.
std::string ec_private_key_pem();

// Whether `signature` is an RSASSA-PKCS1-v1_5 SHA-256 signature of `message` by the key of
// rsa_private_key_pem().
bool rs256_signature_is_valid(std::string_view message, std::string_view signature);

}  // namespace talvoria::testing
