/*
 * Checks the download's progress thinning, the parsing of its length header and the signature
 * check over a package file. The progress part feeds chunk sizes to a counter and looks at the
 * totals it reports. The signature part signs a real file in a temporary folder, then varies the
 * key, the signature text or the file on disk, one at a time, and looks at which problem comes
 * back.
 */
#include "account/app_update.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/crypto.hpp"
#include "support/temp_folder.hpp"
#include "support/update_stand_in.hpp"

namespace talvoria::app_update {
namespace {

std::vector<std::uint64_t> sent(std::optional<std::uint64_t> total,
                                const std::vector<std::uint64_t>& chunks) {
    ProgressCounter counter(total);
    std::vector<std::uint64_t> done;
    for (auto chunk : chunks) {
        if (auto message = counter.add(chunk))
            done.push_back(message->done);
    }
    return done;
}

TEST(UpdateProgress, IsThinnedToWholePercentsWhenTheSizeIsKnown) {
    EXPECT_EQ(sent(std::nullopt, {5, 5, 5}), (std::vector<std::uint64_t>{5, 10, 15}));
    // A size of 0 divides by 1: every byte is a new "percentage".
    EXPECT_EQ(sent(0, {1, 1}), (std::vector<std::uint64_t>{1, 2}));
    // 101 and not 100, because the first byte reports 0 percent and each whole percent up to 100
    // follows once.
    EXPECT_EQ(sent(1000, std::vector<std::uint64_t>(1000, 1)).size(), 101u);
    // 4 bytes report 0 percent, 8 are still 0 percent and stay silent, 10 reach 1 percent and 1000
    // reach 100.
    EXPECT_EQ(sent(1000, {4, 4, 2, 990}), (std::vector<std::uint64_t>{4, 10, 1000}));
    EXPECT_EQ(platform::Json(UpdateProgress{7, std::nullopt}).dump(), R"({"done":7,"total":null})");

    const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> lengths[] = {
        {"1200", 1200},       {"0", 0},
        {"", std::nullopt},   {"12a", std::nullopt},
        {"-1", std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& [header, expected] : lengths)
        EXPECT_EQ(content_length(header), expected) << header.value_or("(none)");
}

class Signatures : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(package, std::ios::binary) << "a package's bytes\n"; }

    // Each call overwrites the same signature file, so the text is returned and earlier signatures
    // stay usable after a later call.
    std::string signature_of(const testing::SigningKey& key, bool legacy = false) {
        testing::sign_file(key, package, folder / "package.minisig", legacy);
        std::ifstream input(folder / "package.minisig");
        std::stringstream text;
        text << input.rdbuf();
        return text.str();
    }

    // Turns success into an empty optional, so comparing with nullopt means the signature passed.
    std::optional<SignatureProblem> check(std::string_view public_key, std::string_view signature) {
        auto checked = verify_signature(public_key, signature, package);
        return checked.ok() ? std::nullopt : std::optional(checked.error());
    }

    testing::TempFolder folder;
    std::filesystem::path package = folder / "package.deb";
    testing::SigningKey key = testing::make_signing_key(folder.path(), "release");
};

TEST_F(Signatures, OnlyTheBuildsKeyOverTheseBytesPasses) {
    const auto prehashed = signature_of(key);
    const auto legacy = signature_of(key, true);
    EXPECT_EQ(check(key.public_key, prehashed), std::nullopt);
    EXPECT_EQ(check(key.public_key, legacy), std::nullopt);
    // Either form answers the digest of the bytes it checked, which the install holds to.
    for (const auto& signature : {prehashed, legacy}) {
        EXPECT_EQ(verify_signature(key.public_key, signature, package).value(),
                  platform::sha256_hex(std::string_view("a package's bytes\n")));
    }

    const auto other = testing::make_signing_key(folder.path(), "other");
    EXPECT_EQ(check(other.public_key, prehashed), SignatureProblem::Mismatch);
    EXPECT_EQ(check(key.public_key, signature_of(other)), SignatureProblem::Mismatch);

    // Only the comment inside the signature changes, by one digit of equal length, while the
    // package stays as signed. The mismatch shows that the comment is covered too.
    auto changed_comment = prehashed;
    changed_comment.replace(changed_comment.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_EQ(check(key.public_key, changed_comment), SignatureProblem::Mismatch);

    // One byte differs and the length stays the same. The file keeps these bytes, so checks that
    // need the signed package must come before this line.
    std::ofstream(package, std::ios::binary) << "a package's bytez\n";
    EXPECT_EQ(check(key.public_key, prehashed), SignatureProblem::Mismatch);
    EXPECT_EQ(check(key.public_key, legacy), SignatureProblem::Mismatch);

    EXPECT_EQ(check(key.public_key, "not a signature"), SignatureProblem::Unusable);
    EXPECT_EQ(check("", prehashed), SignatureProblem::Unusable);
}

}  // namespace
}  // namespace talvoria::app_update
