// JSON text from outside (provider answers, servers' messages, request bodies): both parsers, the
// search for a member named twice, the split of an array into its elements' texts, and what the
// program then does with a parsed value: write it out again and read typed fields from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "platform/json.hpp"

namespace {

using namespace talvoria;
using platform::Json;

void use(const Json& value) {
    (void)value.dump(-1, ' ', false, Json::error_handler_t::replace);
    (void)platform::describe_json_value(value);
    Json copy = value;
    (void)(copy == value);
    (void)platform::read_json<std::vector<std::string>>(value);
    (void)platform::read_json<std::map<std::string, std::uint16_t>>(value);
    (void)platform::read_json<std::optional<std::int64_t>>(value);
    if (auto fields = platform::JsonFields::of(value, "Sample"); fields.ok()) {
        (void)fields->required<std::string>("name");
        (void)fields->optional<double>("size");
        (void)fields->optional<std::uint32_t>("count");
        (void)fields->optional<bool>("on");
    }
    (void)platform::find_text_member(value, "message");
}

}  // namespace

TALVORIA_FUZZ_TARGET(json) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = platform::parse_strict(text);
    if (strict.ok())
        use(strict.value());
    auto lenient = platform::parse_lenient(text);
    if (lenient) {
        use(*lenient);
        // Only text that parsed as an array is ever split.
        // Only text that parsed as an array is ever split, and each piece must parse on its own.
        if (lenient->is_array()) {
            const auto elements = platform::array_element_texts(text);
            if (elements.size() != lenient->size())
                std::abort();
            for (std::string_view element : elements) {
                if (!platform::parse_lenient(element))
                    std::abort();
            }
        }
    }
    (void)platform::repeated_member_within(text, "params");
    return 0;
}
