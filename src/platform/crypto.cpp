#include "platform/crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "platform/deleter.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace talvoria::platform {

namespace {

// Describes the most recent OpenSSL failure of this thread and empties its error queue, so the
// failure cannot be mistaken later for one of libcurl's TLS errors on the same thread.
std::string take_openssl_error() {
    unsigned long code = ERR_get_error();
    std::string text = code == 0 ? "unknown error" : ERR_reason_error_string(code) ?: "error";
    ERR_clear_error();
    return text;
}

[[noreturn]] void throw_openssl_failure(std::string_view operation) {
    throw std::runtime_error(
        fmt::format("OpenSSL could not {}: {}", operation, take_openssl_error()));
}

using MdContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

}  // namespace

struct Sha256::State {
    MdContext context;
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    m_state->context.reset(EVP_MD_CTX_new());
    if (!m_state->context)
        throw_openssl_failure("create a hash context");
    if (EVP_DigestInit_ex(m_state->context.get(), EVP_sha256(), nullptr) != 1) {
        throw_openssl_failure("start a SHA-256 digest");
    }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(m_state->context.get(), bytes.data(), bytes.size()) != 1) {
        throw_openssl_failure("update a SHA-256 digest");
    }
}

Bytes Sha256::finish() {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_state->context.get(), digest.data(), &length) != 1 ||
        EVP_DigestInit_ex(m_state->context.get(), EVP_sha256(), nullptr) != 1) {
        throw_openssl_failure("finish a SHA-256 digest");
    }
    digest.resize(length);
    return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(as_bytes(bytes));
}

namespace {

// Hands `file`'s contents to `take` in pieces of `piece_bytes`, with the system's reason alone as
// the error, so that files of any size are digested in little memory.
template <typename Take>
Status read_in_pieces(int descriptor, std::size_t piece_bytes, Take take) {
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(piece_bytes, 1));
    for (;;) {
        ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return Error(describe_errno(errno));
        if (count == 0)
            return ok();
        take(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
    }
}

template <typename Take>
Status read_in_pieces(const std::filesystem::path& file, std::size_t piece_bytes, Take take) {
    FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor.valid())
        return Error(describe_errno(errno));
    return read_in_pieces(descriptor.get(), piece_bytes, std::move(take));
}

}  // namespace

Result<std::string> sha256_of_file(const std::filesystem::path& file, std::size_t piece_bytes) {
    Sha256 hasher;
    auto read = read_in_pieces(file, piece_bytes, [&](auto piece) { hasher.update(piece); });
    if (!read.ok())
        return std::move(read).error();
    return hasher.finish_hex();
}

Result<std::string> sha256_of_file(int descriptor) {
    Sha256 hasher;
    auto read = read_in_pieces(descriptor, 64 * 1024, [&](auto piece) { hasher.update(piece); });
    if (!read.ok())
        return std::move(read).error();
    return hasher.finish_hex();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& file, std::size_t piece_bytes) {
    auto digest = sha256_of_file(file, piece_bytes);
    if (!digest.ok())
        return fail("Could not read \"{}\": {}", file.string(), digest.error().message);
    return digest;
}

Result<FileDigests> blake2b512_and_sha256_of_file(const std::filesystem::path& file) {
    MdContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1)
        throw_openssl_failure("start a BLAKE2b-512 digest");
    Sha256 sha256;
    auto read = read_in_pieces(file, 1 << 20, [&](auto piece) {
        if (EVP_DigestUpdate(context.get(), piece.data(), piece.size()) != 1)
            throw_openssl_failure("update a BLAKE2b-512 digest");
        sha256.update(piece);
    });
    if (!read.ok())
        return std::move(read).error();
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        throw_openssl_failure("finish a BLAKE2b-512 digest");
    digest.resize(length);
    return FileDigests{std::move(digest), sha256.finish_hex()};
}

Result<std::string> git_blob_id_of_file(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error)
        return Error(error.message());
    MdContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
        throw_openssl_failure("start a SHA-1 digest");
    // Git names a file's contents by the SHA-1 of a header ("blob", the size, a zero byte) and
    // the bytes.
    const std::string header = "blob " + std::to_string(size) + '\0';
    if (EVP_DigestUpdate(context.get(), header.data(), header.size()) != 1)
        throw_openssl_failure("update a SHA-1 digest");
    auto read = read_in_pieces(file, 1 << 20, [&](auto piece) {
        if (EVP_DigestUpdate(context.get(), piece.data(), piece.size()) != 1)
            throw_openssl_failure("update a SHA-1 digest");
    });
    if (!read.ok())
        return std::move(read).error();
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        throw_openssl_failure("finish a SHA-1 digest");
    digest.resize(length);
    return hex_encode(digest);
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    if (public_key.size() != 32 || signature.size() != 64)
        return false;
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key)
        return false;
    MdContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw_openssl_failure("start an Ed25519 check");
    const int verified = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                          message.data(), message.size());
    // A failed check leaves its reason on the error queue; it is an answer, not a fault.
    ERR_clear_error();
    return verified == 1;
}

Bytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    // OpenSSL refuses a null key pointer even with a zero length, and an empty key is valid.
    static constexpr std::uint8_t k_empty = 0;
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (key.size() > INT_MAX ||
        HMAC(EVP_sha256(), key.empty() ? &k_empty : key.data(), static_cast<int>(key.size()),
             message.data(), message.size(), digest.data(), &length) == nullptr) {
        throw_openssl_failure("compute an HMAC-SHA256");
    }
    digest.resize(length);
    return digest;
}

Bytes hmac_sha256(std::string_view key, std::string_view message) {
    return hmac_sha256(as_bytes(key), as_bytes(message));
}

Result<Bytes> rsa_sha256_sign(std::string_view private_key_pem,
                              std::span<const std::uint8_t> message) {
    Owned<BIO, BIO_free> source(
        BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
    if (!source)
        throw_openssl_failure("read a key");
    // A key protected by a passphrase is refused rather than letting OpenSSL ask for the
    // passphrase on a terminal.
    auto no_passphrase = [](char*, int, int, void*) -> int { return -1; };
    Owned<EVP_PKEY, EVP_PKEY_free> key(
        PEM_read_bio_PrivateKey(source.get(), nullptr, no_passphrase, nullptr));
    if (!key) {
        ERR_clear_error();
        return fail("The private key could not be read: it is not a PEM private key.");
    }
    if (!EVP_PKEY_is_a(key.get(), "RSA")) {
        return fail("The private key is not an RSA key.");
    }

    MdContext context(EVP_MD_CTX_new());
    if (!context)
        throw_openssl_failure("create a signing context");
    std::size_t length = 0;
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
        throw_openssl_failure("prepare an RSA signature");
    }
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
        1) {
        throw_openssl_failure("make an RSA signature");
    }
    signature.resize(length);
    return signature;
}

Result<Bytes> rsa_sha256_sign(std::string_view private_key_pem, std::string_view message) {
    return rsa_sha256_sign(private_key_pem, as_bytes(message));
}

Bytes random_bytes(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t offset = 0; offset < count;) {
        int piece = static_cast<int>(std::min<std::size_t>(count - offset, INT_MAX));
        if (RAND_bytes(bytes.data() + offset, piece) != 1) {
            throw_openssl_failure("produce random bytes");
        }
        offset += piece;
    }
    return bytes;
}

std::string random_id() {
    return hex_encode(random_bytes(12));
}

}  // namespace talvoria::platform
