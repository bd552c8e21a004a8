/*
 * Turns percent-escaped text back into readable UTF-8.
 */
#include "commands/documents.hpp"

#include "platform/encoding.hpp"

namespace talvoria::commands::documents {

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Both digits must lie inside the text, so a final "%4" stays as it is.
        if (text[index] == '%' && index + 2 < text.size()) {
            int high = platform::hex_digit_value(text[index + 1]);
            int low = platform::hex_digit_value(text[index + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high << 4 | low);
                index += 2;
                continue;
            }
        }
        bytes += text[index];
    }
    // Decoded only now because one character can span several escapes: "%C3%A9" is one "é".
    return platform::utf8_lossy(bytes);
}

}  // namespace talvoria::commands::documents
