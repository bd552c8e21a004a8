#include "platform/json.hpp"

#include <set>
#include <vector>

#include <fmt/core.h>

namespace talvoria::platform {

namespace {

// nlohmann prefixes every message with its exception kind and number; the texts below use the
// same prefixes so that our own checks read like the reader's.
constexpr std::string_view k_type_error = "[json.exception.type_error.302] ";
constexpr std::string_view k_out_of_range_key = "[json.exception.out_of_range.403] ";
constexpr std::string_view k_number_overflow = "[json.exception.out_of_range.406] ";

std::string integer_expected(const Json& value) {
    // nlohmann would silently cut the fraction off; an integer parameter refuses it instead.
    if (value.is_number_float())
        return fmt::format("{}type must be integer, but is float", k_type_error);
    return json_type_error("number", value);
}

std::string overflow(const Json& value, std::string_view type_label) {
    return fmt::format("{}number overflow: {} does not fit in {}", k_number_overflow, value.dump(),
                       type_label);
}

}  // namespace

std::string json_type_error(std::string_view expected, const Json& value) {
    return fmt::format("{}type must be {}, but is {}", k_type_error, expected, value.type_name());
}

std::string json_missing_key(std::string_view key) {
    return fmt::format("{}key '{}' not found", k_out_of_range_key, key);
}

Result<std::int64_t> read_json_int64(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX))
            return Error(overflow(value, "int64"));
        return static_cast<std::int64_t>(number);
    }
    return Error(integer_expected(value));
}

Result<std::uint64_t> read_json_unsigned(const Json& value, std::uint64_t max,
                                         std::string_view type_label) {
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > max)
            return Error(overflow(value, type_label));
        return number;
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < 0 || static_cast<std::uint64_t>(number) > max) {
            return Error(overflow(value, type_label));
        }
        return static_cast<std::uint64_t>(number);
    }
    return Error(integer_expected(value));
}

RepeatedKeys parse_noting_repeated_keys(std::string_view text) {
    using Ordered = nlohmann::ordered_json;
    RepeatedKeys found;
    std::vector<std::set<std::string>> open_objects;
    std::ptrdiff_t element = -1;
    auto watch = [&](int depth, Ordered::parse_event_t event, Ordered& parsed) {
        const bool starts_element = depth == 1 && (event == Ordered::parse_event_t::object_start ||
                                                   event == Ordered::parse_event_t::array_start ||
                                                   event == Ordered::parse_event_t::value);
        if (starts_element)
            ++element;
        if (event == Ordered::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == Ordered::parse_event_t::object_end) {
            if (!open_objects.empty())
                open_objects.pop_back();
        } else if (event == Ordered::parse_event_t::key && !open_objects.empty()) {
            std::string key = parsed.get<std::string>();
            if (!open_objects.back().insert(key).second) {
                if (!found.first)
                    found.first = key;
                if (element >= 0)
                    found.in_element.try_emplace(static_cast<std::size_t>(element), key);
            }
        }
        return true;
    };
    found.value = Ordered::parse(text, watch, false);
    // Element counting only means something inside a top-level array.
    if (!found.value.is_array())
        found.in_element.clear();
    return found;
}

}  // namespace talvoria::platform
