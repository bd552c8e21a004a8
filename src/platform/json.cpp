/*
 * Parses JSON text under a nesting limit and reads whole numbers out of parsed values with range
 * checks, wording the refusals for the reader. During a parse, a callback object follows the
 * parser's events and remembers what the finished value cannot show: that nesting went too deep,
 * or that a name came twice. The entry points therefore look at both the returned value and the
 * callback's state before they answer. Failures come back as an Error or an empty optional,
 * because the parser is told not to throw.
 */
#include "platform/json.hpp"

#include <cmath>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "platform/text.hpp"

namespace talvoria::platform {

namespace {

// For a number of the right kind that does not fit; json_type_error covers a value of the wrong
// kind.
std::string out_of_range(const Json& value, std::string_view type_label) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(value), type_label);
}

// Arrays and objects nested deeper than this make a text unreadable. Writing a value out, copying
// and comparing it go one call deeper for every level, so a few hundred kilobytes of brackets
// would otherwise run the stack out in whatever next touches the value.
constexpr int k_depth_limit = 128;

// Stops keeping values once the text nests too deep; the parse then counts as failed.
struct DepthWatch {
    bool too_deep = false;

    bool operator()(int depth, Json::parse_event_t, Json&) {
        // The depth is the number of containers open around the event, so a number inside 128
        // brackets passes and one inside 129 does not. The flag is never cleared, which makes
        // every later event of that parse refused too.
        if (depth > k_depth_limit)
            too_deep = true;
        return !too_deep;
    }
};

// Walks a text's objects and notes the first member that one of them names twice. `within`, when
// given, limits the search to the value of that member of the top-level object.
struct RepeatWatch {
    // A view, so the name it points at must outlive the parse.
    std::optional<std::string_view> within;
    std::optional<std::string> first;
    // One set of names per object still open, innermost last, so the same name in a parent and its
    // child is no repeat.
    std::vector<std::set<std::string>> open_objects;
    // Whether the parser is inside the value of `within`, and at which depth it began.
    bool inside = false;
    int inside_depth = 0;
    bool next_value_is_within = false;
    DepthWatch depth_watch;

    bool watching() const { return !within || inside; }

    bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        if (!depth_watch(depth, event, parsed))
            return false;
        // With `within` = "a", the text {"a":{"b":1,"b":2}} gives key "a" at depth 1, then an
        // object start at depth 1, which opens the search; both "b" keys follow at depth 2. A
        // plain value such as {"a":5} only clears the flag.
        if (within && !inside && next_value_is_within) {
            // The first event after the key starts the member's value.
            next_value_is_within = false;
            if (event == Event::object_start || event == Event::array_start) {
                inside = true;
                inside_depth = depth;
            }
        }
        switch (event) {
            case Event::object_start:
                open_objects.emplace_back();
                break;
            case Event::object_end:
            case Event::array_end:
                if (event == Event::object_end && !open_objects.empty())
                    open_objects.pop_back();
                // An end event carries the same depth as its start, so containers nested further
                // in do not end the search.
                if (inside && depth == inside_depth)
                    inside = false;
                break;
            case Event::key: {
                if (open_objects.empty())
                    break;
                const auto& key = parsed.get_ref<const std::string&>();
                if (within && !inside && depth == 1 && key == *within)
                    next_value_is_within = true;
                // Names are recorded outside the searched member too, but a repeat counts only
                // while watching, and later repeats never replace the first.
                if (!open_objects.back().insert(key).second && watching() && !first)
                    first = key;
                break;
            }
            default:
                break;
        }
        return true;
    }
};

}  // namespace

std::string describe_json_value(const Json& value) {
    using Type = Json::value_t;
    switch (value.type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Type::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Type::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Type::number_float: {
            double number = value.get<double>();
            std::string text = fmt::format("{}", number);
            // A whole number such as 5.0 formats as "5" and would read like an integer, so it
            // becomes "5.0"; "1e+20" and "inf" stay as they are.
            if (std::isfinite(number) && text.find_first_of(".eE") == std::string::npos)
                text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case Type::string:
            // The default error handler throws on invalid UTF-8; replacing the bad bytes lets a
            // message be made for any string.
            return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Type::array:
            return "sequence";
        case Type::object:
            return "map";
        default:
            return "a value";
    }
}

std::string json_type_error(std::string_view expected, const Json& value) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string json_missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string json_duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

Result<std::int64_t> read_json_int64(const Json& value) {
    // is_number_integer also holds for unsigned numbers, hence the second test. The parser stores
    // non-negative integers as unsigned, so a plain 5 takes the branch below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX))
            return Error(out_of_range(value, "i64"));
        return static_cast<std::int64_t>(number);
    }
    // A fraction is refused rather than cut off.
    return Error(json_type_error("i64", value));
}

Result<std::uint64_t> read_json_unsigned(const Json& value, std::uint64_t max,
                                         std::string_view type_label) {
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > max)
            return Error(out_of_range(value, type_label));
        return number;
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        // The sign is tested before the cast: -1 would turn into 18446744073709551615 and pass
        // when `max` is the full 64-bit range.
        if (number < 0 || static_cast<std::uint64_t>(number) > max)
            return Error(out_of_range(value, type_label));
        return static_cast<std::uint64_t>(number);
    }
    return Error(json_type_error(type_label, value));
}

Result<Json> parse_strict(std::string_view text, std::string_view not_json) {
    RepeatWatch watch;
    // The parser takes its callback by value; std::ref makes it fill this `watch` rather than a
    // copy whose findings would be lost.
    Json parsed = Json::parse(text, std::ref(watch), false);
    // A top-level value refused by the callback can come back as an ordinary null, so the flag is
    // tested besides is_discarded. This goes before the repeat check, so broken text reports
    // `not_json` even if a name was repeated earlier in it.
    if (parsed.is_discarded() || watch.depth_watch.too_deep)
        return Error(std::string(not_json));
    if (watch.first)
        return Error(json_duplicate_field(*watch.first));
    return parsed;
}

std::optional<Json> parse_lenient(std::string_view text) {
    DepthWatch watch;
    Json parsed = Json::parse(text, std::ref(watch), false);
    if (parsed.is_discarded() || watch.too_deep)
        return std::nullopt;
    return parsed;
}

std::optional<std::string> repeated_member_within(std::string_view text, std::string_view key) {
    RepeatWatch watch;
    watch.within = key;
    Json parsed = Json::parse(text, std::ref(watch), false);
    // Unreadable or too deeply nested text gives the same empty answer as text without a repeat.
    if (parsed.is_discarded() || watch.depth_watch.too_deep)
        return std::nullopt;
    return watch.first;
}

// The views point into `text` and are valid only as long as its characters are. For [1,
// {"a":[2,3]}, "x,]"] the result is 1, {"a":[2,3]} and "x,]", the last with its quotes.
std::vector<std::string_view> array_element_texts(std::string_view text) {
    std::vector<std::string_view> elements;
    std::size_t open = text.find('[');
    if (open == std::string_view::npos)
        return elements;
    // Counts brackets and braces open inside the outer array; valid JSON pairs them, so one
    // counter serves both.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t start = open + 1;
    auto add = [&](std::size_t end) {
        std::string_view element = trim_ascii_space(text.substr(start, end - start));
        // An empty array reaches its closing bracket with nothing collected and so yields no
        // element.
        if (!element.empty())
            elements.push_back(element);
    };
    for (std::size_t at = open + 1; at < text.size(); ++at) {
        const char character = text[at];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (character == '\\')
                escaped = true;
            else if (character == '"')
                in_string = false;
            continue;
        }
        if (character == '"') {
            in_string = true;
        } else if (character == '[' || character == '{') {
            ++depth;
        } else if (character == '}' || (character == ']' && depth > 0)) {
            --depth;
        } else if (character == ']') {
            add(at);
            break;
        } else if (character == ',' && depth == 0) {
            add(at);
            start = at + 1;
        }
    }
    return elements;
}

const Json* find_member(const Json& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    // The pointer leads into the object's own storage, so adding or erasing members can invalidate
    // it.
    return found == value.end() ? nullptr : &*found;
}

const Json* find_text_member(const Json& value, std::string_view key) {
    const Json* found = find_member(value, key);
    return found != nullptr && found->is_string() ? found : nullptr;
}

Result<JsonFields> JsonFields::of(const Json& value, std::string_view record) {
    if (!value.is_object()) {
        return Error(record.empty() ? json_type_error("a map", value)
                                    : json_type_error(fmt::format("struct {}", record), value));
    }
    // Only the address of `value` is kept, so it must outlive the returned fields.
    return JsonFields(value);
}

}  // namespace talvoria::platform
