// Objects of many members through both document readers: every member kept in text order, and a
// repeated key keeping its first place and its last value, as Json::parse does, at any size.
#include "common/json/dom.hpp"
#include "common/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumo::json {
namespace {

// An object whose i-th member has the key keys[i] and the value i (0.5 more with `as_float`).
std::string object_text(const std::vector<std::string>& keys, bool as_float) {
  std::string s = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) s += ',';
    s += '"' + keys[i] + "\":" + std::to_string(i) + (as_float ? ".5" : "");
  }
  return s + '}';
}

std::vector<std::string> numbered(std::size_t n, std::size_t modulo = 0) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back("k" + std::to_string(modulo ? i % modulo : i));
  return keys;
}

struct Case {
  const char* what;
  std::vector<std::string> keys;
  bool distinct = false;  // plain distinct keys: the expected object is built here
};

// What Json::parse gives for `keys` that are all distinct and need no unescaping, built without
// it: Json::parse finds each key among the members so far, too slow for the largest objects.
Json expected_distinct(const std::vector<std::string>& keys, bool as_float) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    members.emplace_back(keys[i], as_float ? Json(static_cast<double>(i) + 0.5) : Json(static_cast<std::uint64_t>(i)));
  }
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"160,000 distinct keys", numbered(160'000), true});
  out.push_back({"40 keys, each three times in turn", numbered(120, 40)});
  auto first_again = numbered(5'000);
  first_again.push_back("k0");
  out.push_back({"the first key again at the end", first_again});
  std::vector<std::string> one_key_many_times = {"a"};
  for (int i = 0; i < 5'000; ++i) one_key_many_times.push_back("x");
  one_key_many_times.push_back("b");
  out.push_back({"one key 5,000 times between two others", one_key_many_times});
  // Keys equal only once their escapes are resolved, keys that differ only in case, the empty key.
  std::vector<std::string> spelled = numbered(30);
  for (const char* k : {"A", "a", "\\u0041", "", "\\u00e9", "\xC3\xA9", "k1", "k\\u0031", "a"}) spelled.push_back(k);
  out.push_back({"keys spelled with escapes", spelled});
  // Keys whose hashes agree in their low 16 bits, as if made to collide, some of them repeated.
  std::vector<std::string> colliding;
  const std::size_t low_bits = std::hash<std::string_view>{}("c") & 0xFFFF;
  for (int i = 0; colliding.size() < 30; ++i) {
    std::string key = "c" + std::to_string(i);
    if ((std::hash<std::string_view>{}(key) & 0xFFFF) == low_bits) colliding.push_back(std::move(key));
  }
  for (const std::size_t again : {5, 0, 29, 5}) colliding.push_back(colliding[again]);
  out.push_back({"colliding keys", colliding});
  return out;
}

TEST(ObjectMembers, LargeObjectsReadAsJsonParseReadsThem) {
  for (const auto& c : cases()) {
    for (const bool as_float : {false, true}) {  // integers only: the DOM's quick reader; floats: its full one
      const std::string text = object_text(c.keys, as_float);
      const Json want = c.distinct ? expected_distinct(c.keys, as_float) : Json::parse(text);
      auto dom = parse_dom(text);
      auto records = parse_json(text);
      ASSERT_TRUE(dom) << c.what << ": " << dom.error();
      ASSERT_TRUE(records) << c.what << ": " << records.error();
      // dump() shows member order, values and number kinds; not printed, it can be megabytes.
      EXPECT_TRUE(dom->dump() == want.dump()) << c.what << (as_float ? " (floats)" : "");
      EXPECT_TRUE(records->dump() == want.dump()) << c.what << (as_float ? " (floats)" : "");
    }
  }
}

// The rule itself, without the reference: first place, last value, the other members untouched.
TEST(ObjectMembers, RepeatedKeyInALargeObject) {
  std::vector<std::string> keys = numbered(1'000);
  keys.push_back("k500");
  keys.push_back("k0");
  for (auto* read : {+[](std::string_view t) { return parse_dom(t); }, +[](std::string_view t) { return parse_json(t); }}) {
    auto v = read(object_text(keys, false));
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->size(), 1'000u);
    std::size_t i = 0;
    for (const auto& [key, value] : v->items()) EXPECT_EQ(key, "k" + std::to_string(i++));
    EXPECT_EQ((*v)["k0"], 1'001u);
    EXPECT_EQ((*v)["k500"], 1'000u);
    EXPECT_EQ((*v)["k999"], 999u);
  }
}

// Nested large objects: each object keeps its own members.
TEST(ObjectMembers, NestedLargeObjects) {
  const std::string inner = object_text(numbered(300, 100), false);
  const std::string text = "[" + inner + ",{\"o\":" + inner + ",\"o\":" + object_text(numbered(50), true) + "}]";
  const Json want = Json::parse(text);
  auto dom = parse_dom(text);
  auto records = parse_json(text);
  ASSERT_TRUE(dom) << dom.error();
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(dom->dump(), want.dump());
  EXPECT_EQ(records->dump(), want.dump());
}

// Past a quarter of a million members the hashes are sorted on all their 32 low bits: repeats
// there, near and far apart, against a reference built with a hash map.
TEST(ObjectMembers, RepeatsInAnObjectOfOverAQuarterMillionMembers) {
  std::vector<std::string> keys = numbered(300'000, 210'000);  // the first 90,000 keys twice
  for (const char* k : {"k0", "k209999", "k123456", "k0"}) keys.push_back(k);
  std::unordered_map<std::string, std::size_t> last;  // key: the index of its last member
  std::vector<std::string> order;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!last.contains(keys[i])) order.push_back(keys[i]);
    last[keys[i]] = i;
  }
  Json want = Json::object();
  auto& members = want.get_ref<Json::object_t&>();
  members.reserve(order.size());
  for (const auto& k : order) members.emplace_back(k, Json(static_cast<std::uint64_t>(last[k])));
  const std::string text = object_text(keys, false);
  for (auto* read : {+[](std::string_view t) { return parse_dom(t); }, +[](std::string_view t) { return parse_json(t); }}) {
    auto v = read(text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->size(), 210'000u);
    EXPECT_TRUE(v->dump() == want.dump());  // not printed: megabytes
  }
}

}  // namespace
}  // namespace lumo::json
