// The background backup agent in the real program: it starts with the program, picks up the
// account a page hands over and shows its channel's failure in the status the page polls.
#include "driven_program.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using lumo::test::e2e::Json;
using lumo::test::e2e::poll;

struct BackupAgentE2E : lumo::test::e2e::DrivenProgram {};

TEST_F(BackupAgentE2E, HandedOverAccountStartsTheChannelAndItsFailureIsShown) {
  const std::string server = "http://127.0.0.1:" + std::to_string(lumo::test::closed_loopback_port());
  Json synced = driver.call("main", "webcast_backup_sync_auth",
                            {{"serverUrl", server}, {"overlayToken", "secret-token"}, {"userId", 42}});
  ASSERT_TRUE(synced.contains("ok")) << synced.dump();
  EXPECT_EQ(synced["ok"]["enabled"], true);

  Json status;
  ASSERT_TRUE(poll(
      [&] {
        status = driver.call("main", "webcast_backup_get_status");
        return status["ok"]["lastMessage"] == "Không kết nối được route backup trên server.";
      },
      kLong))
      << status.dump();
  EXPECT_EQ(status["ok"]["online"], false);
  EXPECT_EQ(status["ok"]["userId"], 42);
  EXPECT_TRUE(status["ok"]["lastPollAt"].is_number());
  const std::string error = status["ok"]["lastError"];
  EXPECT_TRUE(error.starts_with("Ket noi backup WS that bai: ")) << error;
  EXPECT_EQ(error.find("secret-token"), std::string::npos) << "the token stays out of the status";
}

}  // namespace
