/*
 * Pins down four small parts of the sessions engine: the printable names of enum values, a stream
 * holding at most one event, the filter a directory walk applies, and the escape sequence that
 * reports a text area's size in pixels. Each test calls its function or stream directly, and only
 * the walk test touches the disk. The stream tests depend on poll order, since a poll uses up the
 * event.
 */
#include <gtest/gtest.h>

#include "engine/sessions/enums.hpp"
#include "engine/sessions/strays.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

TEST(SessionsEnums, DebugNames) {
  EXPECT_EQ(debug_name(SteerOutcome::Accepted), "Accepted");
  EXPECT_EQ(debug_name(SteerOutcome::DeferredByUpdate), "DeferredByUpdate");
  // This value has no name, so the lookup gives an empty optional instead of text.
  EXPECT_EQ(debug_name(SteerOutcome::NotSteerable), std::nullopt);
  EXPECT_EQ(static_cast<int>(SteerOutcome::NotSteerable), 2);

  const std::pair<Pickup, std::string_view> pickups[] = {{Pickup::Resume, "Resume"},
                                                         {Pickup::AwaitingAnswer, "AwaitingAnswer"},
                                                         {Pickup::Exhausted, "Exhausted"},
                                                         {Pickup::Skip, "Skip"}};
  for (auto [pickup, name] : pickups) EXPECT_EQ(debug_name(pickup), name);
}

TEST(SessionsEnums, OneShotStreamWithoutItemEndsAtOnce) {
  auto stream = OneShotEvents::boxed(false);
  EXPECT_EQ(stream->size_hint(), 0u);
  EXPECT_EQ(stream->poll_next(), std::nullopt);
  EXPECT_EQ(stream->poll_next(), std::nullopt);
}

TEST(SessionsEnums, OneShotStreamYieldsOneInterruptedTurnEnd) {
  auto stream = OneShotEvents::boxed(true);
  EXPECT_EQ(stream->size_hint(), 1u);
  auto event = stream->poll_next();
  ASSERT_TRUE(event);
  const auto* done = std::get_if<proto::agent_event::Done>(&event->value);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, proto::DoneStatus::Interrupted);
  EXPECT_EQ(done->error, std::nullopt);
  EXPECT_EQ(done->session_id, std::nullopt);
  EXPECT_EQ(done->result, std::nullopt);
  // The hint counts what is left, so it falls from 1 to 0 once the event is taken.
  EXPECT_EQ(stream->size_hint(), 0u);
  EXPECT_EQ(stream->poll_next(), std::nullopt);
  EXPECT_EQ(stream->poll_next(), std::nullopt);
}

TEST(SessionsStrays, WalkDropsOnlyGit) {
  // The whole name has to match exactly: a longer name, a missing dot or another case is kept.
  const std::pair<std::string_view, bool> names[] = {
      {".git", false}, {".github", true}, {".gitignore", true}, {"git", true}, {".GIT", true}, {"src", true}};
  for (auto [name, keep] : names) EXPECT_EQ(walk_keeps(name), keep) << name;

  testing::TempDir tmp;
  std::filesystem::create_directory(tmp / ".git");
  std::filesystem::create_directory(tmp / ".github");
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    if (walk_keeps(entry)) kept.push_back(entry.path().filename().string());
  EXPECT_EQ(kept, std::vector<std::string>{".github"});
}

TEST(SessionsStrays, TextAreaSizeReply) {
  // Height comes first: 24 rows of 16 give 384, then 80 columns of 8 give 640.
  EXPECT_EQ(text_area_size_reply(24, 80, 16, 8), "\x1b[4;384;640t");
  EXPECT_EQ(text_area_size_reply(0, 0, 16, 8), "\x1b[4;0;0t");
  // Products past 16 bits are held at the largest value.
  EXPECT_EQ(text_area_size_reply(1000, 1000, 100, 100), "\x1b[4;65535;65535t");
}

}  // namespace
}  // namespace tavik::engine
