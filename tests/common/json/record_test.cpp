/*
 * Tests read_json<Item>, which reads a record in either of two forms and reports the first fault
 * with its line and column. The object form matches keys to the fields declared in json_shape, in
 * any order, and skips unknown members. The array form reads one element per declared field, in
 * declaration order. Every error text is compared whole. The last test checks that
 * read_response_body puts a fixed prefix before the same text.
 */
#include "common/json/record.hpp"

#include <gtest/gtest.h>

namespace lumo::json {
namespace {

struct Sub {
  std::string id;
  // Sub declares one field, so its array form is a one-element array such as ["x"].
  static constexpr auto json_shape() { return record<Sub>("Sub", field("id", &Sub::id)); }
  bool operator==(const Sub&) const = default;
};

struct Item {
  std::string name;
  bool on = false;
  // In the object form an optional field may be absent or null. The array form still needs an
  // element for it, as the length error for ["a",true,7] shows.
  std::optional<std::uint64_t> count;
  std::optional<Sub> sub;
  static constexpr auto json_shape() {
    // Field order here sets the array form: ["a",true,null,null] fills name, on, count and sub in
    // that order.
    return record<Item>("Item", field("name", &Item::name), field("on", &Item::on), field("count", &Item::count),
                        field("sub", &Item::sub));
  }
  // The defaulted equality compares nested optionals too, so EXPECT_EQ can check a whole Item.
  bool operator==(const Item&) const = default;
};

TEST(RecordReader, ObjectAndArrayForms) {
  struct Case {
    std::string in;
    Item out;
  };
  const Case cases[] = {
      {R"({"name":"a","on":true})", {"a", true, std::nullopt, std::nullopt}},
      {R"({"sub":{"id":""},"count":7,"on":false,"name":"b"})", {"b", false, 7, Sub{""}}},
      {R"({"name":"a","on":true,"count":null,"sub":null})", {"a", true, std::nullopt, std::nullopt}},
      {R"(["a",true,null,null])", {"a", true, std::nullopt, std::nullopt}},
      {R"(["a",false,18446744073709551615,["x"]])", {"a", false, 18446744073709551615ull, Sub{"x"}}},
      {" \r\n\t{ \"name\" : \"a\" , \"on\" : true }\n\n ", {"a", true, std::nullopt, std::nullopt}},
      // Unknown members are skipped whatever they hold; keys compare exactly, after escapes.
      {R"({"x":{"y":[1,{"z":null}],"w":"\u00e9\""},"Name":5,"n\u0061me":"a","x":1e400,"on":true,"sub":{"id":"i","more":[[]]}})",
       {"a", true, std::nullopt, Sub{"i"}}},
  };
  for (const auto& c : cases) {
    auto r = read_json<Item>(c.in);
    // The streamed text is only built when the assertion fails, so error() is read only after a
    // failed read.
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

// The column points at the last character consumed when the fault is found. Take the repeated
// "name" in {"name":"a","on":true,"name":"b"}: its closing quote is character 28, hence column 28.
// Missing fields are found only at the closing brace or bracket. Empty input reports column 0.
TEST(RecordReader, FaultsWithPlace) {
  struct Case {
    std::string in;
    const char* error;
  };
  // "invalid value" is the right JSON kind out of range, such as -1 for u64. "invalid type" is the
  // wrong kind. A number too large for u64 is read as a double and shown in shortest form, so
  // 18446744073709551616 becomes 1.8446744073709552e19. Likewise 1e3 is shown as 1000.0.
  const Case cases[] = {
      // Form of the record.
      {"true", "invalid type: boolean `true`, expected struct Item at line 1 column 4"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct Item at line 1 column 5"},
      {"12", "invalid type: integer `12`, expected struct Item at line 1 column 2"},
      {"null", "invalid type: null, expected struct Item at line 1 column 4"},
      // Array form: one element per field; more is trailing characters.
      {R"(["a",true,7])", "invalid length 3, expected struct Item with 4 elements at line 1 column 12"},
      {R"([])", "invalid length 0, expected struct Item with 4 elements at line 1 column 2"},
      {R"(["a",true,null,null,1])", "trailing characters at line 1 column 21"},
      {R"(["a",true,null,null,])", "trailing comma at line 1 column 21"},
      {R"(["a",true,null,[]])", "invalid length 0, expected struct Sub with 1 element at line 1 column 17"},
      // Missing and repeated fields.
      {R"({"on":true})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","on":true,"sub":{}})", "missing field `id` at line 1 column 30"},
      {R"({"name":"a","on":true,"name":"b"})", "duplicate field `name` at line 1 column 28"},
      {R"({"name":"a","name":"a","on":true})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","on":true,"count":null,"count":null})", "duplicate field `count` at line 1 column 42"},
      // Field types.
      {R"({"name":5,"on":true})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","on":null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"name":"a","on":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 23"},
      {R"({"name":"a","on":true,"count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {R"({"name":"a","on":true,"count":12.0})", "invalid type: floating point `12.0`, expected u64 at line 1 column 34"},
      {R"({"name":"a","on":true,"count":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 33"},
      {R"({"name":"a","on":true,"count":"12"})", "invalid type: string \"12\", expected u64 at line 1 column 34"},
      {R"({"name":"a","on":true,"count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 50"},
      {R"({"name":"a","on":true,"count":[1]})", "invalid type: sequence, expected u64 at line 1 column 30"},
      {R"({"name":"a","on":true,"sub":"x"})", "invalid type: string \"x\", expected struct Sub at line 1 column 31"},
      {"{\n  \"name\": \"a\",\n  \"on\": 1\n}", "invalid type: integer `1`, expected a boolean at line 3 column 9"},
      // The first fault ends the read, even with later faults or good members after it.
      {R"({"on":1,"name":5})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      // After the value.
      {R"({"name":"a","on":true} x)", "trailing characters at line 1 column 24"},
      {R"({"name":"a","on":true}})", "trailing characters at line 1 column 23"},
      // Syntax faults inside skipped and read values.
      {R"({"x":[1,2,}})", "expected value at line 1 column 11"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
      {R"({"name":"a","on":tru})", "expected ident at line 1 column 21"},
      {R"({"name":"a\qb"})", "invalid escape at line 1 column 12"},
      {R"({"name":"a\u12"})", "invalid escape at line 1 column 16"},
      {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"\xff\",\"on\":true}", "invalid unicode code point at line 1 column 11"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a","on":true,})", "trailing comma at line 1 column 23"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"(["a",true null])", "expected `,` or `]` at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = read_json<Item>(c.in);
    // ASSERT_FALSE ends the test at the first unexpected success, before error() would be read
    // from a success value.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(RecordReader, SkippedValuesNestDeeply) {
  // Ten thousand nested arrays inside an unknown member must be skipped without failing, and the
  // fields after them must still be read.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto r = read_json<Item>(R"({"x":)" + deep + R"(,"name":"a","on":true})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "a");
}

TEST(RecordReader, ResponseBodyFaultCarriesDecodingPrefix) {
  // "{}" fails at its closing brace on the first declared field, name. The text after the prefix
  // is what read_json gives for the same input.
  auto r = read_response_body<Item>("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error decoding response body: missing field `name` at line 1 column 2");
}

}  // namespace
}  // namespace lumo::json
