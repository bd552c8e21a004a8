// Text files as users attach them: the file read whole as an attachment (the binary check, the
// repair of broken UTF-8, line ends, the cut to the text limit), and the decoders of the other
// encodings that the document readers meet (Windows-1252, UTF-16, base64, hexadecimal). Every
// text they give must be UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include <unistd.h>

#include "documents/attachments.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"

namespace {

using namespace talvoria;

void require_utf8(std::string_view text) {
    if (!platform::is_valid_utf8(text))
        std::abort();
}

// The file every input is written to, in a folder of this process's own made once.
const std::filesystem::path& input_file() {
    static const std::filesystem::path file = [] {
        auto folder = std::filesystem::temp_directory_path() /
                      ("talvoria-fuzz-plain-text-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        return folder / "attached.txt";
    }();
    return file;
}

}  // namespace

TALVORIA_FUZZ_TARGET(plain_text) {
    std::span<const std::uint8_t> bytes(data, size);
    std::string_view text(reinterpret_cast<const char*>(data), size);

    {
        std::ofstream out(input_file(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    auto attachment = attachments::read(input_file());
    if (attachment.text)
        require_utf8(*attachment.text);
    if (auto plain = attachments::plain_text(bytes))
        require_utf8(*plain);

    auto repaired = platform::utf8_lossy(text);
    require_utf8(repaired);
    if (platform::is_valid_utf8(text) && repaired != text)
        std::abort();
    (void)platform::count_characters(repaired);
    (void)platform::first_characters(repaired, size / 2);
    (void)platform::last_whole_characters(text, size / 2);
    (void)platform::incomplete_tail(text);

    std::string decoded;
    platform::append_windows_1252(decoded, bytes);
    require_utf8(decoded);
    decoded.clear();
    platform::append_utf16le(decoded, bytes);
    require_utf8(decoded);
    decoded.clear();
    platform::append_utf16be(decoded, bytes);
    require_utf8(decoded);

    if (auto binary = platform::base64_decode(text)) {
        if (platform::base64_decode(platform::base64_encode(*binary)).value() != *binary)
            std::abort();
    }
    (void)platform::base64url_decode(text);
    if (auto binary = platform::hex_decode(text)) {
        if (platform::hex_decode(platform::hex_encode(*binary)).value() != *binary)
            std::abort();
    }
    return 0;
}
