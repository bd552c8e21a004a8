#pragma once

// Hashing, message authentication, signing and random bytes over OpenSSL. Failures of OpenSSL
// itself (out of memory, a broken installation) throw; bad input from outside is a Result.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/encoding.hpp"
#include "platform/result.hpp"

namespace talvoria::platform {

// A SHA-256 digest computed piece by piece, for data that arrives in parts (a download, a file).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes) { update(as_bytes(bytes)); }

    // The 32-byte digest. The hasher starts over afterwards.
    Bytes finish();
    std::string finish_hex() { return hex_encode(finish()); }

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// The SHA-256 digest of a file's contents, read in pieces so that large files need little
// memory. Blocking: call it on the blocking pool. Errors name the file. Larger pieces cost fewer
// system calls on files of many gigabytes; the default suits small files.
Result<std::string> sha256_file_hex(const std::filesystem::path& file,
                                    std::size_t piece_bytes = 64 * 1024);
// The same digest with the system's reason alone as the error ("Is a directory"), for callers
// that word their own sentence.
Result<std::string> sha256_of_file(const std::filesystem::path& file,
                                   std::size_t piece_bytes = 64 * 1024);
// The same for the rest of a file open for reading.
Result<std::string> sha256_of_file(int descriptor);

// The BLAKE2b-512 digest (64 bytes) of a file's contents and the SHA-256 digest of the same
// bytes, read once in pieces: a file that changes while it is read still gives two digests of one
// content. The system's reason alone is the error. Blocking: call it on the blocking pool.
struct FileDigests {
    Bytes blake2b512;
    std::string sha256_hex;
};
Result<FileDigests> blake2b512_and_sha256_of_file(const std::filesystem::path& file);

// Git's blob id of a file's contents (the SHA-1 of "blob {size}", a zero byte and the bytes) as
// 40 lower-case hexadecimal digits, with the system's reason alone as the error. Blocking: call it
// on the blocking pool.
Result<std::string> git_blob_id_of_file(const std::filesystem::path& file);

// Whether `signature` is a valid Ed25519 signature (64 bytes) of `message` under `public_key` (32
// bytes). Keys and signatures of any other length are simply not valid.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// HMAC-SHA256 (RFC 2104) of `message` under `key`: 32 bytes.
Bytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Bytes hmac_sha256(std::string_view key, std::string_view message);

// An RSASSA-PKCS1-v1_5 signature with SHA-256 (JWT "RS256") of `message`, made with an RSA
// private key in PEM form ("-----BEGIN PRIVATE KEY-----", PKCS #8, as in a Google service-account
// file). A key that is not a readable RSA private key is an error.
Result<Bytes> rsa_sha256_sign(std::string_view private_key_pem,
                              std::span<const std::uint8_t> message);
Result<Bytes> rsa_sha256_sign(std::string_view private_key_pem, std::string_view message);

// Bytes from OpenSSL's cryptographically secure generator (seeded by the operating system).
Bytes random_bytes(std::size_t count);

// A fresh identifier: 12 random bytes as 24 lower-case hexadecimal digits.
std::string random_id();

}  // namespace talvoria::platform
