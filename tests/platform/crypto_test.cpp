#include "platform/crypto.hpp"

#include <fstream>
#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/deleter.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::platform {
namespace {

const std::string_view k_448_bit_message =
    "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Crypto, Sha256MatchesPublishedVectors) {
    struct Case {
        std::string_view message, digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {k_448_bit_message, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(sha256_hex(test.message), test.digest);

        // The same digest fed one byte at a time, twice, shows that finishing starts over.
        Sha256 hasher;
        for (int round = 0; round < 2; ++round) {
            for (char character : test.message)
                hasher.update(std::string_view(&character, 1));
            EXPECT_EQ(hasher.finish_hex(), test.digest);
        }
    }
}

TEST(Crypto, Sha256OfAFileReadsItInPieces) {
    testing::TempFolder folder;
    // Larger than the read buffer, and not a multiple of it.
    std::string contents;
    while (contents.size() < 200 * 1024)
        contents += k_448_bit_message;
    std::ofstream(folder / "big.bin", std::ios::binary) << contents;
    std::ofstream(folder / "empty.bin", std::ios::binary);

    EXPECT_EQ(sha256_file_hex(folder / "big.bin").value(), sha256_hex(contents));
    EXPECT_EQ(sha256_file_hex(folder / "empty.bin").value(), sha256_hex(std::string_view()));

    auto missing = sha256_file_hex(folder / "missing.bin");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Could not read \"" + (folder / "missing.bin").string() +
                                           "\": No such file or directory");
    auto a_folder = sha256_file_hex(folder.path());
    ASSERT_FALSE(a_folder.ok());
    EXPECT_EQ(a_folder.error().message,
              "Could not read \"" + folder.path().string() + "\": Is a directory");
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
    struct Case {
        std::string key, data, mac;
    };
    std::string key_1_to_25;
    for (char value = 1; value <= 25; ++value)
        key_1_to_25 += value;
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key_1_to_25, std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(hex_encode(hmac_sha256(test.key, test.data)), test.mac) << test.data;
    }
    // Test case 5 publishes only the first 128 bits.
    EXPECT_EQ(
        hex_encode(hmac_sha256(std::string(20, '\x0c'), "Test With Truncation")).substr(0, 32),
        "a3b6167473100ee06e0c796c2955552b");
    EXPECT_EQ(hmac_sha256("", "").size(), 32u);
}

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;

std::string private_key_pem(EVP_PKEY* key) {
    BIO* sink = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(sink, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(sink, &data);
    std::string pem(data, length);
    BIO_free(sink);
    return pem;
}

bool verifies(EVP_PKEY* key, std::string_view message, const Bytes& signature) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool good = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                EVP_DigestVerify(context, signature.data(), signature.size(),
                                 reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
    EVP_MD_CTX_free(context);
    return good;
}

TEST(Crypto, RsaSha256SignsWithAPkcs8Key) {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    ASSERT_TRUE(key);
    std::string pem = private_key_pem(key.get());
    ASSERT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << pem.substr(0, 40);

    const std::string_view message = "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJ0ZXN0In0";
    auto signature = rsa_sha256_sign(pem, message);
    ASSERT_TRUE(signature.ok()) << signature.error().message;
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(verifies(key.get(), message, *signature));
    EXPECT_FALSE(verifies(key.get(), "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJ0ZXN1In0", *signature));
    // PKCS #1 v1.5 signatures are deterministic.
    EXPECT_EQ(rsa_sha256_sign(pem, message).value(), *signature);
}

TEST(Crypto, RsaSha256RefusesWhatIsNotAnRsaPrivateKey) {
    Key ec_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(ec_key);
    struct Case {
        std::string pem, message;
    };
    const Case cases[] = {
        {"", "The private key could not be read: it is not a PEM private key."},
        {"-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n",
         "The private key could not be read: it is not a PEM private key."},
        {private_key_pem(ec_key.get()), "The private key is not an RSA key."},
    };
    for (const auto& test : cases) {
        auto signature = rsa_sha256_sign(test.pem, "message");
        ASSERT_FALSE(signature.ok());
        EXPECT_EQ(signature.error().message, test.message);
    }
}

TEST(Crypto, RandomIdsAreTwentyFourHexDigitsAndDiffer) {
    std::set<std::string> seen;
    for (int round = 0; round < 100; ++round) {
        std::string id = random_id();
        EXPECT_EQ(id.size(), 24u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(random_bytes(0).size(), 0u);
    EXPECT_NE(random_bytes(32), random_bytes(32));
}

}  // namespace
}  // namespace talvoria::platform
