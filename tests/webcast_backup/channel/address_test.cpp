#include "webcast_backup/channel/channel.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumo::backup {
namespace {

BackupAuth account(std::string server_url, std::string token = "tok") {
  return BackupAuth{std::move(server_url), std::move(token), 7, std::nullopt};
}

struct UrlCase {
  const char* server_url;
  const char* token;
  const char* expected;  // href, or the error text
  bool ok;
};

TEST(BackupWsUrl, MapsSchemeKeepsHostAndPortAndPutsTokenInPath) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:8080", "abc", "ws://127.0.0.1:8080/webcast-mate/abc", true},
      {"https://backup.example.com:8443", "abc", "wss://backup.example.com:8443/webcast-mate/abc", true},
      // A base path, a query and a fragment do not reach the channel address.
      {"https://backup.example.com:8443/base/path?x=1&y=2#frag", "abc",
       "wss://backup.example.com:8443/webcast-mate/abc", true},
      {"http://h.example/api?only=query", "t", "ws://h.example/webcast-mate/t", true},
      {"http://h.example#only-fragment", "t", "ws://h.example/webcast-mate/t", true},
      {"http://h.example?", "t", "ws://h.example/webcast-mate/t", true},
      // Default ports are left out; another scheme's default port stays explicit.
      {"HTTPS://Backup.Example.COM:443", "t", "wss://backup.example.com/webcast-mate/t", true},
      {"http://h.example:443", "t", "ws://h.example:443/webcast-mate/t", true},
      {"https://h.example:80", "t", "wss://h.example:80/webcast-mate/t", true},
      {"http://[::1]:9000", "t", "ws://[::1]:9000/webcast-mate/t", true},
      // The path setter percent-encodes what the path rules require, and nothing else.
      {"http://h.example", "a b?c#d\"é%41", "ws://h.example/webcast-mate/a%20b%3Fc%23d%22%C3%A9%41", true},
      // Percent-encoded '?' and '#' in the user info do not cut the address short.
      {"http://us%3Fer:p%23w@h.example/x?q", "t", "ws://us%3Fer:p%23w@h.example/webcast-mate/t", true},

      {"backup.example.com", "t", "serverUrl khong hop le de mo WebSocket: relative URL without a base", false},
      {"http://h.example:99999", "t", "serverUrl khong hop le de mo WebSocket: invalid port number", false},
      {"http://", "t", "serverUrl khong hop le de mo WebSocket: empty host", false},
      {"ftp://h.example", "t", "serverUrl khong ho tro WebSocket voi scheme ftp.", false},
      {"WS://h.example", "t", "serverUrl khong ho tro WebSocket voi scheme ws.", false},
      {"mailto:someone@h.example", "t", "serverUrl khong ho tro WebSocket voi scheme mailto.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_url);
    auto address = backup_ws_url(account(c.server_url, c.token));
    if (c.ok) {
      ASSERT_TRUE(address) << address.error();
      EXPECT_EQ(address->href(), c.expected);
    } else {
      ASSERT_FALSE(address) << address->href();
      EXPECT_EQ(address.error(), c.expected);
    }
  }
}

TEST(ParseWebcastMateStateMessage, OnlyWholeStateMessagesOfTheExactType) {
  struct Case {
    const char* text;
    bool is_state;
  };
  const Case cases[] = {
      {R"({"type":"webcast_mate_state"})", true},
      {"  {\"type\":\"webcast_mate_state\",\"unknown\":{\"deep\":[1,{\"x\":null}]}} \r\n\t", true},
      {R"(["webcast_mate_state",null,null,null,null])", true},
      {R"({"type":"webcast_mate_state","openJob":null})", true},
      {R"({})", false},
      {R"({"type":null})", false},
      {R"({"type":"Webcast_mate_state"})", false},
      {R"({"type":"webcast_mate_state "})", false},
      {R"({"type":"other"})", false},
      {R"({"type":"webcast_mate_state"} x)", false},
      {R"({"type":"webcast_mate_state","openJob":{}})", false},
      {R"({"type":"webcast_mate_state","latestBackup":{"bytes":"12"}})", false},
      {R"({"type":"webcast_mate_state","type":"webcast_mate_state"})", false},
      {"not json", false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_webcast_mate_state_message(c.text).has_value(), c.is_state);
  }
}

TEST(ParseWebcastMateStateMessage, KeepsTheFieldsTheSessionUses) {
  auto message = parse_webcast_mate_state_message(
      R"({"openJob":{"id":"J1","status":"completed","type":"full","x":1},"type":"webcast_mate_state",)"
      R"("latestJob":["J0",null,null],"latestBackup":{"bytes":18446744073709551615},"lastError":{"message":"lỗi"}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->open_job, (DesktopBackupJob{"J1", "completed", "full"}));
  EXPECT_EQ(message->latest_job, (DesktopBackupJob{"J0", std::nullopt, std::nullopt}));
  ASSERT_TRUE(message->latest_backup);
  EXPECT_EQ(message->latest_backup->bytes, 18446744073709551615ull);
  ASSERT_TRUE(message->last_error);
  EXPECT_EQ(message->last_error->message, "lỗi");
}

}  // namespace
}  // namespace lumo::backup
