/*
 * Tests the two JSON readers for backup messages. read_socket_state turns a desktop socket state
 * message into a DesktopSocketStateResponse, and read_api_ok_response turns an API reply into a
 * DesktopApiOkResponse. Each returns either the value or an error string, and the tests compare
 * that string exactly, including line and column. Table-driven cases cover object and array forms,
 * absent or null optional members, unknown keys, and faults such as wrong types, duplicate keys,
 * wrong array lengths and trailing text.
 */
#include "webcast_backup/messages/messages.hpp"

#include <gtest/gtest.h>

namespace lumo::backup {
namespace {

// Helper for input that must parse. On failure it records the input and the error, then returns a
// default response so the caller's comparisons still run and report every mismatch.
DesktopSocketStateResponse read_ok(const std::string& text) {
  auto r = read_socket_state(text);
  // The ternary calls error() only on a failed result.
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : DesktopSocketStateResponse{};
}

TEST(SocketState, FullMessage) {
  // Every member is filled, but latestJob has no "type", so that field reads back as nullopt.
  const auto m = read_ok(
      R"({"type":"webcast_mate_state","openJob":{"id":"j1","status":"open","type":"full"},)"
      R"("latestJob":{"id":"j0","status":"done"},"latestBackup":{"bytes":4096},"lastError":{"message":"Lỗi"}})");
  EXPECT_EQ(m.type, kStateMessageType);
  EXPECT_EQ(m.open_job, (DesktopBackupJob{"j1", "open", "full"}));
  EXPECT_EQ(m.latest_job, (DesktopBackupJob{"j0", "done", std::nullopt}));
  EXPECT_EQ(m.latest_backup, (DesktopLatestBackup{4096}));
  EXPECT_EQ(m.last_error, (DesktopLastError{"Lỗi"}));
}

TEST(SocketState, UnnamedMembersAtAnyLevelAreSkipped) {
  const auto plain = read_ok(
      R"({"type":"webcast_mate_state","openJob":{"id":"j1","status":"open"},"latestBackup":{"bytes":12},"lastError":{"message":"m"}})");
  // Adds keys the reader does not know, some deeply nested, and moves "type" later in the object;
  // none of this changes the result. Key matching is case-sensitive.
  const auto extra = read_ok(
      R"({"serverTime":1700000000000,"type":"webcast_mate_state","openJob":{"id":"j1","owner":{"a":[1,2,{"b":null}]},"status":"open"},)"
      R"("latestBackup":{"bytes":12,"at":"x"},"lastError":{"code":5,"message":"m"},"openjob":{"id":"other"},"OpenJob":7})");
  EXPECT_EQ(plain, extra);
  EXPECT_EQ(extra.open_job->id, "j1");  // "openjob" and "OpenJob" are other keys
}

TEST(SocketState, OptionalMembers) {
  struct Case {
    std::string in;
    DesktopSocketStateResponse out;
  };
  // A member that is absent or null becomes nullopt. An empty string id with null status and type
  // equals a default DesktopBackupJob. A struct may also be written as an array of all its fields
  // in declared order, so ["j","queued",null] gives id j and status queued. The bytes case reaches
  // the largest uint64 value, and an empty latestBackup object is accepted, so bytes may be left
  // out while a job's id may not.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"openJob":{"id":"x"}})", {std::nullopt, DesktopBackupJob{"x", std::nullopt, std::nullopt}, {}, {}, {}}},
      {R"({"type":"webcast_mate_state","openJob":null,"latestJob":null,"latestBackup":null,"lastError":null})",
       {std::string(kStateMessageType), {}, {}, {}, {}}},
      {R"({"openJob":{"id":"","status":null,"type":null}})", {std::nullopt, DesktopBackupJob{}, {}, {}, {}}},
      {R"({"openJob":["j","queued",null]})", {std::nullopt, DesktopBackupJob{"j", "queued", std::nullopt}, {}, {}, {}}},
      {R"({"latestBackup":{"bytes":12}})", {std::nullopt, {}, {}, DesktopLatestBackup{12}, {}}},
      {R"({"latestBackup":{"bytes":18446744073709551615}})",
       {std::nullopt, {}, {}, DesktopLatestBackup{18446744073709551615ull}, {}}},
      {R"({"latestBackup":{},"lastError":{}})", {std::nullopt, {}, {}, DesktopLatestBackup{}, DesktopLastError{}}},
      {R"(["webcast_mate_state",["a",null,null],null,[5],["m"]])",
       {std::string(kStateMessageType), DesktopBackupJob{"a", {}, {}}, {}, DesktopLatestBackup{5}, DesktopLastError{"m"}}},
  };
  // Each failure prints the input, so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(read_ok(c.in), c.out) << c.in;
}

TEST(SocketState, AnyFaultMakesTheWholeMessageUnreadable) {
  struct Case {
    std::string in;
    const char* error;
  };
  // One fault anywhere rejects the whole message, even when the other members are valid, as the
  // "big" bytes case shows. An array needs exactly the field count: two elements fail on length,
  // and a fourth element is reported as trailing characters. bytes takes only non-negative
  // integers, not 12.0 or "12".
  const Case cases[] = {
      {R"({"type":"webcast_mate_state","openJob":{}})", "missing field `id` at line 1 column 41"},
      {R"({"openJob":["j1","queued"]})",
       "invalid length 2, expected struct DesktopBackupJob with 3 elements at line 1 column 26"},
      {R"({"openJob":["j1","queued",null,null]})", "trailing characters at line 1 column 32"},
      {R"({"latestBackup":{"bytes":12.0}})", "invalid type: floating point `12.0`, expected u64 at line 1 column 29"},
      {R"({"latestBackup":{"bytes":"12"}})", "invalid type: string \"12\", expected u64 at line 1 column 29"},
      {R"({"latestBackup":{"bytes":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"openJob":{"id":"a","status":"x","status":"x"}})", "duplicate field `status` at line 1 column 42"},
      {R"({"openJob":{"id":"a","type":5}})", "invalid type: integer `5`, expected a string at line 1 column 29"},
      {R"({"openJob":{"id":null}})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"type":"webcast_mate_state","type":"webcast_mate_state"})", "duplicate field `type` at line 1 column 35"},
      {R"({"lastError":"boom"})", "invalid type: string \"boom\", expected struct DesktopLastError at line 1 column 19"},
      {R"({"openJob":{"id":"a"},"latestBackup":{"bytes":"big"},"lastError":{"message":"m"}})",
       "invalid type: string \"big\", expected u64 at line 1 column 51"},
      {R"(["webcast_mate_state"])",
       "invalid length 1, expected struct DesktopSocketStateResponse with 5 elements at line 1 column 22"},
      {R"("webcast_mate_state")",
       "invalid type: string \"webcast_mate_state\", expected struct DesktopSocketStateResponse at line 1 column 20"},
      {R"({"type":"webcast_mate_state")", "EOF while parsing an object at line 1 column 28"},
      {R"({"type":"webcast_mate_state"} {})", "trailing characters at line 1 column 31"},
  };
  for (const auto& c : cases) {
    auto r = read_socket_state(c.in);
    // ASSERT stops the loop body, so error() below is read only on a failed result.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(ApiOkResponse, Replies) {
  struct Case {
    std::string in;
    DesktopApiOkResponse out;
  };
  // A null error counts as absent, unknown keys such as jobId are ignored, trailing whitespace
  // including \r\n\t is allowed, and the two-element array form is read in field order.
  const Case cases[] = {
      {R"({"ok":true})", {true, std::nullopt}},
      {R"({"ok":false,"error":"Token không hợp lệ"})", {false, "Token không hợp lệ"}},
      {R"({"error":null,"ok":true,"jobId":"j"})", {true, std::nullopt}},
      {"{\"ok\":true}\n \r\n\t", {true, std::nullopt}},
      {R"([true,null])", {true, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = read_api_ok_response(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(ApiOkResponse, FaultsAreToldAsBodyDecodingErrors) {
  struct Case {
    std::string in;
    const char* error;
  };
  const Case cases[] = {
      {"true",
       "error decoding response body: invalid type: boolean `true`, expected struct DesktopApiOkResponse at line 1 "
       "column 4"},
      {"{}", "error decoding response body: missing field `ok` at line 1 column 2"},
      {R"({"ok":null})", "error decoding response body: invalid type: null, expected a boolean at line 1 column 10"},
      {R"({"ok":"true"})",
       "error decoding response body: invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {R"({"ok":true}x)", "error decoding response body: trailing characters at line 1 column 12"},
      {"{\"ok\":true}\n\nx", "error decoding response body: trailing characters at line 3 column 1"},
      {R"([true])",
       "error decoding response body: invalid length 1, expected struct DesktopApiOkResponse with 2 elements at line 1 "
       "column 6"},
      {"", "error decoding response body: EOF while parsing a value at line 1 column 0"},
      {"<html>502</html>", "error decoding response body: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_api_ok_response(c.in);
    // error() is compared only after the failure is confirmed.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace lumo::backup
