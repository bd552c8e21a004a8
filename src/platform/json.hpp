#pragma once

// JSON for the whole program: one insertion-ordered value type, so that a record written member by
// member reaches the page in that order, and typed reading with the JSON reader's own wording
// ("invalid type: string \"5\", expected u16", "missing field `height`", "duplicate field `id`").
//
// Supported types: std::string, bool, std::int64_t, std::uint16_t, std::uint32_t, std::uint64_t,
// double, Json (any value, unchanged), std::vector<T>, std::map<std::string, T>, std::optional<T>
// (null reads as not given) and records. A record type is read by a function found by
// argument-dependent lookup (enumerations the same way),
//
//     Result<Bounds> read_record(const Json& value, std::type_identity<Bounds>);
//
// usually written field by field with JsonFields. nlohmann's NLOHMANN_DEFINE_TYPE_* macros only
// know its sorted `json` type and are not used.
//
// Text from outside is parsed with parse_strict, which refuses an object naming a member twice
// (the parsed value could keep only one of the two), or parse_lenient where the text's owner
// allows anything.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_object.hpp"
#include "platform/result.hpp"

namespace talvoria::platform {

// Members keep their written order and are found by name in constant time (JsonObject).
using Json = nlohmann::basic_json<JsonObject>;

// ---- the reader's messages ----------------------------------------------------------------------

// How a message names a value it did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

// "invalid type: {the value}, expected {expected}", `expected` being the reader's words for the
// wanted type ("a string", "a boolean", "f64", "i64", "u16", "a sequence", "a map",
// "struct Bounds").
std::string json_type_error(std::string_view expected, const Json& value);

// "missing field `{key}`".
std::string json_missing_field(std::string_view key);

// "duplicate field `{key}`".
std::string json_duplicate_field(std::string_view key);

Result<std::int64_t> read_json_int64(const Json& value);
// Reads an unsigned integer no greater than `max`; `type_label` ("u16") names the width in
// messages.
Result<std::uint64_t> read_json_unsigned(const Json& value, std::uint64_t max,
                                         std::string_view type_label);

// ---- parsing ------------------------------------------------------------------------------------

// The text as one JSON value, members in their written order. Fails with `not_json` when the text
// is not JSON, and with "duplicate field `{}`" (the first such member) when an object at any depth
// names a member twice.
Result<Json> parse_strict(std::string_view text,
                          std::string_view not_json = "the text is not JSON");

// The text as one JSON value, or nothing when it is not JSON. A member named twice keeps its last
// value.
std::optional<Json> parse_lenient(std::string_view text);

// The first member named twice inside the member `key` of the top-level object written in `text`
// (at any depth), or nothing. Text that is not JSON has none.
std::optional<std::string> repeated_member_within(std::string_view text, std::string_view key);

// The written text of each element of the JSON array `text` (which must be valid JSON), so that
// each can be parsed on its own.
std::vector<std::string_view> array_element_texts(std::string_view text);

// ---- looking into values of unknown shape -------------------------------------------------------

// The member `key` of an object; null for a missing member or a value that is no object.
const Json* find_member(const Json& value, std::string_view key);

// The member `key` when it is a text; null otherwise.
const Json* find_text_member(const Json& value, std::string_view key);

// ---- typed reading ------------------------------------------------------------------------------

template <typename T>
struct JsonRead;

template <typename T>
concept JsonReadable = requires(const Json& value) {
    { JsonRead<T>::read(value) } -> std::same_as<Result<T>>;
};

template <typename T>
Result<T> read_json(const Json& value) {
    return JsonRead<T>::read(value);
}

// Reads an object's fields one by one, each with the reader's messages. Members it is not asked
// for are ignored.
class JsonFields {
public:
    // `record` names the record in the message for a value that is no object ("expected struct
    // Bounds"); without a name the message says "expected a map".
    static Result<JsonFields> of(const Json& value, std::string_view record = {});

    // A field that must be present (null is then read as the type, and fails unless the type
    // accepts it).
    template <typename T>
    Result<T> required(std::string_view key) const {
        auto found = m_object->find(key);
        if (found == m_object->end())
            return Error(json_missing_field(key));
        return read_json<T>(*found);
    }

    // A field that may be absent or null.
    template <typename T>
    Result<std::optional<T>> optional(std::string_view key) const {
        auto found = m_object->find(key);
        if (found == m_object->end() || found->is_null())
            return std::optional<T>();
        auto value = read_json<T>(*found);
        if (!value.ok())
            return std::move(value).error();
        return std::optional<T>(std::move(value).value());
    }

    // A field that may be absent, leaving `target` at its default; a present one, null included,
    // must read as the type.
    template <typename T>
    Status defaulted(std::string_view key, T& target) const {
        auto found = m_object->find(key);
        if (found == m_object->end())
            return ok();
        auto value = read_json<T>(*found);
        if (!value.ok())
            return std::move(value).error();
        target = std::move(value).value();
        return ok();
    }

    const Json& object() const { return *m_object; }

private:
    explicit JsonFields(const Json& object) : m_object(&object) {}

    const Json* m_object;
};

// ---- readers of the supported types -------------------------------------------------------------

template <>
struct JsonRead<std::string> {
    static Result<std::string> read(const Json& value) {
        if (!value.is_string())
            return Error(json_type_error("a string", value));
        return value.get_ref<const std::string&>();
    }
};

template <>
struct JsonRead<bool> {
    static Result<bool> read(const Json& value) {
        if (!value.is_boolean())
            return Error(json_type_error("a boolean", value));
        return value.get<bool>();
    }
};

template <>
struct JsonRead<double> {
    static Result<double> read(const Json& value) {
        if (!value.is_number())
            return Error(json_type_error("f64", value));
        return value.get<double>();
    }
};

template <>
struct JsonRead<Json> {
    static Result<Json> read(const Json& value) { return value; }
};

template <>
struct JsonRead<std::int64_t> {
    static Result<std::int64_t> read(const Json& value) { return read_json_int64(value); }
};

template <>
struct JsonRead<std::uint64_t> {
    static Result<std::uint64_t> read(const Json& value) {
        return read_json_unsigned(value, UINT64_MAX, "u64");
    }
};

template <>
struct JsonRead<std::uint32_t> {
    static Result<std::uint32_t> read(const Json& value) {
        auto number = read_json_unsigned(value, UINT32_MAX, "u32");
        if (!number.ok())
            return std::move(number).error();
        return static_cast<std::uint32_t>(number.value());
    }
};

template <>
struct JsonRead<std::uint16_t> {
    static Result<std::uint16_t> read(const Json& value) {
        auto number = read_json_unsigned(value, UINT16_MAX, "u16");
        if (!number.ok())
            return std::move(number).error();
        return static_cast<std::uint16_t>(number.value());
    }
};

template <typename T>
struct JsonRead<std::optional<T>> {
    static Result<std::optional<T>> read(const Json& value) {
        if (value.is_null())
            return std::optional<T>();
        auto inner = read_json<T>(value);
        if (!inner.ok())
            return std::move(inner).error();
        return std::optional<T>(std::move(inner).value());
    }
};

template <typename T>
struct JsonRead<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& value) {
        if (!value.is_array())
            return Error(json_type_error("a sequence", value));
        std::vector<T> items;
        items.reserve(value.size());
        for (const auto& element : value) {
            auto item = read_json<T>(element);
            if (!item.ok())
                return std::move(item).error();
            items.push_back(std::move(item).value());
        }
        return items;
    }
};

template <typename T>
struct JsonRead<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const Json& value) {
        if (!value.is_object())
            return Error(json_type_error("a map", value));
        std::map<std::string, T> entries;
        for (const auto& [key, element] : value.items()) {
            auto item = read_json<T>(element);
            if (!item.ok())
                return std::move(item).error();
            entries.emplace(key, std::move(item).value());
        }
        return entries;
    }
};

template <typename T>
concept RecordWithReader = requires(const Json& value) {
    { read_record(value, std::type_identity<T>{}) } -> std::same_as<Result<T>>;
};

// Records and enumerations: the type's own reader.
template <RecordWithReader T>
struct JsonRead<T> {
    static Result<T> read(const Json& value) { return read_record(value, std::type_identity<T>{}); }
};

// Whether reading T, or a record inside it, must refuse an object that names a member twice. A
// parsed value keeps only one of the two, so the command layer then checks the argument's text.
// A record says so by specialising this to true beside its reader.
template <typename T>
inline constexpr bool refuses_repeated_members = false;
template <typename T>
inline constexpr bool refuses_repeated_members<std::optional<T>> = refuses_repeated_members<T>;
template <typename T>
inline constexpr bool refuses_repeated_members<std::vector<T>> = refuses_repeated_members<T>;

}  // namespace talvoria::platform

// Absent optional values are written as null, present ones as their value.
NLOHMANN_JSON_NAMESPACE_BEGIN
template <typename T>
struct adl_serializer<std::optional<T>> {
    template <typename BasicJson>
    static void to_json(BasicJson& target, const std::optional<T>& value) {
        if (value.has_value()) {
            target = *value;
        } else {
            target = nullptr;
        }
    }
};
NLOHMANN_JSON_NAMESPACE_END
