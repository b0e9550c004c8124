#include "doc/queue_params.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/json_cases.hpp"

namespace tavik::doc {
namespace {

using proto::testing::Case;
using proto::testing::expect_rewritten;
using proto::testing::expect_round_trip;

TEST(QueueCommandParams, Reads) {
  constexpr Case kCases[] = {
      {R"({"chatId":"c","command":{"kind":"interrupt"}})",
       R"({"chatId":"c","command":{"kind":"interrupt"},"transfers":[]})"},
      {R"(["c",{"kind":"steer","prompt":"more"}])",
       R"({"chatId":"c","command":{"kind":"steer","prompt":"more","messageId":null},"transfers":[]})"},
      {R"({"chatId":"c","command":["interrupt"],"transfers":[["u","f.png"]],"mode":1})",
       R"({"chatId":"c","command":{"kind":"interrupt"},"transfers":[{"uploadId":"u","fileName":"f.png"}]})"},
      {R"({"chatId":"c","command":{"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w",)"
       R"("sandbox":"read-only","modelOptions":{"effort":{"level":3}}}}})",
       R"({"chatId":"c","command":{"kind":"run","request":{"prompt":"p","model":null,"reasoning":null,)"
       R"("modelOptions":{"effort":{"level":3}},"cwd":"/w","sandbox":"read-only","autoApprove":false,)"
       R"("resume":null},"messageId":"m"},"transfers":[]})"},
      {"{}", "error: missing field `chatId`"},
      {R"({"chatId":"c"})", "error: missing field `command`"},
      {R"({"chatId":"c","command":"interrupt"})",
       "error: invalid type: string \"interrupt\", expected internally tagged enum SessionCommandPayload"},
      {R"({"chatId":"c","command":{"kind":"Run"}})",
       "error: unknown variant `Run`, expected one of `run`, `steer`, `interrupt`, `respondInput`"},
      // A refusal inside the command's run request ends the whole request.
      {R"({"chatId":"c","command":{"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w"}}})",
       "error: missing field `sandbox`"},
      // The command is read from its buffered copy, whose surplus text differs.
      {R"({"chatId":"c","command":["steer","more",null,1]})",
       "error: invalid length 3, expected 2 elements in sequence"},
      {R"({"chatId":"c","command":{"kind":"interrupt"},"transfers":[{"uploadId":"u"}]})",
       "error: missing field `fileName`"},
      {R"({"chatId":"c","command":{"kind":"interrupt"},"transfers":null})",
       "error: invalid type: null, expected a sequence"},
      {R"(["c"])", "error: invalid length 1, expected struct QueueCommandParams with 3 elements"},
      {R"(["c",{"kind":"interrupt"},[],1])", "error: invalid length 4, expected fewer elements in array"},
  };
  expect_rewritten<QueueCommandParams>(kCases);
}

TEST(QueueCommandParams, RoundTrip) {
  QueueCommandParams p;
  p.chat_id = "c";
  p.command.value = SessionCommandPayload::Steer{"more", "m"};
  p.transfers = {{"u", "f.png"}, {"v", "g"}};
  expect_round_trip(p);
}

}  // namespace
}  // namespace tavik::doc
