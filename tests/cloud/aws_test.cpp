/*
 * Checks Signature Version 4 signing and the decoder of Bedrock's binary event stream. The signing
 * tests follow the chain of steps, from the canonical request over the string to sign and the
 * derived key to the headers that sign returns, and compare the results with fixed values. The
 * stream tests build binary messages with helpers, push them whole or in fragments into an
 * EventStream and read back data lines holding JSON. A stream keeps unfinished bytes between
 * pushes, so the order of pushes matters, and the table-driven stream tests use a new stream for
 * each case.
 */
#include "cloud/aws.hpp"

#include <gtest/gtest.h>

#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "support/event_stream.hpp"

namespace talvoria::aws {
namespace {

using Json = talvoria::platform::Json;
using testing::converse_event;
using testing::converse_exception;
using testing::event_message;

constexpr std::string_view k_access_key = "AKIDEXAMPLE";
constexpr std::string_view k_secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// 2026-01-02T03:04:05Z
constexpr std::int64_t k_time = 1767323045;

platform::Url url(std::string_view text) {
    auto parsed = platform::parse_url(text);
    // An ASSERT can't stand in a function that returns a value, so a bad address is reported with
    // EXPECT and its text.
    EXPECT_TRUE(parsed.ok()) << text;
    return std::move(parsed).value();
}

// Signs one request at k_time and returns the value of the third header, which is the
// authorization line. The order of the headers is checked on its own further down.
std::string authorization(std::string_view method, std::string_view address, std::string_view body,
                          std::string_view region) {
    const platform::Url parsed = url(address);
    const SigningInput input{method, parsed, body, region, "bedrock", k_time};
    auto headers = sign(input, {std::string(k_access_key), std::string(k_secret)});
    EXPECT_EQ(headers.size(), 3u);
    return headers.at(2).second;
}

// Signing and Bedrock's model addresses escape names with the platform's component encoding.
TEST(AwsSigning, EncodesEveryByteButTheUnreservedOnes) {
    using platform::percent_encode_component;
    EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode_component("anthropic.claude-v1:0/x y"),
              "anthropic.claude-v1%3A0%2Fx%20y");
    // Escaping works on bytes, not characters: é is the two UTF-8 bytes C3 A9 and gives two
    // escapes. A percent sign is escaped as well, so text that is already encoded gets encoded
    // once more.
    EXPECT_EQ(percent_encode_component("é%+"), "%C3%A9%25%2B");
}

// AWS's published example of deriving a signing key (secret, 20120215, us-east-1, iam).
TEST(AwsSigning, DerivesThePublishedSigningKey) {
    EXPECT_EQ(platform::hex_encode(signing_key(k_secret, "20120215", "us-east-1", "iam")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The "get-vanilla" case of AWS's Signature Version 4 test suite. It signs only host and
// x-amz-date, so its canonical request is given as published and the later steps are checked.
TEST(AwsSigning, SignsThePublishedTestSuiteStringToSign) {
    // The last line is the SHA-256 of an empty body, which a GET without content still has to
    // carry.
    const std::string canonical =
        "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // The canonical request enters the string to sign only as a digest, the last line expected
    // below. One changed byte in it would change that line and nothing else.
    const std::string to_sign =
        string_to_sign("20150830T123600Z", "20150830/us-east-1/service/aws4_request", canonical);
    EXPECT_EQ(to_sign,
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
              "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
    // The key is bound to the day, the region and the service, so these have to equal the parts of
    // the scope above or the signature won't match.
    auto key = signing_key(k_secret, "20150830", "us-east-1", "service");
    EXPECT_EQ(platform::hex_encode(mac(key, to_sign)),
              "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// Signatures of AWS's own SDK (botocore) for the same requests, time and key.
TEST(AwsSigning, MatchesTheReferenceSignatures) {
    struct Case {
        std::string_view method;
        std::string_view address;
        std::string_view body;
        std::string_view region;
        std::string_view signature;
    };
    // The cases vary what the canonical form has to normalize: an escaped colon in the path,
    // unsorted and repeated query names such as b=2&a=1&a=0, an escaped plus, empty values and
    // multi-byte UTF-8.
    const Case cases[] = {
        {"POST",
         "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
         "anthropic.claude-3-haiku-20240307-v1%3A0/converse-stream",
         R"({"messages":[]})", "us-east-1",
         "a796d1c7872fa4a81375a6c2f37e3ee5e570133f3cf740e26cdab4539feb587f"},
        {"GET", "https://bedrock.us-east-1.amazonaws.com/x?b=2&a=1&a=0", "", "us-east-1",
         "fe1b5e3606f855026bfe5ab9c17d1be95676263c25a6ff107ec0dab681127d64"},
        {"GET", "https://bedrock.eu-west-3.amazonaws.com/a~b-c/d%20e?q=x%2By&z=&k=%E2%82%AC", "",
         "eu-west-3", "6efe3f65c99586d192c53c91aa3eb749493b1524c5fe079f193691887446e8fe"},
        {"GET", "https://bedrock.eu-west-3.amazonaws.com/a~b-c/d%20e/%3A?z=&q=x&k=v%20w&k=a", "",
         "eu-west-3", "43031c54af3c2e6df63c934e010ef7f151a37576e0bec1f0f22a65cfff83deff"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.address);
        // The scope begins with the UTC day of k_time, so among these cases it differs only by
        // region.
        const std::string scope = test.region == "us-east-1"
                                      ? "20260102/us-east-1/bedrock/aws4_request"
                                      : "20260102/eu-west-3/bedrock/aws4_request";
        EXPECT_EQ(authorization(test.method, test.address, test.body, test.region),
                  "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + scope +
                      ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                      std::string(test.signature));
    }
}

TEST(AwsSigning, BuildsTheCanonicalRequestStepByStep) {
    const platform::Url address =
        url("https://bedrock.eu-west-3.amazonaws.com:8443/a~b-c/d%20e/%3A?z=&q=x&k=v%20w&k=a");
    const SigningInput input{"GET", address, "", "eu-west-3", "bedrock", k_time};
    // The path is escaped a second time, so %20 becomes %2520 and %3A becomes %253A, while the
    // query keeps a single level. Query pairs are sorted by name and then by value, which puts k=a
    // before k=v%20w although it came last.
    EXPECT_EQ(canonical_request(input),
              "GET\n/a~b-c/d%2520e/%253A\nk=a&k=v%20w&q=x&z=\n"
              "host:bedrock.eu-west-3.amazonaws.com\n"
              "x-amz-content-sha256:"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20260102T030405Z\n\n"
              "host;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    EXPECT_EQ(canonical_path(""), "/");
    EXPECT_EQ(canonical_path("/"), "/");
    EXPECT_EQ(canonical_query(""), "");
    // The empty part between the two ampersands is dropped, and a name without an equals sign gets
    // one with an empty value.
    EXPECT_EQ(canonical_query("b=2&&a=1&a=0&flag"), "a=0&a=1&b=2&flag=");
    // A plus in a query is read as a space and written back as %20. Since %zz is no valid escape,
    // its percent sign is taken literally and becomes %25.
    EXPECT_EQ(canonical_query("a=x+y&b=%zz"), "a=x%20y&b=%25zz");
}

TEST(AwsSigning, HeadersComeInOrderAndTimesBefore1970SignAsTheEpoch) {
    const platform::Url address = url("https://bedrock.us-east-1.amazonaws.com/");
    // One day before the epoch. The date is held at 19700101T000000Z, and the day in the
    // credential scope has to follow it, or the two would contradict each other.
    const SigningInput input{"GET", address, "", "us-east-1", "bedrock", -86400};
    auto headers = sign(input, {std::string(k_access_key), std::string(k_secret)});
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0], (HeaderPair{"x-amz-date", "19700101T000000Z"}));
    EXPECT_EQ(headers[1].first, "x-amz-content-sha256");
    EXPECT_EQ(headers[1].second,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(headers[2].first, "authorization");
    EXPECT_NE(headers[2].second.find("Credential=AKIDEXAMPLE/19700101/us-east-1/bedrock/"),
              std::string::npos);
    EXPECT_EQ(request_time(k_time), "20260102T030405Z");
}

// ---- the event stream ---------------------------------------------------------------------------

Json line_object(std::string_view line) {
    EXPECT_TRUE(line.starts_with("data: ")) << line;
    EXPECT_TRUE(line.ends_with("\n\n")) << line;
    // Cuts off the 6 characters of the "data: " prefix and the 2 line ends, 8 in all, and parses
    // what lies between.
    return Json::parse(line.substr(6, line.size() - 8));
}

TEST(EventStream, WritesAnEventAsItsPayloadWithItsType) {
    EventStream stream;
    // The event type travels in a message header, not in the payload, so the decoder has to add it
    // to the JSON as "type" for the reader to tell events apart.
    auto text = stream.push(
        converse_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hi"}})"));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(),
              R"(data: {"contentBlockIndex":0,"delta":{"text":"Hi"},"type":"contentBlockDelta"})"
              "\n\n");
    EXPECT_TRUE(stream.at_boundary());
}

TEST(EventStream, HoldsAMessageUntilItsLastByteArrives) {
    const std::string message = converse_event("messageStart", R"({"role":"assistant"})");
    EventStream stream;
    // Five bytes end inside the 12-byte prelude, so not even both lengths are known. After 25
    // bytes the prelude is complete but the message isn't, and the answer is still an empty text
    // rather than an error.
    EXPECT_EQ(stream.push(message.substr(0, 5)).value(), "");
    EXPECT_EQ(stream.push(message.substr(5, 20)).value(), "");
    EXPECT_FALSE(stream.at_boundary());
    auto last = stream.push(message.substr(25));
    EXPECT_EQ(line_object(last.value()), (Json{{"role", "assistant"}, {"type", "messageStart"}}));

    // Two whole messages and the start of a third: two lines, the third kept for later.
    const std::string third = converse_event("messageStop", R"({"stopReason":"end_turn"})");
    // The 14 bytes of the third message cover its prelude and two bytes more, so its length is
    // known while its content is missing.
    auto two = stream.push(message + message + third.substr(0, 14));
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two.value(), last.value() + last.value());
    EXPECT_EQ(line_object(stream.push(third.substr(14)).value())["stopReason"], "end_turn");
}

TEST(EventStream, TurnsOtherMessagesIntoExceptions) {
    struct Case {
        std::string message;
        Json expected;
    };
    // The text is taken from "message" or "Message" in the payload, or from the :error-message
    // header. Without headers or readable JSON a general name and sentence fill in. An event that
    // names no type and whose payload is no object becomes "unknown", not an exception.
    const Case cases[] = {
        {converse_exception("throttlingException", R"({"message":"Too many requests"})"),
         {{"type", "exception"},
          {"name", "throttlingException"},
          {"message", "Too many requests"}}},
        {converse_exception("validationException", R"({"Message":"Bad input"})"),
         {{"type", "exception"}, {"name", "validationException"}, {"message", "Bad input"}}},
        {event_message({{":message-type", 7, "error"},
                        {":error-code", 7, "InternalFailure"},
                        {":error-message", 7, "It broke"}},
                       ""),
         {{"type", "exception"}, {"name", "InternalFailure"}, {"message", "It broke"}}},
        {event_message({}, "not json"),
         {{"type", "exception"}, {"name", "error"}, {"message", "the request failed"}}},
        {event_message({{":message-type", 7, "event"}}, "[1,2]"), {{"type", "unknown"}}},
    };
    for (const Case& test : cases) {
        EventStream stream;
        auto text = stream.push(test.message);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(line_object(text.value()), test.expected);
    }
}

TEST(EventStream, SkipsOtherHeaderTypesAndStopsAtAnUnknownOne) {
    // Each value type has its own size to step over: nothing for 0, 4 bytes for 4, 16 bytes for 9
    // and a stored length for 6. A wrong step on one of them would lose the :event-type that comes
    // last.
    const std::string skipped = event_message({{"flag", 0, ""},
                                               {"count", 4, std::string(4, '\x01')},
                                               {"id", 9, std::string(16, 'u')},
                                               {"blob", 6, "xyz"},
                                               {":message-type", 7, "event"},
                                               {":event-type", 7, "metadata"}},
                                              R"({"usage":{"inputTokens":3}})");
    EventStream stream;
    EXPECT_EQ(line_object(stream.push(skipped).value())["type"], "metadata");

    // A type above 9 ends the reading: the event type after it is never seen.
    const std::string unknown = event_message(
        {{":message-type", 7, "event"}, {"odd", 12, ""}, {":event-type", 7, "metadata"}}, "{}");
    EXPECT_EQ(line_object(stream.push(unknown).value()), (Json{{"type", "unknown"}}));
}

TEST(EventStream, RefusesBrokenLengthsAndChecksums) {
    // Writes a number over four bytes, highest byte first: the shifts are 24, 16, 8 and 0, so
    // 0x01020304 becomes 01 02 03 04. The message is taken by value, which leaves the caller's
    // copy unchanged.
    auto with_u32 = [](std::string message, std::size_t offset, std::uint32_t value) {
        for (int index = 0; index < 4; ++index)
            message[offset + index] = static_cast<char>(value >> (24 - 8 * index));
        return message;
    };
    // Builds only the 12 bytes at the start of a message: total length, headers length and a
    // correct checksum over those 8 bytes. With the checksum right, a refusal can only come from
    // the lengths.
    auto prelude = [&](std::uint32_t total, std::uint32_t headers) {
        std::string bytes = with_u32(with_u32(std::string(12, '\0'), 0, total), 4, headers);
        return with_u32(bytes, 8, testing::crc32_bitwise(bytes.substr(0, 8)));
    };
    const std::string good = converse_event("messageStop", "{}");
    std::string bad_payload = good;
    // The message ends with the 2 payload bytes {} and a 4-byte checksum, so the sixth byte from
    // the end is the opening brace. Changing one bit there leaves the lengths and the prelude
    // checksum correct.
    bad_payload[bad_payload.size() - 6] ^= 1;

    // The first three cases are bare preludes, so they have to be refused at once instead of
    // waiting for the bytes they promise. In the third, 0xFFFFFFF8 plus 16 bytes for prelude and
    // checksum gives 8 in 32 bits, which would seem to fit into a total of 100.
    const std::string cases[] = {
        prelude(0, 0),                 // shorter than a message can be
        prelude(17 * 1024 * 1024, 0),  // over 16 MiB
        prelude(100, 0xFFFFFFF8u),     // a headers length that wraps around in 32 bits
        with_u32(good, 8, 0),          // a wrong prelude checksum
        bad_payload,                   // a wrong message checksum
    };
    for (const std::string& bytes : cases) {
        EventStream stream;
        auto text = stream.push(bytes);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().message, "Bedrock sent a stream the app can't read.");
    }
}

}  // namespace
}  // namespace talvoria::aws
