/*
 * Fixes the JSON form of an update status: an optional field that was not set is left out, one
 * that is set is written even when its value is false or negative, and enum values become
 * camel-case tags. A fully filled record is also read back and compared.
 */
#include "proto/update_status.hpp"

#include <gtest/gtest.h>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

TEST(UpdateStatus, WritesOnlyWhatIsSet) {
  // With no optional value set, just two keys remain. updateAvailable is one of them although the
  // test does not assign it, so its absence would be a change of format.
  UpdateStatus bare;
  bare.current_version = "1.2.0";
  EXPECT_EQ(json::to_text(bare), R"({"currentVersion":"1.2.0","updateAvailable":false})");

  UpdateStatus full;
  full.current_version = "1.2.0";
  full.latest_version = "1.3.0";
  full.update_available = true;
  full.checked_at = -1;
  full.error = "e";
  full.channel = "beta";
  full.held = "h";
  // The member carries an underscore because switch is a C++ keyword; the JSON key is plain
  // switch.
  full.switch_ = true;
  full.install = InstallKind::StartedByHand;
  // False must still reach the text: being set decides, not being true.
  full.can_apply_remotely = false;
  full.cannot_apply_reason = "r";
  full.manual_command = "m";
  full.update = UpdateReport{"u1", "1.1.0", "1.2.0", UpdateState::RolledBack, "health check", 1700000000000};
  full.app_version = "2.0";
  const std::string text = json::to_text(full);
  EXPECT_EQ(
      text,
      R"({"currentVersion":"1.2.0","latestVersion":"1.3.0","updateAvailable":true,"checkedAt":-1,"error":"e",)"
      R"("channel":"beta","held":"h","switch":true,"install":"startedByHand","canApplyRemotely":false,)"
      R"("cannotApplyReason":"r","manualCommand":"m","update":{"id":"u1","fromVersion":"1.1.0",)"
      R"("targetVersion":"1.2.0","state":"rolledBack","reason":"health check","finishedAt":1700000000000},)"
      R"("appVersion":"2.0"})");
  EXPECT_EQ(testing::read<UpdateStatus>(text), full);
}

// StartedByHand and RolledBack are not in these tables; their tags appear in the full record
// above.
TEST(UpdateStatus, Tags) {
  const std::pair<InstallKind, std::string_view> kinds[] = {{InstallKind::LinuxService, R"("linuxService")"},
                                                            {InstallKind::LinuxApp, R"("linuxApp")"},
                                                            {InstallKind::MacApp, R"("macApp")"},
                                                            {InstallKind::WindowsApp, R"("windowsApp")"},
                                                            {InstallKind::Unmanaged, R"("unmanaged")"},
                                                            {InstallKind::Unknown, R"("unknown")"}};
  for (auto [kind, want] : kinds) EXPECT_EQ(json::to_text(kind), want);
  const std::pair<UpdateState, std::string_view> states[] = {{UpdateState::InProgress, R"("inProgress")"},
                                                             {UpdateState::Updated, R"("updated")"},
                                                             {UpdateState::Failed, R"("failed")"},
                                                             {UpdateState::Unknown, R"("unknown")"}};
  for (auto [state, want] : states) EXPECT_EQ(json::to_text(state), want);
}

}  // namespace
}  // namespace tavik::proto
