// Damaged texts: the reader must never crash, and the document parser must accept exactly what a
// reference JSON parser accepts (given lone surrogate escapes as U+FFFD, which it refuses).
#include "common/json/json.hpp"
#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "damage.hpp"

#include <gtest/gtest.h>

#include <random>

namespace lumo::json {
namespace {

struct Job {
  std::string id;
  std::optional<std::string> status;
  static constexpr auto json_shape() { return record<Job>("Job", field("id", &Job::id), field("status", &Job::status)); }
};
struct Message {
  std::optional<std::string> type;
  std::optional<Job> job;
  std::optional<std::uint64_t> bytes;
  static constexpr auto json_shape() {
    return record<Message>("Message", field("type", &Message::type), field("job", &Message::job),
                           field("bytes", &Message::bytes));
  }
};

TEST(Mutations, AcceptExactlyValidJsonAndNeverCrash) {
  const std::string base =
      R"({"type":"s\u00e9\n","job":{"id":"j","status":null,"x":[true,false,{"y":-12.5}]},"bytes":42,"z":["\ud83d\ude00"]})";
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    const std::string s = testing::damaged(base, rng);
    const std::string mended = mend_lone_surrogates(s).value_or(s);
    const bool reference = nlohmann::ordered_json::accept(mended);
    auto parsed = parse_json(s);
    ASSERT_EQ(parsed.has_value(), reference) << s << "\n" << (parsed ? "" : parsed.error());
    if (parsed) {
      EXPECT_EQ(*parsed, nlohmann::ordered_json::parse(mended)) << s;
    } else {
      EXPECT_NE(parsed.error().find(" at line 1 column "), std::string::npos) << parsed.error();
    }
    // Skipped texts are checked for form only, not for the code points they spell.
    auto typed = read_json<Message>(s);
    if (!reference && typed) {
      const std::string& why = parsed.error();
      EXPECT_TRUE(why.starts_with("invalid unicode code point")) << s << "\n" << why;
    }
  }
}

}  // namespace
}  // namespace lumo::json
