// The JSON forms of a queued session command's payload (read from the
// queue-command parameters, a parsed value) and of the queue stream's items.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "doc/commands.hpp"
#include "doc/queue.hpp"
#include "proto/json_cases.hpp"

namespace tavik::doc {
namespace {

using proto::testing::Case;
using proto::testing::read;
using proto::testing::read_error;
using proto::testing::rewrite;

// Reads without an error on its own, so a payload wrapped around it can fail only for what the
// wrapper lacks. Keep sandbox in it: a request without that field is itself refused, as a case in
// ReadFailures shows.
constexpr std::string_view kRequest = R"({"prompt":"p","cwd":"/w","sandbox":"read-only"})";

// Each input is read and written again, so one row fixes both what the reader accepts and the form
// the writer gives back.
TEST(SessionCommandPayloadJson, Reads) {
  // The tag may stand anywhere in an object, while an array takes it first and the fields after it
  // in order: ["steer","more",null] gives the same payload as the object form. Fields that
  // interrupt does not use are passed over whatever their type. The run row shows defaults being
  // filled in, access {"auto":{}} shortened to "auto", and messageId written after the request
  // although it was read before it.
  constexpr Case kCases[] = {
      {R"({"kind":"interrupt"})", R"({"kind":"interrupt"})"},
      {R"({"kind":"interrupt","prompt":5,"request":null,"x":[1,{}]})", R"({"kind":"interrupt"})"},
      {R"(["interrupt"])", R"({"kind":"interrupt"})"},
      {R"({"prompt":"more","kind":"steer"})", R"({"kind":"steer","prompt":"more","messageId":null})"},
      {R"({"kind":"steer","prompt":"more","messageId":null})",
       R"({"kind":"steer","prompt":"more","messageId":null})"},
      {R"({"kind":"steer","prompt":"more","messageId":"m"})",
       R"({"kind":"steer","prompt":"more","messageId":"m"})"},
      {R"(["steer","more",null])", R"({"kind":"steer","prompt":"more","messageId":null})"},
      {R"({"kind":"respondInput","requestId":"r","answers":[]})",
       R"({"kind":"respondInput","requestId":"r","answers":[]})"},
      {R"({"kind":"respondInput","requestId":"r","answers":[{"questionId":"q","labels":["a","b"]}]})",
       R"({"kind":"respondInput","requestId":"r","answers":[{"questionId":"q","labels":["a","b"]}]})"},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","access":{"auto":{}}}})",
       R"({"kind":"run","request":{"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w",)"
       R"("sandbox":"read-only","autoApprove":false,"access":"auto","resume":null},"messageId":"m"})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<SessionCommandPayload>(input), want) << input;
}

// Messages are compared in full, so the order of the listed variants and the choice of which error
// comes first are fixed here too.
TEST(SessionCommandPayloadJson, ReadFailures) {
  // Joined at run time, which is why the table below is const and not constexpr like the one in
  // Reads.
  const std::string run_without_message = R"({"kind":"run","request":)" + std::string(kRequest) + "}";
  // Array lengths are counted without the tag: ["steer","more"] has length 1 and needs 2, so
  // messageId may be left out of an object but not out of an array. When run lacks both its
  // fields, request is the one reported.
  const Case kCases[] = {
      {R"({"kind":"steer"})", "missing field `prompt`"},
      {run_without_message, "missing field `messageId`"},
      {R"({"kind":"run"})", "missing field `request`"},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w"}})", "missing field `sandbox`"},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":1}})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"kind":"Run"})",
       "unknown variant `Run`, expected one of `run`, `steer`, `interrupt`, `respondInput`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"interrupt","kind":"interrupt"})", "duplicate field `kind`"},
      // The first tag is resolved before a repetition is seen.
      {R"({"kind":"halt","kind":"interrupt"})",
       "unknown variant `halt`, expected one of `run`, `steer`, `interrupt`, `respondInput`"},
      {R"({"prompt":"p"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"("interrupt")",
       "invalid type: string \"interrupt\", expected internally tagged enum SessionCommandPayload"},
      {"null", "invalid type: null, expected internally tagged enum SessionCommandPayload"},
      {R"(["steer","more"])",
       "invalid length 1, expected struct variant SessionCommandPayload::Steer with 2 elements"},
      {R"(["run"])", "invalid length 0, expected struct variant SessionCommandPayload::Run with 2 elements"},
      {R"(["respondInput","r"])",
       "invalid length 1, expected struct variant SessionCommandPayload::RespondInput with 2 elements"},
      {R"(["steer","more",null,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["interrupt",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"respondInput","requestId":"r"})", "missing field `answers`"},
      {R"({"kind":"respondInput","requestId":"r","answers":[{"questionId":"q"}]})", "missing field `labels`"},
      {R"({"kind":"steer","prompt":null})", "invalid type: null, expected a string"},
      {R"({"kind":"steer","prompt":"a","prompt":"b"})", "duplicate field `prompt`"},
  };
  for (const auto& [input, want] : kCases) EXPECT_EQ(read_error<SessionCommandPayload>(input), want) << input;
}

// ---------------------------------------------------------------------------
// Queue stream items
// ---------------------------------------------------------------------------

TEST(QueuedMessageJson, Writer) {
  // Only the four members set here are written; the members left alone leave no key behind, not
  // even a null.
  QueuedMessage plain;
  plain.id = "q1";
  plain.text = "hello";
  plain.issued_by = "dev-1";
  plain.issued_at = -5;
  EXPECT_EQ(json::to_text(plain), R"({"id":"q1","text":"hello","issuedBy":"dev-1","issuedAt":-5})");

  // The optional keys land at fixed places among the others, attachments before issuedBy and
  // editedAt after issuedAt, so the text pins the key order as well.
  QueuedMessage held = plain;
  held.attachments = {"a.png"};
  held.hold_for_turn_end = true;
  held.edited_at = 7;
  held.delivery_gate = QueueDeliveryGate{QueueDeliveryGate::ReviewRequired{"l0", "dev-2", -1, "h"}};
  EXPECT_EQ(json::to_text(held),
            R"({"id":"q1","text":"hello","attachments":["a.png"],"holdForTurnEnd":true,"issuedBy":"dev-1",)"
            R"("issuedAt":-5,"editedAt":7,"deliveryGate":{"kind":"reviewRequired","previousLeaseId":"l0",)"
            R"("ownerDeviceId":"dev-2","sinceMs":-1,"baseTextHash":"h"}})");

  // Starts again from plain and not from held, so the gate is the only optional key in the text.
  QueuedMessage editing = plain;
  editing.delivery_gate = QueueDeliveryGate{QueueDeliveryGate::Editing{"l1", "dev-1", "i1", 10, 20, "h"}};
  EXPECT_EQ(
      json::to_text(editing),
      R"({"id":"q1","text":"hello","issuedBy":"dev-1","issuedAt":-5,"deliveryGate":{"kind":"editing",)"
      R"("leaseId":"l1","ownerDeviceId":"dev-1","ownerInstanceId":"i1","acquiredAtMs":10,"expiresAtMs":20,)"
      R"("baseTextHash":"h"}})");

  // The stream item is the queue as an array, in queue order; each reads back.
  const std::vector<QueuedMessage> queue{held, plain, editing};
  const std::string item = json::to_text(queue);
  EXPECT_TRUE(item.starts_with(R"([{"id":"q1","text":"hello","attachments")")) << item;
  // Compares values and not text: members left out when written must come back as their defaults.
  EXPECT_EQ(read<std::vector<QueuedMessage>>(item), queue);
}

}  // namespace
}  // namespace tavik::doc
