#include <cmath>

#include <gtest/gtest.h>

#include "util/errors.h"
#include "util/json.h"

using namespace norvane;

TEST(Json, KeepsKeyOrderThroughParseAndWrite)
{
    const std::string text = R"({"z":1,"a":{"y":true,"b":null},"m":[3,2,1]})";
    EXPECT_EQ(json::toCompact(json::parse(text)), text);
}

TEST(Json, OrderKeepingRemoval)
{
    json::value v = json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
    json::eraseKeepOrder(v.get_object(), "b");
    EXPECT_EQ(json::toCompact(v), R"({"a":1,"c":3,"d":4})");
}

TEST(Json, PrettyFormUsesTwoSpacesAndCompactEmptyContainers)
{
    const json::value v = json::parse(R"({"log":{"level":"info"},"inbounds":[{"a":1},2],"e":{},"f":[],"s":"é\n"})");
    EXPECT_EQ(json::toPretty(v),
              "{\n"
              "  \"log\": {\n"
              "    \"level\": \"info\"\n"
              "  },\n"
              "  \"inbounds\": [\n"
              "    {\n"
              "      \"a\": 1\n"
              "    },\n"
              "    2\n"
              "  ],\n"
              "  \"e\": {},\n"
              "  \"f\": [],\n"
              "  \"s\": \"é\\n\"\n"
              "}");
}

TEST(Json, PrettyNumbersStayReadable)
{
    EXPECT_EQ(json::toPretty(json::parse("[0.1, 2.0, -5, 18446744073709551615, 1e300]")),
              "[\n  0.1,\n  2.0,\n  -5,\n  18446744073709551615,\n  1e+300\n]");
}

TEST(Json, RejectsWhatIsNotStrictJson)
{
    const std::vector<std::string> bad = {
        "",                 // empty
        "{\"a\":1} x",      // trailing data
        "{\"a\":\"\xff\"}", // invalid UTF-8
        "{\"a\":\"\xc3\"}", // truncated multi-byte sequence
        "\xEF\xBB\xBF{}",   // byte-order mark (only files that people edit may carry one)
        "{'a':1}",          // not JSON
        std::string(100000, '[') + std::string(100000, ']'), // far too deep
    };
    for (const auto &text : bad)
        EXPECT_THROW((void)json::parse(text), TypeError) << text.substr(0, 40);
}

TEST(Json, BomAcceptedWhenAllowed)
{
    json::ParseOptions options;
    options.allowBom = true;
    EXPECT_TRUE(json::parse("\xEF\xBB\xBF{\"a\":1}", options).is_object());
}

TEST(Json, OversizedIntegersRejectedOnlyWhenAsked)
{
    json::ParseOptions strict;
    strict.rejectOversizedIntegers = true;
    EXPECT_THROW((void)json::parse("{\"id\":123456789012345678901234567890}", strict), TypeError);
    EXPECT_NO_THROW((void)json::parse("{\"id\":18446744073709551615}", strict)); // fits unsigned 64 bits
    EXPECT_NO_THROW((void)json::parse("{\"d\":1.5e300,\"e\":12345678901234567890123.5}", strict));
    EXPECT_TRUE(json::parse("123456789012345678901234567890").is_double());
}

// Numbers read and written again stay the same number: the first read is correctly rounded, and
// the written form reads back to the same value (a profile merged twice must not change).
TEST(Json, NumbersSurviveReadAndWrite)
{
    const struct
    {
        const char *text;
        double value;
    } cases[] = {
        {"33333333333373333336", 33333333333373333336.0}, // an integer beyond 64 bits
        {"3.3333333333373334E19", 3.3333333333373334e19},     {"0.30000000000000004", 0.30000000000000004},
        {"-1.7976931348623157e308", -1.7976931348623157e308}, {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"123456.78901234567", 123456.78901234567},
    };
    for (const auto &c : cases) {
        const json::value first = json::parse(std::string("[") + c.text + "]");
        EXPECT_EQ(first.as_array()[0].as_double(), c.value) << c.text;
        const std::string written = json::toCompact(first);
        EXPECT_EQ(json::toCompact(json::parse(written)), written) << c.text;
    }
    // A number beyond a double's range has no form to write back: it is refused as it is read,
    // integral or not. One too small to tell from zero reads as zero.
    for (const char *text : {"[1e400]", "[-1e400]", "{\"out\":[99999999999.99E9990]}"})
        try {
            (void)json::parse(text);
            ADD_FAILURE() << text << " was read";
        } catch (const TypeError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("number out of range")) << text;
        }
    EXPECT_EQ(json::parse("[1e-400]").as_array()[0].as_double(), 0.0);
}

TEST(Json, TypedMembers)
{
    const json::value v = json::parse(R"({"s":"x","n":2.9,"neg":-2.9,"b":true,"z":null,"o":{},"a":[]})");
    const auto &o = v.get_object();
    EXPECT_EQ(json::optString(o, "s"), QStringLiteral("x"));
    EXPECT_EQ(json::optInteger(o, "n"), 2);
    EXPECT_EQ(json::optInteger(o, "neg"), -2);
    EXPECT_EQ(json::optBool(o, "b"), true);
    EXPECT_EQ(json::optString(o, "z"), std::nullopt);
    EXPECT_EQ(json::optString(o, "missing"), std::nullopt);
    EXPECT_NE(json::optObject(o, "o"), nullptr);
    EXPECT_NE(json::optArray(o, "a"), nullptr);
    EXPECT_THROW((void)json::optString(o, "n"), TypeError);
    EXPECT_THROW((void)json::optInteger(o, "s"), TypeError);
    EXPECT_THROW((void)json::optObject(o, "a"), TypeError);
}
