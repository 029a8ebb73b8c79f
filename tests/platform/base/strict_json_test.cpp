#include "platform/base/strict_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pelko::strict_json {
namespace {

// A small record read the way the application's documents are read: two
// required members, two optional ones, accepted as an object or as an array.
struct Sample {
  std::string name;
  bool on = false;
  std::optional<std::int32_t> count;
  std::optional<float> ratio;
};

Result<Sample> read_sample(const Value& v) {
  auto fields = Fields::of(v, "struct Sample", 4, /*positional=*/true);
  if (!fields) return fail(fields.error());
  Sample s;
  auto name = fields->required<std::string>("name");
  if (!name) return fail(name.error());
  auto on = fields->required<bool>("on");
  if (!on) return fail(on.error());
  auto count = fields->optional<std::int32_t>("count");
  if (!count) return fail(count.error());
  auto ratio = fields->optional<float>("ratio");
  if (!ratio) return fail(ratio.error());
  s.name = *name;
  s.on = *on;
  s.count = *count;
  s.ratio = *ratio;
  return s;
}

// Every way a text is refused, by the parser or by the record reader, and
// the message it is refused with (the whole message, or its start when the
// parser's position follows).
TEST(StrictJson, RefusalsNameTheirCause) {
  struct Case {
    const char* text;
    std::size_t max_depth;
    const char* message;
    bool prefix_only;
  };
  const Case cases[] = {
      // Parser: one value, no key twice, nesting limit, well-formed text.
      {"", 128, "parse error at line 1, column 1", true},
      {"   ", 128, "parse error at line 1, column 4", true},
      {R"({"name":"a","on":true} x)", 128,
       "parse error at line 1, column 24: syntax error while parsing value - invalid literal; expected end of input",
       false},
      {R"({"name":"a","on":true}{})", 128,
       "parse error at line 1, column 23: syntax error while parsing value - unexpected '{'; expected end of input",
       false},
      // The text read is never quoted back: it may be part of a key.
      {R"({"name":"a","apiKey":"sk-secret)", 128,
       "parse error at line 1, column 32: syntax error while parsing value - invalid string: missing closing quote",
       false},
      {R"({"name":"a","apiKey":sk-secret})", 128,
       "parse error at line 1, column 22: syntax error while parsing value - invalid literal", false},
      {R"({"name":"a","on":true,"name":"b"})", 128, "duplicate field `name`", false},
      // A repeated key that is not a member is refused too, at any depth.
      {R"({"name":"a","on":true,"x":{"y":1,"y":2}})", 128, "duplicate field `y`", false},
      {R"({"name":"a","on":true,"x":[{"y":1},{"y":2}]})", 128, "", false},  // same key in two objects is fine
      {"[[[1]]]", 2, "nesting deeper than 2 levels", false},
      {"[[1]]", 2, "invalid type: array, expected a string at field `name`", false},  // depth 2 is allowed
      {R"({"a":{"b":{}}})", 2, "nesting deeper than 2 levels", false},
      {"{\"name\":\"\xff\",\"on\":true}", 128, "parse error at line 1, column 10", true},
      {R"({"name":"a","on":true,})", 128, "parse error", true},
      // Records: missing, null, wrong type, out of range, array forms.
      {R"({"on":true})", 128, "missing field `name`", false},
      {R"({"name":null,"on":true})", 128, "missing field `name`", false},
      {R"({"name":"a","on":"yes"})", 128, "invalid type: string, expected a boolean at field `on`", false},
      {R"({"name":7,"on":true})", 128, "invalid type: integer, expected a string at field `name`", false},
      {R"({"name":"a","on":true,"count":2147483648})", 128,
       "invalid value: integer out of range, expected i32 at field `count`", false},
      {R"({"name":"a","on":true,"count":-2147483649})", 128,
       "invalid value: integer out of range, expected i32 at field `count`", false},
      {R"({"name":"a","on":true,"count":1.0})", 128, "invalid type: floating point, expected i32 at field `count`",
       false},
      {R"({"name":"a","on":true,"ratio":1e300})", 128,
       "invalid value: floating point out of range, expected f32 at field `ratio`", false},
      {R"({"name":"a","on":true,"ratio":"0.5"})", 128, "invalid type: string, expected f32 at field `ratio`", false},
      {R"(["a"])", 128, "invalid length 1, expected struct Sample with 4 elements", false},
      {R"(["a",true,1,0.5,9])", 128, "invalid length 5, expected struct Sample with 4 elements", false},
      {R"("a")", 128, "invalid type: string, expected struct Sample", false},
      {"null", 128, "invalid type: null, expected struct Sample", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text, ParseOptions{.max_depth = c.max_depth});
    Result<Sample> sample = value ? read_sample(*value) : fail(value.error());
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(sample.has_value()) << sample.error();
      continue;
    }
    ASSERT_FALSE(sample.has_value());
    EXPECT_EQ(sample.error().kind(), ErrorKind::InvalidData);
    if (c.prefix_only) {
      EXPECT_TRUE(sample.error().message().starts_with(c.message)) << sample.error().message();
    } else {
      EXPECT_EQ(sample.error().message(), c.message);
    }
  }
}

// What a readable text turns into: null like absent, other keys ignored,
// integers widened to floats, the array form, white space around the value.
TEST(StrictJson, ReadableRecords) {
  struct Case {
    const char* text;
    const char* name;
    bool on;
    std::optional<std::int32_t> count;
    std::optional<float> ratio;
  };
  const Case cases[] = {
      {R"({"name":"a","on":true})", "a", true, std::nullopt, std::nullopt},
      {" \n{\"on\":false,\"name\":\"b\"}\t\n", "b", false, std::nullopt, std::nullopt},
      {R"({"name":"a","on":true,"count":null,"ratio":null})", "a", true, std::nullopt, std::nullopt},
      {R"({"name":"a","on":true,"other":[1,{"x":null}],"count":-2147483648})", "a", true, -2147483648, std::nullopt},
      {R"({"name":"a","on":true,"ratio":2})", "a", true, std::nullopt, 2.0f},
      {R"({"name":"a","on":true,"ratio":0.7})", "a", true, std::nullopt, 0.7f},
      {R"(["a",true])", "a", true, std::nullopt, std::nullopt},
      {R"(["a",false,null,0.25])", "a", false, std::nullopt, 0.25f},
      {R"({"name":"ä\u00e4","on":true})", "ää", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << value.error();
    auto sample = read_sample(*value);
    ASSERT_TRUE(sample.has_value()) << sample.error();
    EXPECT_EQ(sample->name, c.name);
    EXPECT_EQ(sample->on, c.on);
    EXPECT_EQ(sample->count, c.count);
    EXPECT_EQ(sample->ratio, c.ratio);
  }
}

TEST(StrictJson, ListsAndTheirElements) {
  auto ok = read<std::vector<std::string>>(*parse(R"(["a","","a"])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "", "a"}));
  auto bad = read<std::vector<std::string>>(*parse(R"(["a",1])"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid type: integer, expected a string at element 1");
  auto not_list = read<std::vector<std::string>>(*parse(R"({"a":1})"));
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().message(), "invalid type: object, expected a sequence");
}

// A record with a from_json of its own is read like any other member, alone
// or in a list, and its refusals say where they happened.
struct SampleRecord {
  Sample sample;
  static Result<SampleRecord> from_json(const Value& v) {
    auto s = read_sample(v);
    if (!s) return fail(s.error());
    return SampleRecord{*s};
  }
};

TEST(StrictJson, RecordsNestedInRecordsAndLists) {
  auto value = parse(R"({"items":[{"name":"a","on":true},["b",false]]})");
  ASSERT_TRUE(value.has_value());
  auto fields = Fields::of(*value, "struct Outer", 1);
  ASSERT_TRUE(fields.has_value());
  auto items = fields->required<std::vector<SampleRecord>>("items");
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].sample.name, "b");

  auto bad = parse(R"({"items":[{"name":"a","on":true},{"name":"b"}]})");
  auto bad_fields = Fields::of(*bad, "struct Outer", 1);
  auto refused = bad_fields->required<std::vector<SampleRecord>>("items");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "missing field `on` at element 1 at field `items`");

  auto single = read<SampleRecord>(*parse("7"));
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message(), "invalid type: integer, expected struct Sample");
}

// The written form: compact, keys in the order they were added, shortest
// round-trip numbers, non-finite numbers as null.
TEST(StrictJson, OutputForm) {
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value{{"endpoint", "https://x"}, {"apiKey", nullptr}, {"model", "m"}, {"maxTokens", 5}},
       R"({"endpoint":"https://x","apiKey":null,"model":"m","maxTokens":5})"},
      {Value{{"z", 1}, {"a", Value::array({true, false})}, {"m", Value::object()}}, R"({"z":1,"a":[true,false],"m":{}})"},
      {number(0.7f), "0.7"},
      {number(0.1f), "0.1"},
      {number(1.0f / 3.0f), "0.33333334"},
      {number(1.0f), "1.0"},
      {number(-2.5f), "-2.5"},
      {number(3.4028235e38f), "3.4028235e+38"},
      {number(1e-45f), "1e-45"},
      {number(nan_f), "null"},
      {number(std::numeric_limits<float>::infinity()), "null"},
      {number(0.1), "0.1"},
      {number(0.1 + 0.2), "0.30000000000000004"},
      {number(5e-324), "5e-324"},
      {number(1e21), "1e+21"},
      {number(100.0), "100.0"},
      {number(-inf), "null"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {optional_number(std::optional<float>{}), "null"},
      {optional_number(std::optional<float>{0.9f}), "0.9"},
      {Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value("line\nbreak \"quoted\" \\ \x01 ä"), R"("line\nbreak \"quoted\" \\ \u0001 ä")"},
  };
  for (const auto& c : cases) {
    auto text = dump(c.value);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.text);
    // What is written reads back to the same value.
    auto back = parse(*text);
    ASSERT_TRUE(back.has_value()) << *text;
    EXPECT_EQ(dump(*back).value(), *text);
  }
  // A float written and read back is the same float.
  for (float f : {0.7f, 0.1f, 1.0f / 3.0f, 123456.79f, 1.17549435e-38f, 16777216.0f, 2.2f}) {
    auto back = read<float>(*parse(*dump(number(f))));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, f);
  }
  auto broken = dump(Value("bad \xff byte"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ErrorKind::InvalidData);
}

}  // namespace
}  // namespace pelko::strict_json
