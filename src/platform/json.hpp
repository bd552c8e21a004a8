#pragma once

// Typed reading of JSON values over nlohmann-json. A value that cannot be read as the wanted type
// fails with the reader's own message ("[json.exception.type_error.302] type must be string, but is
// number"), which is what the page sees inside an argument error. nlohmann converts numbers
// without checking their width; fixed-width integers are checked here, and those failures are
// worded in the same style.
//
// Supported types: std::string, bool, std::int64_t, std::uint16_t, std::uint32_t, std::uint64_t,
// double, Json (any value, unchanged), std::vector<T>, std::map<std::string, T>, std::optional<T>
// (null reads as not given) and records. A record type is read by a function found by
// argument-dependent lookup (enumerations the same way),
//
//     Result<Bounds> read_record(const Json& value, std::type_identity<Bounds>);
//
// usually written field by field with JsonFields; a type with nlohmann's own from_json (for
// example through NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE) is read through that instead. Note that
// NLOHMANN_JSON_SERIALIZE_ENUM reads an unknown text as its first entry; an enumeration that must
// refuse unknown texts needs its own read_record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace talvoria::platform {

using Json = nlohmann::json;

// The reader's message for a value of the wrong JSON type, `expected` being the reader's word for
// the wanted type ("string", "boolean", "number", "array", "object").
std::string json_type_error(std::string_view expected, const Json& value);

// The reader's message for a key that an object lacks.
std::string json_missing_key(std::string_view key);

Result<std::int64_t> read_json_int64(const Json& value);
// Reads an unsigned integer no greater than `max`; `type_label` names the width in messages.
Result<std::uint64_t> read_json_unsigned(const Json& value, std::uint64_t max,
                                         std::string_view type_label);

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

// Reads the member `key` into `target` when present; a member of the wrong type is an error and
// an absent one leaves `target` as it was.
template <typename T>
Status read_member(const Json& object, std::string_view key, T& target) {
    auto found = object.find(key);
    if (found == object.end())
        return ok();
    auto value = read_json<T>(*found);
    if (!value.ok())
        return std::move(value).error();
    target = std::move(value).value();
    return ok();
}

// Reads a record's fields one by one, each with the reader's messages.
class JsonFields {
public:
    static Result<JsonFields> of(const Json& value) {
        if (!value.is_object())
            return Error(json_type_error("object", value));
        return JsonFields(value);
    }

    // A field that must be present (null is then read as the type, and fails unless the type
    // accepts it).
    template <typename T>
    Result<T> required(std::string_view key) const {
        auto found = m_object->find(key);
        if (found == m_object->end())
            return Error(json_missing_key(key));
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
            return Error(json_type_error("string", value));
        return value.get_ref<const std::string&>();
    }
};

template <>
struct JsonRead<bool> {
    static Result<bool> read(const Json& value) {
        if (!value.is_boolean())
            return Error(json_type_error("boolean", value));
        return value.get<bool>();
    }
};

template <>
struct JsonRead<double> {
    static Result<double> read(const Json& value) {
        if (!value.is_number())
            return Error(json_type_error("number", value));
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
        return read_json_unsigned(value, UINT64_MAX, "uint64");
    }
};

template <>
struct JsonRead<std::uint32_t> {
    static Result<std::uint32_t> read(const Json& value) {
        auto number = read_json_unsigned(value, UINT32_MAX, "uint32");
        if (!number.ok())
            return std::move(number).error();
        return static_cast<std::uint32_t>(number.value());
    }
};

template <>
struct JsonRead<std::uint16_t> {
    static Result<std::uint16_t> read(const Json& value) {
        auto number = read_json_unsigned(value, UINT16_MAX, "uint16");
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
            return Error(json_type_error("array", value));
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
            return Error(json_type_error("object", value));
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

template <typename T>
concept RecordWithFromJson = (std::is_class_v<T> || std::is_enum_v<T>)&&requires(const Json& value,
                                                                                 T& target) {
    from_json(value, target);
};

// Records: the type's own reader, or nlohmann's from_json with its exception turned into the
// message.
template <typename T>
requires(RecordWithReader<T> || RecordWithFromJson<T>) struct JsonRead<T> {
    static Result<T> read(const Json& value) {
        if constexpr (RecordWithReader<T>) {
            return read_record(value, std::type_identity<T>{});
        } else {
            try {
                return value.get<T>();
            } catch (const nlohmann::json::exception& error) {
                return Error(error.what());
            }
        }
    }
};

// ---- text with keys named twice ----------------------------------------------------------------

// A JSON text as parsed, with note of the keys that an object names twice. The parsed value keeps
// only one of the two, so a reader that must refuse such an object asks here.
struct RepeatedKeys {
    // The parsed value, keys in their written order; `discarded` when the text is not JSON.
    nlohmann::ordered_json value;
    // The first key named twice in any object of the text.
    std::optional<std::string> first;
    // For a top-level array: the first key named twice inside each element that has one.
    std::map<std::size_t, std::string> in_element;
};
RepeatedKeys parse_noting_repeated_keys(std::string_view text);

}  // namespace talvoria::platform

// Absent optional values are written as null, present ones as their value.
NLOHMANN_JSON_NAMESPACE_BEGIN
template <typename T>
struct adl_serializer<std::optional<T>> {
    static void to_json(json& target, const std::optional<T>& value) {
        if (value.has_value()) {
            target = *value;
        } else {
            target = nullptr;
        }
    }
};
NLOHMANN_JSON_NAMESPACE_END
