#include "support/test_keys.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/deleter.hpp"

namespace talvoria::testing {

namespace {

using Pkey = platform::Owned<EVP_PKEY, EVP_PKEY_free>;

std::string pkcs8_pem(EVP_PKEY* key) {
    platform::Owned<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
    if (!out ||
        PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("could not write a test key");
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

EVP_PKEY* rsa_key() {
    static Pkey key(EVP_RSA_gen(2048));
    if (!key)
        throw std::runtime_error("could not make a test RSA key");
    return key.get();
}

}  // namespace

const std::string& rsa_private_key_pem() {
    static const std::string pem = pkcs8_pem(rsa_key());
    return pem;
}

std::string ec_private_key_pem() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key)
        throw std::runtime_error("could not make a test EC key");
    return pkcs8_pem(key.get());
}

bool rs256_signature_is_valid(std::string_view message, std::string_view signature) {
    platform::Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, rsa_key()) != 1)
        throw std::runtime_error("could not set up a signature check");
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace talvoria::testing
