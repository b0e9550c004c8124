/*
 * Compares the JSON written for preview services and snapshots with expected text, then reads it
 * back and compares the result with the value it came from. Both tests build on one sample
 * service, which they extend or wrap in a snapshot.
 */
#include "proto/previews.hpp"

#include <gtest/gtest.h>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

// The numbers sit at the top of their ranges: 65535 for 16 bits, 4294967295 for 32 and
// 18446744073709551615 for 64. Passing startedAt through a double or a signed type would change
// it. chat_id and process stay unset.
PreviewService vite() {
  PreviewService s;
  s.id = "p1";
  s.project_id = "proj";
  s.project_name = "Web";
  s.project_cwd = "/w";
  s.device_id = "d1";
  s.device_name = "Laptop";
  s.hostname = "laptop.local";
  s.name = "vite";
  s.port = 65535;
  s.pid = 4294967295u;
  s.cwd = "/w/app";
  s.started_at = 18446744073709551615u;
  s.tavik_owned = true;
  return s;
}

TEST(PreviewService, Writer) {
  constexpr std::string_view kBare =
      R"({"id":"p1","projectId":"proj","projectName":"Web","projectCwd":"/w","deviceId":"d1","deviceName":"Laptop",)"
      R"("hostname":"laptop.local","name":"vite","port":65535,"pid":4294967295,"cwd":"/w/app",)"
      R"("startedAt":18446744073709551615,"tavikOwned":true})";
  EXPECT_EQ(json::to_text(vite()), kBare);
  // The 13 members are those in kBare; an unset chatId or process is left out, not written as
  // null.
  EXPECT_EQ(json::to_value(vite())->size(), 13u);

  PreviewService full = vite();
  full.chat_id = "c1";
  full.process = "node";
  const std::string text = json::to_text(full);
  // Dropping the closing brace of kBare lets the two optional members follow at the end.
  EXPECT_EQ(text, std::string(kBare.substr(0, kBare.size() - 1)) + R"(,"chatId":"c1","process":"node"})");
  EXPECT_EQ(testing::read<PreviewService>(text), full);
}

// Unlike a service's unset members, a snapshot's unset error and projectName stay in the text as
// null.
TEST(PreviewSnapshot, WritesErrorAndProjectNameAsNull) {
  PreviewSnapshot empty;
  empty.proxy_port = 4100;
  EXPECT_EQ(json::to_text(empty),
            R"({"services":[],"proxyPort":4100,"error":null,"projectName":null,"remote":false})");

  PreviewSnapshot snapshot{{vite()}, 1, "scan failed", "Web", true};
  const std::string text = json::to_text(snapshot);
  // Only the two ends are matched here; the read below also covers what lies between.
  EXPECT_TRUE(text.starts_with(R"({"services":[{"id":"p1",)")) << text;
  EXPECT_TRUE(text.ends_with(
      R"("tavikOwned":true}],"proxyPort":1,"error":"scan failed","projectName":"Web","remote":true})"))
      << text;
  EXPECT_EQ(testing::read<PreviewSnapshot>(text), snapshot);
}

}  // namespace
}  // namespace tavik::proto
