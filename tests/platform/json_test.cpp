/*
 * Checks how JSON text becomes C++ values, and which error sentence comes back when it can't. Text
 * goes through parse_strict, which refuses a repeated member, or parse_lenient, which keeps the
 * later value; read_json then turns a Json value into the requested type. For a record or
 * enumeration it reaches the read_record overloads in the records namespace, which the
 * std::type_identity argument lets the compiler find by argument-dependent lookup. Most tests are
 * tables whose rows reduce the outcome to a string, so success and failure are compared the same
 * way. The remaining tests cover member order, nesting depth and large objects.
 */
#include "platform/json.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace talvoria::platform {

namespace records {

// A record read field by field.
struct Bounds {
    double x = 0;
    double y = 0;
    // Stays empty when the member is null, so a null id is not an error.
    std::optional<std::uint32_t> id;
    std::vector<std::string> tags;
};

// The second parameter carries no data and only selects the overload. Fields are read in the order
// x, y, id, tags, and TRY returns at the first failure, so the order decides which error is
// reported: {"x": "left"} fails on the type of x before the absent y is noticed, while {"x": 1}
// gets as far as "missing field `y`". Members that are not asked for are ignored.
Result<Bounds> read_record(const Json& value, std::type_identity<Bounds>) {
    auto fields = TRY(JsonFields::of(value));
    Bounds bounds;
    bounds.x = TRY(fields.required<double>("x"));
    bounds.y = TRY(fields.required<double>("y"));
    bounds.id = TRY(fields.optional<std::uint32_t>("id"));
    bounds.tags = TRY(fields.required<std::vector<std::string>>("tags"));
    return bounds;
}

// An enumeration with its own reader.
enum class Kind { Text, Vision };

// A value that is not a string fails in the inner string read with that reader's message; only a
// string that matches neither name reaches the unknown variant error. The match is exact, so case
// matters.
Result<Kind> read_record(const Json& value, std::type_identity<Kind>) {
    auto name = TRY(read_json<std::string>(value));
    if (name == "text")
        return Kind::Text;
    if (name == "vision")
        return Kind::Vision;
    return fail("unknown variant `{}`, expected `text` or `vision`", name);
}

}  // namespace records

namespace {

// Gives the error message, or "(read)" when reading succeeds, so a row that wrongly succeeds shows
// up as a plain string mismatch.
template <typename T>
std::string error_of(const Json& value) {
    auto result = read_json<T>(value);
    return result.ok() ? "(read)" : result.error().message;
}

TEST(Json, MismatchesReadAsTheJsonReadersSentences) {
    struct Case {
        const char* what;
        std::string ours;
        std::string expected;
    };
    // A default-constructed Json is null. The array holds one integer so that it can serve twice:
    // its element is wrong for a list of strings, and the array itself is wrong for a map or
    // record.
    const Json number = 5, text = "5", null, object = Json::object(), array = Json::array({1});
    const Case cases[] = {
        {"text from number", error_of<std::string>(number),
         "invalid type: integer `5`, expected a string"},
        {"text from null", error_of<std::string>(null), "invalid type: null, expected a string"},
        {"bool from text", error_of<bool>(text), "invalid type: string \"5\", expected a boolean"},
        {"float from text", error_of<double>(text), "invalid type: string \"5\", expected f64"},
        {"int64 from text", error_of<std::int64_t>(text),
         "invalid type: string \"5\", expected i64"},
        {"uint16 from object", error_of<std::uint16_t>(object), "invalid type: map, expected u16"},
        {"list from object", error_of<std::vector<std::string>>(object),
         "invalid type: map, expected a sequence"},
        {"list element", error_of<std::vector<std::string>>(array),
         "invalid type: integer `1`, expected a string"},
        {"map from array", error_of<std::map<std::string, std::string>>(array),
         "invalid type: sequence, expected a map"},
        {"map value", error_of<std::map<std::string, std::string>>(Json{{"a", true}}),
         "invalid type: boolean `true`, expected a string"},
        {"record field", error_of<records::Bounds>(Json{{"x", "left"}}),
         "invalid type: string \"left\", expected f64"},
        {"record missing field", error_of<records::Bounds>(Json{{"x", 1}}), "missing field `y`"},
        {"record from array", error_of<records::Bounds>(array),
         "invalid type: sequence, expected a map"},
        {"named record from text",
         [&] {
             // Passing a name changes the expectation in the message from "a map" to "struct
             // Bounds".
             auto fields = JsonFields::of(text, "Bounds");
             return fields.ok() ? std::string("(read)") : fields.error().message;
         }(),
         "invalid type: string \"5\", expected struct Bounds"},
        {"enumeration", error_of<records::Kind>(Json("audio")),
         "unknown variant `audio`, expected `text` or `vision`"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        EXPECT_EQ(item.ours, item.expected);
    }
}

TEST(Json, IntegersAreCheckedAgainstTheirWidth) {
    struct Case {
        const char* json;
        std::function<std::string(const Json&)> read;
        std::string expected;  // the value read, or the error
    };
    // The type travels as an argument so that T can be deduced, since a lambda's template
    // parameter can't be given in an ordinary call. The lambda returned is not generic itself,
    // which lets it be stored in the std::function of a row.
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
    // Each limit is paired with a neighbour just past it, such as 65535 and 65536 for u16. An
    // integer out of range is an "invalid value", while a value of another kind is an "invalid
    // type"; 2.0 belongs to the second group even though it is whole.
    const Case cases[] = {
        {"65535", uint16, "65535"},
        {"65536", uint16, "invalid value: integer `65536`, expected u16"},
        {"-1", uint16, "invalid value: integer `-1`, expected u16"},
        {"4294967295", uint32, "4294967295"},
        {"4294967296", uint32, "invalid value: integer `4294967296`, expected u32"},
        {"18446744073709551615", uint64, "18446744073709551615"},
        {"-1", uint64, "invalid value: integer `-1`, expected u64"},
        {"9223372036854775807", int64, "9223372036854775807"},
        {"-9223372036854775808", int64, "-9223372036854775808"},
        {"9223372036854775808", int64,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"1.5", int64, "invalid type: floating point `1.5`, expected i64"},
        {"2.0", uint64, "invalid type: floating point `2.0`, expected u64"},
        {"true", int64, "invalid type: boolean `true`, expected i64"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.json);
        EXPECT_EQ(item.read(Json::parse(item.json)), item.expected);
    }
    // Values built in C++ are signed even when positive.
    EXPECT_EQ(uint16(Json(7)), "7");
}

TEST(Json, StrictParsingRefusesAMemberGivenTwiceAtAnyDepth) {
    struct Case {
        const char* text;
        std::string expected;  // the parsed value written back, or the error
    };
    // With several repeats the first one met is reported: in the third row x repeats inside "a"
    // before y repeats inside "b", so the error names x.
    const Case cases[] = {
        {R"({"b": 1, "a": [2, {"c": 3}]})", R"({"b":1,"a":[2,{"c":3}]})"},
        {R"({"a": 1, "a": 2})", "duplicate field `a`"},
        {R"({"a": {"x": 1, "y": 2, "x": 3}, "b": {"y": 1, "y": 2}})", "duplicate field `x`"},
        {R"([{"id": 1}, {"id": 2, "id": 3}])", "duplicate field `id`"},
        // The same name in two objects is no repetition.
        {R"([{"id": 1}, {"id": 2}])", R"([{"id":1},{"id":2}])"},
        {R"({"a": 1,})", "the text is not JSON"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.text);
        auto parsed = parse_strict(item.text);
        EXPECT_EQ(parsed.ok() ? parsed->dump() : parsed.error().message, item.expected);
    }
    // The later value wins, but the member keeps the place where it first appeared, so a stays
    // ahead of b.
    EXPECT_EQ(parse_lenient(R"({"a": 1, "b": 2, "a": 3})")->dump(), R"({"a":3,"b":2})");
    EXPECT_FALSE(parse_lenient("{").has_value());
}

TEST(Json, FindsTheMemberRepeatedInsideOneArgument) {
    const std::string text =
        R"({"first": {"a": 1, "a": 2}, "second": [{"b": 1}, {"b": 2, "c": {"d": 1, "d": 2}}],)"
        R"( "third": {"e": 1}, "fourth": 4})";
    EXPECT_EQ(repeated_member_within(text, "first"), "a");
    // The name b occurs in two sibling objects, which is no repeat; the search goes on down into
    // "c" and finds d given twice.
    EXPECT_EQ(repeated_member_within(text, "second"), "d");
    EXPECT_EQ(repeated_member_within(text, "third"), std::nullopt);
    // An empty answer covers several cases alike: nothing repeated, a value that is no object, an
    // absent argument and text that doesn't parse.
    EXPECT_EQ(repeated_member_within(text, "fourth"), std::nullopt);
    EXPECT_EQ(repeated_member_within(text, "absent"), std::nullopt);
    EXPECT_EQ(repeated_member_within("not json", "first"), std::nullopt);
}

TEST(Json, TextNestedTooDeepIsNotJson) {
    // Wraps the number 1 in the given number of levels: nested(2, "[", "]") gives [[1]].
    auto nested = [](int levels, std::string_view open, std::string_view close) {
        std::string text;
        for (int level = 0; level < levels; ++level)
            text += open;
        text += "1";
        for (int level = 0; level < levels; ++level)
            text += close;
        return text;
    };
    // 128 levels is the deepest text accepted; the loop below starts at 129.
    const std::string fits = nested(128, "[", "]");
    ASSERT_TRUE(parse_lenient(fits).has_value());
    EXPECT_TRUE(parse_strict(fits).ok());

    // Brackets far beyond any real answer: writing such a value out used to run the stack out.
    for (const std::string& text :
         {nested(129, "[", "]"), nested(100'000, "[", "]"), nested(100'000, R"({"a":)", "}"),
          R"({"params": )" + nested(200, "[", "]") + "}"}) {
        EXPECT_FALSE(parse_lenient(text).has_value());
        // The second argument replaces the default message, "the text is not JSON".
        auto strict = parse_strict(text, "The answer couldn't be read.");
        ASSERT_FALSE(strict.ok());
        EXPECT_EQ(strict.error().message, "The answer couldn't be read.");
        EXPECT_EQ(repeated_member_within(text, "params"), std::nullopt);
    }
}

TEST(Json, KeepsMembersInTheOrderTheyWereWritten) {
    Json record = Json::object();
    record["zeta"] = 1;
    record["alpha"] = 2;
    record["mid"] = Json{{"y", 1}, {"b", 2}};
    // Sorting by name would put alpha first, so this fails if the object ever becomes a sorted
    // map.
    EXPECT_EQ(record.dump(), R"({"zeta":1,"alpha":2,"mid":{"y":1,"b":2}})");
    EXPECT_EQ(Json::parse(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
}

// Objects of every size, below and past the size where members are indexed, find each member
// by name, keep their order through additions and removals, refuse a repeated name, and compare
// by their members in order.
TEST(Json, LargeObjectsFindEveryMemberAndKeepTheirOrder) {
    for (int size : {0, 1, 15, 16, 17, 100, 5000}) {
        SCOPED_TRACE(size);
        std::string text = "{";
        // Names are written from the highest number down, so that written order differs from
        // sorted order: size 3 gives {"m2":2,"m1":1,"m0":0}, and size 0 gives {}.
        for (int index = size - 1; index >= 0; --index)
            text += fmt::format("{}\"m{}\":{}", index == size - 1 ? "" : ",", index, index);
        text += "}";
        auto parsed = parse_strict(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        Json object = std::move(parsed).value();
        ASSERT_EQ(object.size(), static_cast<std::size_t>(size));
        EXPECT_EQ(object.dump(), text);
        for (int index = 0; index < size; ++index)
            ASSERT_EQ(object.at(fmt::format("m{}", index)), index);
        EXPECT_FALSE(object.contains("m-1"));

        // Every third member goes; the rest keep their places and are found where they now are.
        for (int index = 0; index < size; index += 3)
            ASSERT_EQ(object.erase(fmt::format("m{}", index)), 1u);
        object["added"] = true;
        // Values still run downwards after the removals. Starting at size, which is above every
        // value, lets the first comparison pass.
        int previous = size;
        for (const auto& [key, value] : object.items()) {
            if (key == "added")
                continue;
            EXPECT_LT(value.get<int>(), previous);
            previous = value.get<int>();
        }
        for (int index = 0; index < size; ++index)
            ASSERT_EQ(object.contains(fmt::format("m{}", index)), index % 3 != 0) << index;
        // The first key left is the highest number not divisible by 3: for size 16, m15 is gone
        // and m14 leads. For sizes 0 and 1 nothing is left but "added".
        std::string first = "added";
        for (int index = size - 1; index >= 0; --index) {
            if (index % 3 != 0) {
                first = fmt::format("m{}", index);
                break;
            }
        }
        EXPECT_EQ(object.begin().key(), first);
        EXPECT_EQ(object.back(), true);

        Json copy = object;
        EXPECT_EQ(copy, object);
        // If the copy shared its members with the original, this write would change both and they
        // would still compare equal.
        copy["added"] = false;
        EXPECT_NE(copy, object);

        if (size > 0) {
            std::string twice = text;
            // Inserts just before the closing brace, so the repeat comes last: size 100 gains
            // "m50":0 after the earlier "m50":50. An empty object has no member to repeat and is
            // skipped.
            twice.insert(twice.size() - 1, fmt::format(",\"m{}\":0", size / 2));
            auto refused = parse_strict(twice);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().message, fmt::format("duplicate field `m{}`", size / 2));
            EXPECT_EQ(parse_lenient(twice)->at(fmt::format("m{}", size / 2)), 0);
        }
    }
}

TEST(Json, ReadsNestedValuesAndRecords) {
    // The integer 1 is accepted for the double x, and the unknown member "extra" does no harm.
    auto bounds = read_json<records::Bounds>(
        Json::parse(R"({"x": 1, "y": 2.5, "id": null, "tags": ["a", "b"], "extra": true})"));
    ASSERT_TRUE(bounds.ok()) << bounds.error().message;
    EXPECT_EQ(bounds->y, 2.5);
    EXPECT_FALSE(bounds->id.has_value());
    EXPECT_EQ(bounds->tags, (std::vector<std::string>{"a", "b"}));

    auto env = read_json<std::map<std::string, std::string>>(Json{{"PATH", "/bin"}});
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->at("PATH"), "/bin");

    // Null is taken by the optional before the list reader could refuse it as no sequence.
    auto ids = read_json<std::optional<std::vector<std::int64_t>>>(Json(nullptr));
    ASSERT_TRUE(ids.ok());
    EXPECT_FALSE(ids->has_value());

    EXPECT_EQ(read_json<records::Kind>(Json("vision")).value(), records::Kind::Vision);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(read_json<Json>(Json{{"any", {1, 2}}}).value(), (Json{{"any", {1, 2}}}));
}

TEST(Json, WritesAbsentOptionalsAsNull) {
    EXPECT_EQ(Json(std::optional<std::string>()), Json(nullptr));
    // An unsigned 12 equals a signed 12, so comparison goes by the number and not by how it is
    // stored.
    EXPECT_EQ(Json(std::optional<std::uint64_t>(12)), Json(12));
}

}  // namespace
}  // namespace talvoria::platform
