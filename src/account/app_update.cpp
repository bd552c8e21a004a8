/*
 * Decides three things for an update download: which chunks deserve a progress message, how large
 * the response says it is, and whether the finished file carries a valid minisign signature. The
 * signature check parses the key file and the signature file into fixed-size byte blocks, compares
 * their key ids, then verifies two Ed25519 signatures: one over the file or its digest, one over
 * the first signature plus the trusted comment. Only when both hold does it answer the file's
 * SHA-256. Input that cannot be parsed ends as Unusable; a file that cannot be read, or a failed
 * comparison, ends as Mismatch.
 */
#include "account/app_update.hpp"

#include <algorithm>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace talvoria::app_update {

namespace {

constexpr std::size_t k_key_id_size = 8;
constexpr std::size_t k_public_key_size = 32;
constexpr std::size_t k_signature_size = 64;

// The lines of a small text file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
    // "b": a final line end adds no empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The second line of a minisign file, decoded: the algorithm, the key id and the payload.
std::optional<platform::Bytes> decoded_line(std::string_view line, std::size_t size) {
    auto bytes = platform::base64_decode(platform::trim_ascii_space(line));
    // The exact size is required so that callers can index fixed offsets without further checks: 2
    // + 8 + 32 = 42 bytes for a key, 2 + 8 + 64 = 74 for a signature line.
    if (!bytes.ok() || bytes.value().size() != size)
        return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace

void to_json(platform::Json& json, const UpdateProgress& progress) {
    json = platform::Json::object();
    json["done"] = progress.done;
    json["total"] = progress.total;
}

std::optional<UpdateProgress> ProgressCounter::add(std::uint64_t bytes) {
    m_done += bytes;
    if (m_total) {
        // The floor of 1 avoids dividing by zero when the announced size is 0. With a total of
        // 1000, a first chunk of 4 bytes gives 0 and is sent, a second one still gives 0 and is
        // not, and reaching 10 bytes gives 1 and is sent.
        const auto percent = m_done * 100 / std::max<std::uint64_t>(*m_total, 1);
        if (m_last_percent == percent)
            return std::nullopt;
        m_last_percent = percent;
    } else {
        m_last_percent.reset();
    }
    return current();
}

std::optional<std::uint64_t> content_length(std::optional<std::string_view> header) {
    // Nineteen digits at most stay below 2^64, so the sum below cannot overflow; a twenty-digit
    // number could.
    if (!header || header->empty() || header->size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *header) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

Result<std::string, SignatureProblem> verify_signature(std::string_view public_key_file_base64,
                                                       std::string_view signature,
                                                       const std::filesystem::path& file) {
    // The key: a minisign public-key file, "untrusted comment: …" and the Base64 of "Ed", the key
    // id and the Ed25519 key.
    auto key_file = platform::base64_decode(platform::trim_ascii_space(public_key_file_base64));
    if (!key_file.ok())
        return SignatureProblem::Unusable;
    // A named copy, because key_lines and the views in it refer to its characters.
    const std::string key_text(key_file.value().begin(), key_file.value().end());
    const auto key_lines = lines_of(key_text);
    if (key_lines.size() < 2)
        return SignatureProblem::Unusable;
    auto key = decoded_line(key_lines[1], 2 + k_key_id_size + k_public_key_size);
    if (!key || (*key)[0] != 'E' || (*key)[1] != 'd')
        return SignatureProblem::Unusable;
    const std::span<const std::uint8_t> key_id(key->data() + 2, k_key_id_size);
    const std::span<const std::uint8_t> public_key(key->data() + 2 + k_key_id_size,
                                                   k_public_key_size);

    // The signature file: an untrusted comment, the signature line, "trusted comment: …" and the
    // global signature over the signature and the trusted comment.
    const auto lines = lines_of(signature);
    constexpr std::string_view k_trusted = "trusted comment: ";
    if (lines.size() < 4 || !lines[2].starts_with(k_trusted))
        return SignatureProblem::Unusable;
    auto signed_line = decoded_line(lines[1], 2 + k_key_id_size + k_signature_size);
    auto global = decoded_line(lines[3], k_signature_size);
    if (!signed_line || !global)
        return SignatureProblem::Unusable;
    // "ED" signs the BLAKE2b-512 digest of the file, "Ed" the file's bytes themselves; this picks
    // the message built below.
    const bool hashed = (*signed_line)[0] == 'E' && (*signed_line)[1] == 'D';
    const bool plain = (*signed_line)[0] == 'E' && (*signed_line)[1] == 'd';
    if (!hashed && !plain)
        return SignatureProblem::Unusable;
    // A signature made with another key is told apart by its id before the file is read.
    if (!std::equal(key_id.begin(), key_id.end(), signed_line->begin() + 2))
        return SignatureProblem::Mismatch;
    const std::span<const std::uint8_t> file_signature(signed_line->data() + 2 + k_key_id_size,
                                                       k_signature_size);

    platform::Bytes message;
    std::string sha256;
    if (hashed) {
        // Both digests come from one pass over the file, so the SHA-256 describes the same bytes
        // that the signature is checked against.
        auto digests = platform::blake2b512_and_sha256_of_file(file);
        if (!digests.ok())
            return SignatureProblem::Mismatch;
        message = std::move(digests->blake2b512);
        sha256 = std::move(digests->sha256_hex);
    } else {
        auto contents = platform::read_whole_file(file);
        if (!contents.ok())
            return SignatureProblem::Mismatch;
        // The plain form needs the whole file in memory; hashing this buffer instead of reading
        // again keeps the digest tied to the verified bytes.
        message.assign(contents.value().begin(), contents.value().end());
        sha256 = platform::sha256_hex(std::span<const std::uint8_t>(message));
    }
    if (!platform::ed25519_verify(public_key, message, file_signature))
        return SignatureProblem::Mismatch;

    // The global signature covers the 64 raw signature bytes followed by the trusted comment's
    // text, without its prefix or line end.
    platform::Bytes comment(file_signature.begin(), file_signature.end());
    const auto trusted = lines[2].substr(k_trusted.size());
    comment.insert(comment.end(), trusted.begin(), trusted.end());
    if (!platform::ed25519_verify(public_key, comment, *global))
        return SignatureProblem::Mismatch;
    return sha256;
}

}  // namespace talvoria::app_update
