#include "platform/json.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace talvoria::platform {

namespace records {

// A record read field by field.
struct Bounds {
    double x = 0;
    double y = 0;
    std::optional<std::uint32_t> id;
    std::vector<std::string> tags;
};

Result<Bounds> read_record(const Json& value, std::type_identity<Bounds>) {
    auto fields = TRY(JsonFields::of(value));
    Bounds bounds;
    bounds.x = TRY(fields.required<double>("x"));
    bounds.y = TRY(fields.required<double>("y"));
    bounds.id = TRY(fields.optional<std::uint32_t>("id"));
    bounds.tags = TRY(fields.required<std::vector<std::string>>("tags"));
    return bounds;
}

// A record read through nlohmann's own conversion.
struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Size, width, height)

enum class Kind { Text, Vision };
NLOHMANN_JSON_SERIALIZE_ENUM(Kind, {{Kind::Text, "text"}, {Kind::Vision, "vision"}})

}  // namespace records

namespace {

// The message nlohmann itself throws when converting `value` to T.
template <typename T>
std::string nlohmann_message(const Json& value) {
    try {
        (void)value.get<T>();
    } catch (const nlohmann::json::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// The message nlohmann itself throws for a key an object lacks.
std::string missing_key_message(const char* key) {
    try {
        (void)Json::object().at(key);
    } catch (const nlohmann::json::exception& error) {
        return error.what();
    }
    return "(no error)";
}

template <typename T>
std::string error_of(const Json& value) {
    auto result = read_json<T>(value);
    return result.ok() ? "(read)" : result.error().message;
}

TEST(Json, TypeMismatchesAnswerTheReadersOwnMessage) {
    struct Case {
        const char* what;
        std::string ours;
        std::string readers;
    };
    const Json number = 5, text = "5", null, object = Json::object(), array = Json::array({1});
    const Case cases[] = {
        {"text from number", error_of<std::string>(number), nlohmann_message<std::string>(number)},
        {"text from null", error_of<std::string>(null), nlohmann_message<std::string>(null)},
        {"bool from text", error_of<bool>(text), nlohmann_message<bool>(text)},
        {"float from text", error_of<double>(text), nlohmann_message<double>(text)},
        {"int64 from text", error_of<std::int64_t>(text), nlohmann_message<std::int64_t>(text)},
        {"uint16 from object", error_of<std::uint16_t>(object),
         nlohmann_message<std::uint16_t>(object)},
        {"list from object", error_of<std::vector<std::string>>(object),
         nlohmann_message<std::vector<std::string>>(object)},
        {"list element", error_of<std::vector<std::string>>(array),
         nlohmann_message<std::vector<std::string>>(array)},
        {"map from array", error_of<std::map<std::string, std::string>>(array),
         nlohmann_message<std::map<std::string, std::string>>(array)},
        {"map value", error_of<std::map<std::string, std::string>>(Json{{"a", 1}}),
         nlohmann_message<std::map<std::string, std::string>>(Json{{"a", 1}})},
        {"record field", error_of<records::Bounds>(Json{{"x", "left"}}),
         nlohmann_message<double>(Json("left"))},
        {"record missing field", error_of<records::Bounds>(Json{{"x", 1}}),
         missing_key_message("y")},
        {"record from array", error_of<records::Bounds>(array),
         nlohmann_message<std::map<std::string, Json>>(array)},
        {"nlohmann record", error_of<records::Size>(Json{{"width", 1}}),
         nlohmann_message<records::Size>(Json{{"width", 1}})},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        EXPECT_NE(item.readers, "(no error)");
        EXPECT_EQ(item.ours, item.readers);
    }
    EXPECT_EQ(error_of<std::string>(number),
              "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_EQ(error_of<records::Bounds>(Json{{"x", 1}}),
              "[json.exception.out_of_range.403] key 'y' not found");
}

TEST(Json, IntegersAreCheckedAgainstTheirWidth) {
    struct Case {
        const char* json;
        std::function<std::string(const Json&)> read;
        std::string expected;  // the value read, or the error
    };
    auto as = []<typename T>(std::type_identity<T>) {
        return [](const Json& value) {
            auto result = read_json<T>(value);
            return result.ok() ? std::to_string(result.value()) : result.error().message;
        };
    };
    auto uint16 = as(std::type_identity<std::uint16_t>{});
    auto uint32 = as(std::type_identity<std::uint32_t>{});
    auto uint64 = as(std::type_identity<std::uint64_t>{});
    auto int64 = as(std::type_identity<std::int64_t>{});
    const std::string overflow = "[json.exception.out_of_range.406] number overflow: ";
    const std::string fraction =
        "[json.exception.type_error.302] type must be integer, but is float";
    const Case cases[] = {
        {"65535", uint16, "65535"},
        {"65536", uint16, overflow + "65536 does not fit in uint16"},
        {"-1", uint16, overflow + "-1 does not fit in uint16"},
        {"4294967295", uint32, "4294967295"},
        {"4294967296", uint32, overflow + "4294967296 does not fit in uint32"},
        {"18446744073709551615", uint64, "18446744073709551615"},
        {"-1", uint64, overflow + "-1 does not fit in uint64"},
        {"9223372036854775807", int64, "9223372036854775807"},
        {"-9223372036854775808", int64, "-9223372036854775808"},
        {"9223372036854775808", int64, overflow + "9223372036854775808 does not fit in int64"},
        {"1.5", int64, fraction},
        {"2.0", uint64, fraction},
        {"true", int64, "[json.exception.type_error.302] type must be number, but is boolean"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.json);
        EXPECT_EQ(item.read(Json::parse(item.json)), item.expected);
    }
    // Values built in C++ are signed even when positive.
    EXPECT_EQ(uint16(Json(7)), "7");
}

TEST(Json, ReadsNestedValuesAndRecords) {
    auto bounds = read_json<records::Bounds>(
        Json::parse(R"({"x": 1, "y": 2.5, "id": null, "tags": ["a", "b"], "extra": true})"));
    ASSERT_TRUE(bounds.ok()) << bounds.error().message;
    EXPECT_EQ(bounds->y, 2.5);
    EXPECT_FALSE(bounds->id.has_value());
    EXPECT_EQ(bounds->tags, (std::vector<std::string>{"a", "b"}));

    auto size = read_json<records::Size>(Json{{"width", 3}, {"height", 4}});
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->height, 4);

    auto env = read_json<std::map<std::string, std::string>>(Json{{"PATH", "/bin"}});
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->at("PATH"), "/bin");

    auto ids = read_json<std::optional<std::vector<std::int64_t>>>(Json(nullptr));
    ASSERT_TRUE(ids.ok());
    EXPECT_FALSE(ids->has_value());

    EXPECT_EQ(read_json<records::Kind>(Json("vision")).value(), records::Kind::Vision);
    EXPECT_EQ(read_json<Json>(Json{{"any", {1, 2}}}).value(), (Json{{"any", {1, 2}}}));
}

TEST(Json, WritesAbsentOptionalsAsNull) {
    EXPECT_EQ(Json(std::optional<std::string>()), Json(nullptr));
    EXPECT_EQ(Json(std::optional<std::uint64_t>(12)), Json(12));
}

}  // namespace
}  // namespace talvoria::platform
